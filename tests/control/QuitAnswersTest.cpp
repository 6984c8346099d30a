// A change answered once the quit has begun is on disk when its answer comes, whether the quit began
// while the change was being made or after it was made, before its answer went out: the answer is
// what tells a sibling the change is kept, and the process may be killed right after it. The quit
// begins here as the application begins it, by closing the control API's gate. The state files'
// queue is held until the answer waits behind it, so an answer that did not wait comes while the
// file still holds the old layout.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "control/ControlFixture.hpp"
#include "control/ControlRoutes.hpp"
#include "engine/OutputSink.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::request;
using controltest::waitUntil;

std::atomic<bool> quitSignal{false};

// Sinks that do nothing, and run `making` as one is made (with the engine's state held, a layout
// being applied).
class HeldSinks final : public OutputFactory {
 public:
  class Sink final : public OutputSink {
   public:
    explicit Sink(std::string id) : id_(std::move(id)) {}
    const std::string& outputID() const override { return id_; }
    State state() const override { return State::running; }
    std::optional<std::string> detail() const override { return std::nullopt; }
    void stop() override {}

   private:
    std::string id_;
  };

  OutputSinkRef makeSink(const ScreenOutput& output, GPU&) override {
    std::function<void()> hook;
    {
      std::lock_guard hold(lock_);
      hook = making_;
    }
    if (hook) hook();
    return std::make_shared<Sink>(output.id);
  }
  void setMaking(std::function<void()> making) {
    std::lock_guard hold(lock_);
    making_ = std::move(making);
  }

 private:
  std::mutex lock_;
  std::function<void()> making_;  // lock_
};

std::string layoutText(int revision, bool withOutput) {
  return R"({"version": 1, "revision": )" + std::to_string(revision) +
         R"(, "canvases": [], "inputs": [], "outputs": [)" +
         (withOutput ? R"({"id": "out1", "device": {"kind": "preview"}, "size": {"width": 8, "height": 8}})" : "") +
         "]}";
}

class QuitAnswersTest : public controltest::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The fixture's server over an engine whose sinks the test holds.
    server.reset();
    engine->stop();
    engine->persistQueue().sync([] {});
    DisplayEngine::Options options;
    options.stateFolder = folder / "state";
    options.mediaFolder = folder / "Media";
    options.clock = engineClock;
    options.autoPrune = false;
    options.host = "test-host";
    options.outputs = sinks;
    engine = DisplayEngine::make(options, controltest::sharedGPU());
    startServer();
  }

  std::optional<int64_t> revisionOnDisk() {
    auto layout = DisplayEngine::loadLayout(folder / "state" / "layout.json");
    return layout ? std::optional<int64_t>(layout->revision) : std::nullopt;
  }

  const std::shared_ptr<HeldSinks> sinks = std::make_shared<HeldSinks>();
};

TEST_F(QuitAnswersTest, AChangeAnsweredOnceTheQuitBeganIsOnDiskWhenItsAnswerComes) {
  enum class QuitBegins { whileTheChangeIsMade, afterItWasMadeBeforeItsAnswer };
  // The quit begins as a quit signal comes, which the application's gate asks after; it is taken
  // back after each case.
  server->routes().changes()->closeWhile([] { return quitSignal.load(); });
  int revision = 1;
  for (QuitBegins when : {QuitBegins::whileTheChangeIsMade, QuitBegins::afterItWasMadeBeforeItsAnswer}) {
    SCOPED_TRACE(when == QuitBegins::whileTheChangeIsMade ? "while the change is made"
                                                          : "after it was made, before its answer");
    Client client(port);
    ASSERT_EQ(client.request(request("PUT", "/layout", layoutText(++revision, false)))->status, 200);
    ASSERT_TRUE(waitUntil([&] { return revisionOnDisk() == revision; }));

    // The queue writes nothing until the answer waits behind it (its write and its wait both
    // queued), or the answer came without waiting.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> released;
    engine->persistQueue().async([queue = &engine->persistQueue(), answered, &released] {
      waitUntil([&] { return queue->counts().pending >= 2 || answered->load(); }, 60);
      released.set_value();
    });
    std::function<void()> quitBegins = [] { quitSignal = true; };
    if (when == QuitBegins::whileTheChangeIsMade) {
      sinks->setMaking(quitBegins);
    } else {
      server->routes().setBeforeAnswerForTesting(quitBegins);
    }

    auto reply = client.request(request("PUT", "/layout", layoutText(++revision, true)));
    const std::optional<int64_t> onDiskAtTheAnswer = revisionOnDisk();
    *answered = true;
    released.get_future().wait();
    sinks->setMaking(nullptr);
    server->routes().setBeforeAnswerForTesting(nullptr);
    quitSignal = false;

    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(onDiskAtTheAnswer, revision) << "answered with success before its file was written";
  }
}

}  // namespace
}  // namespace tarvel
