// The computer's sound outputs, for video sound routing.
//
// SoundOutputListing is the interface: outputs() reads the list afresh on every call, and the
// onChange callback tells when the list or the default output changed. PulseSoundOutputs is the
// application's form over the PulseAudio client API (PipeWire serves it too): every sink is an
// output, its name is the output's id, its description the output's name, and the server's default
// sink is the default. NoSoundOutputs is the quiet form for headless runs.
//
// A listing also says whether anything answers for the outputs at all (answers()): with no sound
// server an empty list means "nothing can be asked", not "this computer has no outputs", and the
// routing says so instead of pretending the sound goes somewhere. PulseSoundOutputs never waits for
// the server: it starts with "no answer", connects in the background, and tries again on a timer
// after a failed or lost connection; each time the server starts or stops answering counts as a
// change. Until its first attempt has ended its list is not known(); one who must name an output
// from the list (a sound change) may wait for that, bounded.
//
// Thread rules: outputs() may be called from any thread (it asks the server synchronously, with a
// bound, on PulseAudio's own loop thread); answers() from any thread, without waiting. onChange is
// called on the serial queue "com.quenfold.display.sound-outputs", never on the caller's thread and
// never under a lock of the listing, so it may call outputs(); its user takes its own lock there.
// Changes that arrive while a notification is still queued fold into it (the queue holds at most
// one). The queue holds the listing weakly: a notification that arrives after the listing went
// away does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/ScreenVideo.hpp"

namespace tarvel {

class SerialQueue;

class SoundOutputListing {
 public:
  virtual ~SoundOutputListing() = default;
  virtual std::vector<DisplaySoundOutput> outputs() = 0;
  virtual void setOnChange(std::function<void()> onChange) = 0;
  // Whether a sound server answers now. The quiet form has none to ask and says yes: its empty list
  // is the whole truth.
  virtual bool answers() { return true; }
  // Whether the list is known: the first attempt to reach the server has ended, answered or not.
  // Before that an empty list means "not read yet". The quiet form knows its list from the start.
  virtual bool known() { return true; }
  // Waits until known(), at most `bound`, and returns known(). Not for a thread that must not wait.
  virtual bool waitUntilKnown(std::chrono::milliseconds bound) {
    (void)bound;
    return known();
  }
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
  struct Options {
    std::string server;  // a PulseAudio server address; empty: the user's own
    // The pause after a failed or lost connection before the next attempt.
    std::chrono::milliseconds reconnectAfter{1000};
  };

  // Starts connecting to the sound server in the background and returns at once: until the server
  // answers the list is empty and answers() is false. Sink and server changes are subscribed to
  // once connected.
  static std::shared_ptr<PulseSoundOutputs> create(Options options);
  static std::shared_ptr<PulseSoundOutputs> create() { return create(Options{}); }
  ~PulseSoundOutputs() override;
  PulseSoundOutputs(const PulseSoundOutputs&) = delete;
  PulseSoundOutputs& operator=(const PulseSoundOutputs&) = delete;

  std::vector<DisplaySoundOutput> outputs() override;
  void setOnChange(std::function<void()> onChange) override;
  bool answers() override { return answering_; }
  bool known() override { return known_; }
  bool waitUntilKnown(std::chrono::milliseconds bound) override;

  // Waits until the connection attempt under way has ended, at most `bound`, and tells whether the
  // server answers then. For tests and tools: not for a thread that must not wait.
  bool waitForAnswer(std::chrono::milliseconds bound);

  struct Loop;  // PulseAudio's threaded loop and context

 private:
  explicit PulseSoundOutputs(Options options);
  void start();
  void notify();

  const Options options_;
  std::unique_ptr<Loop> loop_;
  std::atomic<bool> answering_{false};  // written on the loop's thread
  std::atomic<bool> known_{false};      // the first attempt ended (or none can be made); never unset
  std::mutex lock_;                     // guards onChange_
  std::function<void()> onChange_;
  std::atomic<bool> notifying_{false};  // a notification waits on the queue
  std::weak_ptr<PulseSoundOutputs> weakSelf_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tarvel
