#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "media/SoundDelay.hpp"

namespace tarvel {
namespace {

// A recognisable, never-zero sample for channel c at frame j.
float sampleAt(int c, int64_t j) {
  return static_cast<float>(c * 1'000'000 + j + 1);
}

// What channel c must read at frame j after a delay of `frames`.
float delayedAt(int c, int64_t j, int64_t frames) {
  return j < frames ? 0.0f : sampleAt(c, j - frames);
}

// Feeds `total` frames of planar audio through the stage in the given block sizes (cycled) and
// checks every output sample against the delayed input.
void expectPlanarDelay(SoundDelay& stage, int channels, int64_t total, const std::vector<int64_t>& blocks,
                       int64_t expectedFrames) {
  int64_t done = 0;
  std::size_t b = 0;
  while (done < total) {
    int64_t n = std::min(blocks[b++ % blocks.size()], total - done);
    std::vector<std::vector<float>> planes(channels, std::vector<float>(n));
    std::vector<float*> pointers;
    for (int c = 0; c < channels; ++c) {
      for (int64_t j = 0; j < n; ++j) planes[c][j] = sampleAt(c, done + j);
      pointers.push_back(planes[c].data());
    }
    stage.process(pointers.data(), channels, n);
    for (int c = 0; c < channels; ++c)
      for (int64_t j = 0; j < n; ++j)
        ASSERT_EQ(planes[c][j], delayedAt(c, done + j, expectedFrames)) << "channel " << c << " frame " << done + j;
    done += n;
  }
}

SoundFormat planar(int64_t channels, double rate) {
  return SoundFormat{true, true, 32, false, channels, rate};
}

TEST(SoundDelay, RingLengthFromDelayAndRate) {
  struct Case {
    double delay, rate;
    int64_t frames;
  } cases[] = {
      {0.1, 48000, 4800},
      {0.25, 44100, 11025},
      {0.0025, 1000, 3},  // 2.5 rounds away from zero
      {0.0024, 1000, 2},
      {0.0, 48000, 1},  // a delay that rounds to nothing still holds one frame back
      {0.00001, 48000, 1},
      {-1.0, 48000, 1},
      {std::numeric_limits<double>::quiet_NaN(), 48000, 1},
      {std::numeric_limits<double>::infinity(), 48000, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SoundDelay::framesFor(c.delay, c.rate), c.frames) << c.delay << " s at " << c.rate;
  }
  SoundDelay stage(0.1);
  stage.prepare(planar(2, 48000));
  ASSERT_NE(stage.line(), nullptr);
  EXPECT_EQ(stage.line()->frames(), 4800);
  EXPECT_EQ(stage.line()->channels(), 2);
}

TEST(SoundDelay, PlanarOutputIsTheInputLaterBySilenceFirst) {
  SoundDelay stage(0.1);
  stage.prepare(planar(2, 48000));
  // Blocks shorter, equal to and longer than the ring, so every wrap of the position is crossed.
  expectPlanarDelay(stage, 2, 30000, {512, 4800, 1, 7000, 333}, 4800);
}

TEST(SoundDelay, OneFrameRing) {
  SoundDelay stage(0.0);
  stage.prepare(planar(1, 48000));
  expectPlanarDelay(stage, 1, 50, {1, 3, 7}, 1);
}

TEST(SoundDelay, InterleavedStereoGoesThroughTheRingByChannel) {
  SoundDelay stage(3.0 / 1000);
  stage.prepare(SoundFormat{true, true, 32, true, 2, 1000});
  ASSERT_TRUE(stage.interleaved());
  std::vector<float> block;
  for (int64_t j = 0; j < 5; ++j) {
    block.push_back(sampleAt(0, j));
    block.push_back(sampleAt(1, j));
  }
  float* buffers[] = {block.data()};
  stage.process(buffers, 1, 5);
  std::vector<float> expected{0, 0, 0, 0, 0, 0, sampleAt(0, 0), sampleAt(1, 0), sampleAt(0, 1), sampleAt(1, 1)};
  EXPECT_EQ(block, expected);
  EXPECT_EQ(stage.line()->at(), 2);
}

TEST(SoundDelayLine, BuffersBeyondTheRingsChannelsPassThrough) {
  SoundDelayLine line(2, 2);
  std::vector<float> a{1, 2, 3}, b{10, 20, 30}, c{100, 200, 300};
  float* buffers[] = {a.data(), nullptr, b.data(), c.data()};
  // Planar: buffer 1 has no data; buffer 2 and 3 are beyond the ring's two channels.
  line.processPlanar(buffers, 4, 3);
  EXPECT_EQ(a, (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(b, (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(c, (std::vector<float>{100, 200, 300}));
  EXPECT_EQ(line.at(), 1);

  // Interleaved with three channels against a two-channel ring: the third passes through.
  SoundDelayLine narrow(2, 1);
  std::vector<float> frames{1, 2, 3, 4, 5, 6};
  narrow.processInterleaved(frames.data(), 3, 2);
  EXPECT_EQ(frames, (std::vector<float>{0, 0, 3, 1, 2, 6}));
}

TEST(SoundDelay, FormatsOtherThanFloat32PassThrough) {
  const SoundFormat formats[] = {
      {true, false, 16, true, 2, 48000},
      {true, true, 64, false, 2, 48000},
      {false, true, 32, false, 2, 48000},
  };
  for (const auto& format : formats) {
    SoundDelay stage(0.1);
    stage.prepare(format);
    EXPECT_EQ(stage.line(), nullptr);
    std::vector<float> samples{1, 2, 3, 4};
    float* buffers[] = {samples.data()};
    stage.process(buffers, 1, 2, true);
    EXPECT_EQ(samples, (std::vector<float>{1, 2, 3, 4}));
  }
  // A later usable format makes the ring again; unprepare drops it.
  SoundDelay stage(0.01);
  stage.prepare(formats[0]);
  stage.prepare(planar(1, 1000));
  ASSERT_NE(stage.line(), nullptr);
  EXPECT_EQ(stage.line()->frames(), 10);
  stage.unprepare();
  EXPECT_EQ(stage.line(), nullptr);
}

TEST(SoundDelay, StartOfStreamAndResetBeginWithSilenceAgain) {
  for (bool byFlag : {true, false}) {
    SoundDelay stage(4.0 / 1000);
    stage.prepare(planar(1, 1000));
    std::vector<float> first{1, 2, 3, 4, 5, 6};
    float* buffers[] = {first.data()};
    stage.process(buffers, 1, 6);
    EXPECT_EQ(first, (std::vector<float>{0, 0, 0, 0, 1, 2}));

    std::vector<float> next{7, 8, 9, 10, 11, 12};
    buffers[0] = next.data();
    if (!byFlag) stage.reset();
    stage.process(buffers, 1, 6, byFlag);
    EXPECT_EQ(next, (std::vector<float>{0, 0, 0, 0, 7, 8})) << (byFlag ? "start of stream" : "reset");
  }
}

TEST(SoundDelay, NewDelayStartsFromASilentRing) {
  SoundDelay stage(2.0 / 1000);
  stage.prepare(planar(1, 1000));
  std::vector<float> block{1, 2, 3, 4};
  float* buffers[] = {block.data()};
  stage.process(buffers, 1, 4);
  stage.setDelay(3.0 / 1000);
  EXPECT_EQ(stage.delaySeconds(), 3.0 / 1000);
  ASSERT_NE(stage.line(), nullptr);
  EXPECT_EQ(stage.line()->frames(), 3);
  std::vector<float> after{5, 6, 7, 8};
  buffers[0] = after.data();
  stage.process(buffers, 1, 4);
  EXPECT_EQ(after, (std::vector<float>{0, 0, 0, 5}));
}

}  // namespace
}  // namespace tarvel
