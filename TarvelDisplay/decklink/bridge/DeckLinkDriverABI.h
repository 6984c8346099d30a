/* The driver interface under the DeckLink bridging layer: one C function table that a driver
 * library hands back from its entry point. An adapter to the vendor's driver and our simulated
 * driver both implement it; the bridge (DeckLinkBridge.h) is the only caller.
 *
 * The table mirrors the driver calls the bridge makes, one function each. Driver objects (iterator,
 * device, attributes, profile manager, profile, status, output, input, video frame, video buffer)
 * are opaque reference-counted handles: every function that gives one back gives a new reference,
 * which the caller ends with `release`. Results are HRESULT-like: QXDL_OK or one of the failures
 * below. Texts are copied into caller buffers, NUL-terminated and cut to fit.
 *
 * The table begins with a magic value, its own size and an interface version, so that a library
 * that merely exports a symbol of the same name is refused instead of being called through the
 * wrong layout.
 *
 * Callbacks: the driver calls the two callback records on threads of its own, never while holding
 * its own locks, and accepts calls back into the table from inside them. It holds a reference to a
 * callback record (through its addRef/release) from the moment it is set until it is replaced or
 * cleared and no call through it is running; stopping and disabling wait for the driver's threads.
 */
#ifndef TARVEL_DECKLINK_DRIVER_ABI_H
#define TARVEL_DECKLINK_DRIVER_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXDL_DRIVER_MAGIC 0x54444C44u /* 'TDLD' */
#define QXDL_DRIVER_VERSION 1u
#define QXDL_DRIVER_ENTRY "TarvelDeckLinkDriver_v1"

typedef int32_t QXDLResult;
#define QXDL_OK ((QXDLResult)0)
#define QXDL_E_ACCESSDENIED ((QXDLResult)0x80000009u)
#define QXDL_E_INVALIDARG ((QXDLResult)0x80000003u)
#define QXDL_E_NOINTERFACE ((QXDLResult)0x80000004u)
#define QXDL_E_POINTER ((QXDLResult)0x80000005u)
#define QXDL_E_FAIL ((QXDLResult)0x80004005u)
#define QXDL_S_FALSE ((QXDLResult)1) /* an iterator that has no more */

typedef struct QXDLObject QXDLObject;

/* What a device can be asked for (the interfaces of one device). */
enum {
  QXDL_DEVICE_ATTRIBUTES = 1,
  QXDL_DEVICE_PROFILE_MANAGER = 2,
  QXDL_DEVICE_STATUS = 3,
  QXDL_DEVICE_OUTPUT = 4,
  QXDL_DEVICE_INPUT = 5
};

/* Video-buffer access. */
#define QXDL_ACCESS_READ 1u
#define QXDL_ACCESS_WRITE 2u
/* Video-input flags. */
#define QXDL_INPUT_FORMAT_DETECTION 1u
/* Frame flags. */
#define QXDL_FRAME_NO_INPUT_SOURCE 0x80000000u
/* Detected-signal flags. */
#define QXDL_DETECTED_RGB444 2u
/* Completion results as the driver reports them. */
enum { QXDL_COMPLETED = 0, QXDL_DISPLAYED_LATE = 1, QXDL_DROPPED = 2, QXDL_FLUSHED = 3 };

/* A display mode as the driver describes a detected signal. */
typedef struct {
  uint32_t mode;
  int32_t width;
  int32_t height;
  bool hasFrameRate; /* false: the driver doesn't give frameDuration and timeScale */
  int64_t frameDuration;
  int64_t timeScale;
  uint32_t fieldDominance;
} QXDLDisplayMode;

/* The layout of one video frame. */
typedef struct {
  int32_t width;
  int32_t height;
  int32_t rowBytes;
  uint32_t pixelFormat;
  uint32_t flags;
} QXDLFrameLayout;

/* The scheduled playback's callback: `completed` is given the frame object (not a new reference;
 * valid during the call) and the raw completion result. */
typedef struct QXDLOutputCallback QXDLOutputCallback;
struct QXDLOutputCallback {
  void (*addRef)(QXDLOutputCallback* self);
  void (*release)(QXDLOutputCallback* self);
  QXDLResult (*completed)(QXDLOutputCallback* self, QXDLObject* frame, int32_t result);
  QXDLResult (*stopped)(QXDLOutputCallback* self);
};

/* The capture's callback: `mode` may be null; `frame` may be null; both valid during the call. */
typedef struct QXDLInputCallback QXDLInputCallback;
struct QXDLInputCallback {
  void (*addRef)(QXDLInputCallback* self);
  void (*release)(QXDLInputCallback* self);
  QXDLResult (*formatChanged)(QXDLInputCallback* self, uint32_t events, const QXDLDisplayMode* mode,
                              uint32_t detectedFlags);
  QXDLResult (*frameArrived)(QXDLInputCallback* self, QXDLObject* frame, QXDLObject* audio);
};

