// Reading one video file with FFmpeg: what it holds (the probe) and its pictures and sound, in
// file order, as CPU data ready for the player core.
//
// Pictures come out as premultiplied BGRA, row 0 at the top, converted with each frame's own
// colour matrix and range, and turned upright by the file's display rotation; those of formats
// without alpha say they are opaque. Sound comes out as
// interleaved 32-bit float stereo at 48 kHz. Times are seconds of the file, counted from the
// container's start, so the first frame of an ordinary file is at 0.
//
// Thread rules: a decoder belongs to one thread at a time (the player core's decode worker, or
// the caller of a one-off exact frame); nothing in it is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/Bitmap.hpp"

namespace tarvel {

// One picture: premultiplied B, G, R, A bytes, rows of width * 4 bytes, row 0 at the top.
using VideoPicture = Bitmap;

// No file time goes further than this (about 115 days): seek targets from senders are held to it
// before they become integers, whether or not the file has told its length yet.
constexpr double kLongestVideoSeconds = 1e7;

// `seconds` as a whole number of ticks of `secondsPerTick`, rounded down. Any double is safe: NaN
// (or a tick that is not a finite number above 0) gives 0, and seconds beyond kLongestVideoSeconds
// either way count as that many.
int64_t secondsToTicks(double seconds, double secondsPerTick);

// What a file holds, as far as playing it needs.
struct VideoFileInfo {
  std::optional<double> duration;  // seconds; absent unless finite and above 0
  bool hasVideo = false;
  bool hasAudio = false;
  int naturalWidth = 0;  // as stored, before the rotation
  int naturalHeight = 0;
  int rotationDegrees = 0;          // clockwise turn that makes the picture upright: 0, 90, 180 or 270
  double frameDuration = 1.0 / 30;  // the smallest frame duration, 1/30 s when the file doesn't say

  // The size of the upright picture.
  int uprightWidth() const { return rotationDegrees % 180 ? naturalHeight : naturalWidth; }
  int uprightHeight() const { return rotationDegrees % 180 ? naturalWidth : naturalHeight; }
};

// Interleaved float stereo at kAudioRate, starting at `time` (file seconds).
struct VideoSoundChunk {
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;
  double time = 0;
  std::vector<float> samples;  // frames * kChannels values
  size_t frames() const { return samples.size() / kChannels; }
};

class VideoDecoder {
 public:
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Opens the file and its first picture stream (cover art is not a picture stream) and, when
  // asked, its best sound stream. Nothing and a sentence for people when it can't be played.
  static std::unique_ptr<VideoDecoder> open(const std::string& path, bool withSound, std::string* problem);

  const VideoFileInfo& info() const { return info_; }

  enum class Got { picture, sound, end, failure };
  // Decodes until one picture or one piece of sound is ready. `end` at the end of the file;
  // `failure` when the file is damaged beyond reading on (see problem()).
  Got next();

  // The picture that next() just gave: its file time, and the picture converted (done only on
  // request, so pictures skipped while seeking cost no conversion). Pictures are drawn into again
  // once every other holder has let go of them: a holder never changes one.
  double pictureTime() const { return pictureTime_; }
  std::shared_ptr<VideoPicture> convertPicture();
  // The sound that next() just gave.
  VideoSoundChunk takeSound();

  // Positions the reading at the key frame at or before `seconds`, and forgets what the decoders
  // held. The next pictures may lie before `seconds`; the caller skips what it doesn't want.
  bool seek(double seconds);

  const std::string& problem() const { return problem_; }
  // Pictures that failed to convert (kept small; counted for the logs).
  uint64_t conversionFailures() const { return conversionFailures_; }

 private:
  VideoDecoder();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  VideoFileInfo info_;
  double pictureTime_ = 0;
  std::string problem_;
  uint64_t conversionFailures_ = 0;
};

// Just the probe: opens the file, reads what it holds and closes it again.
std::optional<VideoFileInfo> probeVideoFile(const std::string& path, std::string* problem);

// Turns a BGRA picture clockwise by 0, 90, 180 or 270 degrees.
VideoPicture rotatePicture(const VideoPicture& picture, int clockwiseDegrees);
// The same for 90, 180 or 270 into `out` (another picture), whose bytes are reused when their size
// fits: no allocation per picture.
void rotatePictureInto(const VideoPicture& picture, int clockwiseDegrees, VideoPicture& out);

}  // namespace tarvel
