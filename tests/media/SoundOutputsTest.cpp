#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"

namespace tarvel {
namespace {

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

const DisplaySoundOutput* find(const std::vector<DisplaySoundOutput>& outputs, const std::string& id) {
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.id == id; });
  return it == outputs.end() ? nullptr : &*it;
}

// Counts change notifications and lets the test wait for a condition on the listing, with a
// generous bound, without sleeping.
class ChangeWatch {
 public:
  explicit ChangeWatch(SoundOutputListing& listing) {
    listing.setOnChange([this] {
      std::lock_guard guard(lock_);
      ++changes_;
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
    });
  }
  // Waits until a notification came after `mark` and `done` holds after it, with a generous bound.
  template <class Done>
  bool waitFor(int mark, Done done) {
    std::unique_lock guard(lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int checked = mark;
    while (true) {
      if (!changed_.wait_until(guard, deadline, [&] { return changes_ > checked; })) return false;
      checked = changes_;
      guard.unlock();
      bool ok = done();
      guard.lock();
      if (ok) return true;
    }
  }
  int changes() {
    std::lock_guard guard(lock_);
    return changes_;
  }
  std::thread::id thread() {
    std::lock_guard guard(lock_);
    return thread_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int changes_ = 0;
  std::thread::id thread_;
};

class PulseOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listing_ = PulseSoundOutputs::create();
    if (!listing_->isConnected()) {
      if (std::getenv("TARVEL_TEST_PULSE")) FAIL() << "the test PulseAudio server should be reachable";
      GTEST_SKIP() << "no PulseAudio server reachable (run scripts/test.sh or start_services first)";
    }
    previousDefault_ = run("pactl get-default-sink");
  }
  void TearDown() override {
    if (previousDefault_) run("pactl set-default-sink " + *previousDefault_);
    if (module_) run("pactl unload-module " + *module_);
  }

  std::shared_ptr<PulseSoundOutputs> listing_;
  std::optional<std::string> previousDefault_;
  std::optional<std::string> module_;
};

TEST_F(PulseOutputsTest, ListsSinksByNameWithTheirDescriptionAndTheDefault) {
  ASSERT_TRUE(run("pactl set-default-sink tarvel_test"));
  auto outputs = listing_->outputs();
  const DisplaySoundOutput* test = find(outputs, "tarvel_test");
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->name, "Tarvel-Test");
  EXPECT_TRUE(test->isDefault);
  EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.isDefault; }), 1);
  // Sources (microphones, monitors) are not outputs.
  EXPECT_EQ(find(outputs, "tarvel_test.monitor"), nullptr);
}

TEST_F(PulseOutputsTest, ANewSinkAndANewDefaultAreAnnouncedOnTheListingsQueue) {
  ChangeWatch watch(*listing_);
  int mark = watch.changes();
  module_ =
      run("pactl load-module module-null-sink sink_name=tarvel_test_extra "
          "sink_properties=device.description=Tarvel-Extra");
  ASSERT_TRUE(module_) << "pactl could not load a null sink";
  EXPECT_TRUE(watch.waitFor(mark, [&] { return find(listing_->outputs(), "tarvel_test_extra") != nullptr; }));
  EXPECT_NE(watch.thread(), std::this_thread::get_id());
  EXPECT_EQ(find(listing_->outputs(), "tarvel_test_extra")->name, "Tarvel-Extra");

  mark = watch.changes();
  ASSERT_TRUE(run("pactl set-default-sink tarvel_test_extra"));
  EXPECT_TRUE(watch.waitFor(mark, [&] {
    auto* extra = find(listing_->outputs(), "tarvel_test_extra");
    return extra && extra->isDefault;
  }));
  auto outputs = listing_->outputs();
  ASSERT_NE(find(outputs, "tarvel_test"), nullptr);
  EXPECT_FALSE(find(outputs, "tarvel_test")->isDefault);

  mark = watch.changes();
  ASSERT_TRUE(run("pactl unload-module " + *module_));
  module_.reset();
  EXPECT_TRUE(watch.waitFor(mark, [&] { return find(listing_->outputs(), "tarvel_test_extra") == nullptr; }));
}

TEST_F(PulseOutputsTest, NotificationAfterTheListingWentAwayDoesNothing) {
  auto watch = std::make_unique<ChangeWatch>(*listing_);
  std::weak_ptr<PulseSoundOutputs> weak = listing_;
  listing_.reset();
  EXPECT_TRUE(weak.expired());
  module_ = run("pactl load-module module-null-sink sink_name=tarvel_test_gone");
  ASSERT_TRUE(module_);
  // A fresh listing sees the sink; the old one's callback was never called.
  auto fresh = PulseSoundOutputs::create();
  EXPECT_NE(find(fresh->outputs(), "tarvel_test_gone"), nullptr);
  EXPECT_EQ(watch->changes(), 0);
}

