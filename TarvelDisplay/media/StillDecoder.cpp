/*
 * Turns a picture file into a premultiplied BGRA bitmap whose sides fit the caller's limit. The
 * first bytes of the file decide the route: HEIF goes to libheif, anything else to FFmpeg, which
 * is restricted to picture demuxers. Pixel counts are checked as early as a size is known and
 * again on the decoded picture, since a header may announce something else. Both routes end in
 * finish(), which premultiplies, shrinks and then orients, in that order.
 */
#include "media/StillDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <libheif/heif.h>

#include "media/FFmpegLog.hpp"

namespace tarvel {
namespace {

// Enough of the file's head to find the picture size of every format we sniff (a JPEG's frame
// header follows its EXIF and colour-profile segments, which can reach a few hundred kilobytes).
constexpr size_t kHeadBytes = 512 * 1024;

// A file shorter than the limit gives just the bytes it has. A file that can't be opened and an
// empty one both give an empty vector, which decodeStill() reports as not an image.
std::vector<uint8_t> readHead(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::vector<uint8_t> head(kHeadBytes);
  file.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  head.resize(size_t(file.gcount()));
  return head;
}

// The readers assemble values byte by byte, so neither the host's byte order nor alignment
// matters. They check no bounds: the caller must know that the bytes are there. The 16-bit ones
// return 32 bits so that the wider readers can shift the result by 16.
uint32_t be16(const uint8_t* p) {
  return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be32(const uint8_t* p) {
  return be16(p) << 16 | be16(p + 2);
}
uint32_t le16(const uint8_t* p) {
  return uint32_t(p[1]) << 8 | p[0];
}
uint32_t le24(const uint8_t* p) {
  return le16(p) | uint32_t(p[2]) << 16;
}
uint32_t le32(const uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}

// 64 bits wide because the sides get multiplied: 65535 by 65535 is 4294836225, more than an int
// holds.
struct Size {
  int64_t width = 0;
  int64_t height = 0;
};

// The picture size a header announces, for the formats whose header is cheap to read; nothing for
// others (FFmpeg's max_pixels check still guards those).
std::optional<Size> announcedSize(const std::vector<uint8_t>& h) {
  const size_t n = h.size();
  const uint8_t* p = h.data();
  // IHDR must be the first chunk: after the 8-byte signature and the chunk's 4-byte length its
  // type stands at 12, the width at 16 and the height at 20, hence at least 24 bytes.
  if (n >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0)
    return Size{be32(p + 16), be32(p + 20)};
  if (n >= 10 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0))
    return Size{le16(p + 6), le16(p + 8)};
  if (n >= 26 && p[0] == 'B' && p[1] == 'M') {
    // A BMP with its rows stored top to bottom has a negative height, so only the magnitude
    // counts. Widening to 64 bits before taking it keeps the lowest 32-bit value representable.
    int32_t w = int32_t(le32(p + 18)), hh = int32_t(le32(p + 22));
    return Size{std::llabs(int64_t(w)), std::llabs(int64_t(hh))};
  }
  if (n >= 30 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    // The extended header stores each side less one in 24 bits: the bytes 7f 07 00 read as 1919
    // and mean 1920.
    if (std::memcmp(p + 12, "VP8X", 4) == 0) return Size{int64_t(le24(p + 24)) + 1, int64_t(le24(p + 27)) + 1};
    // The upper two bits of each field are a scaling hint, not part of the size.
    if (std::memcmp(p + 12, "VP8 ", 4) == 0) return Size{le16(p + 26) & 0x3fff, le16(p + 28) & 0x3fff};
    if (std::memcmp(p + 12, "VP8L", 4) == 0) {
      // Lossless WebP packs both sides, each less one, into 14 bits apiece right after its
      // signature byte at 20: the width in the low bits, the height above it.
      uint32_t bits = le32(p + 21);
      return Size{int64_t(bits & 0x3fff) + 1, int64_t((bits >> 14) & 0x3fff) + 1};
    }
    return std::nullopt;
  }
  if (n >= 4 && p[0] == 0xff && p[1] == 0xd8) {
    size_t i = 2;
    // Steps from marker to marker until a frame header turns up. Four bytes are needed for a
    // marker and its length; running out of head ends the walk with no size, which leaves the
    // check to the decoding step.
    while (i + 4 <= n) {
      if (p[i] != 0xff) return std::nullopt;
      uint8_t marker = p[i + 1];
      if (marker == 0xff) {  // fill byte
        ++i;
        continue;
      }
      // These markers stand alone with no length field, so reading one would take unrelated bytes
      // for a length.
      if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
        i += 2;
        continue;
      }
      uint32_t length = be16(p + i + 2);
      // Frame headers share the range c0 to cf with three markers that carry no size: Huffman
      // tables (c4), a reserved one (c8) and arithmetic coding conditions (cc).
      bool frameHeader = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (frameHeader) {
        if (i + 9 > n) return std::nullopt;
        // After the length comes one byte of sample precision, then the height and only then the
        // width.
        return Size{be16(p + i + 7), be16(p + i + 5)};
      }
      // Compressed data follows the start of scan, so segments can't be stepped over beyond it. A
      // length below 2 is malformed, because the length counts its own two bytes.
      if (marker == 0xda || length < 2) return std::nullopt;
      // The 2 covers the marker itself: a segment at 2 with length 16 puts the next marker at 20.
      i += 2 + length;
    }
  }
  return std::nullopt;
}

// A size that is zero or negative counts as unknown and passes here; the decoded picture's sides
// are checked separately. Exactly maxPixels is still allowed.
bool tooMany(Size size, const StillLimits& limits) {
  return size.width > 0 && size.height > 0 && size.width * size.height > limits.maxPixels;
}

// Scales a premultiplied picture (filtering premultiplied colour keeps edges clean).
std::optional<Bitmap> scaled(const Bitmap& source, int width, int height) {
  if (source.width == width && source.height == height) return source;
  SwsContext* sws = sws_getContext(source.width, source.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                                   SWS_AREA, nullptr, nullptr, nullptr);
  if (!sws) return std::nullopt;
  Bitmap out = Bitmap::blank(width, height);
  const uint8_t* srcPlanes[4] = {source.bytes.data(), nullptr, nullptr, nullptr};
  int srcStrides[4] = {source.width * 4, 0, 0, 0};
  uint8_t* dstPlanes[4] = {out.bytes.data(), nullptr, nullptr, nullptr};
  int dstStrides[4] = {width * 4, 0, 0, 0};
  int rows = sws_scale(sws, srcPlanes, srcStrides, 0, source.height, dstPlanes, dstStrides);
  sws_freeContext(sws);
  if (rows <= 0) return std::nullopt;
  return out;
}

// Fitting before turning means fewer pixels to move, and it stays correct for quarter turns
// because maxSide bounds both sides alike. An orientation outside 2 to 8 leaves the picture as
// stored.
std::optional<Bitmap> finish(Bitmap bitmap, bool premultiplied, int orientation, const StillLimits& limits) {
  if (!premultiplied) still::premultiply(bitmap);
  auto [w, h] = still::fittedSize(bitmap.width, bitmap.height, limits.maxSide);
  auto fitted = scaled(bitmap, w, h);
  if (!fitted) return std::nullopt;
  if (orientation >= 2 && orientation <= 8) return still::orient(*fitted, orientation);
  return fitted;
}

// ---- HEIF through libheif.

StillDecode decodeHeif(const std::filesystem::path& path, const StillLimits& limits) {
  StillDecode result;
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
  if (!context) return {std::nullopt, StillDecode::Problem::undecodable};
  if (heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok)
    return {std::nullopt, StillDecode::Problem::notAnImage};
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle)
    return {std::nullopt, StillDecode::Problem::notAnImage};
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
  // Checked on the handle, before heif_decode_image() allocates the full picture.
  if (tooMany({heif_image_handle_get_width(rawHandle), heif_image_handle_get_height(rawHandle)}, limits))
    return {std::nullopt, StillDecode::Problem::tooLarge};

