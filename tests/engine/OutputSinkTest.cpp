// Output sinks: the standard factory's choice of sink, the engine keeping or rebuilding sinks by
// what they were built for, the order of stops and starts, a factory change, the request callback
// that outlives the engine, and stop().
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "EngineFixture.hpp"
#include "engine/OutputSink.hpp"

namespace tarvel {
namespace {

using namespace enginetest;
using Kind = ScreenDevice::Kind;
using State = OutputSink::State;

// Reports running at all times and gives its mark as the detail. The mark tells a test which maker
// built a sink: "window", "windowed", "sdi" or "ndi". A sink with no detail came from none of
// them.
class MarkedSink final : public OutputSink {
 public:
  MarkedSink(std::string id, std::string mark) : id_(std::move(id)), mark(std::move(mark)) {}
  const std::string& outputID() const override { return id_; }
  State state() const override { return State::running; }
  std::optional<std::string> detail() const override { return mark; }
  std::string id_;
  std::string mark;
};

class FakeDeckLink final : public DeckLinkOutputs {
 public:
  void setLayout(const ScreenLayout&) override {}
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU&) override {
    return std::make_shared<MarkedSink>(output.id, "sdi");
  }
};

// Remembers the revision of the last layout it was told.
class TellingDeckLink final : public DeckLinkOutputs {
 public:
  void setLayout(const ScreenLayout& layout) override {
    // Layouts are applied from two threads in the last test, so the write is guarded. That test
    // reads the value without the lock, which is fine only because both threads have been joined
    // by then.
    std::lock_guard hold(lock);
    told = layout.revision;
  }
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU&) override {
    return std::make_shared<MarkedSink>(output.id, "sdi");
  }
  std::mutex lock;
  // No layout here carries -1, so reading 0 right after creation proves that setLayout was called
  // and isn't just a default value.
  int64_t told = -1;
};

class FakeNDI final : public NDIOutputs {
 public:
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU&) override {
    return std::make_shared<MarkedSink>(output.id, "ndi");
  }
};

TEST(StandardOutputFactoryTest, PicksTheSinkByTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    Kind kind;
    // The first goes into the output, the next two into the factory. The last two each decide for
    // a pair: both window makers are set or both empty, and both device supports are given or both
    // null.
    bool enabled, showOutputs, inWindows, makers, supports;
    State state;
    std::optional<std::string> detail;  // "window", "windowed", "sdi", "ndi" mark the fakes
  };
  // The rows pin the order of the rules. A preview runs even when it is off and outputs aren't
  // shown, and it never becomes a window. Next comes the disabled state, which wins over windows:
  // the "outputs not shown" row has both settings and ends up disabled. Windows in turn win over
  // the device kind, so a DeckLink output gives "windowed" there and "sdi" only without them.
  const Case cases[] = {
      {"preview while off", Kind::preview, false, false, false, true, true, State::running, std::nullopt},
      {"preview in windows", Kind::preview, true, true, true, true, true, State::running, std::nullopt},
      {"disabled display", Kind::display, false, true, false, true, true, State::disabled, "Show outputs is off"},
      {"outputs not shown", Kind::deckLink, true, false, true, true, true, State::disabled, "Show outputs is off"},
      {"sdi in windows", Kind::deckLink, true, true, true, true, true, State::running, "windowed"},
      {"ndi in windows", Kind::ndi, true, true, true, true, true, State::running, "windowed"},
      {"in windows without maker", Kind::display, true, true, true, false, true, State::running, std::nullopt},
      {"display", Kind::display, true, true, false, true, true, State::running, "window"},
      {"display without maker", Kind::display, true, true, false, false, true, State::running, std::nullopt},
      {"sdi", Kind::deckLink, true, true, false, true, true, State::running, "sdi"},
      {"ndi", Kind::ndi, true, true, false, true, true, State::running, "ndi"},
      {"sdi without support", Kind::deckLink, true, true, false, true, false, State::missing,
       "DeckLink isn’t available"},
      {"ndi without support", Kind::ndi, true, true, false, true, false, State::missing, "NDI® isn’t available"},
  };
  GPU& gpu = *sharedGPU();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty when the case has no makers. The factory must then still return a running sink,
    // one without a detail, instead of calling an empty function.
    StandardOutputFactory::Maker window, windowed;
    if (c.makers) {
      window = [](const ScreenOutput& o, GPU&) { return std::make_shared<MarkedSink>(o.id, "window"); };
      windowed = [](const ScreenOutput& o, GPU&) { return std::make_shared<MarkedSink>(o.id, "windowed"); };
    }
    // A null support stands for a device library that can't be used. The output then gets a sink
    // in the missing state that says so, not a null sink.
    StandardOutputFactory factory(c.showOutputs, c.inWindows, c.supports ? std::make_shared<FakeNDI>() : nullptr,
                                  c.supports ? std::make_shared<FakeDeckLink>() : nullptr, window, windowed);
    ScreenOutput out = output("out", c.kind);
    out.enabled = c.enabled;
    OutputSinkRef sink = factory.makeSink(out, gpu);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->outputID(), "out");
    EXPECT_EQ(sink->state(), c.state);
    EXPECT_EQ(sink->detail(), c.detail);
    // Only the running state counts as running; disabled and missing must both answer false.
    EXPECT_EQ(sink->isRunning(), c.state == State::running);
  }
}

