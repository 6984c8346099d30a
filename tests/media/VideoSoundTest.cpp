#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "runtime/Log.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A listing the test changes by hand; `fire` plays a device notification.
class FakeListing final : public SoundOutputListing {
 public:
  std::vector<DisplaySoundOutput> outputs() override {
    std::lock_guard guard(lock_);
    return outputs_;
  }
  void setOnChange(std::function<void()> onChange) override {
    std::lock_guard guard(lock_);
    onChange_ = std::move(onChange);
  }
  bool answers() override {
    std::lock_guard guard(lock_);
    return answers_;
  }
  bool known() override {
    std::lock_guard guard(lock_);
    return known_;
  }
  // Plays the wait: `whileWaiting` stands for the server's first answer (or for nothing coming
  // before the bound), so no test waits for real.
  bool waitUntilKnown(std::chrono::milliseconds bound) override {
    std::function<void()> during;
    {
      std::lock_guard guard(lock_);
      waits_.push_back(bound);
      during = whileWaiting;
    }
    if (during) during();
    return known();
  }
  std::function<void()> whileWaiting;  // set before the waits it plays
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard guard(lock_);
    return waits_;
  }
  // Not asked yet: an empty list that says nothing, and no answer.
  void setUnknown() {
    std::lock_guard guard(lock_);
    known_ = false;
    answers_ = false;
    outputs_.clear();
  }
  // The first attempt ended: with the server's list, or without a server.
  void answer(std::optional<std::vector<DisplaySoundOutput>> outputs) {
    std::lock_guard guard(lock_);
    known_ = true;
    answers_ = outputs.has_value();
    outputs_ = outputs.value_or(std::vector<DisplaySoundOutput>{});
  }
  void set(std::vector<DisplaySoundOutput> outputs) {
    std::lock_guard guard(lock_);
    outputs_ = std::move(outputs);
  }
  // A server that stops answering takes its list with it.
  void setAnswers(bool answers) {
    std::lock_guard guard(lock_);
    answers_ = answers;
    if (!answers) outputs_.clear();
  }
  void fire() {
    std::function<void()> f;
    {
      std::lock_guard guard(lock_);
      f = onChange_;
    }
    if (f) f();
  }

 private:
  std::mutex lock_;
  std::vector<DisplaySoundOutput> outputs_;
  bool answers_ = true;
  bool known_ = true;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> onChange_;
};

const DisplaySoundOutput kWing{"alsa_output.usb-WING", "WING USB", false};
const DisplaySoundOutput kScreen{"hdmi-stereo", "Écran HDMI", true};

DisplaySoundChange change(std::optional<std::string> output, std::optional<double> level = std::nullopt,
                          std::optional<double> offset = std::nullopt) {
  return DisplaySoundChange{std::move(output), level, offset};
}

class VideoSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarvel-sound-XXXXXX").native();
    folder_ = ::mkdtemp(pattern.data());
    listing_ = std::make_shared<FakeListing>();
    listing_->set({kWing, kScreen});
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path file() const { return folder_ / "sound.json"; }
  std::shared_ptr<VideoSound> make(bool withFile = true) {
    return VideoSound::create(listing_, withFile ? std::optional<fs::path>(file()) : std::nullopt);
  }

  fs::path folder_;
  std::shared_ptr<FakeListing> listing_;
};

