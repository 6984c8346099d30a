// The requests of the window's controls that reach the engine, as the application controller keeps
// them between the click and the controls' queue that makes them (AppController's thread rules).
// Private to the controller's own sources.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/AppController.hpp"

namespace tarvel {

// One control's request, with what the window showed when it was clicked where the engine may have
// moved on by the time it is made. Requests of one control made one after another fold: the later
// takes the earlier's place, keeping what it leaves alone (an output setting that doesn't touch the
// sound keeps the sound mode asked before it).
struct AppController::ControlRequest {
  Control control = Control::outputs;
  std::optional<VideoSound::Mode> soundMode;  // outputs: the video sound mode to set
  std::shared_ptr<OutputFactory> factory;     // outputs: the factory the engine rebuilds its sinks with
  std::optional<DisplaySoundChange> sound;    // sound
  VideoSound::Turn soundAskedAt = 0;          // sound: its turn among the sound's changes, taken at the click
  std::optional<std::string> messageID;       // clear: the message the window showed

  // Whether `later`, asked right after this one, took its place.
  bool fold(ControlRequest& later) {
    if (later.control != control) return false;
    switch (control) {
      case Control::outputs:
        if (later.soundMode) soundMode = later.soundMode;
        if (later.factory) factory = std::move(later.factory);
        return true;
      case Control::sound: {
        // A slider's newer value; a choice of output is made as it came, since the delays are the
        // chosen output's.
        auto sliderOnly = [](const DisplaySoundChange& change, bool level) {
          return !change.output && change.level.has_value() == level && change.offset.has_value() == !level;
        };
        for (bool level : {true, false})
          if (sliderOnly(*sound, level) && sliderOnly(*later.sound, level)) {
            sound = std::move(later.sound);
            soundAskedAt = later.soundAskedAt;
            return true;
          }
        return false;
      }
      case Control::clear:
        messageID = std::move(later.messageID);
        return true;
      case Control::lookForSources:
      case Control::count:
        return true;
    }
    return false;
  }
};

// The requests waiting for the controls' queue, shared by the main thread that asks and the
// queue that makes them.
struct AppController::ControlRequests {
  std::mutex lock;
  std::deque<ControlRequest> waiting;  // lock
  bool draining = false;               // lock: a drain is queued or running, and takes what comes
};

}  // namespace tarvel
