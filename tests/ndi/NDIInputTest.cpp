// NDI inputs against the simulated runtime: the texts for each state of the search, pictures as
// the render queue gets them (BGRA premultiplied, BGRX opaque), and the connection kept through
// pauses but dropped on errors and when the source goes away.
#include <gtest/gtest.h>

#include "../render/GLFixture.hpp"
#include "NDISimFixture.hpp"
#include "fixtures/LogCapture.hpp"
#include "media/VideoWorkers.hpp"
#include "ndi/NDIInput.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel::nditest {
namespace {

using gltest::BGRA;

ScreenInput ndiInput(std::optional<std::string> source) {
  ScreenInput input;
  input.id = "cam";
  input.name = "Camera input";
  input.device = {ScreenDevice::Kind::ndi, std::move(source), std::nullopt};
  return input;
}

class NDIInputTest : public SimGLTest {
 protected:
  std::shared_ptr<LiveInput> input(std::optional<std::string> source) {
    return support->makeInput(ndiInput(std::move(source)), gpu(), {});
  }
  bool detailBecomes(LiveInput& live, const std::optional<std::string>& text) {
    bool ok = eventually([&] { return live.detail() == text; }, std::chrono::seconds(10));
    if (!ok) ADD_FAILURE() << "detail is " << live.detail().value_or("(nothing)");
    return ok;
  }
  // Sends one frame and hands it to the runtime at once.
  static void send(NDISending& sender, const std::vector<uint8_t>& pixels, int width, QXNDIFormat format) {
    sendFrame(sender, pixels, width, 1, format);
  }
};

TEST_F(NDIInputTest, TextsWhileLooking) {
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
    auto unnamed = input(blank);
    EXPECT_EQ(unnamed->detail(), "No NDI® source named in the layout");
    EXPECT_EQ(support->discovery()->state().startedAt, std::nullopt);  // no loop, no search
  }

  auto camera = input("Camera");
  EXPECT_EQ(camera->detail(), "Looking for “Camera”…");
  sim().addSource("B (Camera)", nullptr);
  sim().addSource("A (Camera)", nullptr);
  detailBecomes(*camera, "2 sources are called “Camera”: A (Camera), B (Camera). Name the computer too.");

  sim().reset();
  for (const char* name : {"M1 (one)", "M1 (two)", "M1 (three)", "M1 (four)", "M1 (five)", "M1 (six)"})
    sim().addSource(name, nullptr);
  clock.advance(1);
  detailBecomes(*camera, "Looking for “Camera”…");
  clock.advance(2);  // 3 s after the search started
  detailBecomes(*camera, "No NDI® source called “Camera”. Seen: M1 (five), M1 (four), M1 (one), M1 (six) and 2 more.");
  sim().reset();
  detailBecomes(*camera, "No NDI® sources on the network");
  camera->stop();
}

