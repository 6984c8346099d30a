/*
 * Opens a video file with FFmpeg and turns it into upright BGRA pictures and 48 kHz stereo sound.
 * open() picks the streams and sets up their decoders; next() then empties the decoders and feeds
 * them one packet at a time until a picture or a piece of sound is ready. The picture stays in a
 * shared frame that the following next() overwrites, so convertPicture() has to come before it, as
 * does takeSound() for the sound. seek() clears the end-of-file state, so reading can go on after
 * the end.
 */
#include "media/VideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "media/FFmpegLog.hpp"

namespace tarvel {

namespace {

constexpr const char* kNotAVideo = "The file isn’t a video that can be played.";
constexpr const char* kNoPicture = "The video’s pictures can’t be decoded.";
constexpr const char* kDamaged = "The video file is damaged.";
constexpr const char* kTooLarge = "The video’s pictures are too large to show.";
// No texture is made larger than this on a side, so a larger picture is never decoded.
constexpr int kLargestSide = 16384;

// A decode error now and then is concealed by the decoders; this many in a row means the file is
// damaged beyond playing on.
constexpr int kMaxErrorsInARow = 64;

int swsColorspace(AVColorSpace space, int height) {
  switch (space) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    default:
      // Untagged files follow the broadcast habit: HD sizes are BT.709, smaller ones BT.601.
      return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

// The YUVJ formats carry full range in the format itself, so they count as full even when the
// frame's range field is unset.
bool fullRange(const AVFrame* frame) {
  if (frame->color_range == AVCOL_RANGE_JPEG) return true;
  switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
      return true;
    default:
      return false;
  }
}

// Grey formats have fewer than three components and so don't count as YUV here; an unknown format
// has no descriptor and doesn't either.
bool isYuv(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
}

bool hasAlpha(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// Adding 127 before the division rounds to nearest: 201 at alpha 128 is 25728, plus 127 is 25855,
// which gives 101 instead of 100.
void premultiply(VideoPicture& p) {
  uint8_t* px = p.bytes.data();
  const size_t n = p.bytes.size() / 4;
  for (size_t i = 0; i < n; ++i, px += 4) {
    const unsigned a = px[3];
    if (a == 255) continue;
    px[0] = static_cast<uint8_t>((px[0] * a + 127) / 255);
    px[1] = static_cast<uint8_t>((px[1] * a + 127) / 255);
    px[2] = static_cast<uint8_t>((px[2] * a + 127) / 255);
  }
}

// FFmpeg reports the angle counterclockwise, so it is negated, rounded to the nearest quarter turn
// and brought into 0 to 270: 90 becomes -90 and then 270, while -100 becomes 90. A missing or
// unusable matrix means no turn.
int clockwiseRotation(const AVStream* stream) {
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(ccw)) return 0;
  int cw = static_cast<int>(std::lround(-ccw / 90.0)) * 90;
  cw %= 360;
  if (cw < 0) cw += 360;
  return cw;
}

}  // namespace

// Owns the FFmpeg objects and the state of the reading. The three end flags work in order:
// demuxEnded says no more packets will come, and the two drained flags say that a decoder has
// nothing left to give.
struct VideoDecoder::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int videoIndex = -1;
  int audioIndex = -1;
  double origin = 0;  // container start, seconds
  AVRational videoBase{1, 1};
  AVRational audioBase{1, 1};
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;       // the picture just decoded
  AVFrame* soundFrame = nullptr;  // the sound just decoded
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  bool demuxEnded = false;
  bool videoDrained = false;
  bool audioDrained = false;
  bool gotPicture = false;  // since opening: a file that ends without one is damaged
  int errorsInARow = 0;
  VideoSoundChunk sound;
  // Pictures this decoder made, drawn into again once nobody else holds them: a new picture would
  // cost a fresh allocation, zero-filled, that the conversion then overwrites whole.
  static constexpr size_t kRecycled = 8;
  // A use count of 1 means that only this list still holds the picture.
  std::vector<std::shared_ptr<VideoPicture>> recycled;
  size_t nextRecycled = 0;  // the slot a new picture takes when none is free
  // A rotated file's picture as stored, before it is turned into a recycled picture; never handed out.
  VideoPicture stored;

