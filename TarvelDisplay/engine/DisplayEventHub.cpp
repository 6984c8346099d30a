/*
 * Turns engine events into JSON once and calls each listener with the shared bytes while one mutex
 * is held. Publishers take a Hold, leave early when nobody listens or the news is no news, then go
 * through deliver(). Facts take their own path, recordInfo(), which remembers them even without
 * listeners so that a later one can be given them. A new listener is registered first, filled with
 * its first events and then with what was held for it, and only then marked ready.
 */
#include "engine/DisplayEventHub.hpp"

#include <cmath>
#include <ctime>
#include <utility>

#include "engine/InfoStore.hpp"
#include "engine/RenderTimer.hpp"
#include "model/ScreenMessage.hpp"

namespace tarvel {

DisplayEventHub::Hold::Hold(DisplayEventHub& hub) : hub_(hub) {
  hub_.lock_.lock();
  hub_.holder_.store(std::this_thread::get_id());
}

// Removals are carried out here, when no loop over the listeners is running any more. The holder
// is cleared before unlocking; afterwards another thread may have recorded itself, and its id
// would be wiped.
DisplayEventHub::Hold::~Hold() {
  hub_.eraseRemoved();
  hub_.holder_.store(std::thread::id{});
  hub_.lock_.unlock();
}

DisplayEventHub::DisplayEventHub(Clock clock) : clock_(std::move(clock)) {}

double DisplayEventHub::uptimeClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Used for comparing only: 59.6 and 60.4 both become 60 and count as the same report, while the
// event sent carries the exact rates.
DisplayHealth DisplayEventHub::normalized(const DisplayHealth& report) {
  DisplayHealth copy = report;
  for (auto& output : copy.outputs)
    if (output.fps) output.fps = std::round(*output.fps);
  return copy;
}

bool DisplayEventHub::listening() const {
  return !listeners_.empty();
}

namespace {

DisplayEventHub::EventBytes shared(std::string bytes) {
  return {std::make_shared<const std::string>(std::move(bytes))};
}

}  // namespace

// The hub keeps only a weak reference, so the joined text lives as long as some listener keeps it.
// A later listener then shares it; otherwise it is joined again from the pieces.
std::optional<DisplayEventHub::EventBytes> DisplayEventHub::infoEventLocked() {
  std::shared_ptr<const std::string> event = infoEvent_.lock();
  if (!event) {
    auto bytes = infoText_.infoEvent();
    if (!bytes) return std::nullopt;
    event = std::make_shared<const std::string>(std::move(*bytes));
    infoEvent_ = event;
  }
  return EventBytes{std::move(event)};
}

// A removal from inside a call only sets a flag, so the map doesn't change under this loop. A
// listener that isn't ready holds up to 256 events; the 257th is counted as dropped.
void DisplayEventHub::deliver(const EventBytes& bytes) {
  for (auto& [id, entry] : listeners_) {
    if (entry.removed) continue;
    if (entry.ready) {
      entry.call(bytes);
    } else if (entry.held.size() < kHeldLimit) {
      entry.held.push_back(bytes);
    } else {
      ++heldDrops_;
    }
  }
}

void DisplayEventHub::eraseRemoved() {
  for (const std::string& id : pendingRemovals_) listeners_.erase(id);
  pendingRemovals_.clear();
}

void DisplayEventHub::publish(const DisplayHealth& report) {
  Hold hold(*this);
  if (!listening()) return;
  if (lastHealth_ && normalized(*lastHealth_) == normalized(report)) return;
  lastHealth_ = report;
  if (auto bytes = DisplayEvent::health(report).jsonData()) deliver(shared(std::move(*bytes)));
}

void DisplayEventHub::publish(const std::vector<ScreenSample>& samples) {
  Hold hold(*this);
  if (!listening()) return;
  if (lastSamples_ && *lastSamples_ == samples) return;
  double now = clock_();
  // A change that comes too soon isn't remembered, so the same samples published again after the
  // interval still count as new.
  if (now - lastSamplesAt_ < pacing::kSamplesInterval) return;
  lastSamples_ = samples;
  lastSamplesAt_ = now;
  if (auto bytes = DisplayEvent::samples(samples).jsonData()) deliver(shared(std::move(*bytes)));
}

void DisplayEventHub::publishInfo(int64_t revision, Facts info) {
  publishInfo(revision, std::make_shared<const Facts>(std::move(info)));
}

void DisplayEventHub::publishInfo(int64_t revision, std::shared_ptr<const Facts> info) {
  recordInfo(revision, std::move(info), nullptr);
}

void DisplayEventHub::publishInfo(int64_t revision, std::shared_ptr<const Facts> info, FactsText text) {
  recordInfo(revision, std::move(info), &text);
}

void DisplayEventHub::recordInfo(int64_t revision, std::shared_ptr<const Facts> info, FactsText* text) {
  if (!info) {
    // Without a map the facts are empty, and pieces given with it would not match them.
    info = std::make_shared<const Facts>();
    text = nullptr;
  }
  Hold hold(*this);
  if (revision <= infoRevision_) return;
  // The revision moves on even when the values are the same. After revision 8 with equal values, a
  // late revision 7 is still turned away.
  infoRevision_ = revision;
  if (info == info_ || sameInfoBytes(*info, *info_)) return;
  info_ = std::move(info);
  infoText_ = text ? std::move(*text) : FactsText::of(*info_);
  // Without this, infoEventLocked() could hand out the previous facts' bytes while a listener
  // keeps them.
  infoEvent_.reset();
  if (!listening()) return;
  auto bytes = infoEventLocked();
  if (!bytes) return;
  // A listener still waiting for its first events gets these facts (or newer) as the last of
  // them, so nothing is held for it.
  for (auto& [id, entry] : listeners_)
    if (entry.ready && !entry.removed) entry.call(*bytes);
}

void DisplayEventHub::send(const DisplayEvent& event) {
  Hold hold(*this);
  if (!listening()) return;
  if (auto bytes = event.jsonData()) deliver(shared(std::move(*bytes)));
}

bool DisplayEventHub::hasListeners() const {
  std::lock_guard guard(lock_);
  return listening();
}

std::string DisplayEventHub::addListener(Listener listener, const FirstEvents& firstEvents) {
  std::string id = newUUIDString();
  {
    // Registered as not ready, so whatever is published while the first events are built is held
    // rather than missed.
    Hold hold(*this);
    listeners_.emplace(id, Entry{std::move(listener), false, {}, false});
  }
  std::vector<DisplayEvent> events = firstEvents ? firstEvents() : std::vector<DisplayEvent>{};
  Hold hold(*this);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return id;  // removed meanwhile
  Entry& entry = it->second;
  // The listener may remove itself during any of these calls, so the flag is checked before each
  // one.
  auto call = [&](const EventBytes& bytes) {
    if (!entry.removed) entry.call(bytes);
  };
  for (const DisplayEvent& event : events)
    if (auto bytes = event.jsonData()) call(shared(std::move(*bytes)));
  // The facts' event is the one the other listeners hold, when they still do.
  if (auto bytes = infoEventLocked()) call(*bytes);
  std::vector<EventBytes> held = std::move(entry.held);
  entry.held.clear();
  for (const EventBytes& bytes : held) call(bytes);
  // Set in the same hold that sent the held events, so no publication can slip in between.
  entry.ready = true;
  return id;
}

void DisplayEventHub::removeListener(const std::string& id) {
  // Only this thread can have stored its own id, so a match means it already holds the lock, and
  // locking again would deadlock.
  if (holder_.load() == std::this_thread::get_id()) {
    // Called from inside a listener call on the thread that holds the lock.
    if (auto it = listeners_.find(id); it != listeners_.end()) {
      it->second.removed = true;
      pendingRemovals_.push_back(id);
    }
    return;
  }
  Hold hold(*this);
  listeners_.erase(id);
}

DisplayEventHub::Facts DisplayEventHub::info() const {
  std::lock_guard guard(lock_);
  return *info_;
}

int64_t DisplayEventHub::infoRevision() const {
  std::lock_guard guard(lock_);
  return infoRevision_;
}

std::size_t DisplayEventHub::listenerCount() const {
  std::lock_guard guard(lock_);
  std::size_t count = 0;
  for (const auto& [id, entry] : listeners_) count += entry.removed ? 0 : 1;
  return count;
}

std::uint64_t DisplayEventHub::heldDrops() const {
  std::lock_guard guard(lock_);
  return heldDrops_;
}

}  // namespace tarvel