TEST_F(NDIInputTest, PicturesReachTheRenderQueueAndPausesKeepTheConnection) {
  auto sender = backend->makeSender("Cam");
  auto live = input("cam");
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  // The runtime counts the receiver before the input takes it as its connection.
  ASSERT_TRUE(detailBecomes(*live, "Connecting to “SIMHOST (Cam)”…"));
  clock.advance(2);
  EXPECT_EQ(live->detail(), "No picture from “SIMHOST (Cam)” yet");
  EXPECT_EQ(live->texture(), nullptr);

  // BGRA is premultiplied; BGRX is opaque whatever its fourth byte says.
  struct Case {
    QXNDIFormat format;
    std::vector<uint8_t> sent;
    BGRA shown;
  };
  const Case cases[] = {
      {QXNDIFormatBGRA, {200, 100, 50, 128, 10, 20, 30, 255}, {100, 50, 25, 128}},
      {QXNDIFormatBGRX, {200, 100, 50, 0, 10, 20, 30, 7}, {200, 100, 50, 255}},
  };
  for (const Case& c : cases) {
    const int64_t freed = sim().get("freed");
    send(*sender, c.sent, 2, c.format);
    ASSERT_TRUE(eventually([&] { return sim().get("freed") > freed; }));
    GPUTextureRef texture = live->texture();
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(live->detail(), std::nullopt);
    Bitmap shown = read(*texture);
    ASSERT_EQ(shown.width, 2);
    EXPECT_TRUE(gltest::nearPixel(gltest::pixelAt(shown, 0, 0), c.shown, 0));
    EXPECT_TRUE(gltest::nearPixel(gltest::pixelAt(shown, 1, 0), {10, 20, 30, 255}, 0));
  }
  EXPECT_EQ(live->texture(), live->texture());  // the same frame is handed out once

  clock.advance(1.5);  // a pause
  EXPECT_EQ(live->detail(), "“SIMHOST (Cam)” stopped sending");
  EXPECT_EQ(live->texture(), nullptr);
  const int64_t freed = sim().get("freed");
  send(*sender, {1, 2, 3, 255, 4, 5, 6, 255}, 2, QXNDIFormatBGRX);
  ASSERT_TRUE(eventually([&] { return sim().get("freed") > freed; }));
  EXPECT_EQ(live->detail(), std::nullopt);
  EXPECT_NE(live->texture(), nullptr);
  EXPECT_EQ(sim().get("receivers"), 1);  // never reconnected

  // A picture it can't show leaves nothing new to upload.
  sim().set("passUYVY", 1);
  auto raw = backend->makeSender("Raw");
  auto other = input("Raw");
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 2; }));
  const int64_t before = sim().get("freed");
  send(*raw, {128, 16, 128, 16}, 2, QXNDIFormatUYVY);
  ASSERT_TRUE(eventually([&] { return sim().get("freed") >= before + 1; }));
  EXPECT_EQ(other->texture(), nullptr);
  live->stop();
  other->stop();
}

// BGRX rows are copied several pixels a step: widths that end a step and that leave pixels over,
// rows with padding past the width, and every X byte value made opaque.
TEST_F(NDIInputTest, BGRXPicturesOfAnyWidthArriveWhole) {
  auto sender = backend->makeSender("Cam");
  auto live = input("cam");
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  for (int width : {1, 4, 7, 9}) {
    SCOPED_TRACE(width);
    const int height = 2, stride = width * 4 + 8;
    std::vector<uint8_t> sent(size_t(stride) * height);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 37 + width);
    QXNDIFrame frame{width, height, stride, QXNDIFormatBGRX, 30, 1, sent.data()};
    const int64_t freed = sim().get("freed");
    sender->send(frame);
    sender->flush();
    ASSERT_TRUE(eventually([&] { return sim().get("freed") > freed; }));
    GPUTextureRef texture = live->texture();
    ASSERT_NE(texture, nullptr);
    Bitmap shown = read(*texture);
    ASSERT_EQ(shown.width, width);
    ASSERT_EQ(shown.height, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = sent.data() + size_t(y) * size_t(stride) + size_t(x) * 4;
        EXPECT_TRUE(gltest::nearPixel(gltest::pixelAt(shown, x, y), {p[0], p[1], p[2], 255}, 0)) << x << "," << y;
      }
    }
  }
  live->stop();
}

TEST_F(NDIInputTest, ErrorsAndVanishedSourcesDropTheReceiver) {
  auto sender = backend->makeSender("Cam");
  auto live = input("SIMHOST (Cam)");
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  sim().set("captureErrors", 1);
  detailBecomes(*live, "Lost “SIMHOST (Cam)”");
  EXPECT_EQ(sim().get("receivers"), 0);
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));  // looked for again

  // Quiet for 5 s and no longer listed: dropped, and the search starts over.
  clock.advance(3);
  sim().hide("SIMHOST (Cam)", true);
  clock.advance(5);
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 0; }));
  detailBecomes(*live, "No NDI® sources on the network");

  // Quiet but still listed: the receiver stays however long it is silent.
  sim().hide("SIMHOST (Cam)", false);
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  clock.advance(10);
  detailBecomes(*live, "No picture from “SIMHOST (Cam)” yet");
  EXPECT_EQ(sim().get("receivers"), 1);

  // A stop's loop is joined off the caller; once the joiner is done it has let go of its receiver.
  live->stop();
  VideoWorkers::shared().waitForAll();
  EXPECT_EQ(sim().get("receivers"), 0);
  live.reset();
}