  std::shared_ptr<VideoPicture> pictureOfSize(int width, int height);

  // These calls accept null, so open() can give up at any stage and simply drop the decoder.
  ~Impl() {
    sws_freeContext(sws);
    swr_free(&swr);
    av_frame_free(&frame);
    av_frame_free(&soundFrame);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
  }

  // Gives an opened decoder that the caller must free, or null with nothing left allocated.
  static AVCodecContext* openCodec(const AVStream* stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0) {
      avcodec_free_context(&ctx);
      return nullptr;
    }
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = threads;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return nullptr;
    }
    return ctx;
  }

  // Sets up the conversion from the track's own layout, sample format and rate to the chunk
  // format. On false, open() drops the sound decoder and the file plays without sound.
  bool openSound() {
    AVChannelLayout in{};
    // Some files give only a channel count; the resampler needs a real layout, so the usual one
    // for that count is used, with at least one channel.
    if (audio->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || audio->ch_layout.nb_channels <= 0) {
      av_channel_layout_default(&in, std::max(audio->ch_layout.nb_channels, 1));
    } else if (av_channel_layout_copy(&in, &audio->ch_layout) < 0) {
      return false;
    }
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, VideoSoundChunk::kRate, &in, audio->sample_fmt,
                                 audio->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (rc < 0 || !swr) return false;
    // A mono track is heard at its own level on both sides, not 3 dB down.
    if (audio->ch_layout.nb_channels == 1) {
      // One factor for each output side, both taken from the single input channel. The matrix has
      // to be set before swr_init, which otherwise works out its own.
      const double both[2] = {1.0, 1.0};
      swr_set_matrix(swr, both, 1);
    }
    return swr_init(swr) >= 0;
  }

  // Turns a stream timestamp into seconds from the container's start: 180000 ticks of 1/90000 s
  // with an origin of 1.4 give 0.6. A missing timestamp gives NaN, which callers must test for.
  double seconds(int64_t ts, AVRational base) const {
    if (ts == AV_NOPTS_VALUE) return NAN;
    return ts * av_q2d(base) - origin;
  }
};

namespace {
// Container formats a video layer may use; each is a single file with its streams inside.
constexpr const char* kVideoDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,flv,ogg,mxf,asf,nut,ivf,h264,hevc,m4v,mjpeg,gif,"
    "wav,mp3,aac,flac";
}  // namespace

