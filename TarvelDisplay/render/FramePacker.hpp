// Conversions between the compositor's BGRA pictures and the packed 8-bit frames that SDI devices
// and NDI senders exchange, run as compute passes on the GPU, plus the small values that describe
// a packed frame.
//
// FramePacker packs a picture into UYVY 4:2:2 (studio range); FrameUnpacker turns a received UYVY
// or BGRA frame into an opaque picture. Each class compiles its programs once per GPU for the whole
// process (a map keyed by GPU::identity() under a lock held only for the lookup and the store,
// never while compiling) and shares them between every converter of that GPU.
//
// Thread rules: converters are made and used on the thread where their GPU's context is current
// (the engine's render queue); other queues hand their frames to it. A converter is immutable.
// PackedLayout, YCbCrMatrix and FrameRateRatio are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "render/GPU.hpp"

namespace tarvel {

// Luma coefficients of a Y'CbCr matrix; kg = 1 − kr − kb.
struct YCbCrMatrix {
  double kr = 0.2126;
  double kb = 0.0722;

  double kg() const { return 1.0 - kr - kb; }
  static YCbCrMatrix rec709() { return {0.2126, 0.0722}; }
  static YCbCrMatrix rec601() { return {0.299, 0.114}; }
  // What the SDI input uses for a frame of that many lines: Rec. 601 up to 576, Rec. 709 above.
  static YCbCrMatrix forInputLines(int64_t lines) { return lines <= 576 ? rec601() : rec709(); }
  bool operator==(const YCbCrMatrix&) const = default;
};

// The shape of a packed frame.
struct PackedLayout {
  enum class Format {
    uyvy,  // 2 bytes per pixel; each pixel pair is U, Y0, V, Y1
    bgrx,  // 4 bytes per pixel: B, G, R and an unused byte (the BGRA picture itself)
  };
  Format format = Format::uyvy;
  int width = 1;
  int height = 1;

  // An output's layout: sides at least 1 (and at most INT32_MAX), UYVY when the width is even.
  static PackedLayout forOutput(int64_t width, int64_t height);
  // The packed texture's width: one RGBA texel per pixel pair.
  int packedWidth() const { return width / 2 + width % 2; }
  size_t bytesPerRow() const { return size_t(width) * (format == Format::uyvy ? 2 : 4); }
  bool operator==(const PackedLayout&) const = default;
};

// A frame rate as a ratio of two 32-bit integers (for NDI senders).
struct FrameRateRatio {
  int32_t numerator = 60;
  int32_t denominator = 1;

  FrameRateRatio() = default;
  FrameRateRatio(int32_t numerator, int32_t denominator) : numerator(numerator), denominator(denominator) {}
  // 29.97 → 30000/1001, 25 → 25/1, 12.5 → 12500/1000 (not reduced); not finite or ≤ 0 → 60/1.
  // Rates too large for 32 bits give the largest ratio that fits, never a wrapped number.
  explicit FrameRateRatio(double fps);
  bool operator==(const FrameRateRatio&) const = default;
};

// Packs BGRA pictures into UYVY.
class FramePacker {
 public:
  // Throws GPU::Failure (compile: "pack_uyvy is missing" or the compiler's log). The GPU's context
  // must be current on this thread.
  explicit FramePacker(GPU& gpu);

  // The packed texture for a layout: rgba8, packedWidth() × height; nothing when it cannot be made.
  static GPUTextureRef makePackedTexture(GPU& gpu, const PackedLayout& layout);

  // Encodes the pack of `source` (a bgra8 picture) into `packed` with the matrix; the bytes can be
  // read (GPU::queueRead) once the frame's fence has passed. False when the GPU is not current.
  bool encode(const GPUTexture& source, GPUTexture& packed, YCbCrMatrix matrix) const;

  GPU& gpu;
  const unsigned pipeline;  // the program of pack_uyvy, shared per GPU
};

// Turns received frames into opaque pictures.
class FrameUnpacker {
 public:
  // Throws GPU::Failure (compile: "unpack_uyvy or unpack_bgra is missing" or the compiler's log).
  explicit FrameUnpacker(GPU& gpu);

  // Uploads received packed bytes as the source texture of an unpack: for UYVY an rgba8 texture of
  // ceil(width / 2) texels per row (an odd width's last pair is padded), for BGRA a bgra8 texture.
  // Nothing when the size cannot be made or bytesPerRow is smaller than a row.
  static GPUTextureRef uploadFrame(GPU& gpu, PackedLayout::Format format, const uint8_t* bytes, int width, int height,
                                   size_t bytesPerRow);

  // Encodes the unpack of a UYVY source texture into `picture` (width × height pixels).
  bool encodeUYVY(const GPUTexture& source, GPUTexture& picture, YCbCrMatrix matrix) const;
  // Encodes the copy of a BGRA source texture into `picture` with alpha 1.
  bool encodeBGRA(const GPUTexture& source, GPUTexture& picture) const;

  GPU& gpu;
  const unsigned uyvy;  // program of unpack_uyvy
  const unsigned bgra;  // program of unpack_bgra

 private:
  FrameUnpacker(GPU& gpu, std::pair<unsigned, unsigned> programs)
      : gpu(gpu), uyvy(programs.first), bgra(programs.second) {}
};

}  // namespace tarvel
