#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/HealthReply.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

// The reply a server that kept nothing would send for the same report and clock.
std::string freshBody(const HealthReply::Report& report, double clock) {
  HealthReply nothingKept;
  return nothingKept.reply(report, clock).body;
}

HealthReply::Report sampleReport() {
  HealthReply::Report report;
  report.health.app = "Tarvel Display";
  report.health.version = "1.2.3";
  report.health.host = "stage";
  report.health.layoutRevision = 7;
  report.health.outputs.push_back({"wall", DisplayHealth::Output::State::running, std::nullopt, 60.0});
  report.health.looks["lights"] = "R\u00e9d";
  report.health.trims = true;
  report.authorized = true;
  report.local = true;
  report.media = MediaSummary{};
  report.messages = ScreenMessageState{};
  report.messages->message = ScreenMessage{"m0", "Caf\u00e9", "Desk", 1.0, ScreenMessage::Clears::byHand, std::nullopt};
  return report;
}

// Kept while nothing it reports changes: later replies differ only in their clock, written as a
// fresh reply writes it.
TEST(HealthReplyTest, KeptWhileNothingChangesButTheClock) {
  HealthReply kept;
  const HealthReply::Report report = sampleReport();
  EXPECT_EQ(kept.reply(report, 1'700'000'000.0).body, freshBody(report, 1'700'000'000.0));
  for (double clock : {1'700'000'000.25, 1'700'000'001.0, 0.5, -3.0, 1e300}) {
    SCOPED_TRACE(clock);
    HTTPResponse reply = kept.reply(report, clock);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, freshBody(report, clock));
  }
  EXPECT_EQ(kept.encodedForTesting(), 1);
}

// Any change of what the reply reports makes a new one, which is kept in turn. A reply is kept for
// each kind of caller (authorized or not, local or not), so going back to the other kind encodes
// nothing.
TEST(HealthReplyTest, AnythingReportedChangingMakesANewReply) {
  using Change = std::function<void(HealthReply::Report&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"layout revision", [](auto& r) { r.health.layoutRevision = 8; }},
      {"an output's rate", [](auto& r) { r.health.outputs[0].fps = 59.94; }},
      {"an output's state",
       [](auto& r) {
         r.health.outputs[0].state = DisplayHealth::Output::State::failed;
         r.health.outputs[0].fps.reset();
         r.health.outputs[0].detail = "Not started";
       }},
      {"a look", [](auto& r) { r.health.looks["lights"] = "Blue"; }},
      // Canonically equal to the report before, but other bytes: the kept body can't stand for it.
      {"a look's name from NFC to NFD", [](auto& r) { r.health.looks["lights"] = "Re\u0301d"; }},
      {"a message's text from NFC to NFD", [](auto& r) { r.messages->message->text = "Cafe\u0301"; }},
      {"the owner",
       [](auto& r) {
         r.health.owner = DisplayClaim{ScreenSource::lights, "A"};
       }},
      {"media", [](auto& r) { r.media->bytes = 5; }},
      {"uploads", [](auto& r) { r.media->uploading = 1; }},
      {"a message",
       [](auto& r) {
         ScreenMessage message;
         message.id = "m1";
         message.text = "Five minutes";
         r.messages->message = message;
       }},
      {"not local", [](auto& r) { r.local = false; }},
      {"not authorized",
       [](auto& r) {
         r.authorized = false;
         r.media.reset();
         r.messages.reset();
       }},
  };
  HealthReply kept;
  const HealthReply::Report before = sampleReport();
  kept.reply(before, 1.0);
  int encoded = 1;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    HealthReply::Report after = before;
    change(after);
    ASSERT_FALSE(after == before);
    EXPECT_EQ(kept.reply(after, 2.0).body, freshBody(after, 2.0));
    EXPECT_EQ(kept.encodedForTesting(), ++encoded);
    EXPECT_EQ(kept.reply(after, 3.0).body, freshBody(after, 3.0));
    EXPECT_EQ(kept.reply(before, 4.0).body, freshBody(before, 4.0));  // and back
    const bool otherCaller = after.authorized != before.authorized || after.local != before.local;
    EXPECT_EQ(kept.encodedForTesting(), otherCaller ? encoded : ++encoded);
  }
}

// Replies for the engine's views: a view's serial stands for its report, a new view that reports
// the same encodes nothing, and two replies on one thread never lend each other their bodies.
TEST(HealthReplyTest, ViewsAreKeptByTheirSerial) {
  const HealthReply::Report report = sampleReport();
  DisplayEngine::HealthView view;
  view.serial = 1;
  view.health = report.health;
  view.media = *report.media;
  view.messages = *report.messages;
  HealthReply kept;
  EXPECT_EQ(kept.reply(view, true, true, 1.0).body, freshBody(report, 1.0));
  EXPECT_EQ(kept.reply(view, true, true, 2.0).body, freshBody(report, 2.0));
  EXPECT_EQ(kept.encodedForTesting(), 1);

  DisplayEngine::HealthView changed = view;
  changed.serial = 2;
  changed.health.layoutRevision = 8;
  HealthReply::Report changedReport = report;
  changedReport.health.layoutRevision = 8;
  EXPECT_EQ(kept.reply(changed, true, true, 3.0).body, freshBody(changedReport, 3.0));
  EXPECT_EQ(kept.encodedForTesting(), 2);
  DisplayEngine::HealthView same = changed;
  same.serial = 3;
  EXPECT_EQ(kept.reply(same, true, true, 4.0).body, freshBody(changedReport, 4.0));
  EXPECT_EQ(kept.encodedForTesting(), 2);

  // An unauthorized caller is told neither media nor messages.
  HealthReply::Report stranger = changedReport;
  stranger.authorized = false;
  stranger.local = false;
  stranger.media.reset();
  stranger.messages.reset();
  EXPECT_EQ(kept.reply(same, false, false, 5.0).body, freshBody(stranger, 5.0));

  HealthReply other;
  EXPECT_EQ(other.reply(view, true, true, 6.0).body, freshBody(report, 6.0));
  EXPECT_EQ(kept.reply(same, true, true, 7.0).body, freshBody(changedReport, 7.0));
}

// Connections ask at once while the engine's view keeps changing between two reports: every reply
// is whole and says what its own view reports, whichever kept reply the others put in meanwhile.
TEST(HealthReplyTest, ConnectionsAskingAtOnceEachGetTheirViewsReply) {
  const HealthReply::Report first = sampleReport();
  HealthReply::Report second = first;
  second.health.layoutRevision = 8;
  const std::string bodies[] = {freshBody(first, 1.0), freshBody(second, 1.0)};
  HealthReply kept;
  constexpr int kThreads = 4;
  constexpr int kAsks = 200;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAsks; ++i) {
        // Serials 1, 2, 3, ...: odd ones report the first, even ones the second; each thread starts
        // elsewhere so that they keep replacing one another's kept replies.
        const int serial = 1 + (i + t * 7) % 16;
        const HealthReply::Report& report = serial % 2 ? first : second;
        DisplayEngine::HealthView view;
        view.serial = uint64_t(serial);
        view.health = report.health;
        view.media = *report.media;
        view.messages = *report.messages;
        if (kept.reply(view, true, true, 1.0).body != bodies[serial % 2 ? 0 : 1]) ++wrong[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace tarvel
