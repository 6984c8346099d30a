/*
 * Draws a short run of pictures with Qt and encodes them into an MP4 file with FFmpeg.
 * writeTestMovie sets up the muxer, encoder, output file and pixel converter in that order, then
 * passes each drawn picture through the converter into encode, which writes the finished packets.
 * Small owner structs release the FFmpeg objects on every return, so a failing step only has to
 * return its message. After the last picture the encoder is drained, and only then is the file
 * finished.
 */
#include "app/TestMovie.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tarvel {

namespace {

// One second of film; kFrames is also the keyframe distance, so the movie needs just its first
// picture as a keyframe.
constexpr int kFrames = 30;
constexpr int kRate = 30;

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The file is closed before the context is freed, because the handle `pb` is kept inside it.
// `opened` stays false until avio_open succeeds, so an earlier return closes nothing.
struct FormatContext {
  AVFormatContext* context = nullptr;
  bool opened = false;
  ~FormatContext() {
    if (!context) return;
    if (opened) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

struct CodecContext {
  AVCodecContext* context = nullptr;
  ~CodecContext() { avcodec_free_context(&context); }
};

struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};

struct Packet {
  AVPacket* packet = av_packet_alloc();
  ~Packet() { av_packet_free(&packet); }
};

struct Scaler {
  SwsContext* context = nullptr;
  ~Scaler() { sws_freeContext(context); }
};

// One frame of the movie, B, G, R, A in memory (premultiplied; every pixel is opaque).
QImage drawFrame(int width, int height, double hue, int frame) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // From the top-left corner to the bottom-right one.
  QLinearGradient gradient(0, 0, width, height);
  gradient.setColorAt(0, testMovieColor(hue, 0.85, 0.95));
  gradient.setColorAt(1, testMovieColor(hue + 0.08, 0.7, 0.2));
  gradient.setSpread(QGradient::PadSpread);
  // A new QImage holds uninitialised pixels; this fill covers them all.
  painter.fillRect(image.rect(), gradient);
  double d = std::min(width, height) * 0.25;
  // At 640 × 360 the diameter is 90, and the centre runs from x = 290 at frame 0 to x = 348 at
  // frame 29.
  QRectF circle(width / 2.0 - d / 2 + (frame - 15) * 2.0, height / 2.0 - d / 2, d, d);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.92f));
  painter.drawEllipse(circle);
  painter.end();
  return image;
}

// Sends `frame` (null: the end) and writes every packet the encoder gives back.
std::optional<std::string> encode(AVCodecContext* codec, AVFormatContext* format, AVStream* stream, AVFrame* frame) {
  int sent = avcodec_send_frame(codec, frame);
  if (sent < 0) return "the encoder refused a frame: " + averror(sent);
  Packet packet;
  while (true) {
    int received = avcodec_receive_packet(codec, packet.packet);
    // Neither code is a failure: EAGAIN means the encoder wants another frame first, EOF that it
    // is drained after the null frame.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return std::nullopt;
    if (received < 0) return "the encoder failed: " + averror(received);
    // The encoder counts in 1/30 s, but writing the header may have changed the stream's time
    // base: at 1/15360, timestamp 1 becomes 512.
    av_packet_rescale_ts(packet.packet, codec->time_base, stream->time_base);
    packet.packet->stream_index = stream->index;
    // The muxer takes over the packet's data and leaves the packet blank, so the loop can reuse
    // it.
    int written = av_interleaved_write_frame(format, packet.packet);
    if (written < 0) return "the file couldn’t be written: " + averror(written);
  }
}

}  // namespace

QColor testMovieColor(double hue, double saturation, double brightness) {
  double h = hue * 6;
  double whole = std::floor(h);
  double f = h - whole;
  // The second modulo wraps negative hues too: -0.1 gives whole = -1 and sector 5, while 1.05
  // gives sector 0. The gradient's hue + 0.08 may therefore pass 1.
  int sector = ((static_cast<int>(whole) % 6) + 6) % 6;
  double b = brightness, s = saturation;
  double p = b * (1 - s), q = b * (1 - s * f), t = b * (1 - s * (1 - f));
  // One row per sixth of the colour wheel. Hue 0.5 at full saturation and brightness picks row 3
  // with f = 0, so {p, q, b} is {0, 1, 1}, cyan.
  double rgb[6][3] = {{b, t, p}, {q, b, p}, {p, b, t}, {p, q, b}, {t, p, b}, {b, p, q}};
  auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
  return QColor::fromRgbF(unit(rgb[sector][0]), unit(rgb[sector][1]), unit(rgb[sector][2]), 1.0f);
}

