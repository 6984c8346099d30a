// NDI outputs on llvmpipe against the simulated runtime: the shape and name they send under, the
// picture that reaches a receiver, the receiver count in the health detail, drops and stopping.
#include <gtest/gtest.h>

#include "../render/GLFixture.hpp"
#include "NDISimFixture.hpp"
#include "fixtures/LogCapture.hpp"
#include "ndi/NDIOutput.hpp"
#include "ndi/NDISupport.hpp"
#include "render/Compositor.hpp"

namespace tarvel::nditest {
namespace {

using gltest::BGRA;

ScreenOutput ndiOutput(const std::string& name, std::optional<std::string> deviceName, int64_t width = 16,
                       int64_t height = 8) {
  ScreenOutput output;
  output.id = "out-" + name;
  output.name = name;
  output.device = {ScreenDevice::Kind::ndi, std::move(deviceName), std::nullopt};
  output.size = {width, height};
  output.frameRate = 29.97;
  return output;
}

class NDIOutputTest : public SimGLTest {
 protected:
  void SetUp() override {
    SimGLTest::SetUp();
    compositor = std::make_unique<Compositor>(gpu());
  }

  std::shared_ptr<NDIOutput> started(const ScreenOutput& output) {
    auto sink = NDIOutput::make(output, gpu(), backend, support, clock.function());
    EXPECT_EQ(sink->state(), OutputSink::State::missing);
    EXPECT_EQ(sink->detail(), "Starting…");
    sink->start();
    EXPECT_TRUE(eventually([&] { return sink->isRunning(); }));
    return sink;
  }

  // One frame of the render loop: the sink's GL work, the fence, the delivery.
  void frame(NDIOutput& sink, const GPUTextureRef& picture) {
    gpu().beginFrame();
    sink.encode(picture, *compositor);
    ASSERT_TRUE(gpu().finishFrame());
    sink.deliver(picture, 0);
  }
  // Sends one frame and waits until it was handed over.
  void sendOne(NDIOutput& sink, const GPUTextureRef& picture) {
    const int64_t before = sink.framesSent();
    frame(sink, picture);
    ASSERT_TRUE(eventually([&] { return sink.framesSent() > before; }));
  }

  std::unique_ptr<Compositor> compositor;
};

TEST_F(NDIOutputTest, ShapeAndNameOfWhatIsSent) {
  struct Case {
    int64_t width;
    PackedLayout::Format format;
    size_t stride;
  };
  for (const Case& c : {Case{1920, PackedLayout::Format::uyvy, 3840}, Case{1921, PackedLayout::Format::bgrx, 7684}}) {
    auto sink = NDIOutput::make(ndiOutput("Wall", "Wall", c.width, 1080), gpu(), backend, support, clock.function());
    EXPECT_EQ(sink->layout().format, c.format) << c.width;
    EXPECT_EQ(sink->layout().bytesPerRow(), c.stride) << c.width;
    EXPECT_EQ(sink->rate(), FrameRateRatio(30000, 1001));
  }
  struct Name {
    std::optional<std::string> device;
    std::string requested;
  };
  for (const Name& n : {Name{std::nullopt, "Big Wall"}, Name{" \n", "Big Wall"}, Name{"  Stage ", "Stage"}}) {
    auto sink = NDIOutput::make(ndiOutput("Big Wall", n.device), gpu(), backend, support, clock.function());
    EXPECT_EQ(sink->requestedName(), n.requested);
  }
}

TEST_F(NDIOutputTest, SendsThePictureAndCountsReceiversOnceASecond) {
  fixtures::LogCapture log;
  auto sink = started(ndiOutput("Wall", "Stage"));
  EXPECT_EQ(sink->detail(), "Sending as “SIMHOST (Stage)”. No receivers yet.");
  // Logged on the sink's queue just after it starts running.
  EXPECT_TRUE(eventually([&] { return log.count("NDI output out-Wall as SIMHOST (Stage)") == 1; }));
  support->report(true);
  ASSERT_TRUE(eventually([&] {
    auto sources = support->report(false).sources;
    return sources.size() == 1 && sources[0].ours;
  }));

  auto receiver = backend->makeReceiver({"SIMHOST (Stage)", std::nullopt}, "Tarvel Display test");
  ASSERT_NE(receiver, nullptr);
  const BGRA colour = {40, 160, 220, 255};
  auto picture = upload(gltest::solidBitmap(16, 8, colour));
  sendOne(*sink, picture);  // reads the count: 1
  EXPECT_EQ(sink->detail(), "Sending as “SIMHOST (Stage)”. 1 receiver.");
  sim().set("connections", 1);
  clock.advance(0.5);
  sendOne(*sink, picture);  // within a second of the last read: not read again
  EXPECT_EQ(sink->detail(), "Sending as “SIMHOST (Stage)”. 1 receiver.");
  clock.advance(0.5);
  sendOne(*sink, picture);
  EXPECT_EQ(sink->detail(), "Sending as “SIMHOST (Stage)”. 2 receivers.");
  receiver.reset();
  sim().set("connections", 0);
  clock.advance(1);
  sendOne(*sink, picture);
  EXPECT_EQ(sink->detail(), "Sending as “SIMHOST (Stage)”. No receivers yet.");

  // What a receiver gets back: the packed UYVY, as BGRX, within the 4:2:2 rounding.
  auto again = backend->makeReceiver({"SIMHOST (Stage)", std::nullopt}, "Tarvel Display test");
  sendOne(*sink, picture);
  sendOne(*sink, picture);  // the runtime reads a frame when the next one arrives
  int result = QXNDICaptureNothing;
  QXNDIFrame got{};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(eventually([&] {
    result = again->capture(200, [&](const QXNDIFrame& f) {
      got = f;
      bytes.assign(f.data, f.data + size_t(f.stride) * size_t(f.height));
    });
    return result == QXNDICaptureVideo;
  }));
  EXPECT_EQ(got.width, 16);
  EXPECT_EQ(got.height, 8);
  EXPECT_EQ(got.format, QXNDIFormatBGRX);
  EXPECT_EQ(got.frameRateN, 30000);
  EXPECT_EQ(got.frameRateD, 1001);
  for (size_t i = 0; i < bytes.size(); i += 4)
    ASSERT_TRUE(gltest::nearPixel({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]}, colour, 3)) << i / 4;
  EXPECT_FALSE(sink->fps() == std::nullopt);