  heif_image* rawImage = nullptr;
  // Default options: the file's rotation and mirroring are applied.
  if (heif_decode_image(rawHandle, &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
          heif_error_Ok ||
      !rawImage)
    return {std::nullopt, StillDecode::Problem::undecodable};
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
  int width = heif_image_get_width(rawImage, heif_channel_interleaved);
  int height = heif_image_get_height(rawImage, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(rawImage, heif_channel_interleaved, &stride);
  // The decoded picture can differ in size from what the handle gave, so it is checked again
  // before the bitmap is allocated; here an excess is reported as undecodable.
  if (!plane || width <= 0 || height <= 0 || tooMany({width, height}, limits))
    return {std::nullopt, StillDecode::Problem::undecodable};

  Bitmap bitmap = Bitmap::blank(width, height);
  for (int y = 0; y < height; ++y) {
    // The stride may be larger than width * 4 because of row padding, while the bitmap's rows are
    // packed, so the two sides advance by different amounts.
    const uint8_t* in = plane + size_t(y) * size_t(stride);
    uint8_t* out = bitmap.bytes.data() + size_t(y) * size_t(width) * 4;
    for (int x = 0; x < width; ++x, in += 4, out += 4) {
      // libheif delivers RGBA and the bitmap holds BGRA: red and blue change places.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  // Orientation 1, because libheif has already turned the picture; passing another value would
  // turn it twice. Alpha may arrive premultiplied, and doing that again would darken translucent
  // edges.
  auto done = finish(std::move(bitmap), heif_image_is_premultiplied_alpha(rawImage) != 0, 1, limits);
  if (!done) return {std::nullopt, StillDecode::Problem::undecodable};
  return {std::move(done), StillDecode::Problem::none};
}

// ---- Everything else through FFmpeg.

// Demuxers that read still pictures (FFmpeg's image2 family, GIF and ICO); a video container's
// first frame is not a still.
bool isImageDemuxer(std::string_view name) {
  if (name.size() > 5 && name.substr(name.size() - 5) == "_pipe") return true;
  return name == "image2" || name == "gif" || name == "ico" || name == "apng" || name == "webp";
}

// FFmpeg's free functions take the address of a pointer and null it. The deleters pass their own
// copy, which lets unique_ptr release these objects on every early return.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A YUV format with full-range "J" naming becomes its plain twin with the range given separately,
// which is how swscale wants it.
AVPixelFormat plainFormat(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      fullRange = true;
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      fullRange = true;
      return AV_PIX_FMT_YUV411P;
    default:
      return format;
  }
}

// Converts at the frame's own size; scaling is left to finish(). Alpha comes out as the decoder
// gave it, so the caller still has to have it premultiplied.
std::optional<Bitmap> frameToBGRA(const AVFrame& frame) {
  bool fullRange = frame.color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat format = plainFormat(AVPixelFormat(frame.format), fullRange);
  SwsContext* sws = sws_getContext(frame.width, frame.height, format, frame.width, frame.height, AV_PIX_FMT_BGRA,
                                   SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!sws) return std::nullopt;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  // Only formats outside the RGB family need a matrix and a range. When the frame names no colour
  // space, BT.601 is used, as is customary for JPEG.
  if (descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB)) {
    int space = frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU601 : int(frame.colorspace);
    const int* coefficients = sws_getCoefficients(space);
    // The target side is full range; brightness 0 and 1 << 16 for contrast and saturation are
    // neutral, being 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
  }
  Bitmap out = Bitmap::blank(frame.width, frame.height);
  uint8_t* dstPlanes[4] = {out.bytes.data(), nullptr, nullptr, nullptr};
  int dstStrides[4] = {frame.width * 4, 0, 0, 0};
  int rows = sws_scale(sws, frame.data, frame.linesize, 0, frame.height, dstPlanes, dstStrides);
  sws_freeContext(sws);
  if (rows <= 0) return std::nullopt;
  return out;
}

// The tag arrives as text in the frame's metadata. Text that isn't a number reads as 0 and, like
// any value outside 1 to 8, counts as 1, upright.
int exifOrientation(const AVFrame& frame) {
  if (const AVDictionaryEntry* entry = av_dict_get(frame.metadata, "Orientation", nullptr, 0)) {
    int value = std::atoi(entry->value);
    if (value >= 1 && value <= 8) return value;
  }
  return 1;
}

StillDecode decodeWithFFmpeg(const std::filesystem::path& path, const std::vector<uint8_t>& head,
                             const StillLimits& limits) {
  using Problem = StillDecode::Problem;
  // The demuxer is chosen from the bytes before anything is opened, and only picture demuxers are
  // allowed: a playlist or a concatenation list posing as a picture would otherwise make FFmpeg
  // open other files or network addresses while reading its header.
  std::vector<uint8_t> padded(head);
  // FFmpeg's probes may read beyond the data and require zeroed padding there; buf_size below
  // leaves the padding out.
  padded.resize(head.size() + AVPROBE_PADDING_SIZE, 0);
  AVProbeData probe{};
  std::string name = path.string();
  probe.filename = name.c_str();
  probe.buf = padded.data();
  probe.buf_size = int(head.size());
  const AVInputFormat* input = av_probe_input_format(&probe, 1);
  if (!input || !isImageDemuxer(input->name)) return {std::nullopt, Problem::notAnImage};

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // Without this, image2 may take a name such as shot%03d.png for a numbered sequence and look for
  // other files.
  if (std::string_view(input->name) == "image2") av_dict_set(&options, "pattern_type", "none", 0);
  AVFormatContext* rawFormat = nullptr;
  int opened = avformat_open_input(&rawFormat, name.c_str(), input, &options);
  // Opening leaves the options it didn't use in the dictionary, so it is freed whether or not the
  // open succeeded.
  av_dict_free(&options);
  if (opened < 0) return {std::nullopt, Problem::notAnImage};
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return {std::nullopt, Problem::notAnImage};
  const AVCodecParameters* parameters = format->streams[index]->codecpar;
  // The demuxer may not know the size yet and give 0, which passes; max_pixels and the check on
  // the frame then apply.
  if (tooMany({parameters->width, parameters->height}, limits)) return {std::nullopt, Problem::tooLarge};

  std::unique_ptr<AVCodecContext, CodecFreer> context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0)
    return {std::nullopt, Problem::undecodable};
  // The decoders check this against the size in the picture's own header before allocating. They
  // count rows padded for alignment, hence the margin; the exact limit is checked on the result.
  context->max_pixels = limits.maxPixels + limits.maxPixels / 8 + 4096;
  // A single thread also avoids the delay of frame threading, where a decoder holds pictures back
  // until more packets arrive.
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return {std::nullopt, Problem::undecodable};

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) return {std::nullopt, Problem::undecodable};
  bool got = false;
  bool flushed = false;
  // A still has one picture; a few packets are allowed for formats that split it up.
  for (int packets = 0; !got && packets < 64;) {
    if (!flushed) {
      int read = av_read_frame(format.get(), packet.get());
      if (read < 0) {
        flushed = true;
        // An empty packet tells the decoder that no more input comes, so it hands over a picture
        // it still holds. It is sent once; from then on the loop only receives.
        avcodec_send_packet(context.get(), nullptr);
      } else {
        bool ours = packet->stream_index == index;
        int sent = ours ? avcodec_send_packet(context.get(), packet.get()) : 0;
        av_packet_unref(packet.get());
        // Packets of other streams neither count towards the 64 nor trigger a receive.
        if (!ours) continue;
        ++packets;
        if (sent < 0 && sent != AVERROR(EAGAIN)) break;
      }
    }
    // Before the end of input, a decoder that wants more simply gets the next packet. After it,
    // anything but a picture ends the loop, so it can't spin.
    int received = avcodec_receive_frame(context.get(), frame.get());
    if (received == 0) {
      got = true;
    } else if (received == AVERROR_EOF || (flushed && received != AVERROR(EAGAIN))) {
      break;
    } else if (flushed) {
      break;
    }
  }
  if (!got || frame->width <= 0 || frame->height <= 0) return {std::nullopt, Problem::undecodable};
  if (tooMany({frame->width, frame->height}, limits)) return {std::nullopt, Problem::tooLarge};
  auto bgra = frameToBGRA(*frame);
  if (!bgra) return {std::nullopt, Problem::undecodable};
  auto done = finish(std::move(*bgra), false, exifOrientation(*frame), limits);
  if (!done) return {std::nullopt, Problem::undecodable};
  return {std::move(done), Problem::none};
}

}  // namespace