TEST(StandardOutputFactoryTest, CommandLineFactoryHoldsEveryDeviceOutput) {
  StandardOutputFactory factory(false, false, nullptr, nullptr);
  GPU& gpu = *sharedGPU();
  // There is no support here either, yet DeckLink and NDI outputs come back disabled and not
  // missing, because the check for shown outputs is made before the one for support.
  for (Kind kind : {Kind::display, Kind::deckLink, Kind::ndi}) {
    auto sink = factory.makeSink(output("o", kind), gpu);
    EXPECT_EQ(sink->state(), State::disabled);
    EXPECT_FALSE(sink->isRunning());
  }
  auto preview = factory.makeSink(output("p"), gpu);
  EXPECT_TRUE(preview->isRunning());
}

TEST(SinkKeyTest, ComparesWhatASinkWasBuiltFor) {
  ScreenOutput base = output("a", Kind::deckLink);
  base.device.name = "Card";
  base.device.port = 1;
  const SinkKey key = SinkKey::of(base);
  struct Case {
    const char* name;
    std::function<void(ScreenOutput&)> change;
    // Whether the changed output still has the key of the base, which means its sink could be
    // kept.
    bool same;
  };
  // What is drawn (slices, feed) and what the output is called (name, id) stay out of the key. The
  // device, size, rate and enabled flag are in it. Device names compare exactly, so "Card" and
  // "card" differ, and a name or port that is gone differs from one that is set.
  const Case cases[] = {
      {"name", [](ScreenOutput& o) { o.name = "Other"; }, true},
      {"slices",
       [](ScreenOutput& o) {
         o.slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::fill});
       },
       true},
      {"feed",
       [](ScreenOutput& o) {
         o.feed = ScreenFeed{{ScreenPart::words}, true, ScreenFit::fill};
       },
       true},
      {"id", [](ScreenOutput& o) { o.id = "b"; }, true},
      {"kind", [](ScreenOutput& o) { o.device.kind = Kind::ndi; }, false},
      {"device name", [](ScreenOutput& o) { o.device.name = "card"; }, false},
      {"device name gone", [](ScreenOutput& o) { o.device.name.reset(); }, false},
      {"port", [](ScreenOutput& o) { o.device.port = 2; }, false},
      {"port gone", [](ScreenOutput& o) { o.device.port.reset(); }, false},
      {"width", [](ScreenOutput& o) { o.size.width += 1; }, false},
      {"height", [](ScreenOutput& o) { o.size.height += 1; }, false},
      {"frame rate", [](ScreenOutput& o) { o.frameRate = 50; }, false},
      {"enabled", [](ScreenOutput& o) { o.enabled = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so a change never carries over into the next one.
    ScreenOutput changed = base;
    c.change(changed);
    EXPECT_EQ(SinkKey::of(changed) == key, c.same);
  }
  // NaN is unequal to itself, so two keys taken from the very same output differ. The engine
  // therefore can't keep a sink whose rate is NaN, which a later test shows from the engine's
  // side.
  ScreenOutput nan = base;
  nan.frameRate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(SinkKey::of(nan) == SinkKey::of(nan));
}