TEST_F(NDIInputTest, AFrameOfImpossibleSizeIsRefusedGivenBackAndReceivingGoesOn) {
  auto sender = backend->makeSender("Cam");
  auto live = input("Cam");
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  ASSERT_TRUE(detailBecomes(*live, "Connecting to “SIMHOST (Cam)”…"));

  // The next frame claims far more pixels than any texture holds (and than memory could).
  sim().set("claimHugeFrames", 1);
  send(*sender, {1, 2, 3, 255, 4, 5, 6, 255}, 2, QXNDIFormatBGRX);
  ASSERT_TRUE(eventually([&] { return sim().get("freed") == 1; }));
  EXPECT_EQ(sim().get("held"), 0);
  EXPECT_EQ(live->texture(), nullptr);

  // The loop lives on: the next frame is shown on the same connection.
  send(*sender, {10, 20, 30, 255, 40, 50, 60, 255}, 2, QXNDIFormatBGRX);
  ASSERT_TRUE(eventually([&] { return sim().get("freed") == 2; }));
  GPUTextureRef texture = live->texture();
  ASSERT_NE(texture, nullptr);
  EXPECT_TRUE(gltest::nearPixel(gltest::pixelAt(read(*texture), 1, 0), {40, 50, 60, 255}, 0));
  EXPECT_EQ(live->detail(), std::nullopt);
  EXPECT_EQ(sim().get("receivers"), 1);
  live->stop();
}

// A picture is refused only when it can't be shown: a size no texture can have (before any memory is
// taken for it) or a format other than BGRX and BGRA. Each refusal is counted and told on the card,
// and logged once per source and reason; the next good picture shows on the same connection.
TEST_F(NDIInputTest, PicturesItCantShowAreRefusedToldAndLoggedOncePerReason) {
  fixtures::LogCapture log;
  sim().set("passUYVY", 1);
  auto sender = backend->makeSender("Cam");
  auto live = std::dynamic_pointer_cast<NDIInput>(input("Cam"));
  ASSERT_TRUE(live);
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  ASSERT_TRUE(detailBecomes(*live, "Connecting to “SIMHOST (Cam)”…"));

  const int side = gpu().maxTextureSize();
  const std::string past = std::to_string(side + 1);
  const std::string most = ", larger than OpenGL here can hold (at most " + std::to_string(side) + " a side)";
  const std::string cantShow = "The source sends a picture Tarvel Display can’t show";
  struct Case {
    int width, height;
    QXNDIFormat format;
    std::string told;
  };
  const Case cases[] = {
      {side + 1, 1, QXNDIFormatBGRX, "“SIMHOST (Cam)” sends pictures of " + past + "×1" + most},
      {1, side + 1, QXNDIFormatBGRA, "“SIMHOST (Cam)” sends pictures of 1×" + past + most},
      {2, 1, QXNDIFormatUYVY, cantShow},
      {4, 1, QXNDIFormatUYVY, cantShow},
  };
  int64_t freed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    const int stride = c.format == QXNDIFormatUYVY ? c.width * 2 : c.width * 4;
    std::vector<uint8_t> pixels(size_t(stride) * size_t(c.height), 128);
    QXNDIFrame frame{c.width, c.height, stride, c.format, 30, 1, pixels.data()};
    sender->send(frame);
    sender->flush();
    ASSERT_TRUE(eventually([&] { return sim().get("freed") == freed + 1; }));
    ++freed;
    EXPECT_EQ(live->texture(), nullptr);
    EXPECT_EQ(live->detail(), c.told);
  }
  EXPECT_EQ(live->framesReceived(), 0u);
  EXPECT_EQ(live->framesRefused(), std::size(cases));
  // Once per source and reason, with the first size or format.
  int logged = 0;
  for (const auto& line : log.lines()) logged += line.message.starts_with("NDI input cam: ") ? 1 : 0;
  EXPECT_EQ(logged, 2);
  EXPECT_EQ(log.count("NDI input cam: “SIMHOST (Cam)” sends pictures of " + past + "×1" + most), 1);
  EXPECT_EQ(log.count("NDI input cam: “SIMHOST (Cam)” sends a picture Tarvel Display can’t show (UYVY, 2×1, 4 bytes a "
                      "row)"),
            1);

  send(*sender, {10, 20, 30, 255, 40, 50, 60, 255}, 2, QXNDIFormatBGRX);
  ASSERT_TRUE(eventually([&] { return sim().get("freed") == freed + 1; }));
  EXPECT_NE(live->texture(), nullptr);
  EXPECT_EQ(live->detail(), std::nullopt);
  live->stop();
}

