// Sound of playing videos through a real sound server: the test script starts one with a null
// sink ("tarvel_test"); the sink's monitor is recorded while players play a tone.
//
// When a play's sound is heard is judged against a mark in the same recording, not against the
// moment the recorder's samples reached the test: on a busy machine the sound server itself runs
// late, and everything it mixes is late together, while a wall clock would blame the player.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures/LogCapture.hpp"
#include "fixtures/PrivatePulse.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/PlayerSound.hpp"
#include "media/PlayerVideo.hpp"
#include "media/SoundOutputs.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

constexpr int kRate = 48000;

// Polls `done` (after each poll the thread pauses 1 ms, so a machine under load isn't spun on) until
// it holds or `seconds` pass; whether it held.
template <class Done>
bool within(double seconds, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records the null sink's monitor (mono float) with the `parec` program, stamping each block
// with the uptime clock when it arrived.
class MonitorRecorder {
 public:
  // `server`: the address of the server to record from (empty: the one the environment names).
  explicit MonitorRecorder(std::string sink = "tarvel_test", std::string server = {})
      : monitor_(sink + ".monitor"), server_(std::move(server)) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (!server_.empty()) setenv("PULSE_SERVER", server_.c_str(), 1);
      execlp("parec", "parec", "-d", monitor_.c_str(), "--format=float32le", "--rate=48000", "--channels=1", "--raw",
             "--latency-msec=5", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    pipe_ = fdopen(fds[0], "r");
    if (pipe_) reader_ = std::thread([this] { read(); });
  }
  ~MonitorRecorder() {
    stop_ = true;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);  // our own recorder, by its id
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (pipe_) fclose(pipe_);
  }
  bool ok() const { return pipe_ != nullptr; }

  // Blocks until the recording reaches the given uptime (or 10 s pass on the clock).
  bool recordUntil(double uptime) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10),
                        [&] { return !samples_.empty() && uptimeOfLocked(samples_.size()) >= uptime; });
  }
  // Samples between two uptimes.
  std::vector<float> between(double from, double to) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<float> out;
    for (size_t i = 0; i < samples_.size(); ++i) {
      const double t = uptimeOfLocked(i);
      if (t >= from && t < to) out.push_back(samples_[i]);
    }
    return out;
  }
  double uptimeOf(size_t index) {
    std::lock_guard<std::mutex> l(m_);
    return uptimeOfLocked(index);
  }

 private:
  double uptimeOfLocked(size_t index) const { return start_ + double(index) / kRate; }
  void read() {
    float block[480];
    auto clock = SystemClock::shared();
    while (!stop_) {
      const size_t n = fread(block, sizeof(float), 480, pipe_);
      if (n == 0) break;
      std::lock_guard<std::mutex> l(m_);
      samples_.insert(samples_.end(), block, block + n);
      // The earliest arrival, less the samples before it, is the best estimate of when sample 0
      // was heard; blocks only ever arrive late.
      const double estimate = clock->uptime() - double(samples_.size()) / kRate;
      start_ = std::min(start_, estimate);
      cv_.notify_all();
    }
  }
  std::string monitor_;
  std::string server_;
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<float> samples_;
  double start_ = 1e300;
};

// A tone of the test's own on the test sink, placed on its stream's own timeline. The stream never
// waits to prebuffer, so the server plays it on through gaps as silence: its sample n is heard n /
// rate after its sample 0 however late any write comes, and the stream's time (which sample is heard
// now) says where a moment of the clock falls on it. markFrom(uptime) writes 0.1 s of tone at that
// place, long before it is heard. Heard beside a play's sound in one recording, it shows where the
// server put that moment of the clock, whatever load delayed the test, the player or the server.
class ServerTimedMark {
 public:
  static constexpr double kHz = 3000;  // apart from the clips' 1 kHz, and a whole number of cycles per window
  static constexpr double kLevel = 0.5;
  static constexpr double kSeconds = 0.1;