namespace still {

// The bitmap is returned unchanged for an orientation that needs no turn and for an invalid
// bitmap, whose bytes couldn't be indexed by its sides. Example: a stored 4 by 3 picture with
// orientation 6 becomes 3 by 4, and its top left pixel comes from x 0, y 2, the stored bottom
// left.
Bitmap orient(const Bitmap& bitmap, int orientation) {
  if (orientation < 2 || orientation > 8 || !bitmap.isValid()) return bitmap;
  const int w = bitmap.width, h = bitmap.height;
  const bool swaps = orientation >= 5;
  Bitmap out = Bitmap::blank(swaps ? h : w, swaps ? w : h);
  // For every destination pixel, where it comes from in the stored picture.
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;  // mirrored left to right
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;  // turned half round
        case 4:
          sy = h - 1 - y;
          break;  // mirrored top to bottom
        case 5:
          sx = y;
          sy = x;
          break;  // transposed
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;  // stored a quarter turn anticlockwise
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // transversed
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;  // stored a quarter turn clockwise
      }
      std::memcpy(out.bytes.data() + (size_t(y) * size_t(out.width) + size_t(x)) * 4,
                  bitmap.bytes.data() + (size_t(sy) * size_t(w) + size_t(sx)) * 4, 4);
    }
  }
  return out;
}