// Pictures past the memory NDI inputs may hold together are refused: the card says so rather than
// that the source stopped sending while it sends, the log tells it once per source, and the next
// picture that has room is shown on the same connection.
TEST_F(NDIInputTest, PicturesPastTheMemoryBoundAreToldAsSuchNotAsAStoppedSource) {
  fixtures::LogCapture log;
  auto tight = std::make_shared<NDISupport>(
      [] {
        return NDIRuntime::load({{simPath(), "sim"}});
      },
      clock.function(), int64_t(1) << 20);
  auto sender = backend->makeSender("Cam");
  auto live = std::dynamic_pointer_cast<NDIInput>(tight->makeInput(ndiInput("Cam"), gpu(), {}));
  ASSERT_TRUE(live);
  ASSERT_TRUE(detailBecomes(*live, "Connecting to “SIMHOST (Cam)”…"));
  send(*sender, {1, 2, 3, 255, 4, 5, 6, 255}, 2, QXNDIFormatBGRX);
  ASSERT_TRUE(eventually([&] { return live->framesReceived() == 1; }));
  ASSERT_NE(live->texture(), nullptr);

  const std::string told =
      "“SIMHOST (Cam)” sends pictures of 1024×512, past what is left of the memory NDI® inputs may hold (1 MiB in all)";
  const std::vector<uint8_t> large(size_t(1024) * 512 * 4, 90);
  for (uint64_t i = 1; i <= 3; ++i) {
    sendFrame(*sender, large, 1024, 512);
    ASSERT_TRUE(eventually([&] { return live->framesRefused() == i; }));
    EXPECT_EQ(live->detail(), told);
    clock.advance(1.5);  // long past a picture's freshness: the source still sends
    EXPECT_EQ(live->detail(), told);
  }
  EXPECT_EQ(live->framesReceived(), 1u);
  EXPECT_EQ(log.count("NDI input cam: " + told), 1);
  // Nothing gave way: no picture waited, so the store says nothing of its own.
  EXPECT_EQ(tight->pictures()->gaveWay(), 0u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("gives way"), std::string::npos) << line.message;

  send(*sender, {10, 20, 30, 255, 40, 50, 60, 255}, 2, QXNDIFormatBGRX);
  ASSERT_TRUE(eventually([&] { return live->framesReceived() == 2; }));
  EXPECT_NE(live->texture(), nullptr);
  EXPECT_EQ(live->detail(), std::nullopt);
  live->stop();
}

TEST_F(NDIInputTest, RefusedReceiversAreRetried) {
  auto sender = backend->makeSender("Cam");
  sim().set("refuseReceiver", 1);
  auto live = input("Cam");
  detailBecomes(*live, "Couldn’t connect to “SIMHOST (Cam)”");
  sim().set("refuseReceiver", 0);
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  live->stop();
}

}  // namespace
}  // namespace tarvel::nditest
