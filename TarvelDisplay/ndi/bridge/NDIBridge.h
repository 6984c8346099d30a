/* The bridging layer between the program and an NDI 6 runtime opened at run time: plain functions
 * over four opaque handles and one frame record. Nothing above this layer sees a runtime record.
 *
 * Every function accepts a null handle and then does nothing and gives a neutral answer. The layer
 * keeps no global state, no locks and no threads; a handle is used by one thread at a time (its
 * owner makes sure of it), different handles on different threads at once.
 *
 * A captured frame's bytes are lent in place until the next capture, free or destroy on that
 * receiver; a sent frame's bytes must stay untouched until the next send (or flush) on that sender
 * has returned. */
#ifndef TARVEL_NDI_BRIDGE_H
#define TARVEL_NDI_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QXNDIFormat;
enum {
  QXNDIFormatUnknown = 0,
  QXNDIFormatBGRX = 1, /* B, G, R and a byte that carries no alpha */
  QXNDIFormatBGRA = 2,
  QXNDIFormatUYVY = 3, /* 4:2:2, U Y V Y for each pixel pair */
};

typedef struct QXNDIFrame {
  int32_t width;
  int32_t height;
  int32_t stride;
  QXNDIFormat format;
  int32_t frameRateN;
  int32_t frameRateD;
  uint8_t* data;
} QXNDIFrame;

enum {
  QXNDICaptureNothing = 0,
  QXNDICaptureVideo = 1,
  QXNDICaptureError = 2,
  QXNDICaptureChanged = 3,
};

typedef struct QXNDIRuntime QXNDIRuntime;
typedef struct QXNDISender QXNDISender;
typedef struct QXNDIFinder QXNDIFinder;
typedef struct QXNDIReceiver QXNDIReceiver;

/* The refusal of a runtime whose table lacks a member the layer calls: this text, the member's
 * name and ")". */
#define QXNDI_MISSING_MEMBER_TEXT "it’s an NDI runtime this build can’t use (no "
#define QXNDI_NO_ENTRY_TEXT "it isn’t an NDI 6 runtime (no NDIlib_v6_load)"

bool QXNDIIsBuilt(void);

/* Opens the library and takes its function table; null with the reason in `error` (when it is not
 * null and errorSize > 0). A table without a member the layer calls is refused naming it, before
 * anything in it is called. A loaded runtime is never unloaded. */
QXNDIRuntime* QXNDILoad(const char* path, char* error, size_t errorSize);
/* Frees the handle QXNDILoad gave. The library stays loaded: senders, receivers and finders made
 * through the handle keep working until they are destroyed. */
void QXNDIRelease(QXNDIRuntime* runtime);
const char* QXNDIVersion(QXNDIRuntime* runtime);
bool QXNDIInitialize(QXNDIRuntime* runtime);

QXNDISender* QXNDICreateSender(QXNDIRuntime* runtime, const char* name, const char* groups);
void QXNDISendVideo(QXNDISender* sender, const QXNDIFrame* frame);
int QXNDISenderConnections(QXNDISender* sender);
bool QXNDISenderSourceName(QXNDISender* sender, char* name, size_t nameSize, char* url, size_t urlSize);
void QXNDIDestroySender(QXNDISender* sender);

QXNDIFinder* QXNDICreateFinder(QXNDIRuntime* runtime, bool showLocalSources, const char* groups, const char* extraIPs);
bool QXNDIFinderWait(QXNDIFinder* finder, uint32_t timeoutMilliseconds);
uint32_t QXNDIFinderSources(QXNDIFinder* finder);
const char* QXNDIFinderSourceName(QXNDIFinder* finder, uint32_t index);
const char* QXNDIFinderSourceURL(QXNDIFinder* finder, uint32_t index);
void QXNDIDestroyFinder(QXNDIFinder* finder);

QXNDIReceiver* QXNDICreateReceiver(QXNDIRuntime* runtime, const char* sourceName, const char* sourceURL,
                                   const char* receiverName);
int QXNDICapture(QXNDIReceiver* receiver, QXNDIFrame* frame, uint32_t timeoutMilliseconds);
void QXNDIFreeFrame(QXNDIReceiver* receiver);
int QXNDIReceiverConnections(QXNDIReceiver* receiver);
void QXNDIDestroyReceiver(QXNDIReceiver* receiver);

#ifdef __cplusplus
}
#endif

#endif
