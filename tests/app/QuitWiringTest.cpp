// The quit as the application wires it (wireQuit): the real controller with its engine, control
// server and pairing file, QuitSignals counting the window's silence on a clock the test moves, and
// the test's thread as the window's thread, which takes the quit in its event loop. The quit is slow
// where the test makes it so: each sink's stop moves the clock by its share, and one may stop
// answering; or, as the quit comes, a frame is being drawn, the state files are being written or a
// change holds the engine's state (a sink being made for a new layout) for a while of the clock,
// during which the window's thread only waits, or refreshes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "AppFixture.hpp"
#include "LocalHTTP.hpp"
#include "QtFixture.hpp"
#include "app/QuitSignals.hpp"
#include "app/TarvelDisplayApp.hpp"
#include "control/ControlServer.hpp"
#include "control/ControlPairing.hpp"
#include "engine/DisplayEngine.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/AppFolders.hpp"
#include "model/Json.hpp"
#include "model/ScreenLayout.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using qttest::Platform;
using Clock = QuitSignals::Clock;

constexpr auto kGrace = 1200ms;

// What the forced end did; recorded instead of ending the process.
struct Ending {
  std::promise<int> status;
  std::shared_future<int> ended = status.get_future().share();
  std::atomic<bool> happened{false};
  std::string pairingFileAtEnd;  // as the process would have left it
};

// The clock QuitSignals counts silence on; it moves only when the test moves it. The window's thread
// (the test's) reads it only to give a sign of life, so a stretch of time that passes on another
// thread moves it step by step, each step once the window's thread has read it since the last. The
// watching thread reads it only once the quit began.
class QuitClock {
 public:
  Clock::time_point now() {
    const Clock::rep at = ticks_.load();
    {
      std::lock_guard hold(lock_);
      (std::this_thread::get_id() == window_ ? readByWindow_ : readElsewhere_) = at;
    }
    changed_.notify_all();
    return Clock::time_point(Clock::duration(at));
  }
  void advance(Clock::duration by) { ticks_ += by.count(); }

  // `span` passes while the window's thread waits, in steps of 100 ms, or until the process was
  // ended. A window's thread that gives no sign for 10 s keeps the stretch from going on step by
  // step: the rest of it then passes at once.
  void pass(Clock::duration span, const Ending& ending) {
    for (Clock::duration passed{}; passed < span && !ending.happened; passed += kStep) {
      advance(kStep);
      const Clock::rep target = ticks_.load();
      std::unique_lock hold(lock_);
      if (!changed_.wait_for(hold, 10s, [&] { return readByWindow_ >= target || ending.happened; })) {
        ADD_FAILURE() << "the window's thread gave no sign for 10 s while it waited";
        advance(span - passed);
        return;
      }
    }
  }
  // Waits until the window's thread (or the watching one) has read the clock; false after 10 s.
  bool waitForRead(bool byWindow) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return (byWindow ? readByWindow_ : readElsewhere_) != 0; });
  }
  // The process was ended: a stretch waiting for a sign goes on.
  void ended() {
    { std::lock_guard hold(lock_); }
    changed_.notify_all();
  }

 private:
  static constexpr Clock::duration kStep = 100ms;
  std::atomic<Clock::rep> ticks_{Clock::duration(1h).count()};
  const std::thread::id window_ = std::this_thread::get_id();
  std::mutex lock_;
  std::condition_variable changed_;
  Clock::rep readByWindow_ = 0;   // lock_
  Clock::rep readElsewhere_ = 0;  // lock_
};