  sink->stop();
  EXPECT_EQ(sink->state(), OutputSink::State::missing);
  EXPECT_EQ(sink->detail(), "Stopped");
  EXPECT_FALSE(sink->fps());
  ASSERT_TRUE(eventually([&] { return sim().get("senders") == 0; }));
  EXPECT_TRUE(eventually([&] { return support->report(false).sources.empty(); }));
}

TEST_F(NDIOutputTest, OddWidthsSendBGRXUnpacked) {
  auto sink = started(ndiOutput("Odd", "Odd", 15, 4));
  auto receiver = backend->makeReceiver({"SIMHOST (Odd)", std::nullopt}, "r");
  auto picture = upload(gltest::solidBitmap(15, 4, {10, 20, 30, 255}));
  sendOne(*sink, picture);
  sendOne(*sink, picture);
  QXNDIFrame got{};
  std::vector<uint8_t> first;
  ASSERT_TRUE(eventually([&] {
    return receiver->capture(200, [&](const QXNDIFrame& f) {
      got = f;
      first.assign(f.data, f.data + 4);
    }) == QXNDICaptureVideo;
  }));
  EXPECT_EQ(got.stride, 60);
  EXPECT_EQ(got.format, QXNDIFormatBGRX);
  EXPECT_EQ(first, (std::vector<uint8_t>{10, 20, 30, 255}));
}

TEST_F(NDIOutputTest, AFrameWhileOneIsHandedOverIsDroppedAndOtherSizesIgnored) {
  auto sink = started(ndiOutput("Wall", "Busy"));
  auto picture = upload(gltest::solidBitmap(16, 8, {0, 0, 0, 255}));
  sim().set("stallSends", 1);
  frame(*sink, picture);
  frame(*sink, picture);
  EXPECT_EQ(sink->dropped(), 1);
  frame(*sink, upload(gltest::solidBitmap(8, 8, {0, 0, 0, 255})));  // not the output's size
  EXPECT_EQ(sink->dropped(), 1);
  sim().set("stallSends", 0);
  ASSERT_TRUE(eventually([&] { return sink->framesSent() == 1; }));
  sendOne(*sink, picture);
  EXPECT_EQ(sink->dropped(), 1);
}

TEST_F(NDIOutputTest, StopBeforeTheSenderIsMadeLeavesNothingRunning) {
  sim().set("stallSends", 0);
  auto sink = NDIOutput::make(ndiOutput("Wall", "Early"), gpu(), backend, support, clock.function());
  sink->stop();
  sink->start();  // the start work finds the output stopped
  sink.reset();   // waits for the output's queue
  EXPECT_EQ(sim().get("senders"), 0);

  // Dropped without a stop: the sender goes and its name is no longer ours, so another program's
  // source of that name isn't taken for one of ours.
  auto dropped = started(ndiOutput("Wall", "Dropped"));
  dropped.reset();
  // The start work may still hold the output for a moment after it reports running; the last
  // holder then lets the sender go.
  EXPECT_TRUE(eventually([&] { return sim().get("senders") == 0; }));
  auto foreign = backend->makeSender("Dropped");
  support->report(true);
  ASSERT_TRUE(eventually([&] { return support->report(false).sources.size() == 1; }));
  EXPECT_FALSE(support->report(false).sources[0].ours);

  sim().set("refuseSender", 1);
  fixtures::LogCapture log;
  auto refused = NDIOutput::make(ndiOutput("Wall", "Refused"), gpu(), backend, support, clock.function());
  refused->start();
  ASSERT_TRUE(eventually([&] { return refused->state() == OutputSink::State::failed; }));
  EXPECT_EQ(refused->detail(), "NDI® couldn’t make a source called “Refused”.");
  // Logged on the sink's queue just after the state changed.
  EXPECT_TRUE(eventually([&] { return log.count("NDI output out-Wall didn't start") == 1; }));
  refused->stop();
  EXPECT_EQ(refused->detail(), "Stopped");
}

}  // namespace
}  // namespace tarvel::nditest
