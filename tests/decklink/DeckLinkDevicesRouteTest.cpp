// GET /decklink/devices over a real socket: the engine's DeckLink support lists the devices
// afresh and names the layout's outputs that use them; without a driver, or without support, the
// report says so.

#include <gtest/gtest.h>

#include "DeckLinkFixture.hpp"
#include "Scenarios.hpp"
#include "SimDriver.hpp"
#include "control/ControlFixture.hpp"
#include "decklink/DeckLinkOutput.hpp"
#include "decklink/DeckLinkSupport.hpp"

namespace tarvel::testing {
namespace {

using controltest::Client;
using controltest::request;

// Each test hands devices() a DeckLink support and perhaps a layout; it builds an engine around
// them, serves it on a local port and returns the JSON of one GET. The engine and server stay in
// the fixture, so they outlive the call and are taken down in TearDown.
class DevicesRouteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server was built over the engine, so it goes first. The empty task then waits for work
    // already on the persist queue before the engine is let go; the check covers a test that ended
    // before an engine existed.
    server.reset();
    if (engine) {
      engine->stop();
      engine->persistQueue().sync([] {});
    }
    engine.reset();
  }
  Json devices(std::shared_ptr<DeckLinkSupport> support, const ScreenLayout& layout = {}) {
    DisplayEngine::Options options;
    options.mediaFolder = folder / "Media";
    options.clock = std::make_shared<ManualClock>();
    options.autoPrune = false;
    // The output factory and the engine get the same support object, so the report can match its
    // devices with the outputs that use them.
    options.outputs = std::make_shared<StandardOutputFactory>(true, false, nullptr, support);
    options.deckLink = support;
    engine = DisplayEngine::make(options, testGPU());
    engine->applyLayout(layout);
    // Outputs settle before the request, since the last test expects its device to be busy with
    // playback by then. Other kinds of sink fail the cast and are passed over.
    for (auto& [id, sink] : engine->sinks())
      if (auto sdi = std::dynamic_pointer_cast<DeckLinkOutput>(sink)) sdi->settle();
    ControlServer::Options serverOptions;
    // Port 0 lets the system pick a free port, so the client has to ask for the real one after the
    // start.
    serverOptions.port = 0;
    serverOptions.advertise = false;
    serverOptions.threads = 2;
    serverOptions.hostName = "display-host";
    server = std::make_unique<ControlServer>(engine, serverOptions);
    server->start();
    EXPECT_TRUE(server->isReady()) << server->lastError().value_or("");
    Client client(server->listeningPort());
    auto reply = client.request(request("GET", "/decklink/devices"));
    // ASSERT_ macros only work in functions returning void, so a missing reply is recorded here
    // and a null Json goes back to the caller.
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return reply->json();
  }

  enginetest::TempFolder folder;
  std::shared_ptr<DisplayEngine> engine;
  std::unique_ptr<ControlServer> server;
};

TEST_F(DevicesRouteTest, WithoutADriver) {
  // This must stay in scope until the reply is in, so that the support's load finds no driver.
  OtherDriver missing(SimDriver::missingPath());
  Json reply = devices(DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; }));
  EXPECT_EQ(reply, Json::parse(R"({"status": "noDriver", "detail": "Blackmagic’s Desktop Video isn’t installed",
                                   "sdk": "16.0, 15.3.1 interfaces", "devices": []})"));
}

TEST_F(DevicesRouteTest, WithoutDeckLinkSupport) {
  Json reply = devices(DeckLinkSupport::notBuilt());
  EXPECT_EQ(reply, Json::parse(R"({"status": "notBuilt", "detail": "DeckLink support isn’t in this build",
                                   "devices": []})"));
}

TEST_F(DevicesRouteTest, TheDuoWithAnOutputUsingADevice) {
  SimDriver::get().loadExample("duo-2.json");
  auto support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; });
  ScreenLayout layout;
  // The device is chosen by display name with no port. Id and name of the output are both
  // "program", the text expected in usedBy.
  layout.outputs = {sdiOutput("program", "DeckLink Duo 2 (2)", std::nullopt)};
  Json reply = devices(support, layout);
  EXPECT_EQ(reply["status"], "ready");
  EXPECT_EQ(reply["driver"], "15.3.1");
  EXPECT_EQ(reply["sdk"], "16.0, 15.3.1 interfaces");
  EXPECT_FALSE(reply.contains("detail"));
  // Stops the test on a wrong count, before the entries are read by index.
  ASSERT_EQ(reply["devices"].size(), 4u);
  EXPECT_EQ(reply["devices"][0]["usedBy"], Json::array());
  EXPECT_EQ(reply["devices"][1]["usedBy"], Json::parse(R"(["program"])"));
  auto device = DeckLinkDeviceList::Device::decode(reply["devices"][1]);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "DeckLink Duo 2 (2)");
  EXPECT_EQ(device->id, "00001A2C");
  EXPECT_EQ(device->ports, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(device->outputPorts, (std::vector<int64_t>{4}));
  // The output plays on it by now, which the driver reports too.
  EXPECT_EQ(device->summary(),
            "SDI 3 and 4 · in on SDI 3, out on SDI 4 at once · two sub-devices, full duplex · "
            "busy (playback) · used by program");
}

}  // namespace
}  // namespace tarvel::testing