class EngineSinksTest : public ::testing::Test {
 protected:
  void TearDown() override { settle(engine); }
  void SetUp() override {
    log = std::make_shared<SinkLog>();
    auto options = engineOptions(folder, false);
    options.outputs = std::make_shared<RecordingFactory>(log);
    engine = DisplayEngine::make(options, sharedGPU());
  }

  ScreenLayout layoutOf(std::vector<ScreenOutput> outputs) {
    ScreenLayout layout;
    // Counts up before use, so the first layout of a test has revision 1 and each later one is
    // higher than the last.
    layout.revision = ++revision;
    layout.outputs = std::move(outputs);
    return layout;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the engine before the folder
  // it was set up with is destroyed.
  TempFolder folder;
  std::shared_ptr<SinkLog> log;
  std::shared_ptr<DisplayEngine> engine;
  int64_t revision = 0;
};

TEST_F(EngineSinksTest, KeepsASinkWhileItsKeyHoldsAndReplacesItOtherwise) {
  ScreenOutput a = output("a", Kind::display), b = output("b", Kind::ndi);
  engine->applyLayout(layoutOf({a, b}));
  // The number after # counts sinks across the whole factory, not per output. Every sink is made
  // before the first is given its request callback, and each gets that callback before it is
  // started. Taking the log also empties it, so each check sees only what happened since the last
  // one.
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"make a#1", "make b#2", "request a#1", "start a#1", "request b#2", "start b#2"}));
  const auto before = engine->sinks();

  a.name = "Renamed";
  a.slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::fit});
  a.feed = ScreenFeed{{ScreenPart::backdrop}, false, ScreenFit::fit};
  engine->applyLayout(layoutOf({a, b}));
  EXPECT_TRUE(log->take().empty());
  // Compares the pointers in the two maps, so a sink rebuilt with equal settings would fail here.
  EXPECT_EQ(engine->sinks(), before);

  // Both change: every stop of the rebuild comes before its starts.
  a.size.width = 16;
  // An output that is turned off isn't dropped: its key changes, and it gets a new sink that is
  // given a callback and started like any other.
  b.enabled = false;
  engine->applyLayout(layoutOf({a, b}));
  EXPECT_EQ(log->take(), (std::vector<std::string>{"make a#3", "make b#4", "stop a#1", "stop b#2", "request a#3",
                                                   "start a#3", "request b#4", "start b#4"}));
}

TEST_F(EngineSinksTest, RemovedOutputsAreStoppedAfterReplacedOnesAndComeBackNew) {
  ScreenOutput a = output("a"), b = output("b"), c = output("c");
  engine->applyLayout(layoutOf({a, b, c}));
  log->take();
  // Changes the key of a, so one layout both replaces a sink and removes two others. The first
  // three sinks took #1 to #3, which makes the new one a#4.
  a.frameRate = 30;
  engine->applyLayout(layoutOf({a}));
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"make a#4", "stop a#1", "stop b#2", "stop c#3", "request a#4", "start a#4"}));
  EXPECT_EQ(engine->sinks().size(), 1u);
  // The key of a is as before, so a#4 stays and leaves no line in the log. The sink of b was not
  // held back for reuse, so it is made anew as #5.
  engine->applyLayout(layoutOf({a, b}));
  EXPECT_EQ(log->take(), (std::vector<std::string>{"make b#5", "request b#5", "start b#5"}));
}

TEST_F(EngineSinksTest, AnOutputWithoutANumberForItsRateIsRebuiltEveryTime) {
  ScreenOutput a = output("a");
  a.frameRate = std::numeric_limits<double>::quiet_NaN();
  engine->applyLayout(layoutOf({a}));
  log->take();
  engine->applyLayout(layoutOf({a}));
  EXPECT_EQ(log->take(), (std::vector<std::string>{"make a#2", "stop a#1", "request a#2", "start a#2"}));
}