  ServerTimedMark() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return;
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tarvel Display tests: mark");
    pa_context_set_state_callback(context_, &ServerTimedMark::signal, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      pa_context_state_t state;
      while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        pa_threaded_mainloop_wait(loop_);
      if (state == PA_CONTEXT_READY) open();
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~ServerTimedMark() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  // Whether the stream plays and the server has told its time, so a mark lands where it belongs.
  bool ready() {
    if (!stream_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pa_threaded_mainloop_lock(loop_);
    bool told = false;
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      pa_usec_t time = 0;
      told = state == PA_STREAM_READY && pa_stream_get_time(stream_, &time) == 0;
      if (told || !PA_STREAM_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) break;
      pa_threaded_mainloop_wait(loop_);  // signalled at each change of state and each timing update
    }
    pa_threaded_mainloop_unlock(loop_);
    return told;
  }
  // Writes the mark at the sample heard at `uptime`, which must be ahead of the one heard now.
  bool markFrom(double uptime) {
    std::vector<float> tone(size_t(kSeconds * kRate));
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(kLevel * std::sin(2 * M_PI * kHz * double(i) / kRate));
    pa_threaded_mainloop_lock(loop_);
    pa_usec_t heardNow = 0;
    bool written = pa_stream_get_time(stream_, &heardNow) == 0;
    if (written) {
      const double at = heardNow / 1e6 + (uptime - SystemClock::shared()->uptime());
      const auto offset = int64_t(std::llround(at * kRate)) * int64_t(sizeof(float));
      written =
          pa_stream_write(stream_, tone.data(), tone.size() * sizeof(float), nullptr, offset, PA_SEEK_ABSOLUTE) == 0;
    }
    pa_threaded_mainloop_unlock(loop_);
    return written;
  }

 private:
  static void signal(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  void open() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 1};
    stream_ = pa_stream_new(context_, "Mark", &format, nullptr);
    if (!stream_) return;
    const auto signalStream = [](pa_stream*, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    };
    pa_stream_set_state_callback(stream_, signalStream, loop_);
    pa_stream_set_latency_update_callback(stream_, signalStream, loop_);
    // No prebuffering: the stream starts at once and never stops for want of data, so its timeline
    // runs with the server's. Everything else is the server's choice.
    const uint32_t serversChoice = uint32_t(-1);
    pa_buffer_attr attr{serversChoice, serversChoice, 0, serversChoice, serversChoice};
    const auto flags = pa_stream_flags_t(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, "tarvel_test", &attr, flags, nullptr, nullptr) < 0) {
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

// The amplitude of the `hz` component of `samples` over a 5 ms window from `at` (Goertzel), so a
// tone is measured apart from another of a different frequency in the same recording.
constexpr size_t kWindow = kRate / 200;
double amplitudeAt(const std::vector<float>& samples, size_t at, double hz) {
  const double w = 2 * M_PI * hz / kRate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = at; i < at + kWindow && i < samples.size(); ++i) {
    const double s0 = samples[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / kWindow;
}

// The sample at which a tone of `hz` first reaches half of `level` (the middle of the first window
// that does), or nothing.
std::optional<size_t> onsetOf(const std::vector<float>& samples, double hz, double level) {
  for (size_t at = 0; at + kWindow <= samples.size(); at += 24)
    if (amplitudeAt(samples, at, hz) > level / 2) return at + kWindow / 2;
  return std::nullopt;
}

// Plays the clip with one order and returns when its tone was first heard, in seconds after the
// server-timed mark set where that tone belongs, and the tone's peak once it runs.
struct Heard {
  std::optional<double> onset;
  double level = 0;
  double loudest = 0;  // the tone's largest amplitude anywhere in the recording, for a muted play
};

double peak(const std::vector<float>& v) {
  double p = 0;
  for (float x : v) p = std::max(p, double(std::fabs(x)));
  return p;
}

class VideoSoundPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TARVEL_TEST_PULSE")) GTEST_SKIP() << "no sound server for tests (start_services)";
    outputs_ = PulseVideoSoundOutputs::create("Tarvel Display tests");
    if (!outputs_->connected()) GTEST_SKIP() << "the sound server can't be reached";
    fixtures::CountingClip clip;
    clip.frames = 30;  // 3 s
    clip.toneFrom = kToneFrom;
    clip.toneLevel = 0.5;
    path_ = folder_.file("tone.mov");
    ASSERT_TRUE(fixtures::makeCountingClip(path_, clip));
    recorder_ = std::make_unique<MonitorRecorder>();
    ASSERT_TRUE(recorder_->ok());
    ASSERT_TRUE(recorder_->recordUntil(SystemClock::shared()->uptime())) << "the monitor records nothing";
    mark_ = std::make_unique<ServerTimedMark>();
    ASSERT_TRUE(mark_->ready()) << "the mark's stream doesn't play";
  }

  // `silenced`: once the stream runs, a muted order follows. The mark sounds where the tone belongs:
  // when the player's clock reaches it, plus the order's delay.
  Heard play(const SoundOrder& order, bool silenced = false) {
    auto clock = SystemClock::shared();
    // A loaded machine can make the connection time out and be made again; each play starts with
    // the server reached, so its stream is made at once.
    for (int tries = 0; tries < 5 && !outputs_->connected(); ++tries) {
    }
    // The play waits paused until its stream is made, so its tone is still ahead however long a
    // busy machine took to make it; orders come every frame, the stream once the sound tracks are known.
    auto video = PlayerVideo::make(path_, ScreenMedia::Playback::once, nullptr, std::nullopt, true, true,
                                   VideoRuntime{clock, false}, outputs_);
    EXPECT_TRUE(within(30,
                       [&] {
                         video->applySound(order);
                         return video->soundOutput() != nullptr;
                       }))
        << "no stream was made; the server " << (outputs_->connected() ? "answers" : "doesn't answer");
    if (silenced) video->applySound(SoundOrder{false, 0, std::nullopt, 0});
    video->play();
    EXPECT_TRUE(within(10, [&] { return video->player().clockRunning(); })) << "the play didn't start";
    const double toneAt = clock->uptime() - video->player().currentItemTime() + kToneFrom;
    const double markAt = toneAt + order.delaySeconds;
    EXPECT_TRUE(mark_->markFrom(markAt)) << "the mark's stream doesn't say its time";
    // A mark written after the server passed the samples it belongs in would be cut, and the measure void.
    EXPECT_GT(markAt - clock->uptime(), 0.1) << "the tone was too near to be marked in time";
    recorder_->recordUntil(markAt + 1.0);
    video->stop();
    const auto heard = recorder_->between(markAt - 0.4, markAt + 1.0);
    Heard out;
    const std::optional<size_t> marked = onsetOf(heard, ServerTimedMark::kHz, ServerTimedMark::kLevel);
    EXPECT_TRUE(marked) << "the mark was not heard";
    const std::optional<size_t> tone = onsetOf(heard, 1000, 0.5 * order.gain);
    for (size_t at = 0; at + kWindow <= heard.size(); at += kWindow / 2)
      out.loudest = std::max(out.loudest, amplitudeAt(heard, at, 1000));
    if (!marked || !tone) return out;
    out.onset = (double(*tone) - double(*marked)) / kRate;
    // The tone alone: after the mark has ended.
    const size_t from = std::max(*tone, *marked) + kRate / 5;
    const size_t to = std::min(heard.size(), from + kRate * 2 / 5);
    if (from < to) out.level = peak(std::vector<float>(heard.begin() + long(from), heard.begin() + long(to)));
    return out;
  }

  static constexpr double kToneFrom = 0.8;
  std::unique_ptr<ServerTimedMark> mark_;
  fixtures::TempFolder folder_;
  std::string path_;
  std::shared_ptr<PulseVideoSoundOutputs> outputs_;
  std::unique_ptr<MonitorRecorder> recorder_;
};

TEST_F(VideoSoundPlayback, DelayShiftsTheSoundLevelScalesItMuteSilencesIt) {
  const Heard plain = play(SoundOrder{true, 1.0, std::nullopt, 0});
  const Heard delayed = play(SoundOrder{true, 1.0, std::nullopt, 0.3});
  const Heard half = play(SoundOrder{true, 0.5, std::nullopt, 0});
  const Heard muted = play(SoundOrder{true, 1.0, std::nullopt, 0}, true);
  ASSERT_TRUE(plain.onset);
  ASSERT_TRUE(delayed.onset);
  ASSERT_TRUE(half.onset);
  // Sound and picture meet: each tone is heard where the server put the moment the clock reaches
  // it (plus the delay), give or take the 20 ms each play lets its sound drift from the clock; a
  // 0.1 s offset, or a delay 0.1 s off, fails.
  EXPECT_NEAR(*plain.onset, 0, 0.05);
  EXPECT_NEAR(*delayed.onset, 0, 0.05);
  EXPECT_NEAR(*half.onset, 0, 0.05);
  // A mono tone of peak 0.5 plays at that level on both sides.
  EXPECT_NEAR(plain.level, 0.5, 0.02);
  EXPECT_NEAR(half.level / plain.level, 0.5, 0.05);
  EXPECT_LT(muted.loudest, 0.05);
}

// A second null sink, loaded for one test and unloaded by its module number afterwards.
class SecondSink {
 public:
  SecondSink() {
    FILE* p = popen(
        "pactl load-module module-null-sink sink_name=tarvel_second "
        "sink_properties=device.description=Second 2>/dev/null",
        "r");
    if (!p) return;
    if (fscanf(p, "%d", &module_) != 1) module_ = -1;
    pclose(p);
  }
  ~SecondSink() {
    if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_) + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return module_ >= 0; }