TEST_F(VideoSoundTest, ChoosingAnOutput) {
  struct Step {
    DisplaySoundChange change;
    bool accepted;
    std::optional<std::string> id, name;
  };
  // Each table runs in order on one VideoSound.
  std::vector<std::vector<Step>> tables = {
      {{change("hdmi-stereo"), true, "hdmi-stereo", "Écran HDMI"},          // by id
       {change("  wing usb\t"), true, "alsa_output.usb-WING", "WING USB"},  // by name, any case, trimmed
       {change("ECRAN hdmi"), true, "hdmi-stereo", "Écran HDMI"},           // without its accent
       {change("Nowhere", -20.0, 300.0), false, "hdmi-stereo", "Écran HDMI"},
       {change(std::nullopt, -6.0), true, "hdmi-stereo", "Écran HDMI"},
       {change(" \t "), true, std::nullopt, std::nullopt}},
      // The current choice, named exactly, stays chosen while it is unplugged; any other spelling
      // of it is refused.
      {{change("WING USB"), true, "alsa_output.usb-WING", "WING USB"}},
  };
  for (const auto& steps : tables) {
    auto sound = make(false);
    for (const auto& step : steps) {
      EXPECT_EQ(sound->apply(step.change), step.accepted) << step.change.output.value_or("(none)");
      EXPECT_EQ(sound->settings().outputID, step.id);
      EXPECT_EQ(sound->settings().outputName, step.name);
    }
  }

  auto sound = make(false);
  ASSERT_TRUE(sound->apply(change("WING USB", -10.0)));
  listing_->set({kScreen});
  listing_->fire();
  EXPECT_TRUE(sound->apply(change("WING USB", -12.0)));
  EXPECT_EQ(sound->settings().outputID, "alsa_output.usb-WING");
  EXPECT_EQ(sound->settings().level, -12.0);
  EXPECT_FALSE(sound->apply(change("wing usb", -30.0, 100.0)));
  EXPECT_EQ(sound->settings().level, -12.0) << "a refused change changes nothing, not even its level";
  EXPECT_TRUE(sound->settings().offsets.empty());
}

TEST_F(VideoSoundTest, LevelsAndOffsetsAreClamped) {
  struct Case {
    std::optional<double> level, offset;
    double storedLevel;
    std::optional<double> storedOffset;
  } cases[] = {
      {5.0, std::nullopt, 0, std::nullopt},
      {-80.0, std::nullopt, -60, std::nullopt},
      {kNaN, std::nullopt, -60, std::nullopt},
      {-kInf, std::nullopt, -60, std::nullopt},
      {-6.0, 1500.0, -6, 1000.0},
      {std::nullopt, -5.0, 0, 0.0},
      {std::nullopt, kNaN, 0, std::nullopt},
      {std::nullopt, 250.5, 0, 250.5},
  };
  for (const auto& c : cases) {
    auto sound = make(false);
    ASSERT_TRUE(sound->apply(change("WING USB")));
    ASSERT_TRUE(sound->apply(change(std::nullopt, c.level, c.offset)));
    EXPECT_EQ(sound->settings().level, c.storedLevel);
    auto offsets = sound->settings().offsets;
    if (c.storedOffset)
      EXPECT_EQ(offsets["WING USB"], *c.storedOffset);
    else
      EXPECT_TRUE(offsets.empty());
  }

  // Offsets belong to the output chosen at the time; with none chosen they are kept under "".
  auto sound = make(false);
  ASSERT_TRUE(sound->apply(change("WING USB", std::nullopt, 40.0)));
  ASSERT_TRUE(sound->apply(change("", std::nullopt, 70.0)));
  ASSERT_TRUE(sound->apply(change(std::nullopt, std::nullopt, 90.0)));
  EXPECT_EQ(sound->settings().offsets, (std::map<std::string, double>{{"", 90}, {"WING USB", 40}}));
  EXPECT_EQ(sound->currentOffset(), 90);
  ASSERT_TRUE(sound->apply(change("alsa_output.usb-WING")));
  EXPECT_EQ(sound->currentOffset(), 40);
}

