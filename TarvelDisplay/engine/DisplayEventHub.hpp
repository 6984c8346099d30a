// The fan-out of the event stream: every event the engine publishes is encoded once and handed,
// as the same bytes, to every listener (one per "/events" client).
//
// Health, samples and facts are filtered here because they are published often and mostly
// unchanged: health only when the report changed (frame rates compared as whole numbers), samples
// only when they changed and at most every pacing::kSamplesInterval on the hub's clock, facts only
// for a newer revision with different values. Every other event is sent as it comes.
//
// Thread rules: one non-recursive mutex guards everything. Publishers call from any thread and
// serialise on it; listeners are called synchronously with it held, in publication order, so a
// listener must be quick, must not block and must not publish. A listener may remove itself (or
// another) from inside its call: the removal is carried out when the publication ends, without
// taking the lock again. Never take the hub's lock while holding the engine's state lock, nor the
// other way round.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/FactsText.hpp"
#include "model/DisplayEvent.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenInfo.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {

class DisplayEventHub {
 public:
  using Clock = std::function<double()>;
  // One event's JSON text, the same bytes for every listener it is handed to; a listener may keep
  // it rather than copy it.
  struct EventBytes {
    std::shared_ptr<const std::string> text;  // never null
    operator const std::string&() const { return *text; }
  };
  // Takes the JSON text of one event.
  using Listener = std::function<void(const EventBytes& bytes)>;
  using FirstEvents = std::function<std::vector<DisplayEvent>()>;
  using Facts = std::map<std::string, ScreenInfoValue>;

  // Events held for one new listener while its first events are being built; beyond it they are
  // dropped and counted (building them takes far less time than that many publications).
  static constexpr std::size_t kHeldLimit = 256;

  // `clock` is the time base of the samples limit, in seconds.
  explicit DisplayEventHub(Clock clock = uptimeClock);

  DisplayEventHub(const DisplayEventHub&) = delete;
  DisplayEventHub& operator=(const DisplayEventHub&) = delete;

  // The process's monotonic uptime in seconds.
  static double uptimeClock();
  // The report with every output's fps rounded to a whole number (halves away from zero).
  static DisplayHealth normalized(const DisplayHealth& report);

  // Sends a health event when someone listens and the report differs (normalised) from the last
  // one sent.
  void publish(const DisplayHealth& report);
  // Sends a samples event when someone listens, the samples differ from the last ones sent and
  // pacing::kSamplesInterval has passed since then; a change that comes too soon is dropped.
  void publish(const std::vector<ScreenSample>& samples);
  // Records facts of a newer revision (whether or not anyone listens) and sends an "info" event
  // when they differ from the facts held. The facts are shared, not copied: the map never changes.
  // `text` is the same facts as JSON pieces; the event is joined from them, never encoded here.
  void publishInfo(int64_t revision, std::shared_ptr<const Facts> info, FactsText text);
  // The same for a caller without pieces: every fact is encoded.
  void publishInfo(int64_t revision, std::shared_ptr<const Facts> info);
  void publishInfo(int64_t revision, Facts info);
  // Sends any other event (layout, preview, video, message) when someone listens.
  void send(const DisplayEvent& event);

  // Whether anyone listens; publishers ask before they build a costly event.
  bool hasListeners() const;

  // Registers a listener and sends it its first events: `firstEvents()` (built without the hub's
  // lock held, so it may publish), then an "info" event of the facts held. Events published while
  // the list is being built are held for this listener and follow its first events, so none is
  // missed and the last event of each kind is the newest (older "info" events are left out: the
  // one sent with the first events is newer). Returns the listener's id.
  std::string addListener(Listener listener, const FirstEvents& firstEvents);
  // Removes a listener; from inside a listener call the removal waits for that publication's end.
  void removeListener(const std::string& id);

  Facts info() const;
  int64_t infoRevision() const;
  std::size_t listenerCount() const;
  // Events dropped because a new listener's held list was full.
  std::uint64_t heldDrops() const;

 private:
  struct Entry {
    Listener call;
    bool ready = false;            // first events sent; until then live events are held
    std::vector<EventBytes> held;  // live events published meanwhile, oldest first
    bool removed = false;          // removed from inside a listener call; erased at the end
  };

  // The lock, with the holding thread recorded so a removal from inside a call can be deferred.
  class Hold {
   public:
    explicit Hold(DisplayEventHub& hub);
    ~Hold();

   private:
    DisplayEventHub& hub_;
  };

  // publishInfo(); without `text` the facts are encoded once they are known to be news.
  void recordInfo(int64_t revision, std::shared_ptr<const Facts> info, FactsText* text);
  bool listening() const;  // any listener, ready or not; lock held
  // Hands bytes to every listener (ready ones get them now, others hold them); lock held.
  void deliver(const EventBytes& bytes);
  // The "info" event of infoText_, made once for every listener; none when it can't be written.
  std::optional<EventBytes> infoEventLocked();
  void eraseRemoved();  // lock held

  mutable std::mutex lock_;
  std::atomic<std::thread::id> holder_{};
  std::map<std::string, Entry> listeners_;
  std::vector<std::string> pendingRemovals_;
  std::optional<std::vector<ScreenSample>> lastSamples_;
  double lastSamplesAt_ = -std::numeric_limits<double>::infinity();
  std::optional<DisplayHealth> lastHealth_;
  std::shared_ptr<const Facts> info_ = std::make_shared<const Facts>();  // never null
  FactsText infoText_;                                                   // info_ as JSON pieces
  std::weak_ptr<const std::string> infoEvent_;  // infoText_'s event while a listener still holds it
  int64_t infoRevision_ = 0;
  std::uint64_t heldDrops_ = 0;
  Clock clock_;
};

}  // namespace tarvel