 private:
  int module_ = -1;
};

TEST_F(VideoSoundPlayback, AnotherOutputTakesTheSoundOver) {
  SecondSink second;
  ASSERT_TRUE(second.ok());
  MonitorRecorder other("tarvel_second");
  auto clock = SystemClock::shared();
  ASSERT_TRUE(other.recordUntil(clock->uptime()));
  auto video = PlayerVideo::make(path_, ScreenMedia::Playback::once, nullptr, std::nullopt, false, true,
                                 VideoRuntime{clock, false}, outputs_);
  const SoundOrder here{true, 1.0, std::nullopt, 0};
  ASSERT_TRUE(within(5, [&] {
    video->applySound(here);
    return video->soundOutput() != nullptr;
  }));
  const double toneAt = clock->uptime() - video->player().currentItemTime() + kToneFrom;
  recorder_->recordUntil(toneAt + 0.5);
  const double movedAt = clock->uptime();
  video->applySound(SoundOrder{true, 1.0, "tarvel_second", 0});
  EXPECT_EQ(video->soundOutput()->device(), "tarvel_second");
  recorder_->recordUntil(movedAt + 0.9);
  other.recordUntil(movedAt + 0.9);
  video->stop();
  EXPECT_GT(peak(recorder_->between(toneAt + 0.1, toneAt + 0.4)), 0.4);
  EXPECT_LT(peak(recorder_->between(movedAt + 0.3, movedAt + 0.9)), 0.01);
  EXPECT_GT(peak(other.between(movedAt + 0.3, movedAt + 0.9)), 0.4);
}

