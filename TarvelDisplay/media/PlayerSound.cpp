#include "media/PlayerSound.hpp"

#include "media/PlayerVideo.hpp"

namespace tarvel {

void PlayerSound::apply(const SoundOrder& order, PlayerVideo& video, const std::string&) {
  video.applySound(order);
}

}  // namespace tarvel

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "media/VideoPlayer.hpp"
#include "media/VideoSoundFeed.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {
constexpr int kRate = VideoSoundChunk::kRate;
constexpr int kChannels = VideoSoundChunk::kChannels;
// How long one attempt to reach the sound server may take.
constexpr auto kConnectBound = std::chrono::seconds(2);
}  // namespace

// One connection to the sound server on a threaded main loop of its own. Connecting happens on a
// connector thread of its own and is given up after kConnectBound; make() only looks at the outcome,
// so the render queue never waits on the server.
struct PulseVideoSoundOutputs::Connection {
  std::string name;
  std::string server;                          // empty: the user's server
  std::chrono::milliseconds retryAfter{1000};  // after a failed or lost connection
  // Made by the connector before the first context (and set under `lock`), never replaced; streams
  // use it only once `lock` said the connection is ready.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // the loop's lock guards it

  enum class Phase { idle, connecting, ready, failed };
  std::mutex lock;  // guards every field below; never held while taking the loop's lock
  std::condition_variable changed;
  Phase phase = Phase::idle;
  bool wanted = false;  // an attempt waits for the connector
  bool closing = false;
  bool toldFailure = false;  // the failure line is logged once until the server is reached again
  std::chrono::steady_clock::time_point failedAt{};
  std::thread connector;

  ~Connection() {
    {
      std::lock_guard<std::mutex> l(lock);
      closing = true;
    }
    changed.notify_all();
    if (connector.joinable()) connector.join();
    if (loop) {
      pa_threaded_mainloop_lock(loop);
      dropContext();
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }

  // Loop lock held.
  void dropContext() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // On the loop's thread.
  static void onState(pa_context* c, void* self) {
    auto* me = static_cast<Connection*>(self);
    if (c != me->context) return;
    const pa_context_state_t state = pa_context_get_state(c);
    bool lost = false;
    {
      std::lock_guard<std::mutex> l(me->lock);
      if (state == PA_CONTEXT_READY && me->phase == Phase::connecting) {
        me->phase = Phase::ready;
        me->toldFailure = false;
      } else if (!PA_CONTEXT_IS_GOOD(state) && me->phase != Phase::failed) {
        lost = me->phase == Phase::ready;
        me->phase = Phase::failed;
        me->failedAt = std::chrono::steady_clock::now();
      }
    }
    me->changed.notify_all();
    if (lost) Logger::media().error("the sound server went away; videos play without sound");
  }

  // Any thread, never waits: whether the connection is ready. When it isn't and no attempt runs,
  // one is started (a failed one is tried again after a few seconds).
  bool readyOrStart() {
    std::lock_guard<std::mutex> l(lock);
    if (phase == Phase::ready) return true;
    if (phase == Phase::connecting || closing) return false;
    if (phase == Phase::failed && std::chrono::steady_clock::now() - failedAt < retryAfter) return false;
    phase = Phase::connecting;
    wanted = true;
    if (!connector.joinable()) connector = std::thread([this] { runConnector(); });
    changed.notify_all();
    return false;
  }

  // Waits for the attempt under way (or one started now), at most its bound.
  bool waitReady() {
    if (readyOrStart()) return true;
    std::unique_lock<std::mutex> l(lock);
    changed.wait_for(l, kConnectBound + std::chrono::seconds(1), [&] { return phase != Phase::connecting || closing; });
    return phase == Phase::ready;
  }

  void runConnector() {
    pthread_setname_np(pthread_self(), "tarvel-soundcon");
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      changed.wait(l, [&] { return wanted || closing; });
      if (closing) return;
      wanted = false;
      l.unlock();
      const bool started = start();
      l.lock();
      if (started) {
        changed.wait_until(l, std::chrono::steady_clock::now() + kConnectBound,
                           [&] { return phase != Phase::connecting || closing; });
      }
      if (closing) return;
      if (phase == Phase::ready) continue;
      const bool tell = !toldFailure;
      toldFailure = true;
      if (phase == Phase::connecting) {
        // No answer in time: the attempt is given up, and the context with it.
        phase = Phase::failed;
        failedAt = std::chrono::steady_clock::now();
      }
      l.unlock();
      if (loop) {
        pa_threaded_mainloop_lock(loop);
        dropContext();
        pa_threaded_mainloop_unlock(loop);
      }
      if (tell) Logger::media().error("the sound server can't be reached; videos play without sound");
      l.lock();
    }
  }

  // Connector thread: makes the loop once and a fresh context, and asks it to connect.
  bool start() {
    if (!loop) {
      pa_threaded_mainloop* made = pa_threaded_mainloop_new();
      if (!made) return false;
      pa_threaded_mainloop_set_name(made, "tarvel-video-sound");
      if (pa_threaded_mainloop_start(made) < 0) {
        pa_threaded_mainloop_free(made);
        return false;
      }
      std::lock_guard<std::mutex> l(lock);
      loop = made;
    }
    pa_threaded_mainloop_lock(loop);
    dropContext();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), name.c_str());
    bool ok = false;
    if (context) {
      pa_context_set_state_callback(context, &Connection::onState, this);
      ok = pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }
};

