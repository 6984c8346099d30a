/* The NDI bridging layer over the runtime's function table (see NDIBridge.h). */
#include "ndi/bridge/NDIBridge.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ndi/bridge/NDIRuntimeTable.h"

/* The table belongs to the loaded library and is not freed with the handle; the version is a copy
   of at most 255 bytes and its NUL. */
struct QXNDIRuntime {
  const TarvelNDITable* table;
  char version[256];
};

/* Keeps its own table pointer, so it does not depend on the runtime handle it was made through,
   which may be released first. */
struct QXNDISender {
  const TarvelNDITable* table;
  TarvelNDISendInstance* instance;
};

/* Starts zeroed, so count is 0 and the name and URL lookups answer null until the first take. */
struct QXNDIFinder {
  const TarvelNDITable* table;
  TarvelNDIFindInstance* instance;
  const TarvelNDISource* sources; /* the runtime's, valid until the next take or destroy */
  uint32_t count;
};

/* held keeps the runtime's record of the lent frame, which is needed to give it back; it has
   meaning only while holding is true. */
struct QXNDIReceiver {
  const TarvelNDITable* table;
  TarvelNDIRecvInstance* instance;
  TarvelNDIVideoFrame held;
  bool holding;
};

/* Copies text into a buffer, cut to its size and NUL-terminated; nothing for a null or empty one. */
static void copyText(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  if (!text) text = "";
  size_t length = strlen(text);
  /* Leaves room for the NUL: with size 4, the text abcdef is cut to 3 bytes and stored as abc. */
  if (length >= size) length = size - 1;
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

/* The first member the bridge calls that the table leaves null, or null when there is none. The
 * slots are read as plain pointers; nothing in the table is called. */
static const char* missingMember(const TarvelNDITable* table) {
  static const TarvelNDIMember needed[] = TARVEL_NDI_NEEDED_MEMBERS;
  for (size_t i = 0; i < sizeof needed / sizeof needed[0]; ++i) {
    void* member = NULL;
    /* The offset counts bytes, hence the char pointer. Copying the slot's bytes reads a function
       pointer as a plain one without a cast between the two kinds. */
    memcpy(&member, (const char*)table + needed[i].offset, sizeof member);
    if (!member) return needed[i].name;
  }
  return NULL;
}

bool QXNDIIsBuilt(void) {
#ifdef TARVEL_NDI_NOT_BUILT
  return false;
#else
  return true;
#endif
}

QXNDIRuntime* QXNDILoad(const char* path, char* error, size_t errorSize) {
  if (!QXNDIIsBuilt() || !path) {
    copyText(error, errorSize, "");
    return NULL;
  }
  /* RTLD_LOCAL keeps the runtime's symbols from resolving references in libraries loaded later;
     the one entry point needed is looked up by name below. */
  void* library = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    /* dlerror clears the message it returns, so it is called once and its answer kept; a second
       call could give null. */
    const char* reason = dlerror();
    copyText(error, errorSize, reason ? reason : "");
    return NULL;
  }
  TarvelNDILoadFunction load = (TarvelNDILoadFunction)dlsym(library, "NDIlib_v6_load");
  /* A library without the entry point and one whose entry point gives no table end in the same
     refusal. */
  const TarvelNDITable* table = load ? load() : NULL;
  if (!table) {
    copyText(error, errorSize, QXNDI_NO_ENTRY_TEXT);
    dlclose(library);
    return NULL;
  }
  const char* missing = missingMember(table);
  if (missing) {
    /* The fixed text leaves its parenthesis open and the format closes it, so a missing
       recv_create_v3 ends the message with (no recv_create_v3). The name comes from the bridge's
       own list, not from the library. */
    if (error && errorSize > 0) snprintf(error, errorSize, "%s%s)", QXNDI_MISSING_MEMBER_TEXT, missing);
    dlclose(library);
    return NULL;
  }
  QXNDIRuntime* runtime = calloc(1, sizeof *runtime);
  if (!runtime) return NULL;
  runtime->table = table;
  /* The version is read without initializing the runtime; that is left to QXNDIInitialize. */
  copyText(runtime->version, sizeof runtime->version, table->version ? table->version() : "");
  return runtime;
}

void QXNDIRelease(QXNDIRuntime* runtime) {
  free(runtime);
}

const char* QXNDIVersion(QXNDIRuntime* runtime) {
  return runtime ? runtime->version : "";
}

bool QXNDIInitialize(QXNDIRuntime* runtime) {
  if (!runtime || !runtime->table->initialize) return false;
  return runtime->table->initialize();
}