// A sound server that takes connections and never answers them, as a hung one does.
class SilentServer {
 public:
  SilentServer() {
    path_ = folder_.file("native");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      close();
  }
  ~SilentServer() { close(); }
  bool ok() const { return fd_ >= 0; }
  std::string address() const { return "unix:" + path_; }
  // Refuses what waits in the backlog: a client that waited for an answer hears a reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fixtures::TempFolder folder_;
  std::string path_;
  int fd_ = -1;
};

TEST(PulseVideoSoundConnect, AServerThatNeverAnswersHoldsUpNoStreamMaking) {
  SilentServer server;
  ASSERT_TRUE(server.ok());
  fixtures::LogCapture log;
  auto outputs = PulseVideoSoundOutputs::create("Tarvel Display tests", server.address());
  VideoPlayer::Options options;
  options.path = "/nonexistent.mov";
  options.manualPump = true;
  auto player = std::make_shared<VideoPlayer>(std::move(options));

  // make() is what the render queue calls. It runs on a thread of its own here, so that a make()
  // that waited for the server fails the test instead of hanging it.
  std::promise<bool> made;
  auto outcome = made.get_future();
  std::thread caller([&] { made.set_value(outputs->make(player, std::nullopt) != nullptr); });
  const bool returned = outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "making a stream waited for the sound server";
  if (!returned) server.close();
  caller.join();
  EXPECT_FALSE(outcome.get());

  // The attempt is given up within its bound and said once; no stream is made meanwhile.
  EXPECT_FALSE(outputs->connected());
  EXPECT_EQ(outputs->make(player, std::nullopt), nullptr);
  // Said on the connector's thread just after it gave the attempt up.
  EXPECT_TRUE(log.waitFor("the sound server can't be reached; videos play without sound"));
  EXPECT_EQ(log.count("the sound server can't be reached; videos play without sound"), 1);
}

