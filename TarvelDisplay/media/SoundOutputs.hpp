// The computer's sound outputs, for video sound routing.
//
// SoundOutputListing is the interface: outputs() reads the list afresh on every call, and the
// onChange callback tells when the list or the default output changed. PulseSoundOutputs is the
// application's form over the PulseAudio client API (PipeWire serves it too): every sink is an
// output, its name is the output's id, its description the output's name, and the server's default
// sink is the default. NoSoundOutputs is the quiet form for headless runs.
//
// Thread rules: outputs() may be called from any thread (it asks the server synchronously, with a
// bound, on PulseAudio's own loop thread). onChange is called on the serial queue
// "com.quenfold.display.sound-outputs", never on the caller's thread and never under a lock of the
// listing, so it may call outputs(); its user takes its own lock there. Changes that arrive while a
// notification is still queued fold into it (the queue holds at most one). The queue holds the listing
// weakly: a notification that arrives after the listing went away does nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "model/ScreenVideo.hpp"

namespace tarvel {

class SerialQueue;

class SoundOutputListing {
 public:
  virtual ~SoundOutputListing() = default;
  virtual std::vector<DisplaySoundOutput> outputs() = 0;
  virtual void setOnChange(std::function<void()> onChange) = 0;
};

// No outputs, and no notification ever.
class NoSoundOutputs final : public SoundOutputListing {
 public:
  std::vector<DisplaySoundOutput> outputs() override { return {}; }
  void setOnChange(std::function<void()> onChange) override {
    std::lock_guard guard(lock_);
    onChange_ = std::move(onChange);
  }

 private:
  std::mutex lock_;
  std::function<void()> onChange_;  // kept, never called
};

class PulseSoundOutputs final : public SoundOutputListing, public std::enable_shared_from_this<PulseSoundOutputs> {
 public:
  // Connects to the user's sound server and subscribes to sink and server changes. A server that
  // can't be reached gives an empty list until it appears; a server that goes away is reconnected
  // to, and each of these moments counts as a change.
  static std::shared_ptr<PulseSoundOutputs> create();
  ~PulseSoundOutputs() override;
  PulseSoundOutputs(const PulseSoundOutputs&) = delete;
  PulseSoundOutputs& operator=(const PulseSoundOutputs&) = delete;

  std::vector<DisplaySoundOutput> outputs() override;
  void setOnChange(std::function<void()> onChange) override;

  // Whether the server is connected now.
  bool isConnected();

  struct Loop;  // PulseAudio's threaded loop and context

 private:
  PulseSoundOutputs();
  void start();
  void notify();

  std::unique_ptr<Loop> loop_;
  std::mutex lock_;  // guards onChange_
  std::function<void()> onChange_;
  std::atomic<bool> notifying_{false};  // a notification waits on the queue
  std::weak_ptr<PulseSoundOutputs> weakSelf_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tarvel
