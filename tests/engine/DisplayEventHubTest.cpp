// The event hub: health de-duplication, the samples limit, facts revisions, identical bytes for
// every listener, listeners that leave from inside a call, and a new listener's first events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/DisplayEventHub.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

DisplayHealth healthWithFPS(std::optional<double> fps) {
  DisplayHealth h;
  h.app = "Tarvel Display";
  h.version = "1.0";
  h.host = "stage-left";
  h.outputs.push_back({"main", DisplayHealth::Output::State::running, std::nullopt, fps});
  return h;
}

// Every event a listener received, parsed.
struct Recorder {
  std::vector<std::string> bytes;
  DisplayEventHub::Listener listener() {
    return [this](const std::string& b) { bytes.push_back(b); };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& b : bytes) out.push_back(parseJson(b).value_or(Json())["type"].get<std::string>());
    return out;
  }
};

TEST(DisplayEventHub, HealthIsSentOnlyWhenItChangesInWholeFrameRates) {
  struct Case {
    std::optional<double> first, second;
    bool secondSent;
  };
  const std::vector<Case> cases = {
      {59.6, 60.4, false},       {59.4, 60.6, true},        {29.5, 30.4, false},
      {std::nullopt, 0.0, true}, {0.0, std::nullopt, true}, {59.94, 59.94, false},
  };
  for (const Case& c : cases) {
    DisplayEventHub hub([] { return 0.0; });
    Recorder r;
    hub.addListener(r.listener(), {});
    hub.publish(healthWithFPS(c.first));
    hub.publish(healthWithFPS(c.second));
    std::vector<std::string> expected{"info", "health"};
    if (c.secondSent) expected.push_back("health");
    ASSERT_EQ(r.types(), expected);
    // The rates listeners see are those of the report that was sent, unrounded.
    auto first = DisplayEvent::decode(*parseJson(r.bytes[1]));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<DisplayHealth>(first->payload).outputs[0].fps, c.first);
  }
}

TEST(DisplayEventHub, WithoutListenersNothingIsSentOrRememberedButFactsAre) {
  DisplayEventHub hub([] { return 0.0; });
  hub.publish(healthWithFPS(60));
  hub.publish(std::vector<ScreenSample>{{"s", {1, 0, 0, 1}}});
  hub.publishInfo(3, {{"title", ScreenInfoValue::ofText("Song 1")}});
  EXPECT_EQ(hub.infoRevision(), 3);
  EXPECT_EQ(hub.info().at("title"), ScreenInfoValue::ofText("Song 1"));

  Recorder r;
  hub.addListener(r.listener(), {});
  // The report published before anyone listened was not remembered, so it goes out now.
  hub.publish(healthWithFPS(60));
  hub.publish(std::vector<ScreenSample>{{"s", {1, 0, 0, 1}}});
  EXPECT_EQ(r.types(), (std::vector<std::string>{"info", "health", "samples"}));
  EXPECT_EQ(r.bytes[0], R"({"info":{"title":"Song 1"},"type":"info"})");
}

TEST(DisplayEventHub, SamplesAreLimitedInRateAndSentOnlyWhenChanged) {
  double now = 100;
  DisplayEventHub hub([&] { return now; });
  Recorder r;
  hub.addListener(r.listener(), {});
  auto samples = [](double red) { return std::vector<ScreenSample>{{"a", {red, 0, 0, 1}}, {"b", {0, 0, 1, 1}}}; };
  struct Step {
    double at;
    double red;
    bool sent;
  };
  const std::vector<Step> steps = {
      {100.00, 0.1, true},                          // first
      {100.02, 0.2, false},                         // too soon: dropped, not kept
      {100.04, 0.2, true},                          // still different from the last sent
      {105.00, 0.2, false},                         // unchanged, however late
      {105.00, 0.3, true},   {105.03, 0.4, false},  // 0.03 s after the last send is under 0.0323 s
      {105.0324, 0.4, true},
  };
  size_t expected = 1;  // the info event
  for (const Step& s : steps) {
    now = s.at;
    hub.publish(samples(s.red));
    expected += s.sent ? 1 : 0;
    EXPECT_EQ(r.bytes.size(), expected) << s.at;
  }
}