// A playing video's sound through a server of the test's own that goes away and comes back three
// ways: it ends, it is killed, it stays away while attempts to reach it fail. Meanwhile the routing
// says no server answers and the play's orders are silent; once it is back the play's stream is
// made again and its sound is heard on the new server.
TEST(VideoSoundServerRestart, ThePlayIsHeardAgainWhenTheServerIsBack) {
  if (!fixtures::PrivatePulse::available()) GTEST_SKIP() << "no pulseaudio program to run a private server";
  if (std::system("command -v parec >/dev/null 2>&1") != 0) GTEST_SKIP() << "no parec to record the sink";
  fixtures::PrivatePulse server;
  ASSERT_TRUE(server.start());
  fixtures::TempFolder folder;
  fixtures::CountingClip clip;
  clip.frames = 1200;  // 2 min, the tone all along: longer than the test
  clip.toneFrom = 0;
  clip.toneLevel = 0.5;
  const std::string path = folder.file("tone.mov");
  ASSERT_TRUE(fixtures::makeCountingClip(path, clip));

  using std::chrono::milliseconds;
  auto listing = PulseSoundOutputs::create({server.address(), milliseconds(20)});
  ASSERT_TRUE(listing->waitForAnswer(milliseconds(10000)));
  auto sound = VideoSound::create(listing, std::nullopt);
  // Every make() while the server is away is an attempt to reach it.
  auto outputs = PulseVideoSoundOutputs::create("Tarvel Display tests", server.address(), milliseconds(0));
  auto clock = SystemClock::shared();
  auto video = PlayerVideo::make(path, ScreenMedia::Playback::once, nullptr, std::nullopt, false, true,
                                 VideoRuntime{clock, false}, outputs);
  PlayerSound driver;
  // What the video plays do for the play at every frame step.
  auto step = [&] { driver.apply(sound->order(1), *video, "tone"); };
  auto streaming = [&] {
    step();
    return video->soundOutput() && !video->soundOutput()->ended();
  };
  auto heard = [&](const char* when) {
    MonitorRecorder recorder("tarvel_private", server.address());
    EXPECT_TRUE(recorder.ok());
    // The recorder takes a while to start: the window begins once it records.
    EXPECT_TRUE(recorder.recordUntil(clock->uptime())) << "the private monitor records nothing " << when;
    const double from = clock->uptime() + 0.05;
    EXPECT_TRUE(recorder.recordUntil(from + 0.5)) << "the private monitor records nothing " << when;
    return peak(recorder.between(from, from + 0.5));
  };

  fixtures::LogCapture log;
  ASSERT_TRUE(within(10, streaming));
  EXPECT_GT(heard("before"), 0.3);

  struct Case {
    const char* name;
    int signal;
    int attemptsWhileAway;
  } cases[] = {{"ended", SIGTERM, 0}, {"killed", SIGKILL, 0}, {"away a long while", SIGTERM, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.stop(c.signal));
    // The report tells the truth, and the play's order is silent: GET /sound says missing and the
    // play is not audible.
    EXPECT_TRUE(within(10, [&] {
      step();
      return sound->describe(false).state == DisplaySound::State::missing && !video->soundOutput();
    }));
    EXPECT_EQ(sound->describe(false).detail, "No sound server answers on Tarvel Display’s computer now.");
    EXPECT_FALSE(sound->order(1).heard);
    for (int i = 0; i < c.attemptsWhileAway; ++i) EXPECT_FALSE(outputs->connected());

    ASSERT_TRUE(server.start());
    EXPECT_TRUE(within(10, streaming)) << "a new stream on the server that is back";
    EXPECT_EQ(sound->describe(false).state, DisplaySound::State::ready);
    EXPECT_GT(heard("after"), 0.3);
  }
  video->stop();
  EXPECT_EQ(log.count("the sound server went away; videos play without sound"), 3);
}

}  // namespace
}  // namespace tarvel