VideoDecoder::VideoDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl is a complete type only in this file, and unique_ptr needs that to
// delete it.
VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::open(const std::string& path, bool withSound, std::string* problem) {
  auto fail = [&](const char* sentence) -> std::unique_ptr<VideoDecoder> {
    if (problem) *problem = sentence;
    return nullptr;
  };
  routeFFmpegLog();
  std::unique_ptr<VideoDecoder> d(new VideoDecoder());
  Impl& m = *d->impl_;
  // Media files come from senders. FFmpeg picks a demuxer from the bytes, and playlist or list demuxers
  // (HLS, concat, ...) would then open other local files or network addresses named inside the upload.
  // Only container demuxers over plain local files are allowed.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kVideoDemuxers, 0);
  const int opened = avformat_open_input(&m.format, path.c_str(), nullptr, &options);
  // FFmpeg leaves the options it didn't use in the dictionary, so it is freed whether or not the
  // opening succeeded.
  av_dict_free(&options);
  if (opened < 0) return fail(kNotAVideo);
  // Reads ahead to fill in what the header leaves out, such as picture sizes and frame rates, so
  // it has to come before the streams are examined.
  if (avformat_find_stream_info(m.format, nullptr) < 0) return fail(kNotAVideo);
  if (m.format->start_time != AV_NOPTS_VALUE) m.origin = m.format->start_time / double(AV_TIME_BASE);

  VideoFileInfo& info = d->info_;
  for (unsigned i = 0; i < m.format->nb_streams; ++i) {
    const AVStream* s = m.format->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      m.videoIndex = static_cast<int>(i);
      break;
    }
  }
  m.audioIndex = av_find_best_stream(m.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Tells whether the file has a sound track, even when the caller didn't ask for sound or its
  // decoder fails to open later.
  info.hasAudio = m.audioIndex >= 0;
  if (m.videoIndex < 0) return fail(kNotAVideo);
  info.hasVideo = true;

  const AVStream* vs = m.format->streams[m.videoIndex];
  m.videoBase = vs->time_base;
  info.naturalWidth = vs->codecpar->width;
  info.naturalHeight = vs->codecpar->height;
  info.rotationDegrees = clockwiseRotation(vs);
  // Checked before a decoder is opened. A side of exactly 16384 still passes.
  if (info.naturalWidth > kLargestSide || info.naturalHeight > kLargestSide) return fail(kTooLarge);
  // The average rate is preferred and the stream's base rate is the fallback; 25/1 gives 0.04 s.
  // With neither, the default of 1/30 s stays.
  AVRational rate = vs->avg_frame_rate.num > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    const double fd = av_q2d(av_inv_q(rate));
    if (std::isfinite(fd) && fd > 0) info.frameDuration = fd;
  }
  // The container's length, in microseconds, comes first: 12500000 is 12.5 s. Otherwise the
  // stream's own length in its ticks is used, and with neither the duration stays absent.
  double duration = NAN;
  if (m.format->duration != AV_NOPTS_VALUE && m.format->duration > 0) {
    duration = m.format->duration / double(AV_TIME_BASE);
  } else if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0) {
    duration = vs->duration * av_q2d(vs->time_base);
  }
  if (std::isfinite(duration) && duration > 0) info.duration = duration;

  // Tiny pictures decode fastest on one thread; large ones share the work. Frame threads each
  // hold pictures of their own, so their number is kept low to bound memory.
  const int pixels = info.naturalWidth * info.naturalHeight;
  // 640 × 360 still gets one thread, 1920 × 1080 gets four and 3840 × 2160 gets eight.
  const int threads = pixels <= 640 * 360 ? 1 : pixels <= 1920 * 1088 ? 4 : 8;
  m.video = Impl::openCodec(vs, threads);
  if (!m.video) return fail(kNoPicture);
  if (withSound && m.audioIndex >= 0) {
    const AVStream* as = m.format->streams[m.audioIndex];
    m.audioBase = as->time_base;
    m.audio = Impl::openCodec(as, 1);
    if (m.audio && !m.openSound()) avcodec_free_context(&m.audio);
  }
  m.packet = av_packet_alloc();
  m.frame = av_frame_alloc();
  m.soundFrame = av_frame_alloc();
  if (!m.packet || !m.frame || !m.soundFrame) return fail(kNotAVideo);
  // Without a sound decoder its side counts as finished, so next() skips the sound block, which
  // would use a null decoder, and the end depends on the pictures alone.
  if (!m.audio) m.audioDrained = true;
  return d;
}

