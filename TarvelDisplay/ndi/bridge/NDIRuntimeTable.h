/* The function table an NDI 6 runtime gives this program through its entry point NDIlib_v6_load,
 * in our own layout, with the records its members take.
 *
 * The table starts with a magic value and its own size, so the bridge can tell a runtime built
 * for this layout from any other library that happens to export the same entry point (a vendor
 * runtime's table starts with function pointers) and refuse it instead of calling through the
 * wrong layout. The simulated runtime under ndi/sim/ is built against this header.
 *
 * Field meanings follow the runtime's public records: sources are (NDI name, URL address); video
 * frames carry size, FourCC, frame rate, time code, bytes and stride.
 *
 * Thread rules: the runtime's own. Different instances may be used on different threads at once;
 * one instance is used by one thread at a time. */
#ifndef TARVEL_NDI_RUNTIME_TABLE_H
#define TARVEL_NDI_RUNTIME_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "TVNDI6" and the layout's revision in the last two bytes. */
#define TARVEL_NDI_TABLE_MAGIC 0x54564E4449360001ull

/* Pixel formats as four-character codes, first character in the lowest byte. */
#define TARVEL_NDI_FOURCC(a, b, c, d)                                                        \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))
enum {
  TarvelNDIFourCC_UYVY = TARVEL_NDI_FOURCC('U', 'Y', 'V', 'Y'),
  TarvelNDIFourCC_BGRA = TARVEL_NDI_FOURCC('B', 'G', 'R', 'A'),
  TarvelNDIFourCC_BGRX = TARVEL_NDI_FOURCC('B', 'G', 'R', 'X'),
  TarvelNDIFourCC_RGBA = TARVEL_NDI_FOURCC('R', 'G', 'B', 'A'),
  TarvelNDIFourCC_NV12 = TARVEL_NDI_FOURCC('N', 'V', '1', '2'),
};

/* What a capture answered. */
enum {
  TarvelNDIFrameNone = 0,
  TarvelNDIFrameVideo = 1,
  TarvelNDIFrameAudio = 2,
  TarvelNDIFrameMetadata = 3,
  TarvelNDIFrameError = 4,
  TarvelNDIFrameStatusChange = 100,
  TarvelNDIFrameSourceChange = 101,
};

enum { TarvelNDIFrameProgressive = 1 };
enum { TarvelNDIRecvColorBGRX_BGRA = 0, TarvelNDIRecvColorUYVY_BGRA = 1 };
enum { TarvelNDIRecvBandwidthHighest = 100 };

/* The time code value that asks the runtime to make the time code. */
#define TARVEL_NDI_TIMECODE_SYNTHESIZE INT64_MAX

typedef struct TarvelNDISource {
  const char* p_ndi_name;
  const char* p_url_address;
} TarvelNDISource;

typedef struct TarvelNDIVideoFrame {
  int32_t xres;
  int32_t yres;
  uint32_t FourCC;
  int32_t frame_rate_N;
  int32_t frame_rate_D;
  float picture_aspect_ratio;
  int32_t frame_format_type;
  int64_t timecode;
  uint8_t* p_data;
  int32_t line_stride_in_bytes;
  const char* p_metadata;
  int64_t timestamp;
} TarvelNDIVideoFrame;

typedef struct TarvelNDISendCreate {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
} TarvelNDISendCreate;

typedef struct TarvelNDIFindCreate {
  bool show_local_sources;
  const char* p_groups;
  const char* p_extra_ips;
} TarvelNDIFindCreate;

typedef struct TarvelNDIRecvCreate {
  TarvelNDISource source_to_connect_to;
  int32_t color_format;
  int32_t bandwidth;
  bool allow_video_fields;
  const char* p_ndi_recv_name;
} TarvelNDIRecvCreate;

typedef struct TarvelNDISendInstance TarvelNDISendInstance;
typedef struct TarvelNDIFindInstance TarvelNDIFindInstance;
typedef struct TarvelNDIRecvInstance TarvelNDIRecvInstance;

typedef struct TarvelNDITable {
  uint64_t magic; /* TARVEL_NDI_TABLE_MAGIC */
  uint32_t size;  /* sizeof(TarvelNDITable) of the runtime's build: at least ours */
  uint32_t reserved;

  bool (*initialize)(void);
  const char* (*version)(void);

  TarvelNDISendInstance* (*send_create)(const TarvelNDISendCreate* create);
  void (*send_destroy)(TarvelNDISendInstance* sender);
  /* Returns at once; the runtime reads the bytes until the next call on the sender. A null frame
   * returns once the runtime no longer uses the last frame's bytes. */
  void (*send_send_video_async_v2)(TarvelNDISendInstance* sender, const TarvelNDIVideoFrame* frame);
  int (*send_get_no_connections)(TarvelNDISendInstance* sender, uint32_t timeout_ms);
  const TarvelNDISource* (*send_get_source_name)(TarvelNDISendInstance* sender);

  TarvelNDIFindInstance* (*find_create_v2)(const TarvelNDIFindCreate* create);
  void (*find_destroy)(TarvelNDIFindInstance* finder);
  bool (*find_wait_for_sources)(TarvelNDIFindInstance* finder, uint32_t timeout_ms);
  /* The array stays valid until the next call or the finder's destroy. */
  const TarvelNDISource* (*find_get_current_sources)(TarvelNDIFindInstance* finder, uint32_t* count);

  TarvelNDIRecvInstance* (*recv_create_v3)(const TarvelNDIRecvCreate* create);
  void (*recv_destroy)(TarvelNDIRecvInstance* receiver);
  int (*recv_capture_v3)(TarvelNDIRecvInstance* receiver, TarvelNDIVideoFrame* video, void* audio, void* metadata,
                         uint32_t timeout_ms);
  void (*recv_free_video_v2)(TarvelNDIRecvInstance* receiver, const TarvelNDIVideoFrame* video);
  int (*recv_get_no_connections)(TarvelNDIRecvInstance* receiver);
} TarvelNDITable;

/* The entry point every runtime exports. */
typedef const TarvelNDITable* (*TarvelNDILoadFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