TEST(DisplayEventHub, FactsFollowOnlyNewerRevisionsWithNewValues) {
  DisplayEventHub hub([] { return 0.0; });
  Recorder r;
  hub.addListener(r.listener(), {});
  const DisplayEventHub::Facts a{{"x", ScreenInfoValue::ofNumber(1.5)}};
  const DisplayEventHub::Facts b{{"x", ScreenInfoValue::ofNumber(2.5)}};
  hub.publishInfo(7, a);
  hub.publishInfo(5, b);  // older: ignored, even with other facts
  EXPECT_EQ(hub.infoRevision(), 7);
  hub.publishInfo(8, a);  // newer, same facts: recorded, not sent
  EXPECT_EQ(hub.infoRevision(), 8);
  hub.publishInfo(9, {{"x", ScreenInfoValue::ofMoment(1.5)}});  // a moment is not the number 1.5
  EXPECT_EQ(r.bytes, (std::vector<std::string>{R"({"info":{},"type":"info"})", R"({"info":{"x":1.5},"type":"info"})",
                                               R"({"info":{"x":{"at":1.5}},"type":"info"})"}));
}

// A fact re-sent in another Unicode form goes out in the bytes its sender sent last.
TEST(DisplayEventHub, FactsInAnotherUnicodeFormAreSentAgain) {
  DisplayEventHub hub([] { return 0.0; });
  Recorder r;
  hub.addListener(r.listener(), {});
  hub.publishInfo(1, {{"title", ScreenInfoValue::ofText("Caf\xC3\xA9")}});
  hub.publishInfo(2, {{"title", ScreenInfoValue::ofText("Cafe\xCC\x81")}});
  hub.publishInfo(3, {{"n", ScreenInfoValue::ofNumber(0.0)}});
  hub.publishInfo(4, {{"n", ScreenInfoValue::ofNumber(-0.0)}});
  EXPECT_EQ(r.bytes, (std::vector<std::string>{
                         R"({"info":{},"type":"info"})", "{\"info\":{\"title\":\"Caf\xC3\xA9\"},\"type\":\"info\"}",
                         "{\"info\":{\"title\":\"Cafe\xCC\x81\"},\"type\":\"info\"}",
                         R"({"info":{"n":0.0},"type":"info"})", R"({"info":{"n":-0.0},"type":"info"})"}));
  EXPECT_EQ(hub.info().at("n").value, 0.0);
}

TEST(DisplayEventHub, EveryListenerGetsTheSameBytesInPublicationOrder) {
  DisplayEventHub hub([] { return 0.0; });
  Recorder a, b;
  hub.addListener(a.listener(), {});
  hub.addListener(b.listener(), {});
  hub.send(DisplayEvent::layout(4));
  hub.send(DisplayEvent::preview({"main", "side"}));
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.types(), (std::vector<std::string>{"info", "layout", "preview"}));
  EXPECT_EQ(a.bytes[1], R"({"revision":4,"type":"layout"})");
}

// Listeners keep the text they are handed instead of copying it (the event stream sends it from
// there), so each event is one text whoever gets it: the listeners of one publication, and a new
// listener's facts while others still hold them.
TEST(DisplayEventHub, EachEventIsOneTextForEveryListener) {
  DisplayEventHub hub([] { return 0.0; });
  std::vector<std::shared_ptr<const std::string>> a, b, c;
  auto keeping = [](std::vector<std::shared_ptr<const std::string>>& into) {
    return [&into](const DisplayEventHub::EventBytes& bytes) { into.push_back(bytes.text); };
  };
  hub.addListener(keeping(a), {});
  hub.addListener(keeping(b), {});
  hub.publishInfo(1, DisplayEventHub::Facts{{"song", ScreenInfoValue::ofText("Intro")}});
  hub.send(DisplayEvent::layout(4));
  hub.addListener(keeping(c), {});
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].get(), b[i].get()) << i;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].get(), a[1].get());  // the facts the others hold
}