std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sink whose stop takes `stopTakes` of the quit's clock and, when `stalls`, then stops answering
// until the process was ended. Before it waits, it lets the pairing file's writer go on (see below).
class SlowSink final : public OutputSink {
 public:
  struct Plan {
    QuitClock* clock = nullptr;
    Clock::duration stopTakes{};
    bool stalls = false;
    Ending* ending = nullptr;
    std::promise<void>* writerMayGo = nullptr;
    // Runs as each sink has stopped (the engine's end then comes after it).
    std::shared_ptr<std::function<void()>> afterStop;
    // Runs as a sink is made, with the engine's state held (a layout being applied).
    std::shared_ptr<std::function<void(const ScreenOutput&)>> making;
  };
  SlowSink(std::string id, Plan plan) : id_(std::move(id)), plan_(plan) {}
  const std::string& outputID() const override { return id_; }
  State state() const override { return State::running; }
  std::optional<std::string> detail() const override { return std::nullopt; }
  void stop() override {
    plan_.clock->advance(plan_.stopTakes);
    if (plan_.afterStop && *plan_.afterStop) (*plan_.afterStop)();
    if (!plan_.stalls) return;
    plan_.writerMayGo->set_value();
    if (plan_.ending->ended.wait_for(60s) != std::future_status::ready)
      ADD_FAILURE() << "the stalled quit wasn't ended";
  }

 private:
  std::string id_;
  Plan plan_;
};

class SlowSinks final : public OutputFactory {
 public:
  explicit SlowSinks(SlowSink::Plan plan) : plan_(plan) {}
  OutputSinkRef makeSink(const ScreenOutput& output, GPU&) override {
    if (plan_.making && *plan_.making) (*plan_.making)(output);
    SlowSink::Plan plan = plan_;
    // Only the first output's sink stalls; the others take their time and answer.
    plan.stalls = plan_.stalls && output.id == "out1";
    return std::make_shared<SlowSink>(output.id, plan);
  }

 private:
  SlowSink::Plan plan_;
};

// A layout of preview outputs "out1" to "out<count>".
std::string outputsText(int revision, int count) {
  std::string outputs;
  for (int i = 1; i <= count; ++i)
    outputs += std::string(i > 1 ? "," : "") + R"({"id": "out)" + std::to_string(i) +
               R"(", "device": {"kind": "preview"}, "size": {"width": 8, "height": 8}})";
  return R"({"version": 1, "revision": )" + std::to_string(revision) +
         R"(, "canvases": [], "inputs": [], "outputs": [)" + outputs + "]}";
}

ScreenLayout layoutOf(int revision, int count) {
  return *ScreenLayout::decode(*parseJson(outputsText(revision, count)));
}

ScreenLayout fourOutputs(int revision) {
  return layoutOf(revision, 4);
}

class QuitWiringTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(Platform::offscreen); }
};

