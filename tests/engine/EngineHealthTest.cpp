// The claim on the display with its lapse and refusals, the record of video states, the first
// events a new listener is sent, and the kept health view.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "EngineFixture.hpp"
#include "media/MediaStore.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"

namespace tarvel {
namespace {

using namespace enginetest;
using Outcome = DisplayEngine::ClaimOutcome;

// Gives each test an engine without a state folder and three claimants: two lights hosts and one
// content host. The engine and the test share one manual clock, so lapses and silences are reached
// by advancing it, without waiting.
class EngineClaimTest : public ::testing::Test {
 protected:
  // Queued blocks may still hold the engine; running them here lets it end with the fixture, on
  // the test's thread.
  void TearDown() override { settle(engine); }
  void SetUp() override {
    auto options = engineOptions(folder, false);
    // The cast holds because engineOptions always puts a ManualClock there; it must be this same
    // object for advances to reach the engine.
    clock = std::static_pointer_cast<ManualClock>(options.clock);
    engine = DisplayEngine::make(options, sharedGPU());
  }
  // Declared before the engine because members go in reverse order: the fixture drops its engine
  // first and the folder is removed after.
  TempFolder folder;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<DisplayEngine> engine;
  const DisplayClaim lightsA{ScreenSource::lights, "desk-a"};
  const DisplayClaim lightsB{ScreenSource::lights, "desk-b"};
  const DisplayClaim contentA{ScreenSource::content, "laptop"};
};

TEST_F(EngineClaimTest, LightsHoldsTheDisplayAgainstContent) {
  struct Step {
    const char* name;
    bool letGo;
    DisplayClaim who;
    double advance;
    Outcome expected;
  };
  // Each step starts from the claim the step before left, so the order matters. An expected
  // outcome holds the kind, the owner after the call and a flag that is true here only for the
  // refused let-go. For example, desk-b takes over from desk-a, so desk-a's later let-go is
  // refused and names desk-b as owner.
  const Step steps[] = {
      {"content claims an unclaimed display", false, contentA, 0, {Outcome::Kind::granted, contentA, false}},
      {"lights takes it from content", false, lightsA, 1, {Outcome::Kind::granted, lightsA, false}},
      {"content is refused", false, contentA, 1, {Outcome::Kind::refused, lightsA, false}},
      {"another lights host takes over", false, lightsB, 1, {Outcome::Kind::granted, lightsB, false}},
      {"a let-go from the wrong host is refused", true, lightsA, 1, {Outcome::Kind::refused, lightsB, true}},
      {"the owner lets go", true, lightsB, 1, {Outcome::Kind::granted, std::nullopt, false}},
      {"a let-go while unclaimed is granted", true, contentA, 1, {Outcome::Kind::granted, std::nullopt, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The advances add up to 6 seconds, far short of the sixty-second lapse, so every change of
    // owner comes from the call itself.
    clock->advance(step.advance);
    EXPECT_EQ(step.letGo ? engine->letGo(step.who) : engine->claim(step.who), step.expected);
  }
  EXPECT_EQ(DisplayEngine::claimRefusal(lightsA, false),
            "Tarvel Lights runs Tarvel Display on desk-a. Tarvel Content connects to it without claiming.");
  EXPECT_EQ(DisplayEngine::claimRefusal(contentA, true),
            "Tarvel Content on laptop runs Tarvel Display, so only it can let go.");
}

// Claims at 0 and 30 seconds: at 89.9 the owner still stands, though the first claim alone would
// have run out at 60, and at 90 it is gone. Content cannot take the display from a standing lights
// claim, so its grant proves the lapse.
TEST_F(EngineClaimTest, AClaimLapsesSixtySecondsAfterItWasLastMade) {
  LogCapture logs;
  engine->claim(lightsA);
  clock->advance(30);
  engine->claim(lightsA);
  clock->advance(59.9);
  EXPECT_EQ(engine->health().owner, lightsA);
  clock->advance(0.1);
  EXPECT_EQ(engine->claim(contentA), (Outcome{Outcome::Kind::granted, contentA, false}));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Control: claim by lights on desk-a lapsed"), lines.end());
}

TEST_F(EngineClaimTest, VideoStatesKeepOneEntryPerPlayAndGoneRemovesIt) {
  EventRecorder events;
  // The second function returns no events, so the video events counted at the end come from the
  // noteVideoState calls.
  engine->events().addListener(events.listener(), [] { return std::vector<DisplayEvent>{}; });
  ScreenVideoState state;
  state.play = "t1";
  state.asset = std::string(64, 'a');
  state.phase = ScreenVideoState::Phase::opening;
  ScreenVideoState other = state;
  other.play = "t2";
  engine->noteVideoState(state);
  engine->noteVideoState(other);
  state.phase = ScreenVideoState::Phase::playing;
  engine->noteVideoState(state);
  auto states = engine->videoStates();
  ASSERT_EQ(states.size(), 2u);
  // A newer state moves its play to the end: t1 was noted first, but its change to playing puts it
  // behind t2.
  EXPECT_EQ(states[0].play, "t2");
  EXPECT_EQ(states[1].phase, ScreenVideoState::Phase::playing);
  state.phase = ScreenVideoState::Phase::gone;
  engine->noteVideoState(state);
  EXPECT_EQ(engine->videoStates().size(), 1u);
  // Opening for t1, opening for t2, playing for t1 and gone for t1 make four; the removal is
  // announced as well.
  EXPECT_EQ(events.ofType("video").size(), 4u);
}

// Checks the order as well as the set of events. The message event is expected although no message
// was posted.
TEST_F(EngineClaimTest, ANewListenerIsSentHealthLayoutVideosAndTheMessage) {
  ScreenLayout layout;
  layout.revision = 9;
  engine->applyLayout(layout);
  engine->setSamplePoints({ScreenSamplePoint{"p", "c", 0, 0, 1}});
  ScreenVideoState state;
  state.play = "t1";
  engine->noteVideoState(state);
  std::vector<std::string> types;
  for (const DisplayEvent& event : engine->currentEvents()) types.push_back(event.typeText());
  // Sample points without samples yet: no samples event.
  EXPECT_EQ(types, (std::vector<std::string>{"health", "layout", "video", "message"}));
}

TEST_F(EngineClaimTest, FactsFeedTheStageMessageAndAreForgottenAfterTenSilentMinutes) {
  LogCapture logs;
  ScreenInfoUpdate update;
  update.source = "content";
  update.values = {{"song", ScreenInfoValue::ofText("Hymn")}, {"stage.message", ScreenInfoValue::ofText("Wrap up")}};
  // Copies the facts out, since the outcome holding the view is a temporary that ends with this
  // statement.
  auto view = *engine->applyInfo(update).view;
  EXPECT_EQ(view.at("song"), ScreenInfoValue::ofText("Hymn"));
  EXPECT_EQ(view.at("stage.message"), ScreenInfoValue::ofText("Wrap up"));
  ASSERT_TRUE(engine->messageState().message);

  // A look from the sender keeps its facts alive; ten silent minutes after that they go.
  clock->advance(500);
  // The source is left at its default, which the test relies on being the content sender that the
  // facts came from.
  ScreenLook look;
  engine->applyLook(look);
  // Now 1000 seconds after the facts but only 500 after the look, so they stay; 100 more makes 600
  // since the look, and they go.
  clock->advance(500);
  engine->expireInfo();
  EXPECT_EQ(engine->infoWithMessage().count("song"), 1u);
  clock->advance(100);
  engine->expireInfo();
  EXPECT_EQ(engine->infoWithMessage().count("song"), 0u);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Control: forgot content's facts for live text: nothing from it for 10 minutes"),
            lines.end());
}

// A sink whose state, detail and rate the test turns, as a device that comes and goes does.
class TurningSink final : public OutputSink {
 public:
  explicit TurningSink(std::string outputID) : outputID_(std::move(outputID)) {}
  const std::string& outputID() const override { return outputID_; }
  State state() const override {
    std::lock_guard hold(lock_);
    return state_;
  }
  std::optional<std::string> detail() const override {
    std::lock_guard hold(lock_);
    return detail_;
  }
  std::optional<double> fps() const override {
    std::lock_guard hold(lock_);
    return fps_;
  }
  // Changes all three readings under the lock the getters take. The engine is not told, so it can
  // only learn of the change by asking the sink.
  void turn(State state, std::optional<std::string> detail, std::optional<double> fps) {
    std::lock_guard hold(lock_);
    state_ = state;
    detail_ = std::move(detail);
    fps_ = fps;
  }

 private:
  const std::string outputID_;
  mutable std::mutex lock_;
  State state_ = State::running;
  std::optional<std::string> detail_;
  std::optional<double> fps_;
};

// Keeps hold of the sink it made last, so the test can turn the very one the engine is reading.
class TurningFactory final : public OutputFactory {
 public:
  OutputSinkRef makeSink(const ScreenOutput& output, GPU&) override {
    last = std::make_shared<TurningSink>(output.id);
    return last;
  }
  // Null until the engine has made a sink, so the steps that use it must follow the layout step
  // and its settle.
  std::shared_ptr<TurningSink> last;
};

// GET /health's view of the engine is kept while nothing changes, and every change (of the state,
// a sink's own reading, the store's counts, the sound, or a time running out) shows in the next
// view: each view equals what the engine reports when asked afresh.
TEST(EngineHealthViewTest, EachChangeShowsInTheNextView) {
  TempFolder folder;
  auto options = engineOptions(folder, false);
  auto clock = std::static_pointer_cast<ManualClock>(options.clock);
  auto factory = std::make_shared<TurningFactory>();
  options.outputs = factory;
  auto sound = VideoSound::create(std::make_shared<NoSoundOutputs>(), folder / "sound.json");
  options.sound = sound;
  auto engine = DisplayEngine::make(options, sharedGPU());
  using State = DisplayHealth::Output::State;
  using View = DisplayEngine::HealthView;
  const DisplayClaim lights{ScreenSource::lights, "desk-a"};
  const std::string hash(64, 'c');
  // Lives outside the steps because one step starts the upload and the next aborts it.
  std::unique_ptr<MediaStore::Upload> upload;
  ScreenLayout layout;
  layout.revision = 2;
  layout.canvases.push_back(canvas("main", 16, 9, {0, 0, 1, 1}));
  layout.outputs.push_back(output("wall"));

  // The shows check must fail on the view before the change and pass on the views after it, so a
  // step that alters nothing cannot pass.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<bool(const View&)> shows;
  };
  // The steps build on each other: the sink steps need the layout's output, and each lapse or
  // ending needs the step before it.
  const Step steps[] = {
      {"a layout", [&] { engine->applyLayout(layout); },
       [](const View& v) { return v.health.layoutRevision == 2 && v.health.outputs.size() == 1; }},
      {"a sink's own state", [&] { factory->last->turn(State::missing, "Unplugged", std::nullopt); },
       [](const View& v) { return v.health.outputs[0].state == State::missing && v.health.outputs[0].detail; }},
      {"a sink's own rate", [&] { factory->last->turn(State::running, std::nullopt, 50.0); },
       [](const View& v) { return v.health.outputs[0].fps == 50.0; }},
      {"a claim", [&] { engine->claim(lights); }, [&](const View& v) { return v.health.owner == lights; }},
      {"the claim lapsing", [&] { clock->advance(60); }, [](const View& v) { return !v.health.owner; }},
      {"a message",
       [&] {
         // The loop adds a second after each step, so this ten-second message is 1 second old when
         // the next step begins and 11 once that step advances by 10.
         engine->postMessage({"Five minutes", "Stage", ScreenMessage::Clears::afterTime, 10.0});
       },
       [](const View& v) { return v.messages.message.has_value(); }},
      {"the message's time up", [&] { clock->advance(10); },
       [](const View& v) { return !v.messages.message.has_value(); }},
      {"an upload starting", [&] { upload = engine->store().beginUpload(hash, "image/png"); },
       [](const View& v) { return v.media.uploading == 1; }},
      {"the upload ending", [&] { upload->abort(); }, [](const View& v) { return v.media.uploading == 0; }},
      {"the sound", [&] { sound->setMode(VideoSound::Mode::off); },
       [](const View& v) { return v.health.sound && v.health.sound->state == DisplaySound::State::off; }},
  };
  // A copy: the view itself is valid until this thread's next call.
  auto fresh = [&] {
    View view = engine->healthView();
    EXPECT_EQ(view.health, engine->health());
    EXPECT_EQ(view.media, engine->mediaSummary());
    EXPECT_EQ(view.messages, engine->messageState());
    return view;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Besides giving the state to compare with, this call leaves a kept view behind, which the
    // change must then replace.
    const View before = fresh();
    ASSERT_FALSE(step.shows(before));
    step.change();
    settle(engine);  // what the change queued (a new layout's sinks) has run
    // Connections asking at once all see the change, whichever of them made the view.
    std::vector<View> seen(4);
    // Each thread counts down and waits, so the four calls are let go together once the last
    // thread arrives.
    std::latch together(std::ptrdiff_t(seen.size()));
    std::vector<std::thread> askers;
    for (View& view : seen)
      askers.emplace_back([&engine, &view, &together] {
        // The vector has its full size before the threads start and does not grow, so each
        // reference stays valid and each thread writes only its own element.
        together.arrive_and_wait();
        view = engine->healthView();
      });
    for (std::thread& asker : askers) asker.join();
    for (const View& view : seen) EXPECT_TRUE(step.shows(view));
    const View after = fresh();
    EXPECT_TRUE(step.shows(after));
    // Kept from here on while nothing changes, and seen from another thread too.
    clock->advance(1);
    // Read after the advance, so a view remade because of that second is allowed; what must hold
    // is that further calls with nothing in between get the same serial.
    const uint64_t kept = engine->healthView().serial;
    EXPECT_EQ(engine->healthView().serial, kept);
    uint64_t elsewhere = 0;
    // Joined at once, so the serial is written before it is compared. A view kept separately for
    // each thread would show up here as a different serial.
    std::thread([&] { elsewhere = engine->healthView().serial; }).join();
    EXPECT_EQ(elsewhere, kept);
  }
  // Runs what is still queued while the folder, sink factory and sound are alive; the locals then
  // go in reverse order, the engine before them.
  settle(engine);
}

}  // namespace
}  // namespace tarvel
