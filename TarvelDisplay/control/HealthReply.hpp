// The reply to GET "/health", kept while what it reports stays the same: senders poll it several
// times a second on every connection, and encoding the report is most of a request's work. The
// kept body is reused with only its "clock" put in anew; any change of the engine's report, the
// media summary, the messages, or of whether the caller is authorized or local makes a new one.
//
// Thread rules: reply() is called from every connection's strand at once; `lock_` guards only the
// pointer to the kept reply, which is never changed once made, so comparing and copying happen
// outside it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/HTTPMessage.hpp"
#include "media/MediaKeeper.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenMessage.hpp"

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
    bool operator==(const Report& other) const;
  };

  HTTPResponse reply(Report report, double clock);

  // How many replies were encoded anew (tests).
  int encodedForTesting() const;

 private:
  struct Kept {
    Report report;
    std::string beforeClock;  // the body up to the clock's value
    std::string afterClock;   // the body after it
  };
  static HTTPResponse encode(const Report& report, double clock);

  mutable std::mutex lock_;
  std::shared_ptr<const Kept> kept_;
  int encoded_ = 0;
};

}  // namespace tarvel
