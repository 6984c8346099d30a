#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/PrivatePulse.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and gives its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A copy of the output with that id: the list it comes from is often a temporary.
std::optional<DisplaySoundOutput> find(const std::vector<DisplaySoundOutput>& outputs, const std::string& id) {
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.id == id; });
  if (it == outputs.end()) return std::nullopt;
  return *it;
}

// Counts the change notifications of a listing or a routing and lets the test wait for a condition
// after one, with a generous bound, without sleeping. The callback shares the counts with the
// watch, so a notification that comes after the watch is gone touches nothing of it; the watch
// takes its callback back when it goes.
class ChangeWatch {
 public:
  template <class Source>
  explicit ChangeWatch(const std::shared_ptr<Source>& source) {
    source->setOnChange([state = state_] {
      std::lock_guard guard(state->lock);
      ++state->changes;
      state->thread = std::this_thread::get_id();
      state->changed.notify_all();
    });
    forget_ = [weak = std::weak_ptr<Source>(source)] {
      if (auto alive = weak.lock()) alive->setOnChange({});
    };
  }
  ~ChangeWatch() { forget_(); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Waits until a notification came after `mark` and `done` holds after it, with a generous bound.
  template <class Done>
  bool waitFor(int mark, Done done) {
    std::unique_lock guard(state_->lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int checked = mark;
    while (true) {
      if (!state_->changed.wait_until(guard, deadline, [&] { return state_->changes > checked; })) return false;
      checked = state_->changes;
      guard.unlock();
      bool ok = done();
      guard.lock();
      if (ok) return true;
    }
  }
  int changes() {
    std::lock_guard guard(state_->lock);
    return state_->changes;
  }
  std::thread::id thread() {
    std::lock_guard guard(state_->lock);
    return state_->thread;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int changes = 0;
    std::thread::id thread;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::function<void()> forget_;
};

// What the tests change on the shared sound server, put back however the test ends: the default
// output first (so it never rests on a sink about to go), then the sinks the test loaded.
class ServerChanges {
 public:
  ServerChanges() : previousDefault_(run("pactl get-default-sink")) {}
  ~ServerChanges() {
    if (previousDefault_) run("pactl set-default-sink " + *previousDefault_);
    for (const auto& module : modules_) run("pactl unload-module " + module);
  }
  ServerChanges(const ServerChanges&) = delete;
  ServerChanges& operator=(const ServerChanges&) = delete;

  // Loads a null sink; its module number, or nothing when pactl failed.
  std::optional<std::string> loadSink(const std::string& name, const std::string& description = {}) {
    std::string command = "pactl load-module module-null-sink sink_name=" + name;
    if (!description.empty()) command += " sink_properties=device.description=" + description;
    auto module = run(command);
    if (module) modules_.push_back(*module);
    return module;
  }
  bool unload(const std::string& module) {
    modules_.erase(std::remove(modules_.begin(), modules_.end(), module), modules_.end());
    return run("pactl unload-module " + module).has_value();
  }

 private:
  std::optional<std::string> previousDefault_;
  std::vector<std::string> modules_;
};

class PulseOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listing_ = PulseSoundOutputs::create();
    if (!listing_->waitForAnswer(10s)) {
      if (std::getenv("TARVEL_TEST_PULSE")) FAIL() << "the test PulseAudio server should be reachable";
      GTEST_SKIP() << "no PulseAudio server reachable (run scripts/test.sh or start_services first)";
    }
    changes_.emplace();
  }
  // Put back before the listing goes, whatever the test did.
  void TearDown() override { changes_.reset(); }

  std::shared_ptr<PulseSoundOutputs> listing_;
  std::optional<ServerChanges> changes_;
};

TEST_F(PulseOutputsTest, ListsSinksByNameWithTheirDescriptionAndTheDefault) {
  ASSERT_TRUE(run("pactl set-default-sink tarvel_test"));
  auto outputs = listing_->outputs();
  auto test = find(outputs, "tarvel_test");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->name, "Tarvel-Test");
  EXPECT_TRUE(test->isDefault);
  EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.isDefault; }), 1);
  // Sources (microphones, monitors) are not outputs.
  EXPECT_FALSE(find(outputs, "tarvel_test.monitor"));
}