// Each round asks the picture decoder, then the sound decoder, and reads another packet only when
// neither had anything to give. Emptying them first matters because a full decoder refuses new
// packets, and one packet can yield several frames.
VideoDecoder::Got VideoDecoder::next() {
  Impl& m = *impl_;
  for (;;) {
    if (!m.videoDrained) {
      int rc = avcodec_receive_frame(m.video, m.frame);
      if (rc == 0) {
        m.errorsInARow = 0;
        m.gotPicture = true;
        int64_t ts = m.frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = m.frame->pts;
        pictureTime_ = m.seconds(ts, m.videoBase);
        if (!std::isfinite(pictureTime_)) pictureTime_ = 0;
        return Got::picture;
      }
      // Once the demuxer has ended, a decoder asking for more input will get none, so that also
      // counts as drained; otherwise the loop would spin forever.
      if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && m.demuxEnded)) {
        m.videoDrained = true;
      } else if (rc != AVERROR(EAGAIN)) {
        // Failures to send a packet and to receive a picture share this count, and a decoded
        // picture resets it. The 65th in a row ends the reading.
        if (++m.errorsInARow > kMaxErrorsInARow) {
          problem_ = kDamaged;
          return Got::failure;
        }
      }
    }
    if (!m.audioDrained) {
      int rc = avcodec_receive_frame(m.audio, m.soundFrame);
      if (rc == 0) {
        int64_t ts = m.soundFrame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = m.soundFrame->pts;
        double t = m.seconds(ts, m.audioBase);
        // Measured before the new samples go in: sound still held in the resampler comes out
        // first, so the chunk starts that much earlier than the frame. With 480 samples pending it
        // starts 10 ms before the frame's time.
        const int64_t pending = swr_get_delay(m.swr, VideoSoundChunk::kRate);
        // This is an upper bound, so the buffer is made that large first and cut to the count
        // actually written after the conversion.
        const int outCount = swr_get_out_samples(m.swr, m.soundFrame->nb_samples);
        m.sound.samples.resize(static_cast<size_t>(std::max(outCount, 0)) * VideoSoundChunk::kChannels);
        uint8_t* out[] = {reinterpret_cast<uint8_t*>(m.sound.samples.data())};
        int got = outCount > 0
                      ? swr_convert(m.swr, out, outCount, const_cast<const uint8_t**>(m.soundFrame->extended_data),
                                    m.soundFrame->nb_samples)
                      : 0;
        av_frame_unref(m.soundFrame);
        // The resampler may keep a short frame's samples to itself; they come out with a later
        // frame.
        if (got <= 0) continue;
        m.sound.samples.resize(static_cast<size_t>(got) * VideoSoundChunk::kChannels);
        m.sound.time = std::isfinite(t) ? t - double(pending) / VideoSoundChunk::kRate : 0;
        return Got::sound;
      }
      if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && m.demuxEnded)) {
        m.audioDrained = true;
      } else if (rc != AVERROR(EAGAIN)) {
        m.audioDrained = true;  // a broken sound track never stops the picture
      }
    }
    if (m.videoDrained && m.audioDrained) {
      // gotPicture survives a seek, so a seek past the last picture reports the end and not a
      // failure.
      if (!m.gotPicture) {
        problem_ = kNoPicture;
        return Got::failure;
      }
      return Got::end;
    }
    if (m.demuxEnded) continue;  // the decoders were told the end and are draining
    int rc = av_read_frame(m.format, m.packet);
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc < 0) {
      // End of file, or data cut off: play what came before.
      m.demuxEnded = true;
      // A null packet starts the draining: the decoder hands out the pictures it held back and
      // then reports the end. It accepts no further packets until seek() flushes it.
      avcodec_send_packet(m.video, nullptr);
      if (m.audio && !m.audioDrained) avcodec_send_packet(m.audio, nullptr);
      continue;
    }
    if (m.packet->stream_index == m.videoIndex) {
      int src = avcodec_send_packet(m.video, m.packet);
      if (src < 0 && src != AVERROR(EAGAIN) && ++m.errorsInARow > kMaxErrorsInARow) {
        av_packet_unref(m.packet);
        problem_ = kDamaged;
        return Got::failure;
      }
    } else if (m.audio && !m.audioDrained && m.packet->stream_index == m.audioIndex) {
      avcodec_send_packet(m.audio, m.packet);
    }
    // Packets of streams that aren't played end up here and are dropped.
    av_packet_unref(m.packet);
  }
}