namespace {

// One player's stream. Setters run on the render queue; the write callback on the loop's thread.
class PulseStream final : public VideoSoundOutput {
 public:
  PulseStream(std::shared_ptr<PulseVideoSoundOutputs::Connection> connection, std::shared_ptr<VideoPlayer> player,
              const std::optional<std::string>& device)
      : connection_(std::move(connection)), device_(device), feed_(std::move(player)) {}

  bool open() {
    pa_threaded_mainloop* loop = connection_->loop;
    pa_threaded_mainloop_lock(loop);
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), uint8_t(kChannels)};
    pa_context* context = connection_->context;
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
      stream_ = pa_stream_new(context, "Video", &format, nullptr);
    bool ok = false;
    if (stream_) {
      pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
      pa_stream_set_write_callback(stream_, &PulseStream::onWrite, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = uint32_t(pa_usec_to_bytes(60 * 1000, &format));
      attr.prebuf = uint32_t(-1);
      attr.minreq = uint32_t(pa_usec_to_bytes(10 * 1000, &format));
      attr.fragsize = uint32_t(-1);
      const auto flags =
          pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
      ok = pa_stream_connect_playback(stream_, device_ ? device_->c_str() : nullptr, &attr, flags, nullptr, nullptr) >=
           0;
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }

  ~PulseStream() override {
    pa_threaded_mainloop* loop = connection_->loop;
    pa_threaded_mainloop_lock(loop);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_threaded_mainloop_unlock(loop);
  }

  std::optional<std::string> device() const override {
    std::lock_guard<std::mutex> l(lock_);
    return device_;
  }
  void setDevice(const std::optional<std::string>& device) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      device_ = device;
    }
    pa_threaded_mainloop* loop = connection_->loop;
    pa_threaded_mainloop_lock(loop);
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      const std::string name = device.value_or("@DEFAULT_SINK@");
      if (pa_operation* op = pa_context_move_sink_input_by_name(
              pa_stream_get_context(stream_), pa_stream_get_index(stream_), name.c_str(), nullptr, nullptr))
        pa_operation_unref(op);
    }
    // Read by the write callback on the loop's thread, so set while its lock is held.
    resync_ = true;  // another output has another latency
    pa_threaded_mainloop_unlock(loop);
  }
  bool muted() const override { return muted_; }
  void setMuted(bool muted) override { muted_ = muted; }
  void setGain(double gain) override { gain_ = std::isfinite(gain) ? std::clamp(gain, 0.0, 1.0) : 0.0; }
  void setDelay(double seconds) override {
    pendingDelay_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    delayChanged_ = true;
  }
  bool ended() const override { return ended_; }

 private:
  // On the loop's thread. A context that fails takes its streams with it: they fail too.
  static void onState(pa_stream* s, void* self) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) static_cast<PulseStream*>(self)->ended_ = true;
  }

  static void onWrite(pa_stream* s, size_t nbytes, void* self) { static_cast<PulseStream*>(self)->write(s, nbytes); }

  void write(pa_stream* s, size_t nbytes) {
    const size_t frames = nbytes / (sizeof(float) * kChannels);
    if (!frames) return;
    if (delayChanged_.exchange(false)) feed_.setDelay(pendingDelay_);
    if (resync_) feed_.resync();
    resync_ = false;
    pa_usec_t latency = 0;
    int negative = 0;
    std::optional<double> ahead;
    if (pa_stream_get_latency(s, &latency, &negative) == 0) ahead = negative ? 0.0 : latency / 1e6;
    const std::span<float> block = feed_.next(frames, ahead);
    const float g = muted_ ? 0.0f : float(gain_.load());
    if (g != 1.0f)
      for (float& v : block) v *= g;
    pa_stream_write(s, block.data(), block.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::shared_ptr<PulseVideoSoundOutputs::Connection> connection_;
  mutable std::mutex lock_;
  std::optional<std::string> device_;
  std::atomic<bool> muted_{true};
  std::atomic<double> gain_{0};
  std::atomic<double> pendingDelay_{0};
  std::atomic<bool> delayChanged_{false};
  std::atomic<bool> ended_{false};
  pa_stream* stream_ = nullptr;
  // Loop thread only (or with the loop's lock held).
  VideoSoundFeed feed_;
  bool resync_ = false;
};

}  // namespace

PulseVideoSoundOutputs::PulseVideoSoundOutputs(std::string applicationName, std::string server,
                                               std::chrono::milliseconds retryAfter)
    : connection_(std::make_shared<Connection>()) {
  connection_->name = std::move(applicationName);
  connection_->server = std::move(server);
  connection_->retryAfter = retryAfter;
}

std::shared_ptr<PulseVideoSoundOutputs> PulseVideoSoundOutputs::create(std::string applicationName, std::string server,
                                                                       std::chrono::milliseconds retryAfter) {
  return std::shared_ptr<PulseVideoSoundOutputs>(
      new PulseVideoSoundOutputs(std::move(applicationName), std::move(server), retryAfter));
}

PulseVideoSoundOutputs::~PulseVideoSoundOutputs() = default;

bool PulseVideoSoundOutputs::connected() {
  return connection_->waitReady();
}

std::shared_ptr<VideoSoundOutput> PulseVideoSoundOutputs::make(std::shared_ptr<VideoPlayer> player,
                                                               const std::optional<std::string>& device) {
  if (!player || !connection_->readyOrStart()) return nullptr;
  auto stream = std::make_shared<PulseStream>(connection_, std::move(player), device);
  if (!stream->open()) return nullptr;
  return stream;
}

}  // namespace tarvel
