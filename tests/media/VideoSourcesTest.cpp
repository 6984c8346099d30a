/*
 * Drives three video sources, one that loops a trimmed window, one with player controls and one
 * that picks a frame for a given elapsed time, and checks what they show and report. Clips are
 * made once with ffmpeg and shared; a picture is turned back into its frame number from the colour
 * at its centre, so 10 fps ties frame numbers to file times. For the looping and player sources a
 * hand-driven clock stands in for real time: a test advances it, pumps the source, then reads
 * picture, time left, fade or report. Sound goes to a fake that records the calls it gets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "fixtures/LogCapture.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/ExactVideo.hpp"
#include "media/LoopingVideo.hpp"
#include "media/PlayerVideo.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {
namespace {

using Phase = ScreenVideoState::Phase;
using Playback = ScreenMedia::Playback;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Built on the first get() and kept until the process ends, so the tests share one set of clips.
// The temporary folder is a member and so lives just as long as the paths into it.
class Files {
 public:
  static Files& get() {
    static Files files;
    return files;
  }
  std::string counting;  // 4 s, 10 fps, frame i shows colour i
  std::string toned;     // the same with a tone
  std::string noise;
  std::string streamed;  // the counting clip written as a stream: the file never tells its length
  bool ok = false;

 private:
  // The paths are set in the body because folder is declared last: it isn't constructed yet when
  // the strings are, but it is by the time the body runs.
  Files() {
    counting = folder.file("counting.mp4");
    toned = folder.file("toned.mov");
    noise = folder.file("noise.mp4");
    streamed = folder.file("streamed.mkv");
    fixtures::CountingClip tone;
    tone.toneFrom = 0;
    // The order matters: the last step reads the counting clip that the first one writes, and &&
    // stops at the first failure and leaves ok false. Writing to a pipe keeps ffmpeg from seeking
    // back to fill in the length at the end.
    ok = fixtures::makeCountingClip(counting, {}) && fixtures::makeCountingClip(toned, tone) &&
         fixtures::writeNoise(noise, 5000) &&
         std::system(
             ("ffmpeg -nostdin -loglevel error -i '" + counting + "' -c copy -f matroska pipe:1 > '" + streamed + "'")
                 .c_str()) == 0;
  }
  fixtures::TempFolder folder;
};

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on.
#define REQUIRE_FILES() \
  if (!Files::get().ok) GTEST_SKIP() << "ffmpeg could not make the test videos"

// Reads the centre pixel, away from the edges. Rows are taken as packed, four bytes a pixel: for
// 64x48 the offset is (24 * 64 + 32) * 4 = 6272. No picture gives -1, which no expected frame can
// be mistaken for.
int indexOf(const std::shared_ptr<const VideoPicture>& p) {
  if (!p) return -1;
  return fixtures::frameIndexOf(&p->bytes[(size_t(p->height / 2) * p->width + p->width / 2) * 4]);
}

VideoRuntime testRuntime(std::shared_ptr<ManualClock> clock) {
  return VideoRuntime{clock, true};
}

using fixtures::LogCapture;

// The trim's fields are start, end, fade-in and fade-out. A window is kept at least 0.1 s long by
// moving its start back: start 10 in a 5 s file gives 4.9 to 5, and 4 to 4.1 in a 4 s file gives
// 3.9 to 4. A file shorter than that is used whole. A length that is zero, negative, NaN or
// infinite gives no window.
TEST(VideoWindow, TrimmedWindowRule) {
  struct Case {
    ScreenVideoTrim trim;
    double duration;
    std::optional<VideoWindow> window;
  } cases[] = {
      {{}, 5, VideoWindow{0, 5}},
      {{10, std::nullopt, 0, 0}, 5, VideoWindow{4.9, 5}},
      {{1, 3, 0, 0}, 5, VideoWindow{1, 3}},
      {{1, 30, 0, 0}, 5, VideoWindow{1, 5}},
      {{4, 4.1, 0, 0}, 4, VideoWindow{3.9, 4}},
      {{0, std::nullopt, 0, 0}, 0.05, VideoWindow{0, 0.05}},
      {{}, 0, std::nullopt},
      {{}, -2, std::nullopt},
      {{}, kNaN, std::nullopt},
      {{}, std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = videoWindow(c.trim, c.duration);
    // Has to be an ASSERT: it leaves the test on a mismatch, so c.window is only dereferenced
    // below when it holds a value.
    ASSERT_EQ(w.has_value(), c.window.has_value()) << c.trim.start << " " << c.duration;
    if (w) {
      EXPECT_NEAR(w->start, c.window->start, 1e-9);
      EXPECT_NEAR(w->end, c.window->end, 1e-9);
    }
  }
}

// Enough copies to cover 60 s, rounded up and capped at 240: 0.3 s needs 200, 59.9 s needs 2, and
// 0.1 s would need 600 but gets 240. A pass of zero, below zero or NaN falls back to one copy.
TEST(LoopingVideoCopies, CountFillsAMinute) {
  struct Case {
    double pass;
    int count;
  } cases[] = {{2, 30}, {0.1, 240}, {0.25, 240}, {0.3, 200}, {59.9, 2}, {60, 1}, {90, 1}, {0, 1}, {-1, 1}, {kNaN, 1}};
  for (const auto& c : cases) EXPECT_EQ(LoopingVideo::copyCount(c.pass), c.count) << c.pass;
}

TEST(LoopingVideoSource, LoopsTheWindowWithFadesAndTimeLeftEveryPass) {
  REQUIRE_FILES();
  auto clock = std::make_shared<ManualClock>();
  ScreenVideoTrim trim{1.0, 2.0, 0.5, 0};
  auto video = LoopingVideo::make(Files::get().counting, nullptr, trim, testRuntime(clock));
  EXPECT_EQ(video->picture(0), nullptr);
  EXPECT_EQ(video->remaining(0), std::nullopt);
  EXPECT_EQ(video->fade(0), 0.0);  // a fade-in before anything is shown
  std::vector<int> shown;
  // 25 steps make two and a half passes over frames 10 to 19. At i = 13 the pass is 0.3 s old, so
  // frame 13 shows, 0.7 s are left and the fade is 0.3 / 0.5 = 0.6. The clock moves last, so that
  // i = 0 is sampled at time zero.
  for (int i = 0; i < 25; ++i) {
    video->pump();
    shown.push_back(indexOf(video->picture(0)));
    const double inPass = (i % 10) * 0.1;
    ASSERT_NEAR(*video->remaining(0), 1.0 - inPass, 0.002) << i;
    ASSERT_NEAR(video->fade(0), std::min(inPass / 0.5, 1.0), 0.002) << i;
    clock->advance(0.1);
  }
  for (int i = 0; i < 25; ++i) EXPECT_EQ(shown[i], 10 + i % 10) << i;
  // After stop the last picture stays.
  video->stop();
  // The last pump came at 2.4 s and showed frame 10 + 24 % 10 = 14; that picture has to outlast
  // the stop and a further 0.4 s of clock time.
  clock->advance(0.3);
  EXPECT_EQ(indexOf(video->picture(0)), 14);
}

TEST(LoopingVideoSource, UnknownLengthPlaysNothingAndSaysSoOnce) {
  REQUIRE_FILES();
  LogCapture log;
  auto clock = std::make_shared<ManualClock>();
  auto faded =
      LoopingVideo::make(Files::get().noise, nullptr, ScreenVideoTrim{0, std::nullopt, 1, 0}, testRuntime(clock));
  auto plain = LoopingVideo::make(Files::get().noise, nullptr, std::nullopt, testRuntime(clock));
  for (int i = 0; i < 3; ++i) {
    faded->pump();
    plain->pump();
    clock->advance(0.5);
  }
  // Two sources pumped three times each give two lines in all, so a source must not log again on
  // later pumps.
  EXPECT_EQ(log.count("a looping video's length isn't known; it isn't played"), 2);
  EXPECT_EQ(faded->picture(0), nullptr);
  EXPECT_EQ(faded->remaining(0), std::nullopt);
  // With no length the fade rests on the trim alone: 0 if it has a fade-in, 1 if there is no trim.
  EXPECT_EQ(faded->fade(0), 0.0);
  EXPECT_EQ(plain->fade(0), 1.0);
}

TEST(LoopingVideoSource, StoppedWhileLoadingNeverPlays) {
  REQUIRE_FILES();
  auto clock = std::make_shared<ManualClock>();
  auto video = LoopingVideo::make(Files::get().counting, nullptr, std::nullopt, testRuntime(clock));
  // Stopped before the first pump, so neither later pump may start it, however far the clock has
  // moved.
  video->stop();
  video->pump();
  clock->advance(1);
  video->pump();
  EXPECT_EQ(video->picture(0), nullptr);
  EXPECT_EQ(video->remaining(0), std::nullopt);
}

// A player with its own clock. The clock's initializer runs before the constructor body, which
// hands it to the player, so advancing it here moves the player's time.
struct PlayerRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PlayerVideo> video;
  PlayerRig(Playback playback, std::optional<ScreenVideoTrim> trim = {}, bool startsPaused = false,
            const std::string& path = Files::get().counting, std::shared_ptr<VideoSoundOutputs> outputs = nullptr) {
    video = PlayerVideo::make(path, playback, nullptr, trim, startsPaused, true, testRuntime(clock), outputs);
  }
  // Not a plain getter: it pumps first, which lets an opening or a seek finish and the picture
  // change. Tests that need the state before that read the report directly.
  int frame() {
    video->pump();
    return indexOf(video->picture(0));
  }
  // Pumps after every step, as a display loop would. The 1e-9 absorbs rounding: ten times 0.1 adds
  // up to slightly less than 1 and would otherwise cost an eleventh step. A length that isn't a
  // whole number of steps is rounded up, so 1.25 runs 1.3 s.
  void run(double seconds, double step = 0.1) {
    for (double t = 0; t < seconds - 1e-9; t += step) {
      clock->advance(step);
      frame();
    }
  }
};

TEST(PlayerVideoSource, StartsPausedReportsOpeningThenPausedAtZero) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::once, std::nullopt, true);
  auto r = rig.video->report();
  EXPECT_EQ(r.phase, Phase::opening);
  EXPECT_EQ(r.duration, std::nullopt);
  EXPECT_EQ(rig.frame(), 0);
  // A second passes while paused and must not count: the 1.2 s played afterwards have to end at
  // position 1.2, not 2.2.
  rig.run(1);
  r = rig.video->report();
  EXPECT_EQ(r.phase, Phase::paused);
  EXPECT_EQ(r.position, 0);
  EXPECT_NEAR(*r.duration, 4, 0.01);
  rig.video->play();
  rig.run(1.2);
  r = rig.video->report();
  EXPECT_EQ(r.phase, Phase::playing);
  EXPECT_NEAR(r.position, 1.2, 1e-6);
  EXPECT_EQ(rig.frame(), 12);
}

TEST(PlayerVideoSource, TrimStartingLaterPlaysFromItsStart) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::once, ScreenVideoTrim{1.2, 2.5, 0, 0});
  EXPECT_EQ(rig.frame(), 12);
  // Seeks land 0.5 ms after the wanted time, so the picture that starts there is shown.
  auto r = rig.video->report();
  EXPECT_NEAR(r.position, 0, 0.001);
  EXPECT_NEAR(*r.duration, 1.3, 1e-9);
  // Positions count from the start of the trim, not of the file: 0.5 here is 1.7 s in the file,
  // hence frame 17.
  rig.run(0.5);
  EXPECT_EQ(rig.frame(), 17);
  EXPECT_NEAR(rig.video->report().position, 0.5, 0.001);
  // The end of the trim ends a `once` play: no picture, no time left, position = the window.
  rig.run(1.0);
  r = rig.video->report();
  EXPECT_EQ(r.phase, Phase::ended);
  EXPECT_NEAR(r.position, 1.3, 1e-9);
  EXPECT_EQ(rig.video->picture(0), nullptr);
  EXPECT_EQ(rig.video->remaining(0), std::nullopt);
}

TEST(PlayerVideoSource, HoldLastKeepsItsLastPictureAndPlayAfterTheEndRestarts) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::holdLast, ScreenVideoTrim{0, 1.0, 0, 0});
  rig.frame();
  rig.run(1.5);
  EXPECT_EQ(rig.video->report().phase, Phase::ended);
  EXPECT_EQ(indexOf(rig.video->picture(0)), 9);
  // Zero rather than no value: a held picture still counts as shown, unlike a `once` play that has
  // ended.
  EXPECT_EQ(rig.video->remaining(0), 0.0);
  rig.video->play();
  EXPECT_EQ(rig.frame(), 0);
  rig.run(0.3);
  EXPECT_EQ(rig.video->report().phase, Phase::playing);
  EXPECT_EQ(rig.frame(), 3);
}

TEST(PlayerVideoSource, LoopPlaybackGoesBackToTheWindowStart) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::loop, ScreenVideoTrim{2.0, 3.0, 0, 0});
  rig.frame();
  // Runs 1.3 s through a 1 s window, so the position should be near 0.3 and the frame near 23. The
  // bounds leave room for time spent on the way back to the start.
  rig.run(1.25);
  auto r = rig.video->report();
  EXPECT_EQ(r.phase, Phase::playing);
  EXPECT_LT(r.position, 0.5);
  const int f = rig.frame();
  EXPECT_GE(f, 20);
  EXPECT_LE(f, 23);
}

TEST(PlayerVideoSource, SeekAndSkipTargets) {
  REQUIRE_FILES();
  // A negative seek counts from the end, 4 - 1 = 3, while a negative skip is relative to the
  // position and stops at 0. Targets past the end are held 0.04 s before it, at 3.96, so that
  // frame 39 still shows.
  struct Case {
    const char* what;
    double start;  // position before
    bool isSkip;
    double x;
    double target;
  } cases[] = {
      {"seek from the end", 0, false, -1, 3},       {"seek past the end", 0, false, 100, 3.96},
      {"seek inside", 0, false, 2.35, 2.35},        {"skip back past 0", 1, true, -30, 0},
      {"skip forward", 1, true, 1.5, 2.5},          {"skip past the end", 1, true, 10, 3.96},
      {"skip without distance", 1.5, true, 0, 1.5},
  };
  for (const auto& c : cases) {
    PlayerRig rig(Playback::once, std::nullopt, true);
    rig.frame();
    if (c.start > 0) {
      rig.video->seek(c.start);
      rig.frame();
    }
    if (c.isSkip)
      rig.video->skip(c.x);
    else
      rig.video->seek(c.x);
    // Exact while the seek is in flight (up to the 0.5 ms landing of the seek before), then
    // 0.5 ms after the target once it landed.
    EXPECT_NEAR(rig.video->report().position, c.target, 0.0006) << c.what;
    // The 1e-6 keeps a product that rounds to just under a whole number from losing a frame; 2.35
    // gives 23 and 3.96 gives 39.
    EXPECT_EQ(rig.frame(), int(std::floor(c.target * 10 + 1e-6))) << c.what;
    // Two landings can add up: a seek to 1 lands at 1.0005, a skip of 1.5 aims for 2.5005 and
    // lands at 2.501, which is 1 ms off.
    EXPECT_NEAR(rig.video->report().position, c.target, 0.0011) << c.what;
    EXPECT_EQ(rig.video->report().phase, Phase::paused) << c.what;
  }
}

TEST(PlayerVideoSource, SeeksBeforeTheLengthIsKnown) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::once, std::nullopt, true);
  rig.video->seek(-5);  // no window yet: a negative target means nothing
  EXPECT_EQ(rig.video->report().position, 0);
  // Asked for before the file is open: the target is reported at once and kept, so the first
  // picture is already frame 20.
  rig.video->seek(2);
  EXPECT_EQ(rig.video->report().position, 2);
  EXPECT_EQ(rig.frame(), 20);
}

TEST(PlayerVideoSource, FarOffSeekAndSkipTargetsLandAtTheEndOfAFileThatNeverToldItsLength) {
  REQUIRE_FILES();
  constexpr double kMost = std::numeric_limits<double>::max();
  // 9.3e18 and 1e19 lie just above the largest signed 64-bit integer, about 9.22e18, where
  // converting a double to such an integer is undefined. The targets must be bounded before any
  // such conversion.
  struct Case {
    const char* what;
    bool isSkip;
    double x;
  } cases[] = {
      {"seek 1e308", false, 1e308}, {"seek the largest double", false, kMost}, {"seek past 64 bits", false, 9.3e18},
      {"skip 1e308", true, 1e308},  {"skip past 64 bits", true, 1e19},
  };
  for (const auto& c : cases) {
    PlayerRig rig(Playback::once, std::nullopt, true, Files::get().streamed);
    EXPECT_EQ(rig.frame(), 0) << c.what;
    ASSERT_EQ(rig.video->report().duration, std::nullopt) << c.what;
    if (c.isSkip)
      rig.video->skip(c.x);
    else
      rig.video->seek(c.x);
    EXPECT_LE(rig.video->report().position, kLongestVideoSeconds) << c.what;
    EXPECT_EQ(rig.frame(), 39) << c.what;
    // With no length known there is nothing to hold the target 0.04 s short of, so the position
    // comes to rest at the real end, 4.0, and not at 3.96.
    EXPECT_NEAR(rig.video->report().position, 4.0, 0.001) << c.what;
    // The player goes on seeking as before.
    rig.video->seek(1);
    EXPECT_EQ(rig.frame(), 10) << c.what;
    EXPECT_NEAR(rig.video->report().position, 1.0, 0.0011) << c.what;
  }
  // What isn't a place in the file moves nothing (a skip back from the start stays there).
  for (double x :
       {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), -1.0, -1e308}) {
    PlayerRig rig(Playback::once, std::nullopt, true, Files::get().streamed);
    rig.frame();
    rig.video->seek(x);
    rig.video->skip(x);
    EXPECT_EQ(rig.frame(), 0) << x;
    EXPECT_NEAR(rig.video->report().position, 0, 0.0011) << x;
  }
}

TEST(PlayerVideoSource, OnlyTheNewestSeekClearsTheTarget) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::once);
  rig.frame();
  rig.video->seek(1);
  // No pump in between, so the first seek is still open. Its completion must not clear the newer
  // target, or the position would jump to 1.
  rig.video->seek(3);
  EXPECT_EQ(rig.video->report().position, 3);
  rig.clock->advance(1);  // the clock holds while seeking
  EXPECT_EQ(rig.video->report().position, 3);
  EXPECT_EQ(rig.frame(), 30);
  rig.run(0.5);
  EXPECT_NEAR(rig.video->report().position, 3.5, 0.001);
}

TEST(PlayerVideoSource, FailedFileReportsItsProblemAndIgnoresPlay) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::once, std::nullopt, false, Files::get().noise);
  rig.frame();
  auto r = rig.video->report();
  EXPECT_EQ(r.phase, Phase::failed);
  ASSERT_TRUE(r.problem);
  EXPECT_FALSE(r.problem->empty());
  rig.video->play();
  // Compares the whole report, so play may change neither the phase nor the problem text.
  EXPECT_EQ(rig.video->report(), r);
}

TEST(PlayerVideoSource, FadesFollowThePosition) {
  REQUIRE_FILES();
  PlayerRig rig(Playback::once, ScreenVideoTrim{0, 2.0, 0.5, 0.5}, true);
  EXPECT_EQ(rig.video->fade(0), 0.0);  // length unknown, with a fade-in
  rig.frame();
  struct Case {
    double at;
    double fade;
  } cases[] = {{0, 0}, {0.25, 0.5}, {1.0, 1}, {1.75, 0.5}, {1.96, 0.08}};
  for (const auto& c : cases) {
    rig.video->seek(c.at);
    rig.frame();
    EXPECT_NEAR(rig.video->fade(0), c.fade, 0.0011) << c.at;
  }
}

// Records what the player asks of its sound stream.
struct FakeOutput : VideoSoundOutput {
  // Tests compare the full list, so a call that is missing, repeated or out of order fails them.
  // Numbers are written by std::to_string with six decimals.
  std::vector<std::string> calls;
  std::optional<std::string> dev;
  bool isMuted = true;
  std::optional<std::string> device() const override { return dev; }
  void setDevice(const std::optional<std::string>& d) override {
    dev = d;
    calls.push_back("device " + d.value_or("default"));
  }
  bool muted() const override { return isMuted; }
  void setMuted(bool m) override {
    isMuted = m;
    calls.push_back(m ? "mute" : "unmute");
  }
  void setGain(double g) override { calls.push_back("gain " + std::to_string(g)); }
  void setDelay(double s) override { calls.push_back("delay " + std::to_string(s)); }
};
struct FakeOutputs : VideoSoundOutputs {
  // Stays null until the player asks for an output, which is how tests see that none was wanted.
  std::shared_ptr<FakeOutput> made;
  std::shared_ptr<VideoSoundOutput> make(std::shared_ptr<VideoPlayer>, const std::optional<std::string>& d) override {
    made = std::make_shared<FakeOutput>();
    // Set directly and not through setDevice, so that creating an output leaves no entry in calls.
    made->dev = d;
    return made;
  }
};

TEST(PlayerVideoSound, DelayedOrderWaitsForTheTracksThenDelaysAndUnmutes) {
  REQUIRE_FILES();
  auto outputs = std::make_shared<FakeOutputs>();
  PlayerRig rig(Playback::once, std::nullopt, false, Files::get().toned, outputs);
  // The fields are audible, gain, device (none means the default) and delay in seconds.
  const SoundOrder order{true, 0.5, std::nullopt, 0.2};
  rig.video->applySound(order);  // tracks not known yet: stays muted
  EXPECT_EQ(outputs->made, nullptr);
  rig.frame();
  // An equal order must not be dropped as already done, since the first one could not be carried
  // out. Unmuting comes last, so nothing is heard with the wrong gain or delay.
  rig.video->applySound(order);  // the same order, now with the tracks known
  ASSERT_TRUE(outputs->made);
  auto& out = *outputs->made;
  EXPECT_FALSE(out.isMuted);
  EXPECT_EQ(out.calls, (std::vector<std::string>{"gain 0.500000", "delay 0.200000", "unmute"}));
  out.calls.clear();
  rig.video->applySound(SoundOrder{true, 0.5, std::nullopt, 0.2004});  // too small a change for a new delay
  EXPECT_EQ(out.calls, (std::vector<std::string>{"gain 0.500000"}));
  out.calls.clear();
  rig.video->applySound(SoundOrder{true, 0.5, "speakers", 0.2004});  // another output: muted while moving
  EXPECT_EQ(out.calls, (std::vector<std::string>{"mute", "device speakers", "gain 0.500000", "unmute"}));
  out.calls.clear();
  // Muting comes before the change of device and gain. The delay also differs, 0 against 0.2, but
  // no delay call is expected for a silent order.
  rig.video->applySound(SoundOrder{false, 0, std::nullopt, 0});
  EXPECT_EQ(out.calls, (std::vector<std::string>{"mute", "device default", "gain 0.000000"}));
  EXPECT_TRUE(out.isMuted);
}

TEST(PlayerVideoSound, SilentFileOrNoOutputsStaysMuted) {
  REQUIRE_FILES();
  auto outputs = std::make_shared<FakeOutputs>();
  PlayerRig rig(Playback::once, std::nullopt, false, Files::get().counting, outputs);
  rig.frame();
  rig.video->applySound(SoundOrder{true, 1, std::nullopt, 0});
  EXPECT_EQ(outputs->made, nullptr);
  // The order is remembered even though the clip has no sound track and no output was made.
  EXPECT_EQ(rig.video->lastSound(), (SoundOrder{true, 1, std::nullopt, 0}));
}

TEST(ExactVideoSource, FramesForElapsedTimes) {
  REQUIRE_FILES();
  // Looping wraps the elapsed time: 9.5 in a 4 s clip is 1.5, so frame 15 with 2.5 s left;
  // negative and NaN times count as 0. At 3.95 the 0.5 s fade-out has 0.05 s left, giving 0.1.
  // Held at the end, the picture stays but its fade is 0.
  struct Case {
    Playback playback;
    double elapsed;
    int frame;  // -1: none
    std::optional<double> remaining;
    double fade;
  } cases[] = {
      {Playback::loop, 9.5, 15, 2.5, 1},     {Playback::loop, -3, 0, 4, 1},
      {Playback::loop, kNaN, 0, 4, 1},       {Playback::holdLast, 100, 39, 0, 0},
      {Playback::holdLast, 2.0, 20, 2, 1},   {Playback::once, 4, -1, std::nullopt, 0},
      {Playback::once, 3.95, 39, 0.05, 0.1},
  };
  for (const auto& c : cases) {
    ExactVideo video(Files::get().counting, nullptr, c.playback, ScreenVideoTrim{0, std::nullopt, 0, 0.5});
    video.prepare(c.elapsed);
    EXPECT_EQ(indexOf(video.picture(c.elapsed)), c.frame) << c.elapsed;
    if (c.frame < 0) {
      EXPECT_EQ(video.picture(c.elapsed), nullptr);
    }
    ASSERT_EQ(video.remaining(c.elapsed).has_value(), c.remaining.has_value()) << c.elapsed;
    if (c.remaining) {
      EXPECT_NEAR(*video.remaining(c.elapsed), *c.remaining, 1e-9) << c.elapsed;
    }
    EXPECT_NEAR(video.fade(c.elapsed), c.fade, 1e-9) << c.elapsed;
  }
}

TEST(ExactVideoSource, AtTheEndItAsksForTheLastInstant) {
  REQUIRE_FILES();
  ExactVideo video(Files::get().counting, nullptr, Playback::holdLast, ScreenVideoTrim{1, 2, 0, 0});
  video.prepare(50);
  // Requests go 0.5 ms past the wanted time, but at the end 0.5 ms before it: the window ends at
  // 2, so 1.9995, which still lies in frame 19. Below, 0.5 into the window asks for 1 + 0.5 +
  // 0.0005.
  EXPECT_NEAR(*video.lastRequest(), 1.9995, 1e-9);
  // Passing 0 still gives frame 19: the picture is the one last prepared, not one looked up for
  // this argument.
  EXPECT_EQ(indexOf(video.picture(0)), 19);
  video.prepare(0.5);
  EXPECT_NEAR(*video.lastRequest(), 1.5005, 1e-9);
  EXPECT_EQ(indexOf(video.picture(0)), 15);
}

TEST(ExactVideoSource, BeforePrepareAndForUnreadableFiles) {
  REQUIRE_FILES();
  ExactVideo fresh(Files::get().counting, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(fresh.picture(1), nullptr);
  EXPECT_EQ(fresh.remaining(1), std::nullopt);
  EXPECT_EQ(fresh.fade(1), 1.0);
  ExactVideo broken(Files::get().noise, nullptr, std::nullopt, std::nullopt);
  broken.prepare(1);
  // Preparing again after a failure must leave the source as it was: no picture, no time left and,
  // without a trim, a full fade value.
  broken.prepare(2);
  EXPECT_EQ(broken.picture(1), nullptr);
  EXPECT_EQ(broken.remaining(1), std::nullopt);
  EXPECT_EQ(broken.fade(1), 1.0);
}

}  // namespace
}  // namespace tarvel
