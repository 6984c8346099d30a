// The sound delay: a stage of the player's audio chain that holds a video's sound back by a whole
// number of sample frames, so that it meets a picture that reaches the screens late.
//
// SoundDelayLine is the ring (one block of floats per channel, one position shared by all
// channels); SoundDelay is the stage around it: it makes the ring when prepared with a 32-bit float
// PCM format and passes any other format through untouched.
//
// Thread rules: a stage and its line belong to the one audio thread that feeds them; they take no
// lock. process() allocates nothing; prepare() and setDelay() allocate the ring, so the owner calls
// them between blocks, never from a real-time callback that must not allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvel {

class SoundDelayLine {
 public:
  // Counts below 1 become 1. The ring starts silent.
  SoundDelayLine(int64_t channels, int64_t frames);

  int64_t channels() const { return channels_; }
  int64_t frames() const { return frames_; }
  // The ring position of the next sample frame.
  int64_t at() const { return at_; }

  // Silence and position 0: the stream starts again (start, seek, flush, loop).
  void reset();

  // Delays one block of `frames` sample frames in place, every buffer from the same ring position.
  // Interleaved: each buffer holds `bufferChannels` channels, channel i going through ring channel
  // i. Planar: buffer k holds one channel and goes through ring channel k. Channels and buffers
  // beyond the ring's channels, and null buffers, pass through unchanged.
  void process(float* const* buffers, int64_t bufferCount, bool interleaved, int64_t bufferChannels, int64_t frames);
  void processInterleaved(float* samples, int64_t bufferChannels, int64_t frames) {
    process(&samples, 1, true, bufferChannels, frames);
  }
  void processPlanar(float* const* buffers, int64_t bufferCount, int64_t frames) {
    process(buffers, bufferCount, false, 1, frames);
  }

 private:
  void exchange(float* samples, int64_t stride, int64_t channel, int64_t frames);

  std::vector<float> store_;  // channel c at [c * frames_, (c + 1) * frames_)
  int64_t channels_;
  int64_t frames_;
  int64_t at_ = 0;
};

// The audio format a stage is prepared with.
struct SoundFormat {
  bool linearPCM = true;
  bool isFloat = true;
  int bitsPerChannel = 32;
  bool interleaved = false;
  int64_t channels = 2;
  double sampleRate = 48000;
};

class SoundDelay {
 public:
  explicit SoundDelay(double delaySeconds) : delaySeconds_(delaySeconds) {}

  double delaySeconds() const { return delaySeconds_; }
  // A new delay starts from a silent ring, as a newly made stage would.
  void setDelay(double delaySeconds);

  // Makes the ring for a 32-bit float linear PCM format; any other format leaves no ring and the
  // sound passes through undelayed.
  void prepare(const SoundFormat& format);
  void unprepare();

  // The ring in use, or null when the sound passes through.
  const SoundDelayLine* line() const { return line_ ? &*line_ : nullptr; }
  bool interleaved() const { return interleaved_; }

  // One block of the prepared format: for an interleaved format each buffer holds every channel,
  // otherwise each buffer holds one. `startOfStream` empties the ring first.
  void process(float* const* buffers, int64_t bufferCount, int64_t frames, bool startOfStream = false);
  // Empties the ring: the owner calls it on start, seek and flush.
  void reset();

  // Whole sample frames for a delay at a sample rate: rounded, halves away from zero, at least 1.
  static int64_t framesFor(double delaySeconds, double sampleRate);

 private:
  double delaySeconds_;
  std::optional<SoundFormat> format_;
  std::optional<SoundDelayLine> line_;
  bool interleaved_ = false;
};

}  // namespace tarvel
