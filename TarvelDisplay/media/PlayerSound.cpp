#include "media/PlayerSound.hpp"

#include "media/PlayerVideo.hpp"

namespace tarvel {

void PlayerSound::apply(const SoundOrder& order, PlayerVideo& video, const std::string&) {
  video.applySound(order);
}

}  // namespace tarvel

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "media/SoundDelay.hpp"
#include "media/VideoPlayer.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {
constexpr double kResyncSeconds = 0.02;
constexpr int kRate = VideoSoundChunk::kRate;
constexpr int kChannels = VideoSoundChunk::kChannels;
}  // namespace

// One connection to the sound server on a threaded main loop of its own.
struct PulseVideoSoundOutputs::Connection {
  std::string name;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool ready = false;
  std::mutex lock;  // guards connecting
  std::chrono::steady_clock::time_point lastTry{};
  bool tried = false;

  ~Connection() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  static void onState(pa_context* c, void* self) {
    auto* me = static_cast<Connection*>(self);
    (void)c;
    pa_threaded_mainloop_signal(me->loop, 0);
  }

  // Connects when not connected yet; a failed attempt is retried after a few seconds.
  bool ensure() {
    std::lock_guard<std::mutex> l(lock);
    if (ready && context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    const auto now = std::chrono::steady_clock::now();
    if (tried && now - lastTry < std::chrono::seconds(5)) return false;
    tried = true;
    lastTry = now;
    ready = false;
    if (!loop) {
      loop = pa_threaded_mainloop_new();
      if (!loop || pa_threaded_mainloop_start(loop) < 0) return false;
    }
    pa_threaded_mainloop_lock(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), name.c_str());
    bool ok = false;
    if (context) {
      pa_context_set_state_callback(context, &Connection::onState, this);
      if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (;;) {
          const pa_context_state_t s = pa_context_get_state(context);
          if (s == PA_CONTEXT_READY) {
            ok = true;
            break;
          }
          if (!PA_CONTEXT_IS_GOOD(s)) break;
          pa_threaded_mainloop_wait(loop);
        }
      }
    }
    pa_threaded_mainloop_unlock(loop);
    ready = ok;
    if (!ok) Logger::media().error("the sound server can't be reached; videos play without sound");
    return ok;
  }
};

namespace {

// One player's stream. Setters run on the render queue; the write callback on the loop's thread.
class PulseStream final : public VideoSoundOutput {
 public:
  PulseStream(std::shared_ptr<PulseVideoSoundOutputs::Connection> connection, std::shared_ptr<VideoPlayer> player,
              const std::optional<std::string>& device)
      : connection_(std::move(connection)), player_(std::move(player)), device_(device), delay_(0) {
    delay_.prepare(SoundFormat{true, true, 32, true, kChannels, double(kRate)});
  }

  bool open() {
    pa_threaded_mainloop* loop = connection_->loop;
    pa_threaded_mainloop_lock(loop);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), uint8_t(kChannels)};
    stream_ = pa_stream_new(connection_->context, "Video", &spec, nullptr);
    bool ok = false;
    if (stream_) {
      pa_stream_set_write_callback(stream_, &PulseStream::onWrite, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = uint32_t(pa_usec_to_bytes(60 * 1000, &spec));
      attr.prebuf = uint32_t(-1);
      attr.minreq = uint32_t(pa_usec_to_bytes(10 * 1000, &spec));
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
      if (pa_operation* op = pa_context_move_sink_input_by_name(connection_->context, pa_stream_get_index(stream_),
                                                                name.c_str(), nullptr, nullptr))
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop);
    resync_ = true;  // another output has another latency
  }
  bool muted() const override { return muted_; }
  void setMuted(bool muted) override { muted_ = muted; }
  void setGain(double gain) override { gain_ = std::isfinite(gain) ? std::clamp(gain, 0.0, 1.0) : 0.0; }
  void setDelay(double seconds) override {
    pendingDelay_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    delayChanged_ = true;
  }

 private:
  static void onWrite(pa_stream* s, size_t nbytes, void* self) { static_cast<PulseStream*>(self)->write(s, nbytes); }

  void write(pa_stream* s, size_t nbytes) {
    const size_t frames = nbytes / (sizeof(float) * kChannels);
    if (!frames) return;
    buffer_.resize(frames * kChannels);
    if (delayChanged_.exchange(false)) {
      // A new delay starts from a silent ring, as a new delaying stage would.
      delaying_ = pendingDelay_ > 0;
      if (delaying_) delay_.setDelay(pendingDelay_);
    }
    if (player_->clockRunning()) {
      pa_usec_t latency = 0;
      int negative = 0;
      double ahead = 0;
      const bool measured = pa_stream_get_latency(s, &latency, &negative) == 0;
      if (measured && !negative) ahead = latency / 1e6;
      const double expected = player_->currentItemTime() + ahead;
      // Until the server has told its latency, the first guess is met again as soon as it has.
      if (!measured) resync_ = true;
      if (resync_ || std::fabs(nextTime_ - expected) > kResyncSeconds) {
        // Sound and picture drifted apart (a seek, a stall, a pause): meet the clock again.
        if (std::fabs(nextTime_ - expected) > 0.25) delay_.reset();
        nextTime_ = expected;
        resync_ = !measured;
      }
      player_->readSound(nextTime_, buffer_.data(), frames);
      nextTime_ += double(frames) / kRate;
    } else {
      std::fill(buffer_.begin(), buffer_.end(), 0.0f);
      resync_ = true;
    }
    if (delaying_) {
      float* buffers[] = {buffer_.data()};
      delay_.process(buffers, 1, int64_t(frames));
    }
    const float g = muted_ ? 0.0f : float(gain_.load());
    if (g != 1.0f)
      for (float& v : buffer_) v *= g;
    pa_stream_write(s, buffer_.data(), frames * kChannels * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::shared_ptr<PulseVideoSoundOutputs::Connection> connection_;
  std::shared_ptr<VideoPlayer> player_;
  mutable std::mutex lock_;
  std::optional<std::string> device_;
  std::atomic<bool> muted_{true};
  std::atomic<double> gain_{0};
  std::atomic<double> pendingDelay_{0};
  std::atomic<bool> delayChanged_{false};
  pa_stream* stream_ = nullptr;
  // Loop thread only.
  SoundDelay delay_;
  bool delaying_ = false;
  std::vector<float> buffer_;
  double nextTime_ = 0;
  bool resync_ = true;
};

}  // namespace

PulseVideoSoundOutputs::PulseVideoSoundOutputs(std::string applicationName)
    : connection_(std::make_shared<Connection>()) {
  connection_->name = std::move(applicationName);
}

std::shared_ptr<PulseVideoSoundOutputs> PulseVideoSoundOutputs::create(std::string applicationName) {
  return std::shared_ptr<PulseVideoSoundOutputs>(new PulseVideoSoundOutputs(std::move(applicationName)));
}

PulseVideoSoundOutputs::~PulseVideoSoundOutputs() = default;

bool PulseVideoSoundOutputs::connected() {
  return connection_->ensure();
}

std::shared_ptr<VideoSoundOutput> PulseVideoSoundOutputs::make(std::shared_ptr<VideoPlayer> player,
                                                               const std::optional<std::string>& device) {
  if (!player || !connection_->ensure()) return nullptr;
  auto stream = std::make_shared<PulseStream>(connection_, std::move(player), device);
  if (!stream->open()) return nullptr;
  return stream;
}

}  // namespace tarvel