std::optional<std::string> writeTestMovie(const std::filesystem::path& file, int width, int height, double hue) {
  // YUV 4:2:0 stores colour at half the width and height, so both must be even; zero and negative
  // sizes are turned away as well.
  if (width < 2 || height < 2 || width % 2 || height % 2) return "a movie needs an even size";
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (!encoder) encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!encoder) encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!encoder) return "this FFmpeg has no H.264 or MPEG-4 encoder";

  FormatContext format;
  std::string path = file.string();
  int made = avformat_alloc_output_context2(&format.context, nullptr, "mp4", path.c_str());
  if (made < 0 || !format.context) return "the MP4 writer couldn’t be made: " + averror(made);
  AVStream* stream = avformat_new_stream(format.context, nullptr);
  if (!stream) return "the MP4 writer couldn’t add a video track";

  CodecContext codec;
  codec.context = avcodec_alloc_context3(encoder);
  if (!codec.context) return "the encoder couldn’t be made";
  AVCodecContext* c = codec.context;
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, kRate};
  c->framerate = AVRational{kRate, 1};
  c->gop_size = kFrames;
  c->max_b_frames = 0;
  c->bit_rate = 2'000'000;
  // This must be set before the encoder opens: the codec headers then go into its extradata, from
  // which the MP4 header is written.
  if (format.context->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* settings = nullptr;
  if (std::string(encoder->name) == "libx264") {
    av_dict_set(&settings, "preset", "veryfast", 0);
    av_dict_set(&settings, "crf", "18", 0);
  }
  int opened = avcodec_open2(c, encoder, &settings);
  // avcodec_open2 leaves the options it didn't use in the dictionary, so it is freed whether or
  // not opening worked.
  av_dict_free(&settings);
  if (opened < 0) return "the encoder didn’t open: " + averror(opened);
  // Copied only after opening, when the extradata exists.
  if (int copied = avcodec_parameters_from_context(stream->codecpar, c); copied < 0)
    return "the video track couldn’t be described: " + averror(copied);
  stream->time_base = c->time_base;

  int io = avio_open(&format.context->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (io < 0) return "the file couldn’t be opened: " + averror(io);
  format.opened = true;
  if (int header = avformat_write_header(format.context, nullptr); header < 0)
    return "the file couldn’t be started: " + averror(header);

  Scaler scaler;
  scaler.context = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr);
  if (!scaler.context) return "the picture converter couldn’t be made";
  Frame frame;
  frame.frame->format = AV_PIX_FMT_YUV420P;
  frame.frame->width = width;
  frame.frame->height = height;
  if (int buffer = av_frame_get_buffer(frame.frame, 0); buffer < 0) return "no frame memory: " + averror(buffer);

  for (int n = 0; n < kFrames; ++n) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame its own before it is overwritten.
    if (av_frame_make_writable(frame.frame) < 0) return "no frame memory";
    QImage picture = drawFrame(width, height, hue, n);
    const uint8_t* source[1] = {picture.constBits()};
    int stride[1] = {static_cast<int>(picture.bytesPerLine())};
    sws_scale(scaler.context, source, stride, 0, height, frame.frame->data, frame.frame->linesize);
    // Counted in the encoder's time base of 1/30 s: frame 15 is shown at 0.5 s.
    frame.frame->pts = n;
    if (auto failed = encode(c, format.context, stream, frame.frame)) return failed;
  }
  // The null frame brings out the packets the encoder still holds; they must be written before the
  // trailer, which completes the MP4's index.
  if (auto failed = encode(c, format.context, stream, nullptr)) return failed;
  if (int trailer = av_write_trailer(format.context); trailer < 0)
    return "the file couldn’t be finished: " + averror(trailer);
  return std::nullopt;
}

}  // namespace tarvel