typedef struct QXDLDriver {
  uint32_t magic;   /* QXDL_DRIVER_MAGIC */
  uint32_t size;    /* sizeof(QXDLDriver) as the driver was built */
  uint32_t version; /* QXDL_DRIVER_VERSION */

  /* Whether the vendor's driver behind this library is there: 0 yes; 2 not installed; 3 installed
   * but it did not load, with the reason in `error`. */
  int32_t (*probe)(char* error, size_t errorSize);

  /* API information: 'vers' as text and as the packed number. */
  QXDLResult (*apiGetString)(uint32_t id, char* text, size_t size);
  QXDLResult (*apiGetInt)(uint32_t id, int64_t* value);

  void (*addRef)(QXDLObject* object);
  void (*release)(QXDLObject* object);

  /* Devices. */
  QXDLObject* (*createIterator)(void);
  QXDLResult (*iteratorNext)(QXDLObject* iterator, QXDLObject** device);
  QXDLResult (*deviceModelName)(QXDLObject* device, char* text, size_t size);
  QXDLResult (*deviceDisplayName)(QXDLObject* device, char* text, size_t size);
  /* One of the QXDL_DEVICE_* interfaces, or null when the device has none. */
  QXDLObject* (*deviceQuery)(QXDLObject* device, int32_t which);

  /* Attributes (of a device or of a profile). */
  QXDLResult (*attributeInt)(QXDLObject* attributes, uint32_t id, int64_t* value);
  QXDLResult (*attributeFlag)(QXDLObject* attributes, uint32_t id, bool* value);
  QXDLResult (*attributeString)(QXDLObject* attributes, uint32_t id, char* text, size_t size);

  /* Profiles. */
  QXDLResult (*profileManagerProfiles)(QXDLObject* manager, QXDLObject** iterator);
  QXDLResult (*profileIteratorNext)(QXDLObject* iterator, QXDLObject** profile);
  QXDLObject* (*profileAttributes)(QXDLObject* profile);
  QXDLResult (*profileIsActive)(QXDLObject* profile, bool* active);

  /* Status. */
  QXDLResult (*statusInt)(QXDLObject* status, uint32_t id, int64_t* value);

  /* Output. */
  QXDLResult (*outputSupportsMode)(QXDLObject* output, uint32_t connection, uint32_t mode, uint32_t pixelFormat,
                                   uint32_t conversion, uint32_t flags, uint32_t* actualMode, bool* supported);
  QXDLResult (*outputRowBytes)(QXDLObject* output, uint32_t pixelFormat, int32_t width, int32_t* rowBytes);
  QXDLResult (*outputEnable)(QXDLObject* output, uint32_t mode, uint32_t flags);
  QXDLResult (*outputDisable)(QXDLObject* output);
  QXDLResult (*outputCreateFrame)(QXDLObject* output, int32_t width, int32_t height, int32_t rowBytes,
                                  uint32_t pixelFormat, uint32_t flags, QXDLObject** frame);
  QXDLResult (*outputSetCallback)(QXDLObject* output, QXDLOutputCallback* callback);
  QXDLResult (*outputSchedule)(QXDLObject* output, QXDLObject* frame, int64_t displayTime, int64_t duration,
                               int64_t timeScale);
  QXDLResult (*outputStartPlayback)(QXDLObject* output, int64_t startTime, int64_t timeScale, double speed);
  QXDLResult (*outputStopPlayback)(QXDLObject* output, int64_t stopTime, int64_t* actualStopTime, int64_t timeScale);
  QXDLResult (*outputStreamTime)(QXDLObject* output, int64_t timeScale, int64_t* time, double* speed);

  /* Input. */
  QXDLResult (*inputSupportsMode)(QXDLObject* input, uint32_t connection, uint32_t mode, uint32_t pixelFormat,
                                  uint32_t conversion, uint32_t flags, uint32_t* actualMode, bool* supported);
  QXDLResult (*inputSetCallback)(QXDLObject* input, QXDLInputCallback* callback);
  QXDLResult (*inputEnable)(QXDLObject* input, uint32_t mode, uint32_t pixelFormat, uint32_t flags);
  QXDLResult (*inputDisable)(QXDLObject* input);
  QXDLResult (*inputStartStreams)(QXDLObject* input);
  QXDLResult (*inputStopStreams)(QXDLObject* input);
  QXDLResult (*inputPauseStreams)(QXDLObject* input);
  QXDLResult (*inputFlushStreams)(QXDLObject* input);

  /* Video frames and their buffers. */
  QXDLResult (*frameLayout)(QXDLObject* frame, QXDLFrameLayout* layout);
  QXDLObject* (*frameBuffer)(QXDLObject* frame);
  QXDLResult (*bufferStartAccess)(QXDLObject* buffer, uint32_t access);
  QXDLResult (*bufferBytes)(QXDLObject* buffer, void** bytes);
  QXDLResult (*bufferEndAccess)(QXDLObject* buffer, uint32_t access);
} QXDLDriver;

/* The entry point a driver library exports under the name QXDL_DRIVER_ENTRY. */
typedef const QXDLDriver* (*QXDLDriverEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
