// The feed between a player and its sound stream, on the player's injected clock and a sound server
// modelled as the feed meets it: where the room hears a clip's tone when the stream's thread stalls
// and the server runs dry, or the output's latency falls, while the tone is on its way.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "fixtures/VideoFixtures.hpp"
#include "media/VideoPlayer.hpp"
#include "media/VideoSoundFeed.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

constexpr int kRate = VideoSoundChunk::kRate;
constexpr int kChannels = VideoSoundChunk::kChannels;

// A sound server as a stream sees it: what is written is heard in order, `sinkSeconds` after it
// leaves the queue; the stream keeps `queueSeconds` queued. A queue that runs dry is heard as
// silence, and what is written next is heard from then on. The left channel of everything heard is
// kept on the uptime clock.
class ModelServer {
 public:
  static constexpr double kQueueSeconds = 0.06;

  explicit ModelServer(double now) : origin_(now), heardAt_(now + sinkSeconds_) {}

  // The latency the stream is told at `now`: when the next sample it writes will be heard.
  double latency(double now) {
    heardAt_ = std::max(heardAt_, now + sinkSeconds_);
    return heardAt_ - now;
  }
  // How many sample frames the stream is asked for at `now` (after latency()).
  std::size_t wanted(double now) const {
    return std::size_t(std::max(0.0, std::floor((now + sinkSeconds_ + kQueueSeconds - heardAt_) * kRate)));
  }
  void write(std::span<const float> block) {
    const auto at = std::size_t(std::llround((heardAt_ - origin_) * kRate));
    const std::size_t frames = block.size() / kChannels;
    if (heard_.size() < at + frames) heard_.resize(at + frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) heard_[at + i] = block[i * kChannels];
    heardAt_ += double(frames) / kRate;
  }
  // The output's latency falls: what is queued is heard that much sooner.
  void lessLatency(double seconds) {
    sinkSeconds_ -= seconds;
    heardAt_ -= seconds;
  }
  // The uptime at which a sound at least `level` loud is first heard, or nothing.
  std::optional<double> firstHeard(float level) const {
    for (std::size_t i = 0; i < heard_.size(); ++i)
      if (std::fabs(heard_[i]) >= level) return origin_ + double(i) / kRate;
    return std::nullopt;
  }

 private:
  double origin_;
  double sinkSeconds_ = 0.05;
  double heardAt_;  // the uptime at which the next written sample is heard
  std::vector<float> heard_;
};

TEST(VideoSoundFeed, TheToneIsHeardWhenTheClockReachesItPlusTheDelayWhateverComesBetween) {
  if (!fixtures::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg to make the clip";
  constexpr double kToneFrom = 0.8;
  fixtures::TempFolder folder;
  fixtures::CountingClip clip;
  clip.frames = 30;
  clip.toneFrom = kToneFrom;
  clip.toneLevel = 0.5;
  const std::string path = folder.file("tone.mov");
  ASSERT_TRUE(fixtures::makeCountingClip(path, clip));

  enum class Event { none, stall, lessLatency };
  struct Case {
    const char* name;
    double delay;
    Event event;
    double eventAt;  // item time; with a delay, while the tone is held in it
    int times;       // 0.12 s apart
  } cases[] = {
      {"no delay, nothing happens", 0, Event::none, 0, 0},
      {"no delay, the stream stalls and the server runs dry", 0, Event::stall, 0.6, 1},
      {"no delay, the output's latency falls", 0, Event::lessLatency, 0.6, 1},
      {"delayed, nothing happens", 0.3, Event::none, 0, 0},
      {"delayed, the stream stalls and the server runs dry", 0.3, Event::stall, 0.9, 1},
      {"delayed, the output's latency falls", 0.3, Event::lessLatency, 0.9, 1},
      {"delayed, the stream stalls twice", 0.3, Event::stall, 0.72, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    VideoPlayer::Options options;
    options.path = path;
    options.clock = clock;
    options.manualPump = true;
    options.withSound = true;
    auto player = std::make_shared<VideoPlayer>(std::move(options));
    player->setSoundWanted(true);
    player->play();
    // As the render loop and the decoder would: pictures taken as they fall due, sound decoded ahead.
    auto step = [&](double seconds) {
      clock->advance(seconds);
      player->pump();
      player->copyFrame(player->currentItemTime());
    };
    for (int i = 0; i < 100 && !player->clockRunning(); ++i) step(0);
    ASSERT_TRUE(player->clockRunning());
    const double itemZeroAt = clock->uptime() - player->currentItemTime();

    VideoSoundFeed feed(player);
    feed.setDelay(c.delay);
    ModelServer server(clock->uptime());
    int events = c.times;
    double nextEvent = c.eventAt;
    while (player->currentItemTime() < kToneFrom + c.delay + 0.2) {
      if (events > 0 && player->currentItemTime() >= nextEvent) {
        if (c.event == Event::stall) step(0.1);  // the stream's thread is away; the server's queue runs dry
        if (c.event == Event::lessLatency) server.lessLatency(0.04);
        --events;
        nextEvent += 0.12;
      }
      step(0.01);
      const double latency = server.latency(clock->uptime());
      if (const std::size_t frames = server.wanted(clock->uptime())) server.write(feed.next(frames, latency));
    }
    const std::optional<double> heard = server.firstHeard(0.05f);
    ASSERT_TRUE(heard);
    // The tone's second sample is the first this loud.
    EXPECT_NEAR(*heard - (itemZeroAt + kToneFrom + c.delay), 1.0 / kRate, 0.001);
  }
}

}  // namespace
}  // namespace tarvel
