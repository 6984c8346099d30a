/* The DeckLink bridging layer: plain C functions over the DeckLink API of Desktop Video
 * (bridge/DeckLinkAPI.hpp), so that nothing above it touches a DeckLink interface. Everything
 * handed back is a plain value: integers, booleans, texts copied into caller buffers (UTF-8,
 * NUL-terminated, cut to fit), plain records, and opaque handles that the caller gives back to a
 * release or close function. Nothing throws and nothing logs.
 *
 * Desktop Video's library is "libDeckLinkAPI.so" through the system loader (the build may name
 * another), or the file at $TARVEL_DECKLINK_DRIVER when that is set and not empty; it is opened
 * once per file by the first call that needs it, and its two factories give every object.
 *
 * Thread rules: opening the library is guarded by a lock; the other functions keep no shared state,
 * so different handles may be used from different threads. The calls of one output or input state
 * must not overlap (its owner keeps them apart); QXDeckLinkRestartInput may be called from inside
 * that input's format-change callback. Callbacks run on the driver's threads with the state's
 * recursive mutex held; after QXDeckLinkStopOutput / QXDeckLinkStopInput returns, none runs or will
 * run into the caller. A callback must never stop or close its own state.
 */
#ifndef TARVEL_DECKLINK_BRIDGE_H
#define TARVEL_DECKLINK_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QXDeckLinkDeviceCell* QXDeckLinkDeviceRef;
typedef struct QXDeckLinkOutputState QXDeckLinkOutputState;
typedef struct QXDeckLinkInputState QXDeckLinkInputState;

typedef struct {
  char modelName[128];
  char displayName[128];
  char deviceHandle[128];
  int64_t persistentID;
  bool hasPersistentID;
  int64_t groupID;
  bool hasGroupID;
  int64_t topologicalID;
  bool hasTopologicalID;
  int64_t subDeviceIndex;
  int64_t subDeviceCount; /* 1 when the driver doesn't answer */
  uint32_t profileID;
  uint32_t duplex;
  int64_t videoIOSupport; /* bit 0 capture, bit 1 playback */
  int64_t outputConnections;
  int64_t inputConnections;
  bool formatDetection;
  bool internalKeying;
  bool externalKeying;
  int64_t minimumPreroll;
  int64_t busy; /* -1 no status; bit 0 capture busy, bit 1 playback busy */
  int32_t profileCount; /* 0 to 8 */
  uint32_t profileIDs[8];
  bool profileActive[8];
} QXDeckLinkDeviceInfo;

typedef struct {
  uint32_t mode;
  int32_t width;
  int32_t height;
  int64_t frameDuration; /* 0 when the driver doesn't answer */
  int64_t timeScale;
  uint32_t fieldDominance;
  uint32_t events;
  uint32_t detectedFlags; /* bit 1 (value 2): an RGB 4:4:4 signal */
} QXDeckLinkSignalInfo;

typedef struct {
  const uint8_t* data; /* null when noSignal */
  int32_t width;
  int32_t height;
  int32_t rowBytes; /* a positive multiple of 4, at least the width's bytes */
  uint32_t pixelFormat;
  bool noSignal;
} QXDeckLinkFrameInfo;

/* result: 0 shown on time, 1 shown late, 2 dropped, 3 flushed. */
typedef void (*QXDeckLinkFrameDoneFn)(void* user, int32_t index, int32_t result);
typedef void (*QXDeckLinkSignalFn)(void* user, const QXDeckLinkSignalInfo* info);
typedef void (*QXDeckLinkFrameFn)(void* user, const QXDeckLinkFrameInfo* info);

/* Result codes of the start, schedule and restart functions. */
enum {
  QXDeckLinkDone = 0,
  QXDeckLinkBusy = 1,
  QXDeckLinkRefused = 2,
  QXDeckLinkLacks = 3,
  QXDeckLinkFailed = 4
};

/* Build facts. */
bool QXDeckLinkIsBuilt(void);
const char* QXDeckLinkSDKVersion(void);
const char* QXDeckLinkAPIVersionText(void);
int32_t QXDeckLinkAPIVersion(void);

/* The driver library's path: $TARVEL_DECKLINK_DRIVER when set and not empty, else the default. */
const char* QXDeckLinkDriverPath(void);

/* 0 loaded, 2 not installed, 3 installed but did not load (reason in `error`). */
int32_t QXDeckLinkDriverVersion(char* version, size_t versionSize, int64_t* number, char* error, size_t errorSize);

int32_t QXDeckLinkListDevices(QXDeckLinkDeviceRef* slots, int32_t count);
void QXDeckLinkDescribeDevice(QXDeckLinkDeviceRef device, QXDeckLinkDeviceInfo* info);
bool QXDeckLinkOutputSupportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat);
bool QXDeckLinkInputSupportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat);
void QXDeckLinkReleaseDevice(QXDeckLinkDeviceRef device);

/* Playback. */
QXDeckLinkOutputState* QXDeckLinkOpenOutput(QXDeckLinkDeviceRef device);
int32_t QXDeckLinkStartOutput(QXDeckLinkOutputState* state, uint32_t mode, uint32_t pixelFormat, int32_t width,
                              int32_t height, int32_t frameCount, int32_t* rowBytes, QXDeckLinkFrameDoneFn done,
                              void* user);
void* QXDeckLinkFrameBytes(QXDeckLinkOutputState* state, int32_t index);
void QXDeckLinkEndFrameAccess(QXDeckLinkOutputState* state, int32_t index);
int32_t QXDeckLinkScheduleFrame(QXDeckLinkOutputState* state, int32_t index, int64_t displayTime, int64_t duration,
                                int64_t timeScale);
int32_t QXDeckLinkStartPlayback(QXDeckLinkOutputState* state, int64_t startTime, int64_t timeScale);
bool QXDeckLinkStreamTime(QXDeckLinkOutputState* state, int64_t timeScale, int64_t* time);
void QXDeckLinkStopOutput(QXDeckLinkOutputState* state);
void QXDeckLinkCloseOutput(QXDeckLinkOutputState* state);

/* Capture. */
QXDeckLinkInputState* QXDeckLinkOpenInput(QXDeckLinkDeviceRef device);
int32_t QXDeckLinkStartInput(QXDeckLinkInputState* state, uint32_t mode, uint32_t pixelFormat, bool formatDetection,
                             QXDeckLinkSignalFn changed, QXDeckLinkFrameFn arrived, void* user);
int32_t QXDeckLinkRestartInput(QXDeckLinkInputState* state, uint32_t mode, uint32_t pixelFormat);
void QXDeckLinkStopInput(QXDeckLinkInputState* state);
void QXDeckLinkCloseInput(QXDeckLinkInputState* state);

#ifdef __cplusplus
}
#endif

#endif