TEST_F(EngineSinksTest, AFactoryChangeRebuildsEverySinkAndPublishesHealth) {
  engine->applyLayout(layoutOf({output("a"), output("b")}));
  log->take();
  EventRecorder events;
  engine->events().addListener(events.listener(), [] { return std::vector<DisplayEvent>{}; });

  auto otherLog = std::make_shared<SinkLog>();
  auto heldFactory = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  ScreenLayout layout = engine->layout();
  // Turns b from a preview into a display, which replaces b#2 with b#3 while a#1 stays. Without
  // this both outputs would be previews, and the held factory would leave both running.
  layout.outputs[1].device.kind = Kind::display;
  engine->applyLayout(layout);
  log->take();
  // Counted after the layout was applied, so that only an event caused by the factory change can
  // raise the number.
  const size_t healthBefore = events.ofType("health").size();
  engine->setOutputFactory(heldFactory);
  // Only stops show up, since the sinks of the new factory don't write to this log.
  EXPECT_EQ(log->take(), (std::vector<std::string>{"stop a#1", "stop b#3"}));
  auto sinks = engine->sinks();
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks["a"]->state(), State::running);  // a preview output renders whatever the settings
  EXPECT_EQ(sinks["b"]->state(), State::disabled);
  // The held display output changed the report, so a health event went out.
  auto health = events.ofType("health");
  ASSERT_GT(health.size(), healthBefore);
  EXPECT_EQ(health.back()["health"]["outputs"][1]["state"], "disabled");
  EXPECT_EQ(health.back()["health"]["outputs"][1]["detail"], "Show outputs is off");
}

TEST_F(EngineSinksTest, StopStopsEverySinkOnceAndKeepsThem) {
  engine->applyLayout(layoutOf({output("a"), output("b")}));
  log->take();
  engine->stop();
  // The log is read as soon as stop() returns, so the sinks must have been stopped by then and not
  // at some later time.
  EXPECT_EQ(log->take(), (std::vector<std::string>{"stop a#1", "stop b#2"}));
  EXPECT_EQ(engine->sinks().size(), 2u);
}

TEST_F(EngineSinksTest, ARequestAfterTheEngineIsGoneDoesNothing) {
  engine->applyLayout(layoutOf({output("a")}));
  // Holding the sink here keeps it, and the request callback it was given, alive after the engine
  // has let go of it.
  auto sink = std::dynamic_pointer_cast<RecordingSink>(engine->sinks()["a"]);
  ASSERT_TRUE(sink);
  sink->callRequest();  // no timer yet: only clears the pending wake
  engine->renderQueue().sync([] {});
  engine->stop();
  engine.reset();
  // There is nothing to compare: the test passes if the callback returns without touching the
  // engine that is gone. TearDown still runs afterwards, with an empty engine pointer.
  sink->callRequest();
}

TEST_F(EngineSinksTest, HealthNamesEachOutputsState) {
  ScreenOutput off = output("off");
  off.enabled = false;
  engine->applyLayout(layoutOf({output("a"), off}));
  DisplayHealth report = engine->health();
  ASSERT_EQ(report.outputs.size(), 2u);
  EXPECT_EQ(report.outputs[0].state, State::running);
  EXPECT_EQ(report.outputs[0].fps, 0.0);  // running, no frames counted yet
  EXPECT_EQ(report.outputs[1].state, State::disabled);
  EXPECT_EQ(report.outputs[1].detail, "Turned off in the layout");
  // Asks for no rate at all. An optional holding 0.0 would count as true, and that is what the
  // running output above reports.
  EXPECT_FALSE(report.outputs[1].fps);
  EXPECT_EQ(report.app, "Tarvel Display");
  EXPECT_EQ(report.host, "test-host");
  EXPECT_EQ(report.layoutRevision, revision);
  EXPECT_EQ(report.trims, true);
}

// Remembers whether it was left started; runs a hook when given its request callback, which the
// engine does between reconciling and starting.
class TurnSink final : public OutputSink {
 public:
  TurnSink(std::string id, std::function<void()> hook) : id_(std::move(id)), hook_(std::move(hook)) {}
  const std::string& outputID() const override { return id_; }
  State state() const override { return State::running; }
  std::optional<std::string> detail() const override { return std::nullopt; }
  void setRequest(std::function<void()>) override {
    if (hook_) hook_();
  }
  void start() override { started = true; }
  void stop() override { started = false; }
  // Atomic because layouts are applied from two threads, and either may start or stop a sink.
  std::atomic<bool> started = false;