// A change made later than it was asked (the window's, behind others on its queue) carries the turn it
// took when asked: a setting a change asked after it has set stays, the rest of it is merged, and a
// change asked before it is overridden as usual.
TEST_F(VideoSoundTest, AChangeMadeLateLeavesAloneWhatANewerOneSet) {
  struct Case {
    const char* name;
    DisplaySoundChange late;   // its turn taken first, merged last
    DisplaySoundChange newer;  // asked and merged in between
    std::optional<std::string> outputName;
    double level;
    std::map<std::string, double> offsets;
  };
  auto level = [](double decibels) { return change(std::nullopt, decibels); };
  auto delay = [](double milliseconds) { return change(std::nullopt, std::nullopt, milliseconds); };
  using Offsets = std::map<std::string, double>;
  const Case cases[] = {
      {"a level after the level", level(-20), level(-5), "WING USB", -5, Offsets{{"WING USB", 10}}},
      {"a level after the delay", level(-20), delay(80), "WING USB", -20, Offsets{{"WING USB", 80}}},
      {"a delay after the level", delay(80), level(-5), "WING USB", -5, Offsets{{"WING USB", 80}}},
      {"a delay after the delay", delay(80), delay(30), "WING USB", -10, Offsets{{"WING USB", 30}}},
      // The delay asked for was WING USB's, and another output is chosen since: neither's changes.
      {"a delay after a choice", delay(80), change("Écran HDMI"), "Écran HDMI", -10, Offsets{{"WING USB", 10}}},
      {"a choice after a choice", change("Écran HDMI"), change(""), std::nullopt, -10, Offsets{{"WING USB", 10}}},
      {"a choice after the level", change("Écran HDMI"), level(-5), "Écran HDMI", -5, Offsets{{"WING USB", 10}}},
      // What is left alone is not a refusal: the rest of the change is merged.
      {"a choice and a level after a choice", change("Écran HDMI", -20.0), change(""), std::nullopt, -20,
       Offsets{{"WING USB", 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sound = make(false);
    ASSERT_TRUE(sound->apply(change("WING USB", -10.0, 10.0)));
    const VideoSound::Turn asked = sound->turn();
    ASSERT_TRUE(sound->apply(c.newer));
    EXPECT_TRUE(sound->apply(c.late, asked));
    EXPECT_EQ(sound->settings().outputName, c.outputName);
    EXPECT_EQ(sound->settings().level, c.level);
    EXPECT_EQ(sound->settings().offsets, c.offsets);

    // Asked after the newer one, it is merged as a change asked as it is made.
    auto later = make(false);
    ASSERT_TRUE(later->apply(change("WING USB", -10.0, 10.0)));
    ASSERT_TRUE(later->apply(c.newer));
    ASSERT_TRUE(later->apply(c.late, later->turn()));
    auto direct = make(false);
    ASSERT_TRUE(direct->apply(change("WING USB", -10.0, 10.0)));
    ASSERT_TRUE(direct->apply(c.newer));
    ASSERT_TRUE(direct->apply(c.late));
    EXPECT_EQ(later->settings(), direct->settings());
  }

  // The window's own changes, asked one after another and made in that order, all hold: a choice,
  // then a delay for the output chosen.
  auto sound = make(false);
  const VideoSound::Turn choiceAsked = sound->turn();
  const VideoSound::Turn delayAsked = sound->turn();
  ASSERT_TRUE(sound->apply(change("Écran HDMI"), choiceAsked));
  ASSERT_TRUE(sound->apply(delay(60), delayAsked));
  EXPECT_EQ(sound->settings().outputName, "Écran HDMI");
  EXPECT_EQ(sound->settings().offsets, (std::map<std::string, double>{{"Écran HDMI", 60}}));
  // An output that matches nothing is still refused, whatever the turn.
  EXPECT_FALSE(sound->apply(change("Nowhere", -30.0), sound->turn()));
  EXPECT_EQ(sound->settings().level, 0);
}

TEST_F(VideoSoundTest, OrdersForPlayers) {
  struct Case {
    VideoSound::Mode mode;
    std::optional<std::string> output;
    double level, offset, share;
    SoundOrder order;
  } cases[] = {
      {VideoSound::Mode::chosen, "WING USB", 0, 1500, 1, {true, 1, "alsa_output.usb-WING", 1.0}},
      {VideoSound::Mode::chosen,
       "WING USB",
       -6,
       120,
       1,
       {true, std::pow(10.0, -6.0 / 20), "alsa_output.usb-WING", 0.12}},
      {VideoSound::Mode::chosen, "WING USB", -60, 120, 1, {false, 0, "alsa_output.usb-WING", 0.12}},
      {VideoSound::Mode::chosen, "WING USB", 0, 120, 0, {false, 0, "alsa_output.usb-WING", 0.12}},
      {VideoSound::Mode::chosen, "WING USB", 0, 0, 3, {true, 1, "alsa_output.usb-WING", 0}},
      {VideoSound::Mode::chosen, "", -6, 50, 0.5, {true, 0.5 * std::pow(10.0, -6.0 / 20), std::nullopt, 0.05}},
      {VideoSound::Mode::thisMac, "WING USB", 0, 300, 1, {true, 1, std::nullopt, 0}},
      {VideoSound::Mode::off, "WING USB", 0, 300, 1, {false, 0, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    auto sound = make(false);
    ASSERT_TRUE(sound->apply(change(c.output, c.level, c.offset)));
    sound->setMode(c.mode);
    SoundOrder order = sound->order(c.share);
    EXPECT_EQ(order.heard, c.order.heard) << c.level << " dB, share " << c.share;
    EXPECT_NEAR(order.gain, c.order.gain, 1e-12);
    EXPECT_EQ(order.device, c.order.device);
    EXPECT_DOUBLE_EQ(order.delaySeconds, c.order.delaySeconds);
  }
  auto sound = make(false);
  ASSERT_TRUE(sound->apply(change("WING USB", -6.0)));
  EXPECT_NEAR(sound->order(1).gain, 0.501, 0.001);
  EXPECT_EQ(sound->order(kNaN).gain, 0);
  EXPECT_FALSE(sound->order(kNaN).heard);
}

TEST_F(VideoSoundTest, Descriptions) {
  auto sound = make(false);
  ASSERT_TRUE(sound->apply(change(std::nullopt, -6.0, 25.0)));

  DisplaySound d = sound->describe(true);
  EXPECT_EQ(d.state, DisplaySound::State::ready);
  EXPECT_EQ(d.output, std::nullopt);
  EXPECT_EQ(d.detail,
            "No output is chosen, so sound goes through whatever this computer plays through (Écran HDMI now).");
  EXPECT_EQ(d.level, -6);
  EXPECT_EQ(d.offset, 25);
  EXPECT_EQ(d.outputs, (std::vector<DisplaySoundOutput>{kWing, kScreen}));
  EXPECT_TRUE(sound->describe(false).outputs.empty());

  listing_->set({kWing});
  listing_->fire();
  EXPECT_EQ(sound->describe(false).detail,
            "No output is chosen, so sound goes through whatever this computer plays through.");

  sound->setMode(VideoSound::Mode::thisMac);
  EXPECT_EQ(sound->describe(false).detail, "Outputs are in windows, so sound goes through this computer’s own output.");

  ASSERT_TRUE(sound->apply(change("WING USB", std::nullopt, 80.0)));
  d = sound->describe(false);
  EXPECT_EQ(d.state, DisplaySound::State::ready);
  EXPECT_EQ(d.offset, 80) << "the stored offset is reported even where it is not applied";
  EXPECT_EQ(sound->order(1).delaySeconds, 0);

  sound->setMode(VideoSound::Mode::chosen);
  d = sound->describe(false);
  EXPECT_EQ(d.state, DisplaySound::State::ready);
  EXPECT_EQ(d.output, "WING USB") << "the output is reported by its name";
  EXPECT_EQ(d.detail, std::nullopt);

  listing_->set({});
  listing_->fire();
  d = sound->describe(true);
  EXPECT_EQ(d.state, DisplaySound::State::missing);
  EXPECT_EQ(d.detail, "“WING USB” isn’t on Tarvel Display’s computer now.");
  EXPECT_FALSE(sound->order(1).heard);

  sound->setMode(VideoSound::Mode::off);
  d = sound->describe(false);
  EXPECT_EQ(d.state, DisplaySound::State::off);
  EXPECT_EQ(d.detail, "Show Outputs is off on Tarvel Display’s computer.");
}

// While no sound server answers, every mode but off reports it and keeps every play silent, whatever
// is chosen; the choice, level and offset stay, and the server's return is a change that brings
// the route back.
TEST_F(VideoSoundTest, NoServerIsMissingInEveryModeButOff) {
  const std::string noServer = "No sound server answers on Tarvel Display’s computer now.";
  struct Case {
    VideoSound::Mode mode;
    std::optional<std::string> chosen;
    DisplaySound::State state;
    std::string detail;
    VideoSound::Route back;
  } cases[] = {
      {VideoSound::Mode::chosen, std::nullopt, DisplaySound::State::missing, noServer,
       VideoSound::Route::defaultOutput()},
      {VideoSound::Mode::chosen, "WING USB", DisplaySound::State::missing, noServer,
       VideoSound::Route::device(kWing.id)},
      {VideoSound::Mode::thisMac, "WING USB", DisplaySound::State::missing, noServer,
       VideoSound::Route::defaultOutput()},
      {VideoSound::Mode::off, "WING USB", DisplaySound::State::off, "Show Outputs is off on Tarvel Display’s computer.",
       VideoSound::Route::unavailable("Show Outputs is off on Tarvel Display’s computer.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("nothing chosen"));
    listing_->setAnswers(true);
    listing_->set({kWing, kScreen});
    auto sound = make(false);
    ASSERT_TRUE(sound->apply(change(c.chosen.value_or(""), -6.0, 30.0)));
    sound->setMode(c.mode);
    int changes = 0;
    sound->setOnChange([&] { ++changes; });

    listing_->setAnswers(false);
    listing_->fire();
    EXPECT_EQ(changes, 1) << "the server going away is a change";
    DisplaySound d = sound->describe(true);
    EXPECT_EQ(d.state, c.state);
    EXPECT_EQ(d.detail, c.detail);
    EXPECT_EQ(d.output, c.chosen);
    EXPECT_EQ(d.level, -6);
    EXPECT_EQ(d.offset, 30);
    EXPECT_TRUE(d.outputs.empty());
    EXPECT_FALSE(sound->order(1).heard);
    EXPECT_EQ(sound->order(1).gain, 0);
    listing_->fire();
    EXPECT_EQ(changes, 1) << "still no server is no news";

    listing_->setAnswers(true);
    listing_->set({kWing, kScreen});
    listing_->fire();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(sound->resolve(), c.back);
    EXPECT_EQ(sound->order(1).heard, c.mode != VideoSound::Mode::off);
  }
  // A listing that doesn't answer at creation is reported so from the first description on.
  listing_->setAnswers(false);
  auto late = make(false);
  EXPECT_EQ(late->describe(false).state, DisplaySound::State::missing);
  EXPECT_EQ(late->describe(false).detail, noServer);
}

// Just after a start the listing has not heard from its server yet. A change that names an output
// then waits for the first list (bounded) and is judged against it, instead of being refused against
// a list nobody has read; a change that names none never waits, nor does any once the list is known.
TEST_F(VideoSoundTest, AnOutputNamedBeforeTheFirstListWaitsForIt) {
  struct Case {
    const char* what;
    std::optional<std::vector<DisplaySoundOutput>> firstAnswer;  // what comes during the wait; none: no server
    bool comes;                                                  // false: the bound passes first
    std::string named;
    bool accepted;
    VideoSound::Route route;
  } cases[] = {
      {"the server lists it", std::vector{kWing, kScreen}, true, "WING USB", true,
       VideoSound::Route::device(kWing.id)},
      {"a loose form of its name", std::vector{kWing, kScreen}, true, "ecran hdmi", true,
       VideoSound::Route::device(kScreen.id)},
      {"the server doesn't list it", std::vector{kScreen}, true, "WING USB", false,
       VideoSound::Route::defaultOutput()},
      {"no server", std::nullopt, true, "WING USB", false,
       VideoSound::Route::unavailable("No sound server answers on Tarvel Display’s computer now.")},
      {"nothing before the bound", std::vector{kWing}, false, "WING USB", false,
       VideoSound::Route::unavailable("Tarvel Display is still reaching its sound server.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listing_ = std::make_shared<FakeListing>();
    listing_->setUnknown();
    auto sound = make(false);
    // Not asked yet is not "no server": the report says so.
    EXPECT_EQ(sound->describe(false).state, DisplaySound::State::missing);
    EXPECT_EQ(sound->describe(false).detail, "Tarvel Display is still reaching its sound server.");
    EXPECT_FALSE(sound->order(1).heard);
    listing_->whileWaiting = [&] {
      if (c.comes) listing_->answer(c.firstAnswer);
    };
    EXPECT_TRUE(sound->apply(change(std::nullopt, -12.0))) << "a level alone needs no list";
    EXPECT_TRUE(sound->apply(change("", std::nullopt, 20.0))) << "clearing the choice needs no list";
    EXPECT_TRUE(listing_->waits().empty());

    EXPECT_EQ(sound->apply(change(c.named)), c.accepted);
    EXPECT_EQ(listing_->waits(), std::vector{VideoSound::kFirstListBound});
    EXPECT_EQ(sound->resolve(), c.route);
    EXPECT_EQ(sound->settings().outputName.has_value(), c.accepted);
    EXPECT_EQ(sound->settings().level, -12);

    if (!c.comes) {
      // The list came after the bound (its notification still on the way): the next change waits
      // again, finds the list known at once, and takes it.
      listing_->whileWaiting = nullptr;
      listing_->answer(c.firstAnswer);
      EXPECT_TRUE(sound->apply(change(c.named)));
      EXPECT_EQ(listing_->waits().size(), 2u);
      EXPECT_EQ(sound->resolve(), VideoSound::Route::device(kWing.id));
    }
    // Known now: a name that isn't there is refused without another wait.
    const size_t waited = listing_->waits().size();
    EXPECT_FALSE(sound->apply(change("Nowhere")));
    EXPECT_EQ(listing_->waits().size(), waited);
  }
}

TEST_F(VideoSoundTest, ResolvesByIdFirstThenByName) {
  auto sound = make(false);
  ASSERT_TRUE(sound->apply(change("WING USB")));
  // Another device now carries the name; the chosen one is still found by its id.
  listing_->set({{"other", "WING USB", false}, kWing});
  listing_->fire();
  EXPECT_EQ(sound->resolve(), VideoSound::Route::device("alsa_output.usb-WING"));
  // The id is gone: the first output of that exact name serves.
  listing_->set({{"other", "WING USB", false}});
  listing_->fire();
  EXPECT_EQ(sound->resolve(), VideoSound::Route::device("other"));
}

TEST_F(VideoSoundTest, ChangeNotifications) {
  auto sound = make(true);
  int changes = 0;
  sound->setOnChange([&] {
    ++changes;
    sound->describe(true);  // called outside the lock
  });
  sound->setMode(VideoSound::Mode::chosen);
  EXPECT_EQ(changes, 0) << "the mode did not change";
  sound->setMode(VideoSound::Mode::off);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(sound->apply(change("Nowhere")));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(fs::exists(file())) << "a refused change is not saved";
  EXPECT_TRUE(sound->apply(change(std::nullopt)));
  EXPECT_EQ(changes, 2) << "an accepted change that alters nothing still counts";
  EXPECT_TRUE(fs::exists(file()));
  listing_->fire();
  EXPECT_EQ(changes, 2) << "the same list is no change";
  listing_->set({kScreen, kWing});
  listing_->fire();
  EXPECT_EQ(changes, 3);
  listing_->set({kScreen, {kWing.id, kWing.name, true}});
  listing_->fire();
  EXPECT_EQ(changes, 4) << "a new default is a change";

  std::weak_ptr<VideoSound> weak = sound;
  sound->setOnChange({});
  sound.reset();
  EXPECT_TRUE(weak.expired());
  listing_->fire();  // a device change after the routing went away does nothing
}

TEST_F(VideoSoundTest, SoundFile) {
  {
    auto sound = make(true);
    ASSERT_TRUE(sound->apply(change("WING USB", -12.0, 150.0)));
  }
  auto json = readStateFile(file());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, *parseJson(R"({"outputID": "alsa_output.usb-WING", "outputName": "WING USB", "level": -12,
                                 "offsets": {"WING USB": 150}})"));
  auto again = make(true);
  EXPECT_EQ(again->settings().outputID, "alsa_output.usb-WING");
  EXPECT_EQ(again->settings().level, -12);
  EXPECT_EQ(again->currentOffset(), 150);

  struct Case {
    const char* text;
    VideoSound::Settings settings;
  } cases[] = {
      {R"([1, 2])", {}},
      {R"(not json)", {}},
      {R"({"level": 5, "offsets": {"A": 5000, "": -3}})", {std::nullopt, std::nullopt, 0, {{"A", 5000}, {"", -3}}}},
      {R"({"outputID": 3, "outputName": "A", "level": -90, "offsets": {"A": "x"}})", {std::nullopt, "A", -60, {}}},
      {R"({"level": "loud", "offsets": [1]})", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(file()) << c.text;
    EXPECT_EQ(make(true)->settings(), c.settings) << c.text;
  }
  fs::remove(file());
  fs::create_directory(file());  // unreadable as a file
  EXPECT_EQ(make(true)->settings(), VideoSound::Settings{});
  fs::remove(file());

  // Offsets from the file are reported as stored, but a player never gets more than a second of
  // delay, nor a negative one.
  std::ofstream(file()) << R"({"outputName": "WING USB", "offsets": {"WING USB": 1e9, "": -50}})";
  auto loaded = make(true);
  EXPECT_EQ(loaded->describe(false).offset, 1e9);
  EXPECT_EQ(loaded->order(1).delaySeconds, 1.0);
  ASSERT_TRUE(loaded->apply(change("")));
  EXPECT_EQ(loaded->order(1).delaySeconds, 0.0);
}

TEST_F(VideoSoundTest, AFailedSaveIsLoggedAndTheChangeStillHolds) {
  struct Line {
    std::string category;
    LogLevel level;
    std::string message;
  };
  std::mutex lock;
  std::vector<Line> lines;
  setLogSinkForTesting([&](std::string_view category, LogLevel level, std::string_view message) {
    std::lock_guard guard(lock);
    lines.push_back({std::string(category), level, std::string(message)});
  });
  // The settings file's folder is not there, so no write can succeed.
  auto sound = VideoSound::create(listing_, folder_ / "gone" / "sound.json");
  int changes = 0;
  sound->setOnChange([&] { ++changes; });
  EXPECT_TRUE(sound->apply(change("WING USB", -9.0)));
  setLogSinkForTesting({});

  EXPECT_EQ(sound->settings().level, -9);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(fs::exists(folder_ / "gone"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].category, "Engine");
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_TRUE(lines[0].message.starts_with("couldn't save sound.json: ")) << lines[0].message;
}

TEST_F(VideoSoundTest, WithoutAFileNothingIsWritten) {
  auto sound = make(false);
  ASSERT_TRUE(sound->apply(change("WING USB", -3.0)));
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(VideoSoundTest, TheFileEndsWithTheLatestAcceptedSettings) {
  auto sound = make(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) sound->apply(change(std::nullopt, -1.0 * (t * 25 + i) / 2, std::nullopt));
    });
  for (auto& thread : threads) thread.join();
  auto json = readStateFile(file());
  ASSERT_TRUE(json);
  EXPECT_EQ(VideoSound::Settings::decode(*json), sound->settings());
}

TEST_F(VideoSoundTest, OverTheQuietListing) {
  auto sound = VideoSound::create(std::make_shared<NoSoundOutputs>(), std::nullopt);
  EXPECT_TRUE(sound->describe(true).outputs.empty());
  EXPECT_FALSE(sound->apply(change("WING USB")));
  EXPECT_EQ(sound->resolve(), VideoSound::Route::defaultOutput());
  EXPECT_EQ(sound->describe(false).detail,
            "No output is chosen, so sound goes through whatever this computer plays through.");
}

}  // namespace
}  // namespace tarvel