TEST(DisplayEventHub, AListenerMayLeaveFromInsideItsCall) {
  DisplayEventHub hub([] { return 0.0; });
  Recorder stays, other;
  std::string leaverID;
  int leaverCalls = 0;
  hub.addListener(stays.listener(), {});
  // Like a socket that fell behind and closes itself: it removes itself and another listener
  // while the hub's lock is held on this thread.
  std::string otherID = hub.addListener(other.listener(), {});
  leaverID = hub.addListener(
      [&](const std::string&) {
        if (++leaverCalls == 2) {
          hub.removeListener(leaverID);
          hub.removeListener(otherID);
        }
      },
      {});
  EXPECT_EQ(hub.listenerCount(), 3u);
  hub.send(DisplayEvent::layout(1));
  EXPECT_EQ(hub.listenerCount(), 1u);
  hub.send(DisplayEvent::layout(2));
  EXPECT_EQ(leaverCalls, 2);
  EXPECT_EQ(stays.types(), (std::vector<std::string>{"info", "layout", "layout"}));
  EXPECT_LE(other.bytes.size(), 2u);  // never the second layout
  // A removal from another thread takes the lock as usual.
  std::thread([&] { hub.removeListener(hub.addListener(stays.listener(), {})); }).join();
  EXPECT_EQ(hub.listenerCount(), 1u);
}

TEST(DisplayEventHub, ANewListenerGetsItsFirstEventsThenWhatWasPublishedMeanwhile) {
  DisplayEventHub hub([] { return 0.0; });
  Recorder old, fresh;
  hub.addListener(old.listener(), {});
  hub.publishInfo(1, {{"a", ScreenInfoValue::ofText("1")}});
  hub.addListener(fresh.listener(), [&] {
    // Building the first events may publish; those events must reach the new listener after them.
    hub.send(DisplayEvent::layout(2));
    hub.publishInfo(2, {{"a", ScreenInfoValue::ofText("2")}});
    hub.publish(healthWithFPS(50));
    return std::vector<DisplayEvent>{DisplayEvent::health(healthWithFPS(40)), DisplayEvent::layout(1)};
  });
  EXPECT_EQ(fresh.types(), (std::vector<std::string>{"health", "layout", "info", "layout", "health"}));
  EXPECT_EQ(fresh.bytes[2], R"({"info":{"a":"2"},"type":"info"})");  // the newest facts, once
  EXPECT_EQ(fresh.bytes[3], old.bytes[2]);
  EXPECT_EQ(old.types(), (std::vector<std::string>{"info", "info", "layout", "info", "health"}));
  hub.send(DisplayEvent::layout(3));
  EXPECT_EQ(fresh.bytes.back(), old.bytes.back());
}

TEST(DisplayEventHub, ANewListenerMissesNoEventPublishedFromAnotherThread) {
  DisplayEventHub hub([] { return 0.0; });
  Recorder keepAlive;
  hub.addListener(keepAlive.listener(), {});
  // A publisher on its own thread, let through revision by revision so that 50 of its events
  // are published while the new listener's first events are being built.
  std::atomic<int64_t> allowed{100}, current{0};
  constexpr int64_t kLast = 200;
  std::thread publisher([&] {
    for (int64_t revision = 1; revision <= kLast; ++revision) {
      while (allowed.load() < revision) std::this_thread::yield();
      hub.send(DisplayEvent::layout(revision));
      current.store(revision);  // counted once sent: first events built from it repeat no held event
    }
  });
  while (current.load() < 100) std::this_thread::yield();
  std::vector<int64_t> seen;
  hub.addListener(
      [&](const std::string& bytes) {
        auto event = DisplayEvent::decode(*parseJson(bytes));
        if (event && event->kind() == DisplayEvent::Kind::layout)
          seen.push_back(std::get<DisplayEvent::Layout>(event->payload).revision);
      },
      [&] {
        int64_t state = current.load();
        allowed.store(state + 50);
        while (current.load() < state + 50) std::this_thread::yield();
        return std::vector<DisplayEvent>{DisplayEvent::layout(state)};
      });
  allowed.store(kLast);
  publisher.join();
  std::vector<int64_t> expected;
  for (int64_t revision = 100; revision <= kLast; ++revision) expected.push_back(revision);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(hub.heldDrops(), 0u);
}

TEST(DisplayEventHub, NormalisedReportsRoundHalvesAwayFromZero) {
  DisplayHealth h = healthWithFPS(29.5);
  h.outputs.push_back({"b", DisplayHealth::Output::State::running, std::nullopt, 59.94});
  h.outputs.push_back({"c", DisplayHealth::Output::State::missing, "gone", std::nullopt});
  DisplayHealth n = DisplayEventHub::normalized(h);
  EXPECT_EQ(n.outputs[0].fps, 30.0);
  EXPECT_EQ(n.outputs[1].fps, 60.0);
  EXPECT_EQ(n.outputs[2].fps, std::nullopt);
  EXPECT_EQ(n.outputs[2].detail, "gone");
}

}  // namespace
}  // namespace tarvel