 private:
  std::string id_;
  std::function<void()> hook_;
};

class TurnFactory final : public OutputFactory {
 public:
  OutputSinkRef makeSink(const ScreenOutput& output, GPU&) override {
    // Only the first sink gets the hook. The exchange empties firstHook as it hands it over, so
    // the sink made for the second layout doesn't start another thread.
    auto sink = std::make_shared<TurnSink>(output.id, made.empty() ? std::exchange(firstHook, {}) : nullptr);
    made.push_back(sink);
    return sink;
  }
  std::function<void()> firstHook;
  std::vector<std::shared_ptr<TurnSink>> made;  // under the engine's state lock
};

TEST_F(EngineSinksTest, LayoutsAppliedAtOnceNeverLeaveAReplacedSinkStarted) {
  auto factory = std::make_shared<TurnFactory>();
  // With no outputs no sink is made, so the hook is still there for the first layout and made[0]
  // is sure to be its sink.
  engine->setOutputFactory(factory);  // the layout has no outputs yet
  ScreenOutput a = output("a");
  const ScreenLayout first = layoutOf({a});
  // The rate is part of the key, so the second layout has to replace the sink and can't keep it.
  a.frameRate = 30;
  const ScreenLayout second = layoutOf({a});

  std::thread other;
  std::mutex lock;
  std::condition_variable done;
  bool otherDone = false;
  factory->firstHook = [&] {
    // The second layout arrives after the first made its sink and before it started it. It must
    // wait its turn: replacing and stopping that sink now would leave it started once the first
    // layout goes on. The bounded wait only gives a wrong engine the chance to go ahead.
    other = std::thread([&] {
      engine->applyLayout(second);
      std::lock_guard hold(lock);
      otherDone = true;
      done.notify_all();
    });
    std::unique_lock hold(lock);
    // Waiting releases the lock, so the other thread can set the flag. When the engine makes the
    // second layout wait, the flag can't be set during the hook, and the full 300 ms pass before
    // the first layout goes on.
    done.wait_for(hold, std::chrono::milliseconds(300), [&] { return otherDone; });
  };
  engine->applyLayout(first);
  // The second layout is finished only after this, so the sinks and their started flags must not
  // be checked any earlier.
  other.join();

  auto sinks = engine->sinks();
  // One sink for each layout: made[0] for the first and made[1] for its replacement.
  ASSERT_EQ(factory->made.size(), 2u);
  EXPECT_EQ(sinks["a"], factory->made[1]);
  EXPECT_TRUE(factory->made[1]->started);
  EXPECT_FALSE(factory->made[0]->started) << "the replaced sink was left running";
}

TEST(EngineDeckLinkTest, LayoutsAppliedAtOnceLeaveTheSupportWithTheNewest) {
  TempFolder folder;
  auto options = engineOptions(folder, false);
  auto deckLink = std::make_shared<TellingDeckLink>();
  options.deckLink = deckLink;
  auto engine = DisplayEngine::make(options, sharedGPU());
  EXPECT_EQ(deckLink->told, 0);  // told the layout at creation
  auto apply = [&](int64_t first) {
    // Steps by two so the threads never share a revision: starting at 2 gives 2, 4 and so on to
    // 400, starting at 3 gives 3, 5 and so on to 401. That is 200 layouts from each.
    for (int64_t r = first; r < first + 400; r += 2) {
      ScreenLayout layout;
      layout.revision = r;
      engine->applyLayout(layout);
    }
  };
  std::thread even(apply, 2), odd(apply, 3);
  even.join();
  odd.join();
  // Compared with the layout the engine ended on, not with a fixed number. The support would fall
  // behind if one thread set the engine's layout last while the other was the last to tell the
  // support.
  EXPECT_EQ(deckLink->told, engine->layout().revision);
  // This test doesn't use the fixture, so it has to do what TearDown does there.
  settle(engine);
}

}  // namespace
}  // namespace tarvel