TEST_F(PulseOutputsTest, RoutingFollowsTheServersOutputs) {
  auto sound = VideoSound::create(listing_, std::nullopt);
  ASSERT_TRUE(sound->apply(DisplaySoundChange{"tarvel-TEST", std::nullopt, std::nullopt}));
  EXPECT_EQ(sound->resolve(), VideoSound::Route::device("tarvel_test"));

  std::mutex lock;
  std::condition_variable changed;
  int changes = 0;
  sound->setOnChange([&] {
    std::lock_guard guard(lock);
    ++changes;
    changed.notify_all();
  });
  // Waits for routing notifications until `done` holds.
  auto waitFor = [&](auto done) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] {
      guard.unlock();
      bool ok = done();
      guard.lock();
      return ok;
    });
  };

  module_ =
      run("pactl load-module module-null-sink sink_name=tarvel_route_extra "
          "sink_properties=device.description=Route-Extra");
  ASSERT_TRUE(module_);
  auto listed = [&] {
    auto outputs = sound->describe(true).outputs;
    return find(outputs, "tarvel_route_extra") != nullptr;
  };
  EXPECT_TRUE(waitFor(listed));
  ASSERT_TRUE(sound->apply(DisplaySoundChange{"Route-Extra", std::nullopt, 200.0}));
  SoundOrder order = sound->order(1);
  EXPECT_EQ(order.device, "tarvel_route_extra");
  EXPECT_DOUBLE_EQ(order.delaySeconds, 0.2);

  ASSERT_TRUE(run("pactl unload-module " + *module_));
  module_.reset();
  EXPECT_TRUE(waitFor([&] { return sound->describe(false).state == DisplaySound::State::missing; }));
  EXPECT_EQ(sound->describe(false).detail, "“Route-Extra” isn’t on Tarvel Display’s computer now.");
  EXPECT_FALSE(sound->order(1).heard);
}

// A sound server of the test's own, so that it can be stopped and started again without touching
// the one other tests share.
class PrivateServer {
 public:
  PrivateServer() {
    std::string pattern = "/tmp/tarvel-private-pulse.XXXXXX";
    folder_ = ::mkdtemp(pattern.data());
    env_ = "XDG_RUNTIME_DIR=" + folder_ + " PULSE_RUNTIME_PATH=" + folder_ + "/pulse ";
  }
  ~PrivateServer() {
    stop();
    std::system(("rm -rf " + folder_).c_str());
  }
  std::string address() const { return "unix:" + folder_ + "/native"; }
  bool start() {
    return std::system((env_ + "pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:" + folder_ +
                        "/log -L 'module-native-protocol-unix socket=" + folder_ +
                        "/native' -L 'module-null-sink sink_name=tarvel_private' >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  void stop() { std::system((env_ + "pulseaudio --kill >/dev/null 2>&1").c_str()); }

 private:
  std::string folder_;
  std::string env_;
};

TEST(PulseOutputsReconnect, AServerThatGoesAwayAndComesBackIsFollowed) {
  if (!run("command -v pulseaudio")) GTEST_SKIP() << "no pulseaudio program to run a private server";
  PrivateServer server;
  ASSERT_TRUE(server.start());
  // The server is looked up afresh at every connection, so the address stays set for the test.
  struct ServerAddress {
    std::optional<std::string> saved;
    explicit ServerAddress(const std::string& address) {
      if (const char* previous = std::getenv("PULSE_SERVER")) saved = previous;
      ::setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerAddress() {
      if (saved)
        ::setenv("PULSE_SERVER", saved->c_str(), 1);
      else
        ::unsetenv("PULSE_SERVER");
    }
  } address(server.address());
  auto listing = PulseSoundOutputs::create();

  ASSERT_TRUE(listing->isConnected());
  EXPECT_NE(find(listing->outputs(), "tarvel_private"), nullptr);
  ChangeWatch watch(*listing);

  int mark = watch.changes();
  server.stop();
  EXPECT_TRUE(watch.waitFor(mark, [&] { return listing->outputs().empty(); }));

  mark = watch.changes();
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(watch.waitFor(mark, [&] { return find(listing->outputs(), "tarvel_private") != nullptr; }));
  EXPECT_TRUE(listing->isConnected());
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