// Works in place and must run once per picture, since a second pass would darken it again. Adding
// 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255, so 100. Opaque pixels would
// come out the same and are skipped.
void premultiply(Bitmap& bitmap) {
  for (size_t i = 0; i + 3 < bitmap.bytes.size(); i += 4) {
    unsigned a = bitmap.bytes[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) bitmap.bytes[i + c] = uint8_t((bitmap.bytes[i + c] * a + 127) / 255);
  }
}

// Never enlarges. 4000 by 3000 with maxSide 1000 scales by 0.25 to 1000 by 750. The clamp keeps a
// thin picture alive: 5000 by 1 would round to a height of 0 and gets 1. maxSide must be at least
// 1, or the clamp's bounds cross.
std::pair<int, int> fittedSize(int width, int height, int maxSide) {
  if (width <= maxSide && height <= maxSide) return {width, height};
  double scale = double(maxSide) / double(std::max(width, height));
  int w = std::clamp(int(std::lround(width * scale)), 1, maxSide);
  int h = std::clamp(int(std::lround(height * scale)), 1, maxSide);
  return {w, h};
}

}  // namespace still

StillDecode decodeStill(const std::filesystem::path& path, StillLimits limits) {
  routeFFmpegLog();
  std::vector<uint8_t> head = readHead(path);
  if (head.empty()) return {std::nullopt, StillDecode::Problem::notAnImage};
  // Only a type libheif reports as supported goes its way; an uncertain answer falls through to
  // FFmpeg's probing.
  if (head.size() >= 12 && heif_check_filetype(head.data(), int(head.size())) == heif_filetype_yes_supported)
    return decodeHeif(path, limits);
  // Refuses an oversized picture from its header alone, before FFmpeg opens the file. No announced
  // size means no verdict yet, not a failure.
  if (auto size = announcedSize(head); size && tooMany(*size, limits))
    return {std::nullopt, StillDecode::Problem::tooLarge};
  return decodeWithFFmpeg(path, head, limits);
}

}  // namespace tarvel
