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

// Byte for byte: the kept body stands for the report only while every text in it is the same bytes
// (the models' own equality holds canonically equivalent texts equal).
bool HealthReply::Report::operator==(const Report& other) const {
  return authorized == other.authorized && local == other.local && media == other.media &&
         messages.has_value() == other.messages.has_value() &&
         (!messages || messages->encode() == other.messages->encode()) && health.sameBytes(other.health);
}

HTTPResponse HealthReply::encode(const Report& report, double clock) {
  Json extra = {{"authorized", report.authorized}, {"local", report.local}, {"pairing", true}, {"clock", clock}};
  if (report.media) extra["media"] = jsonObject(*report.media);
  if (report.messages) extra["messages"] = jsonObject(*report.messages);
  return jsonReply(report.health, 200, extra);
}

HealthReply::HealthReply()
    : id_([] {
        static std::atomic<uint64_t> replies{0};
        return ++replies;
      }()) {}

SharedSlot<const HealthReply::Kept>& HealthReply::slot(bool authorized, bool local) {
  return kept_[(authorized ? 2 : 0) + (local ? 1 : 0)];
}

HTTPResponse HealthReply::reply(Report report, double clock) {
  return replyFrom(0, std::move(report), clock, nullptr);
}

HTTPResponse HealthReply::reply(const DisplayEngine::HealthView& view, bool authorized, bool local, double clock) {
  // This thread's copy of the kept replies it used last, by reply and kind of caller.
  thread_local struct {
    uint64_t owner = 0;
    std::array<std::shared_ptr<const Kept>, 4> kept;
  } mine;
  if (mine.owner != id_) mine = {id_, {}};
  std::shared_ptr<const Kept>& kept = mine.kept[(authorized ? 2 : 0) + (local ? 1 : 0)];
  if (kept && kept->serial == view.serial) {
    if (const std::optional<std::string> clockText = dumpCompact(Json(clock)))
      return spliced(kept->beforeClock, *clockText, kept->afterClock);
  }
  Report report;
  report.health = view.health;
  report.authorized = authorized;
  report.local = local;
  if (authorized) {
    report.media = view.media;
    report.messages = view.messages;
  }
  return replyFrom(view.serial, std::move(report), clock, &kept);
}

// `used` (when given) gets the kept reply the answer came from, if any.
HTTPResponse HealthReply::replyFrom(uint64_t serial, Report report, double clock, std::shared_ptr<const Kept>* used) {
  SharedSlot<const Kept>& kept = slot(report.authorized, report.local);
  std::shared_ptr<const Kept> current = kept.load();
  const std::optional<std::string> clockText = dumpCompact(Json(clock));
  if (current && clockText && current->report == report) {
    if (serial != 0 && serial != current->serial) {
      // A new view that reports the same: kept under it, so its next callers need no comparing.
      auto again = std::make_shared<Kept>(*current);
      again->serial = serial;
      current = std::move(again);
      kept.store(current);
    }
    HTTPResponse response = spliced(current->beforeClock, *clockText, current->afterClock);
    if (used) *used = std::move(current);
    return response;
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
  fresh->serial = serial;
  fresh->report = std::move(report);
  fresh->beforeClock = response.body.substr(0, at + key.size() - clockText->size());
  fresh->afterClock = response.body.substr(at + key.size());
  std::shared_ptr<const Kept> made = std::move(fresh);
  kept.store(made);
  if (used) *used = std::move(made);
  return response;
}

int HealthReply::encodedForTesting() const {
  return encoded_.load();
}

}  // namespace tarvel
