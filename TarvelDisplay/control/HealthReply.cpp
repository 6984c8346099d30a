#include "control/HealthReply.hpp"

#include <utility>

#include "model/Json.hpp"

namespace tarvel {

namespace {

// The kept body with `clock` put in.
HTTPResponse spliced(const std::string& beforeClock, const std::string& clockText, const std::string& afterClock) {
  HTTPResponse response;
  response.body.reserve(beforeClock.size() + clockText.size() + afterClock.size());
  response.body += beforeClock;
  response.body += clockText;
  response.body += afterClock;
  return response;
}

}  // namespace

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

std::atomic<std::shared_ptr<const HealthReply::Kept>>& HealthReply::slot(bool authorized, bool local) {
  return kept_[(authorized ? 2 : 0) + (local ? 1 : 0)];
}

HTTPResponse HealthReply::reply(Report report, double clock) {
  return replyFrom(nullptr, std::move(report), clock);
}

HTTPResponse HealthReply::reply(const std::shared_ptr<const DisplayEngine::HealthView>& view, bool authorized,
                                bool local, double clock) {
  if (const std::shared_ptr<const Kept> kept = slot(authorized, local).load(); kept && kept->source == view) {
    if (const std::optional<std::string> clockText = dumpCompact(Json(clock)))
      return spliced(kept->beforeClock, *clockText, kept->afterClock);
  }
  Report report;
  report.health = view->health;
  report.authorized = authorized;
  report.local = local;
  if (authorized) {
    report.media = view->media;
    report.messages = view->messages;
  }
  return replyFrom(view, std::move(report), clock);
}

HTTPResponse HealthReply::replyFrom(std::shared_ptr<const void> source, Report report, double clock) {
  std::atomic<std::shared_ptr<const Kept>>& kept = slot(report.authorized, report.local);
  const std::shared_ptr<const Kept> current = kept.load();
  const std::optional<std::string> clockText = dumpCompact(Json(clock));
  if (current && clockText && current->report == report) {
    if (source && source != current->source) {
      // A new view that reports the same: kept under it, so its next callers need no comparing.
      auto again = std::make_shared<Kept>(*current);
      again->source = std::move(source);
      kept.store(std::move(again));
    }
    return spliced(current->beforeClock, *clockText, current->afterClock);
  }
  HTTPResponse response = encode(report, clock);
  ++encoded_;
  if (response.status != 200 || !clockText) return response;
  // The top level's keys are sorted and only "app" and "authorized" (a text and a flag) come
  // before "clock", so the first "clock" key of the body is the top level's.
  const std::string key = "\"clock\":" + *clockText;
  const std::size_t at = response.body.find(key);
  if (at == std::string::npos) return response;
  auto fresh = std::make_shared<Kept>();
  fresh->source = std::move(source);
  fresh->report = std::move(report);
  fresh->beforeClock = response.body.substr(0, at + key.size() - clockText->size());
  fresh->afterClock = response.body.substr(at + key.size());
  kept.store(std::move(fresh));
  return response;
}

int HealthReply::encodedForTesting() const {
  return encoded_.load();
}

}  // namespace tarvel
