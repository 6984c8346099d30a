// The reply to GET "/health", kept while what it reports stays the same: senders poll it several
// times a second on every connection, and encoding the report is most of a request's work. The
// kept body is reused with only its "clock" put in anew; any change of the engine's report, the
// media summary, the messages, or of whether the caller is authorized or local makes a new one.
// One reply is kept for each pair of (authorized, local), so callers of both kinds don't take
// turns replacing it.
//
// Thread rules: reply() is called from every connection's loop at once. The kept replies are
// immutable and swapped in a SharedSlot (locked only to copy the pointer), and each thread keeps its
// own copy of the pointers for the engine's view it saw last, so a repeated request takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "control/HTTPMessage.hpp"
#include "engine/DisplayEngine.hpp"
#include "media/MediaKeeper.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenMessage.hpp"
#include "runtime/SharedSlot.hpp"

namespace tarvel {

class HealthReply {
 public:
  // Everything the reply says apart from the clock.
  struct Report {
    DisplayHealth health;
    bool authorized = false;
    bool local = false;
    std::optional<MediaSummary> media;           // only for an authorized caller
    std::optional<ScreenMessageState> messages;  // the same
    // Whether both encode to the same bytes (texts compared byte for byte).
    bool operator==(const Report& other) const;
  };

  HTTPResponse reply(Report report, double clock);
  // The reply for the engine's health view: while the kept reply was made from this very view (its
  // serial) it is reused without building or comparing a report.
  HTTPResponse reply(const DisplayEngine::HealthView& view, bool authorized, bool local, double clock);

  // How many replies were encoded anew (tests).
  int encodedForTesting() const;

 private:
  struct Kept {
    uint64_t serial = 0;  // the serial of the view it was made from; 0: none
    Report report;
    std::string beforeClock;  // the body up to the clock's value
    std::string afterClock;   // the body after it
  };
  static HTTPResponse encode(const Report& report, double clock);
  HTTPResponse replyFrom(uint64_t serial, Report report, double clock, std::shared_ptr<const Kept>* used);
  SharedSlot<const Kept>& slot(bool authorized, bool local);

  std::array<SharedSlot<const Kept>, 4> kept_;
  std::atomic<int> encoded_{0};
  const uint64_t id_;  // tells this reply's kept bodies in a thread's copy from another's

 public:
  HealthReply();
};

}  // namespace tarvel