TEST_F(PulseOutputsTest, ANewSinkAndANewDefaultAreAnnouncedOnTheListingsQueue) {
  ChangeWatch watch(listing_);
  int mark = watch.changes();
  auto module = changes_->loadSink("tarvel_test_extra", "Tarvel-Extra");
  ASSERT_TRUE(module) << "pactl could not load a null sink";
  EXPECT_TRUE(watch.waitFor(mark, [&] { return find(listing_->outputs(), "tarvel_test_extra").has_value(); }));
  EXPECT_NE(watch.thread(), std::this_thread::get_id());
  auto extra = find(listing_->outputs(), "tarvel_test_extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->name, "Tarvel-Extra");

  mark = watch.changes();
  ASSERT_TRUE(run("pactl set-default-sink tarvel_test_extra"));
  EXPECT_TRUE(watch.waitFor(mark, [&] {
    auto now = find(listing_->outputs(), "tarvel_test_extra");
    return now && now->isDefault;
  }));
  auto outputs = listing_->outputs();
  ASSERT_TRUE(find(outputs, "tarvel_test"));
  EXPECT_FALSE(find(outputs, "tarvel_test")->isDefault);

  mark = watch.changes();
  ASSERT_TRUE(changes_->unload(*module));
  EXPECT_TRUE(watch.waitFor(mark, [&] { return !find(listing_->outputs(), "tarvel_test_extra"); }));
}

TEST_F(PulseOutputsTest, NotificationAfterTheListingWentAwayDoesNothing) {
  auto watch = std::make_unique<ChangeWatch>(listing_);
  std::weak_ptr<PulseSoundOutputs> weak = listing_;
  listing_.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(changes_->loadSink("tarvel_test_gone"));
  // A fresh listing sees the sink; the old one's callback was never called.
  auto fresh = PulseSoundOutputs::create();
  ASSERT_TRUE(fresh->waitForAnswer(10s));
  EXPECT_TRUE(find(fresh->outputs(), "tarvel_test_gone"));
  EXPECT_EQ(watch->changes(), 0);
}

TEST_F(PulseOutputsTest, WhatATestChangedIsPutBackHoweverItEnds) {
  const auto before = run("pactl get-default-sink");
  ASSERT_TRUE(before);
  // A test that fails half-way leaves its scope early, as this one does by throwing.
  try {
    ServerChanges changes;
    ASSERT_TRUE(changes.loadSink("tarvel_test_left"));
    ASSERT_TRUE(run("pactl set-default-sink tarvel_test_left"));
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run("pactl get-default-sink"), before);
  EXPECT_FALSE(find(listing_->outputs(), "tarvel_test_left"));
}

TEST_F(PulseOutputsTest, RoutingFollowsTheServersOutputs) {
  auto sound = VideoSound::create(listing_, std::nullopt);
  ASSERT_TRUE(sound->apply(DisplaySoundChange{"tarvel-TEST", std::nullopt, std::nullopt}));
  EXPECT_EQ(sound->resolve(), VideoSound::Route::device("tarvel_test"));
  ChangeWatch watch(sound);

  int mark = watch.changes();
  auto module = changes_->loadSink("tarvel_route_extra", "Route-Extra");
  ASSERT_TRUE(module);
  EXPECT_TRUE(
      watch.waitFor(mark, [&] { return find(sound->describe(true).outputs, "tarvel_route_extra").has_value(); }));
  ASSERT_TRUE(sound->apply(DisplaySoundChange{"Route-Extra", std::nullopt, 200.0}));
  SoundOrder order = sound->order(1);
  EXPECT_EQ(order.device, "tarvel_route_extra");
  EXPECT_DOUBLE_EQ(order.delaySeconds, 0.2);

  mark = watch.changes();
  ASSERT_TRUE(changes_->unload(*module));
  EXPECT_TRUE(watch.waitFor(mark, [&] { return sound->describe(false).state == DisplaySound::State::missing; }));
  EXPECT_EQ(sound->describe(false).detail, "“Route-Extra” isn’t on Tarvel Display’s computer now.");
  EXPECT_FALSE(sound->order(1).heard);
}

constexpr const char* kNoServer = "No sound server answers on Tarvel Display’s computer now.";

// With no server there at all, the listing says so at once (it never waits for one), and the
// routing over it reports the absence rather than a sound that goes somewhere; once a server
// starts, the reconnect timer finds it and the report is ready again with its outputs.
TEST(PulseOutputsServer, NoServerIsToldAtOnceAndOneThatStartsIsFound) {
  if (!fixtures::PrivatePulse::available()) GTEST_SKIP() << "no pulseaudio program to run a private server";
  fixtures::PrivatePulse server;  // not started yet: nothing at its address
  auto listing = PulseSoundOutputs::create({server.address(), 20ms});
  auto sound = VideoSound::create(listing, std::nullopt);
  ChangeWatch watch(sound);
  const int mark = watch.changes();
  EXPECT_FALSE(listing->answers());
  DisplaySound report = sound->describe(true);
  EXPECT_EQ(report.state, DisplaySound::State::missing);
  EXPECT_TRUE(report.outputs.empty());
  EXPECT_FALSE(sound->order(1).heard);
  // Its first attempt failing is news: "still reaching" (if it was still under way) becomes "no server".
  ASSERT_TRUE(listing->waitUntilKnown(10s));
  if (sound->describe(false).detail != kNoServer) {
    EXPECT_TRUE(watch.waitFor(mark, [&] { return sound->describe(false).detail == kNoServer; }));
  }
  report = sound->describe(true);
  EXPECT_EQ(report.state, DisplaySound::State::missing);
  EXPECT_EQ(report.detail, kNoServer);

  const int known = watch.changes();
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(watch.waitFor(known, [&] { return sound->describe(false).state == DisplaySound::State::ready; }));
  EXPECT_TRUE(listing->answers());
  report = sound->describe(true);
  ASSERT_TRUE(find(report.outputs, "tarvel_private"));
  EXPECT_EQ(find(report.outputs, "tarvel_private")->name, "Tarvel-Private");
  EXPECT_EQ(report.detail,
            "No output is chosen, so sound goes through whatever this computer plays through (Tarvel-Private now).");
  EXPECT_TRUE(sound->order(1).heard);
}

// An output named the moment the listing is made (a sound change just after a start, before the
// connection is up) is found on the server, not refused against a list not read yet.
TEST(PulseOutputsServer, AnOutputNamedAtOnceIsFound) {
  if (!fixtures::PrivatePulse::available()) GTEST_SKIP() << "no pulseaudio program to run a private server";
  fixtures::PrivatePulse server;
  ASSERT_TRUE(server.start());
  auto listing = PulseSoundOutputs::create({server.address(), 20ms});
  auto sound = VideoSound::create(listing, std::nullopt);
  EXPECT_TRUE(sound->apply(DisplaySoundChange{"Tarvel-Private", std::nullopt, std::nullopt}));
  EXPECT_TRUE(listing->known());
  EXPECT_EQ(sound->resolve(), VideoSound::Route::device("tarvel_private"));
}

// A server of the test's own goes away (it ends, or it is killed) and comes back: meanwhile the
// listing and the routing over it say that no server answers and every order is silent; after, its
// outputs and the chosen one are found again.
TEST(PulseOutputsServer, AServerThatGoesAwayIsToldAndFoundAgain) {
  if (!fixtures::PrivatePulse::available()) GTEST_SKIP() << "no pulseaudio program to run a private server";
  fixtures::PrivatePulse server;
  ASSERT_TRUE(server.start());
  auto listing = PulseSoundOutputs::create({server.address(), 20ms});
  ASSERT_TRUE(listing->waitForAnswer(10s));
  auto sound = VideoSound::create(listing, std::nullopt);
  ASSERT_TRUE(sound->apply(DisplaySoundChange{"Tarvel-Private", std::nullopt, 40.0}));
  ChangeWatch watch(sound);

  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "ended" : "killed");
    int mark = watch.changes();
    ASSERT_TRUE(server.stop(signal));
    EXPECT_TRUE(watch.waitFor(mark, [&] { return sound->describe(false).state == DisplaySound::State::missing; }));
    EXPECT_FALSE(listing->answers());
    DisplaySound report = sound->describe(true);
    EXPECT_EQ(report.detail, kNoServer);
    EXPECT_TRUE(report.outputs.empty());
    EXPECT_EQ(report.output, "Tarvel-Private");  // the choice stays
    EXPECT_FALSE(sound->order(1).heard);

    mark = watch.changes();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(watch.waitFor(mark, [&] { return sound->describe(false).state == DisplaySound::State::ready; }));
    EXPECT_TRUE(listing->answers());
    EXPECT_EQ(sound->resolve(), VideoSound::Route::device("tarvel_private"));
    SoundOrder order = sound->order(1);
    EXPECT_TRUE(order.heard);
    EXPECT_DOUBLE_EQ(order.delaySeconds, 0.04);
  }
}

TEST(NoSoundOutputs, IsEmptyAndSilent) {
  NoSoundOutputs none;
  bool called = false;
  none.setOnChange([&] { called = true; });
  EXPECT_TRUE(none.outputs().empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarvel
