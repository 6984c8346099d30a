#include "media/SoundOutputs.hpp"

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <optional>
#include <string>

#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

// How long one synchronous question to the server may take.
constexpr pa_usec_t kQueryTimeout = 2 * PA_USEC_PER_SEC;

}  // namespace

// Everything touched on PulseAudio's loop thread. Fields are used with the loop's lock held (the
// callbacks run with it held).
struct PulseSoundOutputs::Loop {
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* reconnect = nullptr;
  PulseSoundOutputs* owner = nullptr;
  std::string server;  // empty: the user's own
  pa_usec_t reconnectAfter = PA_USEC_PER_SEC;
  bool stopping = false;

  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop); }

  bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Runs with the loop locked; `done` is checked after every wake-up.
  template <class Done>
  bool waitUntil(Done done, pa_usec_t timeout) {
    bool timedOut = false;
    struct Alarm {
      pa_threaded_mainloop* mainloop;
      bool* timedOut;
    } alarm{mainloop, &timedOut};
    struct timeval when {};
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, timeout);
    pa_time_event* event = api()->time_new(
        api(), &when,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          *a->timedOut = true;
          pa_threaded_mainloop_signal(a->mainloop, 0);
        },
        &alarm);
    while (!done() && !timedOut) pa_threaded_mainloop_wait(mainloop);
    api()->time_free(event);
    return done();
  }

  // Without NOFAIL: a server that isn't there fails the context at once (the listing then says so)
  // rather than leaving it waiting for a bus announcement that a server without the bus never
  // makes; the reconnect timer covers a server that comes later.
  void connect() {
    context = pa_context_new(api(), "Tarvel Display");
    if (!context) {
      attemptEnded();
      scheduleReconnect();
      return;
    }
    pa_context_set_state_callback(context, &Loop::stateChanged, this);
    pa_context_set_subscribe_callback(context, &Loop::subscribed, this);
    if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      attemptEnded();
      scheduleReconnect();
    }
  }

  // An attempt failed before it reached the server. The end of the first attempt is news: from then
  // on the list is known (here: that there is none).
  void attemptEnded() {
    if (!owner->known_.exchange(true)) owner->notify();
    pa_threaded_mainloop_signal(mainloop, 0);
  }

  void dropContext() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // Under the loop's lock: no reconnect, no context; nothing runs on the loop after it.
  void stopLocked() {
    stopping = true;
    if (reconnect) {
      api()->time_free(reconnect);
      reconnect = nullptr;
    }
    dropContext();
  }

  static void stateChanged(pa_context* context, void* data) {
    auto* loop = static_cast<Loop*>(data);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        pa_operation* op = pa_context_subscribe(
            context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (op) pa_operation_unref(op);
        loop->owner->answering_ = true;
        loop->owner->known_ = true;
        loop->owner->notify();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        if (!loop->stopping) {
          // Only the moment the server stops answering is news; attempts that fail while it is
          // away change nothing anyone sees.
          // The first attempt's failure is news too: "not asked yet" becomes "no server".
          const bool first = !loop->owner->known_.exchange(true);
          if (loop->owner->answering_.exchange(false) || first) loop->owner->notify();
          loop->scheduleReconnect();
        }
        break;
      default:
        break;
    }
    pa_threaded_mainloop_signal(loop->mainloop, 0);
  }

  // A context that failed can't be reused: a new one is made a little later, outside its own
  // callback.
  void scheduleReconnect() {
    if (reconnect) return;
    struct timeval when {};
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, reconnectAfter);
    reconnect = api()->time_new(
        api(), &when,
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
          auto* loop = static_cast<Loop*>(data);
          api->time_free(event);
          loop->reconnect = nullptr;
          if (loop->stopping) return;
          loop->dropContext();
          loop->connect();
        },
        this);
  }

  static void subscribed(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Sinks come and go; the server changes when its default sink does. A sink's own change events
    // are mostly volume moves and are not passed on.
    if ((facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE) ||
        facility == PA_SUBSCRIPTION_EVENT_SERVER)
      loop->owner->notify();
  }
};

PulseSoundOutputs::PulseSoundOutputs(Options options)
    : options_(std::move(options)),
      loop_(std::make_unique<Loop>()),
      queue_(std::make_unique<SerialQueue>("com.quenfold.display.sound-outputs")) {}

std::shared_ptr<PulseSoundOutputs> PulseSoundOutputs::create(Options options) {
  std::shared_ptr<PulseSoundOutputs> listing(new PulseSoundOutputs(std::move(options)));
  listing->weakSelf_ = listing;
  listing->start();
  return listing;
}

// Never waits for the server: the first list (empty, no answer) is there at once, and the server's
// answer is announced through onChange when it comes.
void PulseSoundOutputs::start() {
  loop_->owner = this;
  loop_->server = options_.server;
  loop_->reconnectAfter = pa_usec_t(std::max<int64_t>(0, options_.reconnectAfter.count())) * PA_USEC_PER_MSEC;
  loop_->mainloop = pa_threaded_mainloop_new();
  if (!loop_->mainloop) {
    known_ = true;  // nothing will ever be asked: the empty list is all there is
    return;
  }
  pa_threaded_mainloop_set_name(loop_->mainloop, "tarvel-sound-outputs");
  pa_threaded_mainloop_lock(loop_->mainloop);
  loop_->connect();
  pa_threaded_mainloop_unlock(loop_->mainloop);
  if (pa_threaded_mainloop_start(loop_->mainloop) < 0) {
    pa_threaded_mainloop_lock(loop_->mainloop);
    loop_->stopLocked();
    pa_threaded_mainloop_unlock(loop_->mainloop);
    pa_threaded_mainloop_free(loop_->mainloop);
    loop_->mainloop = nullptr;
    known_ = true;
  }
}

PulseSoundOutputs::~PulseSoundOutputs() {
  if (loop_->mainloop) {
    pa_threaded_mainloop_lock(loop_->mainloop);
    loop_->stopLocked();
    pa_threaded_mainloop_unlock(loop_->mainloop);
    pa_threaded_mainloop_stop(loop_->mainloop);
    pa_threaded_mainloop_free(loop_->mainloop);
  }
}

void PulseSoundOutputs::setOnChange(std::function<void()> onChange) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(onChange);
}

// Called on the loop thread; the callback itself runs on the queue, where it may ask for outputs().
// Notifications that arrive while one is still waiting on the queue fold into it: the callback
// reads the whole list afresh anyway, and the queue never holds more than one.
void PulseSoundOutputs::notify() {
  if (notifying_.exchange(true)) return;
  queue_->async([weak = weakSelf_] {
    auto self = weak.lock();
    if (!self) return;
    self->notifying_ = false;
    std::function<void()> onChange;
    {
      std::lock_guard guard(self->lock_);
      onChange = self->onChange_;
    }
    if (onChange) onChange();
  });
}

bool PulseSoundOutputs::waitForAnswer(std::chrono::milliseconds bound) {
  if (!loop_->mainloop || pa_threaded_mainloop_in_thread(loop_->mainloop)) return answering_;
  pa_threaded_mainloop_lock(loop_->mainloop);
  loop_->waitUntil(
      [this] {
        if (!loop_->context) return true;
        auto state = pa_context_get_state(loop_->context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      pa_usec_t(std::max<int64_t>(0, bound.count())) * PA_USEC_PER_MSEC);
  pa_threaded_mainloop_unlock(loop_->mainloop);
  return answering_;
}

bool PulseSoundOutputs::waitUntilKnown(std::chrono::milliseconds bound) {
  if (known_ || !loop_->mainloop || pa_threaded_mainloop_in_thread(loop_->mainloop)) return known_;
  pa_threaded_mainloop_lock(loop_->mainloop);
  loop_->waitUntil([this] { return known_.load(); }, pa_usec_t(std::max<int64_t>(0, bound.count())) * PA_USEC_PER_MSEC);
  pa_threaded_mainloop_unlock(loop_->mainloop);
  return known_;
}

std::vector<DisplaySoundOutput> PulseSoundOutputs::outputs() {
  std::vector<DisplaySoundOutput> out;
  // On the loop's own thread a synchronous question could never be answered.
  if (!loop_->mainloop || pa_threaded_mainloop_in_thread(loop_->mainloop)) return out;

  struct Query {
    pa_threaded_mainloop* mainloop;
    std::optional<std::string> defaultSink;
    std::vector<DisplaySoundOutput> sinks;
    bool serverDone = false;
    bool sinksDone = false;
  } query{loop_->mainloop, std::nullopt, {}, false, false};

  pa_threaded_mainloop_lock(loop_->mainloop);
  if (!loop_->ready()) {
    pa_threaded_mainloop_unlock(loop_->mainloop);
    return out;
  }
  pa_operation* server = pa_context_get_server_info(
      loop_->context,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info && info->default_sink_name && *info->default_sink_name) q->defaultSink = info->default_sink_name;
        q->serverDone = true;
        pa_threaded_mainloop_signal(q->mainloop, 0);
      },
      &query);
  pa_operation* sinks = pa_context_get_sink_info_list(
      loop_->context,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol != 0) {
          q->sinksDone = true;
          pa_threaded_mainloop_signal(q->mainloop, 0);
          return;
        }
        // A sink without a name can't be chosen again later: it is left out.
        if (!info || !info->name || !*info->name) return;
        std::string id = info->name;
        std::string name = info->description && *info->description ? info->description : id;
        q->sinks.push_back(DisplaySoundOutput{std::move(id), std::move(name), false});
      },
      &query);

  auto finished = [](pa_operation* op) { return !op || pa_operation_get_state(op) != PA_OPERATION_RUNNING; };
  bool complete = loop_->waitUntil([&] { return finished(server) && finished(sinks); }, kQueryTimeout);
  // An operation still running after the bound is cancelled so that its callback can no longer
  // touch `query`, which lives on this stack.
  for (pa_operation* op : {server, sinks}) {
    if (!op) continue;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(loop_->mainloop);

  if (!complete || !query.sinksDone) return out;
  for (auto& sink : query.sinks) {
    sink.isDefault = query.defaultSink && sink.id == *query.defaultSink;
    out.push_back(std::move(sink));
  }
  return out;
}

}  // namespace tarvel
