#include "control/HealthReply.hpp"

#include <utility>

#include "model/Json.hpp"

namespace tarvel {

bool HealthReply::Report::operator==(const Report& other) const {
  return authorized == other.authorized && local == other.local && media == other.media &&
         messages == other.messages && health == other.health;
}

HTTPResponse HealthReply::encode(const Report& report, double clock) {
  Json extra = {{"authorized", report.authorized}, {"local", report.local}, {"pairing", true}, {"clock", clock}};
  if (report.media) extra["media"] = jsonObject(*report.media);
  if (report.messages) extra["messages"] = jsonObject(*report.messages);
  return jsonReply(report.health, 200, extra);
}

HTTPResponse HealthReply::reply(Report report, double clock) {
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard hold(lock_);
    kept = kept_;
  }
  const std::optional<std::string> clockText = dumpCompact(Json(clock));
  if (kept && clockText && kept->report == report) {
    HTTPResponse response;
    response.body.reserve(kept->beforeClock.size() + clockText->size() + kept->afterClock.size());
    response.body += kept->beforeClock;
    response.body += *clockText;
    response.body += kept->afterClock;
    return response;
  }
  HTTPResponse response = encode(report, clock);
  {
    std::lock_guard hold(lock_);
    ++encoded_;
  }
  if (response.status != 200 || !clockText) return response;
  // The top level's keys are sorted and only "app" and "authorized" (a text and a flag) come
  // before "clock", so the first "clock" key of the body is the top level's.
  const std::string key = "\"clock\":" + *clockText;
  const std::size_t at = response.body.find(key);
  if (at == std::string::npos) return response;
  auto fresh = std::make_shared<Kept>();
  fresh->report = std::move(report);
  fresh->beforeClock = response.body.substr(0, at + key.size() - clockText->size());
  fresh->afterClock = response.body.substr(at + key.size());
  std::lock_guard hold(lock_);
  kept_ = std::move(fresh);
  return response;
}

int HealthReply::encodedForTesting() const {
  std::lock_guard hold(lock_);
  return encoded_;
}

}  // namespace tarvel