QXNDISender* QXNDICreateSender(QXNDIRuntime* runtime, const char* name, const char* groups) {
  if (!runtime) return NULL;
  /* With both clocks off the runtime does not pace the sends, so the frame rate is up to the
     caller. */
  TarvelNDISendCreate create = {.p_ndi_name = name, .p_groups = groups, .clock_video = false, .clock_audio = false};
  TarvelNDISendInstance* instance = runtime->table->send_create(&create);
  if (!instance) return NULL;
  QXNDISender* sender = calloc(1, sizeof *sender);
  if (!sender) {
    /* No handle will own the instance, so it has to be destroyed here or it would leak. The finder
       and receiver makers do the same. */
    runtime->table->send_destroy(instance);
    return NULL;
  }
  sender->table = runtime->table;
  sender->instance = instance;
  return sender;
}

void QXNDISendVideo(QXNDISender* sender, const QXNDIFrame* frame) {
  if (!sender) return;
  if (!frame) {
    sender->table->send_send_video_async_v2(sender->instance, NULL);
    return;
  }
  /* BGRX is the fallback, so a frame marked QXNDIFormatUnknown is also sent as BGRX, with its
     fourth byte not taken as alpha. */
  uint32_t fourCC = TarvelNDIFourCC_BGRX;
  if (frame->format == QXNDIFormatBGRA) fourCC = TarvelNDIFourCC_BGRA;
  if (frame->format == QXNDIFormatUYVY) fourCC = TarvelNDIFourCC_UYVY;
  /* The record points at the caller's pixels and no copy is made here, which is why they must stay
     untouched after this function returns. */
  TarvelNDIVideoFrame video = {
      .xres = frame->width,
      .yres = frame->height,
      .FourCC = fourCC,
      .frame_rate_N = frame->frameRateN,
      .frame_rate_D = frame->frameRateD,
      .picture_aspect_ratio = 0,
      .frame_format_type = TarvelNDIFrameProgressive,
      .timecode = TARVEL_NDI_TIMECODE_SYNTHESIZE,
      .p_data = frame->data,
      .line_stride_in_bytes = frame->stride,
      .p_metadata = NULL,
      .timestamp = 0,
  };
  sender->table->send_send_video_async_v2(sender->instance, &video);
}

int QXNDISenderConnections(QXNDISender* sender) {
  if (!sender) return 0;
  /* A timeout of 0 asks for the present count without waiting for a connection. */
  return sender->table->send_get_no_connections(sender->instance, 0);
}

bool QXNDISenderSourceName(QXNDISender* sender, char* name, size_t nameSize, char* url, size_t urlSize) {
  if (!sender) return false;
  const TarvelNDISource* source = sender->table->send_get_source_name(sender->instance);
  if (!source) return false;
  /* The strings belong to the runtime, so they are copied out. When the answer is false, neither
     buffer has been written. */
  copyText(name, nameSize, source->p_ndi_name);
  copyText(url, urlSize, source->p_url_address);
  return true;
}

void QXNDIDestroySender(QXNDISender* sender) {
  if (!sender) return;
  sender->table->send_destroy(sender->instance);
  free(sender);
}

QXNDIFinder* QXNDICreateFinder(QXNDIRuntime* runtime, bool showLocalSources, const char* groups, const char* extraIPs) {
  if (!runtime) return NULL;
  TarvelNDIFindCreate create = {.show_local_sources = showLocalSources, .p_groups = groups, .p_extra_ips = extraIPs};
  TarvelNDIFindInstance* instance = runtime->table->find_create_v2(&create);
  if (!instance) return NULL;
  QXNDIFinder* finder = calloc(1, sizeof *finder);
  if (!finder) {
    runtime->table->find_destroy(instance);
    return NULL;
  }
  finder->table = runtime->table;
  finder->instance = instance;
  return finder;
}

bool QXNDIFinderWait(QXNDIFinder* finder, uint32_t timeoutMilliseconds) {
  /* A null finder answers at once instead of after the timeout, so a loop around this call would
     get no pause from it. */
  if (!finder) return false;
  return finder->table->find_wait_for_sources(finder->instance, timeoutMilliseconds);
}

uint32_t QXNDIFinderSources(QXNDIFinder* finder) {
  if (!finder) return 0;
  uint32_t count = 0;
  /* Each take replaces the array, so name and URL pointers from the take before must not be used
     any more. */
  finder->sources = finder->table->find_get_current_sources(finder->instance, &count);
  /* A null array counts as empty whatever count says; the index checks in the two lookups rely on
     this. */
  finder->count = finder->sources ? count : 0;
  return finder->count;
}

