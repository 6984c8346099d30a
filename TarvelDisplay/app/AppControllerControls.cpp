// The application controller's controls that reach the engine: asked on the main thread, made on
// the controls' queues, their results shown back on the main thread.
#include <QPointer>

#include "app/AppController.hpp"
#include "app/AppControllerRequests.hpp"
#include "control/ChangeGate.hpp"
#include "control/ControlRoutes.hpp"
#include "control/ControlServer.hpp"
#include "ndi/NDISupport.hpp"
#include "runtime/MainQueue.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

void AppController::changeSound(const DisplaySoundChange& change) {
  if (!engine_ || !engine_->options().sound) return;
  // The sound tells the engine, whose health then takes the state lock. Its turn is taken now: a
  // sibling's change made while this one waits is newer, and stays.
  request({.control = Control::sound, .sound = change, .soundAskedAt = engine_->options().sound->turn()});
  // Until it is made the window shows the change as the operator left it, so that the sound in effect
  // then is news wherever it differs, a sibling's newer setting kept included.
  if (!sound_ || !server_) return;
  DisplaySound shown = *sound_;
  if (change.output) shown.output = change.output->empty() ? std::nullopt : change.output;
  if (change.level) shown.level = *change.level;
  if (change.offset) shown.offset = *change.offset;
  assign(sound_, std::optional<DisplaySound>(std::move(shown)), &AppController::soundChanged);
}

void AppController::clearMessage() {
  // The message the window shows is the one the operator means: one put up while the Clear waits
  // stays up, as it does for a sibling's take-down that names its message.
  if (messages_.message) request({.control = Control::clear, .messageID = messages_.message->id});
}

void AppController::lookForSources() {
  request({.control = Control::lookForSources});
}

void AppController::request(ControlRequest request) {
  if (!engine_ || !server_) return;
  const Control control = request.control;
  // Only the output settings wait for the sink lock; the rest never queue behind them.
  const ControlLane& lane = controlLanes_[control == Control::outputs ? 0 : 1];
  bool added = false, post = false;
  {
    std::lock_guard hold(lane.requests->lock);
    std::deque<ControlRequest>& waiting = lane.requests->waiting;
    added = waiting.empty() || !waiting.back().fold(request);
    if (added) waiting.push_back(std::move(request));
    post = !std::exchange(lane.requests->draining, true);
  }
  if (added && controlsWaiting_[size_t(control)]++ == 0 && control == Control::clear) emit messagesChanged();
  if (!post) return;
  lane.queue->async([requests = lane.requests, engine = engine_, ndi = ndi_, gate = server_->routes().changes(),
                     self = QPointer<AppController>(this)] {
    for (;;) {
      ControlRequest next;
      {
        std::lock_guard hold(requests->lock);
        if (requests->waiting.empty()) {
          requests->draining = false;
          return;
        }
        next = std::move(requests->waiting.front());
        requests->waiting.pop_front();
      }
      std::function<void(AppController&)> shown;
      if (gate->enter()) {
        shown = perform(next, *engine, *ndi);
        gate->leave();
      }
      MainQueue::post([self, control = next.control, shown = std::move(shown)] {
        if (self) self->controlDone(control, shown);
      });
    }
  });
}

std::function<void(AppController&)> AppController::perform(const ControlRequest& request, DisplayEngine& engine,
                                                           NDISupport& ndi) {
  const std::shared_ptr<VideoSound>& sound = engine.options().sound;
  switch (request.control) {
    case Control::outputs:
      if (request.soundMode && sound) sound->setMode(*request.soundMode);
      if (request.factory) engine.setOutputFactory(request.factory);
      return [](AppController& app) { app.refresh(); };
    case Control::sound: {
      if (!sound) return nullptr;
      sound->apply(*request.sound, request.soundAskedAt);
      DisplaySound now = sound->describe(true);
      return [now = std::move(now)](AppController& app) {
        app.assign(app.sound_, std::optional<DisplaySound>(now), &AppController::soundChanged);
      };
    }
    case Control::clear: {
      engine.takeDownMessage(request.messageID, "Tarvel Display");
      ScreenMessageState now = engine.messageState();
      return [now = std::move(now)](AppController& app) {
        app.assign(app.messages_, now, &AppController::messagesChanged);
      };
    }
    case Control::lookForSources: {
      if (auto discovery = ndi.discovery()) discovery->start();
      NDISourceList now = ndi.report(false);
      return [now = std::move(now)](AppController& app) {
        app.assign(app.ndiSources_, std::optional<NDISourceList>(now), &AppController::ndiSourcesChanged);
      };
    }
    case Control::count:
      break;
  }
  return nullptr;
}

void AppController::controlDone(Control control, const std::function<void(AppController&)>& shown) {
  const bool last = --controlsWaiting_[size_t(control)] == 0;
  if (quitting_->load()) return;
  if (last && shown) shown(*this);
  if (last && control == Control::clear) emit messagesChanged();
}

}  // namespace tarvel