// A quit whose window thread keeps answering is never cut, however long it takes in all, and waiting
// for a frame being drawn or for the state files being written is answering, for as long as one wait
// may take; one whose window thread stops answering, or waits on a frame that never ends, is ended
// once it has been silent for the grace, with every file written (the state files, and the pairing
// file of a Forget made just before) and a notice, not an error, since nothing was lost.
TEST_F(QuitWiringTest, TheGraceCountsOnlyWhileTheWindowsThreadIsSilent) {
  constexpr auto kLongestWait = 5s;
  const struct Case {
    const char* name;
    Clock::duration eachSinkStopTakes;
    bool sinkStalls;
    // How long the frame being drawn, or the state files being written, as the quit comes take.
    std::optional<Clock::duration> frame, stateFiles;
    bool forced;
    // The window's thread refreshes while the frame is drawn (taking the previews without waiting
    // for it), and the quit comes then.
    bool inRefresh = false;
    // A frame of that length begins once the sinks stopped: the engine's end waits behind it.
    std::optional<Clock::duration> frameAtEnd = {};
    // A layout of five outputs whose fifth sink takes that long to make, the engine's state held,
    // comes through the control API or from the engine's own thread; the quit comes meanwhile, and
    // the window's thread refreshes.
    std::optional<Clock::duration> changeHolds = {};
    bool throughAPI = false;
  } cases[] = {
      {"slow but answering: 4 stops of 1 s", 1s, false, {}, {}, false},
      {"stops answering within a stop of 2 s", 2s, true, {}, {}, true},
      {"waits for a frame of 3 s", {}, false, 3s, {}, false},
      {"waits for state files written in 3 s", {}, false, {}, 3s, false},
      {"waits for a frame that never ends", {}, false, 1h, {}, true},
      {"refreshes while a frame of 3 s is drawn", {}, false, 3s, {}, false, true},
      {"the engine's end waits behind a frame of 3 s", {}, false, {}, {}, false, false, 3s},
      {"a sibling's change holds the engine's state for 3 s", {}, false, {}, {}, false, false, {}, 3s, true},
      {"the engine's own change holds its state for 3 s", {}, false, {}, {}, false, false, {}, 3s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apptest::AppFolders folders;
    ASSERT_TRUE(folders.valid());
    std::filesystem::create_directories(appFolder());
    {
      std::ofstream paired(pairingFileURL());
      paired << R"([{"id": "foh", "name": "FOH laptop", "tokenHash": "aa", "pairedAt": 1},)"
                R"( {"id": "stage", "name": "Stage laptop", "tokenHash": "bb", "pairedAt": 1}])";
    }
    fixtures::LogCapture log;
    // Shared with the questions QuitSignals leaves in the event loop, which a later test may run.
    auto quitClock = std::make_shared<QuitClock>();
    QuitClock& clock = *quitClock;
    Ending ending;
    std::promise<void> writerMayGo;
    if (!c.sinkStalls) writerMayGo.set_value();

    QuitSignals::Deadline deadline;
    deadline.grace = kGrace;
    deadline.asking = 1ms;
    deadline.waiting = kLongestWait;
    deadline.now = [quitClock] { return quitClock->now(); };
    deadline.end = [&ending, &clock](int status) {
      ending.pairingFileAtEnd = fileText(pairingFileURL());
      ending.happened = true;
      clock.ended();
      ending.status.set_value(status);
    };
    QuitSignals quit(deadline);
    {
      AppController::Setup setup = apptest::controllerSetup();
      setup.quitHeartbeat = quit.heartbeat();
      auto makeEngine = setup.makeEngine;
      auto afterStop = std::make_shared<std::function<void()>>();
      auto making = std::make_shared<std::function<void(const ScreenOutput&)>>();
      auto sinks = std::make_shared<SlowSinks>(
          SlowSink::Plan{&clock, c.eachSinkStopTakes, c.sinkStalls, &ending, &writerMayGo, afterStop, making});
      setup.makeEngine = [makeEngine, sinks](DisplayEngine::Options options) {
        options.outputs = sinks;
        return makeEngine(std::move(options));
      };
      AppController app(std::move(setup));
      ASSERT_TRUE(app.engine());
      if (c.frameAtEnd) {
        *afterStop = [&clock, &ending, queue = &app.engine()->renderQueue(), span = *c.frameAtEnd,
                      begun = std::make_shared<bool>(false)] {
          if (std::exchange(*begun, true)) return;
          queue->async([&clock, &ending, span] { clock.pass(span, ending); });
        };
      }
      // Connected before the quit's own wiring, so the frame or the writes are under way when the
      // controller stops.
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, &app, [&] {
        if (c.inRefresh) return;
        auto queue = c.frame ? &app.engine()->renderQueue() : c.stateFiles ? &app.engine()->persistQueue() : nullptr;
        if (queue) queue->async([&clock, &ending, span = c.frame ? *c.frame : *c.stateFiles] { clock.pass(span, ending); });
      });
      wireQuit(quit, app);
      ASSERT_FALSE(app.engine()->applyLayout(fourOutputs(7)));

      // The pairing file's writer is held until the window's thread stalls, so a forced end finds
      // the Forget still waiting to be written.
      std::shared_future<void> mayGo = writerMayGo.get_future().share();
      app.pairing()->writer()->async([mayGo] { mayGo.wait(); });
      app.pairing()->forget("stage");

      std::thread changer;
      std::string changeReply;
      if (c.changeHolds) {
        // The signal comes while the fifth sink is being made; the window's thread, which refreshes
        // meanwhile, must say that it lives while the change goes on.
        std::promise<void> holding;
        *making = [&clock, &ending, &holding, span = *c.changeHolds](const ScreenOutput& output) {
          if (output.id != "out5") return;
          holding.set_value();
          kill(getpid(), SIGTERM);
          if (!clock.waitForRead(false)) ADD_FAILURE() << "the quit didn't begin";
          clock.pass(span, ending);
        };
        if (c.throughAPI) {
          changer = std::thread([&changeReply, port = app.server()->listeningPort()] {
            changeReply = httptest::localHTTP(port, "PUT", "/layout", outputsText(8, 5));
          });
        } else {
          changer = std::thread([engine = app.engine()] { engine->applyLayout(layoutOf(8, 5)); });
        }
        ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
        app.refresh();
      } else if (c.inRefresh) {
        // The frame begins before the window's thread reads the previews, and the signal comes once
        // the refresh is done.
        std::promise<void> begun;
        app.engine()->renderQueue().async([&clock, &ending, &begun, span = *c.frame] {
          begun.set_value();
          if (!clock.waitForRead(false)) ADD_FAILURE() << "the quit didn't begin";
          clock.pass(span, ending);
        });
        begun.get_future().wait();
        app.refresh();
        kill(getpid(), SIGTERM);
      } else {
        kill(getpid(), SIGTERM);
      }
      // The window's thread takes the quit: the controller stops, its sinks one by one.
      EXPECT_EQ(QCoreApplication::exec(), 0);
      if (changer.joinable()) changer.join();
      // Answered, once written.
      if (c.throughAPI) {
        EXPECT_EQ(changeReply.rfind("HTTP/1.1 200", 0), 0u) << changeReply;
      }
    }
    EXPECT_EQ(ending.happened.load(), c.forced);
    auto layout = DisplayEngine::loadLayout(appFolder() / "layout.json");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->revision, c.changeHolds ? 8 : 7);
    EXPECT_EQ(fileText(pairingFileURL()).find("Stage laptop"), std::string::npos);
    if (!c.forced) continue;
    EXPECT_EQ(ending.ended.get(), 0);
    EXPECT_EQ(ending.pairingFileAtEnd.find("Stage laptop"), std::string::npos) << ending.pairingFileAtEnd;
    EXPECT_NE(ending.pairingFileAtEnd.find("FOH laptop"), std::string::npos) << ending.pairingFileAtEnd;
    bool noticed = false;
    for (const auto& line : log.lines()) {
      if (line.message.find("ending the process now") == std::string::npos) continue;
      noticed = true;
      EXPECT_EQ(line.level, LogLevel::notice) << line.message;
      EXPECT_NE(line.message.find("every queued file is written"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(noticed);
  }
}

// The window's refresh never waits behind a change that holds the engine's state (here a new
// layout's sink being made; a keep list of many hashes holds it step after step): it keeps what it
// showed, and shows the change at the first refresh after it.
TEST_F(QuitWiringTest, TheRefreshKeepsWhatItShowedWhileAChangeHoldsTheEngine) {
  apptest::AppFolders folders;
  ASSERT_TRUE(folders.valid());
  QuitClock clock;  // the sinks' stops take none of it
  std::promise<void> holding, refreshed;
  std::shared_future<void> refreshDone = refreshed.get_future().share();
  auto making = std::make_shared<std::function<void(const ScreenOutput&)>>([&](const ScreenOutput& output) {
    if (output.id != "out5") return;
    holding.set_value();
    if (refreshDone.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the refresh waited behind the change";
  });
  AppController::Setup setup = apptest::controllerSetup();
  auto makeEngine = setup.makeEngine;
  auto sinks = std::make_shared<SlowSinks>(SlowSink::Plan{&clock, {}, false, nullptr, nullptr, nullptr, making});
  setup.makeEngine = [makeEngine, sinks](DisplayEngine::Options options) {
    options.outputs = sinks;
    return makeEngine(std::move(options));
  };
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine());
  ASSERT_FALSE(app.engine()->applyLayout(fourOutputs(7)));
  app.refresh();
  ASSERT_EQ(app.layout().revision, 7);

  std::thread change([engine = app.engine()] { engine->applyLayout(layoutOf(8, 5)); });
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  app.refresh();
  refreshed.set_value();
  EXPECT_EQ(app.layout().revision, 7);
  ASSERT_TRUE(app.health());
  EXPECT_EQ(app.health()->outputs.size(), 4u);
  change.join();

  app.refresh();
  EXPECT_EQ(app.layout().revision, 8);
  EXPECT_EQ(app.health()->outputs.size(), 5u);
}

}  // namespace
}  // namespace tarvel
