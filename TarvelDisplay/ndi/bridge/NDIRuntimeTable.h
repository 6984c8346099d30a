/* The function table that an NDI 6 runtime gives through its entry point NDIlib_v6_load, and the
 * records its members take, declared here for this program from the facts of the vendor's published
 * SDK headers: member positions, field order and types, enumeration and FourCC values.
 *
 * The table is a list of function pointers, one pointer wide each, that the vendor only ever extends
 * at its end, so a later runtime's table starts with this one. Only the members the bridge calls are
 * named, at their published positions; every other position is an unnamed slot. The bridge reads the
 * members listed in TARVEL_NDI_NEEDED_MEMBERS before it calls anything and refuses a runtime that
 * leaves one of them null. The simulated runtime under ndi/sim/ hands out a table of this layout,
 * zero-filled but for what it simulates. The layout test pins every position, size and offset below
 * for x86-64.
 *
 * Thread rules: the runtime's own. Different instances may be used on different threads at once;
 * one instance is used by one thread at a time. */
#ifndef TARVEL_NDI_RUNTIME_TABLE_H
#define TARVEL_NDI_RUNTIME_TABLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* What a capture answered (a 32-bit enumeration in the runtime). */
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

/* A source: NDI name ("MACHINE (name)") and URL address. */
typedef struct TarvelNDISource {
  const char* p_ndi_name;
  const char* p_url_address;
} TarvelNDISource;

/* A video frame (the runtime's second video frame record). The enumerations of the runtime's
 * record (FourCC, frame format) are 32 bits wide. */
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

/* The third receiver-create record. */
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

/* The NDIlib_v6 table, up to the last member this program calls. The comments give positions. */
typedef struct TarvelNDITable {
  bool (*initialize)(void); /* 0 */
  void* unused1[1];
  const char* (*version)(void); /* 2 */
  void* unused3[2];
  TarvelNDIFindInstance* (*find_create_v2)(const TarvelNDIFindCreate* create); /* 5 */
  void (*find_destroy)(TarvelNDIFindInstance* finder);                         /* 6 */
  void* unused7[1];
  TarvelNDISendInstance* (*send_create)(const TarvelNDISendCreate* create); /* 8 */
  void (*send_destroy)(TarvelNDISendInstance* sender);                      /* 9 */
  void* unused10[7];
  int (*send_get_no_connections)(TarvelNDISendInstance* sender, uint32_t timeout_ms); /* 17 */
  void* unused18[5];
  void (*recv_destroy)(TarvelNDIRecvInstance* receiver); /* 23 */
  void* unused24[10];
  int (*recv_get_no_connections)(TarvelNDIRecvInstance* receiver); /* 34 */
  void* unused35[7];
  bool (*find_wait_for_sources)(TarvelNDIFindInstance* finder, uint32_t timeout_ms); /* 42 */
  /* The array stays valid until the next call or the finder's destroy. */
  const TarvelNDISource* (*find_get_current_sources)(TarvelNDIFindInstance* finder, uint32_t* count); /* 43 */
  void* unused44[3];
  void (*recv_free_video_v2)(TarvelNDIRecvInstance* receiver, const TarvelNDIVideoFrame* video); /* 47 */
  void* unused48[3];
  /* Returns at once; the runtime reads the bytes until the next call on the sender. A null frame
   * returns once the runtime no longer uses the last frame's bytes. */
  void (*send_send_video_async_v2)(TarvelNDISendInstance* sender, const TarvelNDIVideoFrame* frame); /* 51 */
  void* unused52[32];
  TarvelNDIRecvInstance* (*recv_create_v3)(const TarvelNDIRecvCreate* create); /* 84 */
  void* unused85[10];
  const TarvelNDISource* (*send_get_source_name)(TarvelNDISendInstance* sender); /* 95 */
  void* unused96[5];
  int (*recv_capture_v3)(TarvelNDIRecvInstance* receiver, TarvelNDIVideoFrame* video, void* audio, void* metadata,
                         uint32_t timeout_ms); /* 101 */
} TarvelNDITable;

/* The entry point every runtime exports. */
typedef const TarvelNDITable* (*TarvelNDILoadFunction)(void);

/* One member of the table by its offset and name. */
typedef struct TarvelNDIMember {
  size_t offset;
  const char* name;
} TarvelNDIMember;
#define TARVEL_NDI_MEMBER(member) \
  { offsetof(TarvelNDITable, member), #member }

/* Every member the bridge calls, as an initializer for an array of TarvelNDIMember. A runtime that
 * leaves one null is refused by name. `version` is not among them: without it the version text is
 * empty. */
#define TARVEL_NDI_NEEDED_MEMBERS                                                                                    \
  {                                                                                                                  \
    TARVEL_NDI_MEMBER(initialize), TARVEL_NDI_MEMBER(send_create), TARVEL_NDI_MEMBER(send_destroy),                  \
        TARVEL_NDI_MEMBER(send_send_video_async_v2), TARVEL_NDI_MEMBER(send_get_no_connections),                     \
        TARVEL_NDI_MEMBER(send_get_source_name), TARVEL_NDI_MEMBER(find_create_v2), TARVEL_NDI_MEMBER(find_destroy), \
        TARVEL_NDI_MEMBER(find_wait_for_sources), TARVEL_NDI_MEMBER(find_get_current_sources),                       \
        TARVEL_NDI_MEMBER(recv_create_v3), TARVEL_NDI_MEMBER(recv_destroy), TARVEL_NDI_MEMBER(recv_capture_v3),      \
        TARVEL_NDI_MEMBER(recv_free_video_v2), TARVEL_NDI_MEMBER(recv_get_no_connections)                            \
  }

#ifdef __cplusplus
}
#endif

#endif