// Reuses a picture of the same size that only the list holds, or makes a new one. When all eight
// slots are taken, the new picture replaces one in turn: the ninth goes into slot 0, the tenth
// into slot 1. A replaced picture lives on with its holders and is no longer recycled. Bytes and
// the opaque flag of a reused picture are old, so the caller must set both.
std::shared_ptr<VideoPicture> VideoDecoder::Impl::pictureOfSize(int width, int height) {
  for (const auto& picture : recycled)
    if (picture.use_count() == 1 && picture->width == width && picture->height == height) {
      // The last holder's reads of the bytes come before its release of them.
      std::atomic_thread_fence(std::memory_order_acquire);
      return picture;
    }
  auto picture = std::make_shared<VideoPicture>();
  picture->width = width;
  picture->height = height;
  picture->bytes.resize(static_cast<size_t>(width) * height * 4);
  if (recycled.size() < kRecycled) {
    recycled.push_back(picture);
  } else {
    recycled[nextRecycled] = picture;
    nextRecycled = (nextRecycled + 1) % kRecycled;
  }
  return picture;
}

std::shared_ptr<VideoPicture> VideoDecoder::convertPicture() {
  Impl& m = *impl_;
  AVFrame* f = m.frame;
  // A next() that found no further picture leaves the frame empty, so a late call ends here.
  if (f->width <= 0 || f->height <= 0) {
    ++conversionFailures_;
    return nullptr;
  }
  // The context is kept while size and pixel format stay the same and is rebuilt when a stream
  // changes them midway. Source and target sizes are equal, so nothing is scaled.
  m.sws = sws_getCachedContext(m.sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                               AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!m.sws) {
    ++conversionFailures_;
    return nullptr;
  }
  // Set for each YUV frame, because the cached context is matched by size and format but not by
  // matrix or range. The output is full range; brightness is 0, and 1 << 16 is a factor of 1 for
  // contrast and saturation.
  if (isYuv(f->format)) {
    const int* table = sws_getCoefficients(swsColorspace(f->colorspace, f->height));
    sws_setColorspaceDetails(m.sws, table, fullRange(f) ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
  }
  // A rotated file's picture is converted as stored, then turned into the picture handed out.
  const int turn = ((info_.rotationDegrees % 360) + 360) % 360;
  const bool turned = turn == 90 || turn == 180 || turn == 270;
  VideoPicture* converted = &m.stored;
  std::shared_ptr<VideoPicture> pic;
  if (turned) {
    m.stored.width = f->width;
    m.stored.height = f->height;
    m.stored.bytes.resize(static_cast<size_t>(f->width) * f->height * 4);
  } else {
    pic = m.pictureOfSize(f->width, f->height);
    converted = pic.get();
  }
  uint8_t* dst[] = {converted->bytes.data()};
  int dstStride[] = {f->width * 4};
  if (sws_scale(m.sws, f->data, f->linesize, 0, f->height, dst, dstStride) <= 0) {
    ++conversionFailures_;
    return nullptr;
  }
  // The conversion delivers straight alpha, while pictures are handed out premultiplied.
  if (hasAlpha(f->format)) premultiply(*converted);
  if (turned) {
    // A quarter turn exchanges the sides, so a stored 1920 × 1080 picture needs one of 1080 ×
    // 1920.
    pic = turn == 180 ? m.pictureOfSize(f->width, f->height) : m.pictureOfSize(f->height, f->width);
    rotatePictureInto(m.stored, turn, *pic);
  }
  // A recycled picture still carries the flag of its former frame, so it is set each time.
  pic->opaque = !hasAlpha(f->format);
  return pic;
}

// Moves the samples out, so a second call before another sound from next() gives an empty chunk.
VideoSoundChunk VideoDecoder::takeSound() {
  return std::move(impl_->sound);
}

bool VideoDecoder::seek(double seconds) {
  Impl& m = *impl_;
  if (!std::isfinite(seconds)) seconds = 0;
  // The limit applies to the caller's time before the container's start is added: 5 s in a file
  // that starts at 1.4 becomes 6.4.
  const double fileSeconds = std::min(std::max(seconds, 0.0), kLongestVideoSeconds) + m.origin;
  const int64_t ts = secondsToTicks(fileSeconds, av_q2d(m.videoBase));
  int rc = av_seek_frame(m.format, m.videoIndex, ts, AVSEEK_FLAG_BACKWARD);
  // If seeking by the picture stream fails, the whole file is tried in microseconds, with the
  // target as the upper limit so that the reading doesn't land after it.
  if (rc < 0) {
    const int64_t us = secondsToTicks(fileSeconds, 1.0 / AV_TIME_BASE);
    rc = avformat_seek_file(m.format, -1, INT64_MIN, us, us, 0);
  }
  // Done even when both seeks failed. Flushing also ends a decoder's draining, without which it
  // would refuse packets after the end of the file.
  avcodec_flush_buffers(m.video);
  if (m.audio) avcodec_flush_buffers(m.audio);
  // Initialising again discards the samples held from before the seek, which would otherwise
  // precede the new sound and shift its time.
  if (m.swr) swr_init(m.swr);
  m.demuxEnded = false;
  m.videoDrained = false;
  // A sound track that ended or broke off earlier gets another try.
  m.audioDrained = m.audio == nullptr;
  m.errorsInARow = 0;
  return rc >= 0;
}

int64_t secondsToTicks(double seconds, double secondsPerTick) {
  if (std::isnan(seconds) || !std::isfinite(secondsPerTick) || !(secondsPerTick > 0)) return 0;
  // Rounding down holds below zero too: with ticks of 0.5 s, 1.3 s gives 2 and -1.3 s gives -3.
  const double ticks = std::floor(std::clamp(seconds, -kLongestVideoSeconds, kLongestVideoSeconds) / secondsPerTick);
  // A tick far below a nanosecond could still carry the count past 64 bits.
  constexpr double kMostTicks = 9.0e18;
  return static_cast<int64_t>(std::clamp(ticks, -kMostTicks, kMostTicks));
}

// Opens the picture decoder as well, so a file whose pictures have no decoder gives nothing. The
// info is copied out before the decoder is destroyed.
std::optional<VideoFileInfo> probeVideoFile(const std::string& path, std::string* problem) {
  auto d = VideoDecoder::open(path, false, problem);
  if (!d) return std::nullopt;
  return d->info();
}

// Angles are first brought into 0 to 359, so -90 turns by 270 and 450 by 90. Anything that isn't a
// quarter turn then gives an unchanged copy.
VideoPicture rotatePicture(const VideoPicture& in, int degrees) {
  degrees = ((degrees % 360) + 360) % 360;
  if (degrees != 90 && degrees != 180 && degrees != 270) return in;
  VideoPicture out;
  rotatePictureInto(in, degrees, out);
  return out;
}

// The angle must already be 90, 180 or 270, since other values are turned as 270, and `out` must
// not be `in`, whose pixels are still being read. In a picture 3 wide and 2 high, the top left
// pixel goes to column 1, row 0 at 90 degrees, to column 2, row 1 at 180 and to column 0, row 2 at
// 270.
void rotatePictureInto(const VideoPicture& in, int degrees, VideoPicture& out) {
  const int w = in.width, h = in.height;
  out.width = degrees == 180 ? w : h;
  out.height = degrees == 180 ? h : w;
  out.bytes.resize(in.bytes.size());
  const auto* src = reinterpret_cast<const uint32_t*>(in.bytes.data());
  auto* dst = reinterpret_cast<uint32_t*>(out.bytes.data());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int dx, dy;
      if (degrees == 90) {
        dx = h - 1 - y;
        dy = x;
      } else if (degrees == 180) {
        dx = w - 1 - x;
        dy = h - 1 - y;
      } else {
        dx = y;
        dy = w - 1 - x;
      }
      std::memcpy(&dst[static_cast<size_t>(dy) * out.width + dx], &src[static_cast<size_t>(y) * w + x], 4);
    }
  }
}

}  // namespace tarvel