const char* QXNDIFinderSourceName(QXNDIFinder* finder, uint32_t index) {
  if (!finder || index >= finder->count) return NULL;
  return finder->sources[index].p_ndi_name;
}

const char* QXNDIFinderSourceURL(QXNDIFinder* finder, uint32_t index) {
  if (!finder || index >= finder->count) return NULL;
  return finder->sources[index].p_url_address;
}

void QXNDIDestroyFinder(QXNDIFinder* finder) {
  if (!finder) return;
  finder->table->find_destroy(finder->instance);
  free(finder);
}

QXNDIReceiver* QXNDICreateReceiver(QXNDIRuntime* runtime, const char* sourceName, const char* sourceURL,
                                   const char* receiverName) {
  if (!runtime) return NULL;
  /* The color format asks for BGRX, or BGRA for sources with alpha, and refusing fields makes the
     runtime deliver whole progressive frames. */
  TarvelNDIRecvCreate create = {
      .source_to_connect_to = {.p_ndi_name = sourceName, .p_url_address = sourceURL},
      .color_format = TarvelNDIRecvColorBGRX_BGRA,
      .bandwidth = TarvelNDIRecvBandwidthHighest,
      .allow_video_fields = false,
      .p_ndi_recv_name = receiverName,
  };
  TarvelNDIRecvInstance* instance = runtime->table->recv_create_v3(&create);
  if (!instance) return NULL;
  QXNDIReceiver* receiver = calloc(1, sizeof *receiver);
  if (!receiver) {
    runtime->table->recv_destroy(instance);
    return NULL;
  }
  receiver->table = runtime->table;
  receiver->instance = instance;
  return receiver;
}

/* Clearing holding makes a second call harmless, so an explicit free can be followed by a capture
   or destroy, which both call this too. */
void QXNDIFreeFrame(QXNDIReceiver* receiver) {
  if (!receiver || !receiver->holding) return;
  receiver->table->recv_free_video_v2(receiver->instance, &receiver->held);
  receiver->holding = false;
}

int QXNDICapture(QXNDIReceiver* receiver, QXNDIFrame* frame, uint32_t timeoutMilliseconds) {
  if (!receiver) return QXNDICaptureError;
  /* The last frame goes back before the wait, so its data pointer is void even when this capture
     times out or fails. */
  QXNDIFreeFrame(receiver);
  TarvelNDIVideoFrame video;
  memset(&video, 0, sizeof video);
  /* Null for audio and metadata asks for video alone, so there is never a frame of another kind to
     free. */
  int answer = receiver->table->recv_capture_v3(receiver->instance, &video, NULL, NULL, timeoutMilliseconds);
  if (answer == TarvelNDIFrameStatusChange || answer == TarvelNDIFrameSourceChange) return QXNDICaptureChanged;
  if (answer == TarvelNDIFrameError) return QXNDICaptureError;
  if (answer != TarvelNDIFrameVideo) return QXNDICaptureNothing;
  /* Kept before the caller's record is filled, so the frame is also given back later when frame is
     null. */
  receiver->held = video;
  receiver->holding = true;
  if (frame) {
    frame->width = video.xres;
    frame->height = video.yres;
    frame->stride = video.line_stride_in_bytes;
    switch (video.FourCC) {
      case TarvelNDIFourCC_UYVY:
        frame->format = QXNDIFormatUYVY;
        break;
      case TarvelNDIFourCC_BGRX:
        frame->format = QXNDIFormatBGRX;
        break;
      case TarvelNDIFourCC_BGRA:
        frame->format = QXNDIFormatBGRA;
        break;
      default:
        /* A frame in another pixel format still counts as captured video with its data lent, so
           the caller must check format before reading the pixels. */
        frame->format = QXNDIFormatUnknown;
        break;
    }
    frame->frameRateN = video.frame_rate_N;
    frame->frameRateD = video.frame_rate_D;
    frame->data = video.p_data;
  }
  return QXNDICaptureVideo;
}

int QXNDIReceiverConnections(QXNDIReceiver* receiver) {
  if (!receiver) return 0;
  return receiver->table->recv_get_no_connections(receiver->instance);
}

void QXNDIDestroyReceiver(QXNDIReceiver* receiver) {
  if (!receiver) return;
  /* The held frame is given back through the instance, so this has to come before recv_destroy. */
  QXNDIFreeFrame(receiver);
  receiver->table->recv_destroy(receiver->instance);
  free(receiver);
}
