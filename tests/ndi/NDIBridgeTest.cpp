// The C bridging layer against the simulated runtime and against libraries it must refuse.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NDISimFixture.hpp"
#include "ndi/bridge/NDIBridge.h"

namespace tarvel::nditest {
namespace {

class NDIBridgeTest : public SimTest {
 protected:
  // Runs after the test's body, so a test must destroy its senders, finders and receivers itself
  // before it ends: the runtime they came from is released here.
  ~NDIBridgeTest() override {
    for (QXNDIRuntime* runtime : loaded_) QXNDIRelease(runtime);
  }
  // Released when the test ends.
  QXNDIRuntime* load(const std::string& path) {
    char error[1024] = {};
    QXNDIRuntime* runtime = QXNDILoad(path.c_str(), error, sizeof error);
    EXPECT_NE(runtime, nullptr) << error;
    // A failed load is reported but doesn't stop the test, so callers that go on to use the
    // runtime assert on it first.
    if (runtime) loaded_.push_back(runtime);
    return runtime;
  }
  QXNDIRuntime* load() { return load(simPath()); }

 private:
  std::vector<QXNDIRuntime*> loaded_;
};

TEST_F(NDIBridgeTest, NullHandlesDoNothingAndGiveNeutralAnswers) {
  // Both buffers start with a known text, so the checks below can tell that a refused call left
  // them alone.
  char name[8] = "keep", url[8] = "keep";
  EXPECT_STREQ(QXNDIVersion(nullptr), "");
  EXPECT_FALSE(QXNDIInitialize(nullptr));
  EXPECT_EQ(QXNDICreateSender(nullptr, "x", nullptr), nullptr);
  EXPECT_EQ(QXNDICreateFinder(nullptr, true, nullptr, nullptr), nullptr);
  EXPECT_EQ(QXNDICreateReceiver(nullptr, "x", nullptr, "r"), nullptr);
  // Calls without a result, here and at the end, pass simply by returning.
  QXNDISendVideo(nullptr, nullptr);
  EXPECT_EQ(QXNDISenderConnections(nullptr), 0);
  EXPECT_FALSE(QXNDISenderSourceName(nullptr, name, sizeof name, url, sizeof url));
  EXPECT_STREQ(name, "keep");
  EXPECT_STREQ(url, "keep");
  EXPECT_FALSE(QXNDIFinderWait(nullptr, 0));
  EXPECT_EQ(QXNDIFinderSources(nullptr), 0u);
  EXPECT_EQ(QXNDIFinderSourceName(nullptr, 0), nullptr);
  EXPECT_EQ(QXNDIFinderSourceURL(nullptr, 0), nullptr);
  // Without a receiver the answer is an error, not "nothing yet", so a caller can tell a dead
  // handle from a quiet source.
  EXPECT_EQ(QXNDICapture(nullptr, nullptr, 0), QXNDICaptureError);
  EXPECT_EQ(QXNDIReceiverConnections(nullptr), 0);
  QXNDIFreeFrame(nullptr);
  QXNDIDestroySender(nullptr);
  QXNDIDestroyFinder(nullptr);
  QXNDIDestroyReceiver(nullptr);
  QXNDIRelease(nullptr);
}

TEST_F(NDIBridgeTest, LoadRefusesWhatIsNotAUsableNDI6Runtime) {
  const std::filesystem::path plain =
      std::filesystem::temp_directory_path() / ("tarvel-ndi-plain-" + std::to_string(::getpid()) + "-libndi.so.6");
  // The file exists and can be read, so the load fails on its content and not on a missing path.
  std::ofstream(plain) << "not a library";
  struct Case {
    std::string path;
    std::string reason;  // empty: the loader's own text, which names the file
  };
  const Case cases[] = {
      {plain.string(), ""},
      {fixtureFolder("noentry") + "/libndi.so.6", "it isn’t an NDI 6 runtime (no NDIlib_v6_load)"},
      {fixtureFolder("incomplete") + "/libndi.so.6", "it’s an NDI runtime this build can’t use (no recv_capture_v3)"},
  };
  for (const Case& c : cases) {
    char error[1024];
    // Fills the buffer without a single NUL, so reading it as a string below relies on the load
    // having ended its own text.
    std::memset(error, 'x', sizeof error);
    EXPECT_EQ(QXNDILoad(c.path.c_str(), error, sizeof error), nullptr) << c.path;
    // The loader's wording varies between systems, so only the path in it is checked. The layer's
    // own reasons are compared whole.
    if (c.reason.empty())
      EXPECT_NE(std::string(error).find(c.path), std::string::npos) << error;
    else
      EXPECT_EQ(std::string(error), c.reason);
    // A null buffer or one of size 0 receives nothing.
    char untouched[4] = "abc";
    EXPECT_EQ(QXNDILoad(c.path.c_str(), nullptr, 16), nullptr);
    EXPECT_EQ(QXNDILoad(c.path.c_str(), untouched, 0), nullptr);
    EXPECT_STREQ(untouched, "abc");
  }
  // Six bytes hold five characters and the NUL. The full reason starts "it isn’t an NDI 6
  // runtime", so the cut falls right after "it is".
  char small[6];
  EXPECT_EQ(QXNDILoad((fixtureFolder("noentry") + "/libndi.so.6").c_str(), small, sizeof small), nullptr);
  EXPECT_STREQ(small, "it is");  // cut to the buffer, NUL-terminated
  std::filesystem::remove(plain);
}

TEST_F(NDIBridgeTest, ATableWithoutAMemberTheLayerCallsIsRefusedByItsName) {
  const std::string path = fixtureFolder("incomplete") + "/libndi.so.6";
  // The dynamic loader keeps one shared copy of a library for each file in a process. This handle
  // therefore reaches the same variables as the loads below, and it keeps the copy, with the
  // setting made in it, alive between refused loads.
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto without = reinterpret_cast<void (*)(const char*)>(dlsym(library, "tarvelFakeRuntimeWithout"));
  ASSERT_NE(without, nullptr);
  for (const char* member :
       {"initialize", "send_create", "send_destroy", "send_send_video_async_v2", "send_get_no_connections",
        "send_get_source_name", "find_create_v2", "find_destroy", "find_wait_for_sources", "find_get_current_sources",
        "recv_create_v3", "recv_destroy", "recv_capture_v3", "recv_free_video_v2", "recv_get_no_connections"}) {
    // Takes one member out of the table at a time. The refusal must name exactly that one, which
    // also shows that the member before it is back.
    without(member);
    char error[1024] = {};
    EXPECT_EQ(QXNDILoad(path.c_str(), error, sizeof error), nullptr) << member;
    EXPECT_EQ(std::string(error), std::string("it’s an NDI runtime this build can’t use (no ") + member + ")");
  }
  // The version is the one member a runtime may lack: its text is then empty.
  without("");
  // With nothing taken out the load succeeds, and the fixture keeps this runtime until the test
  // ends.
  QXNDIRuntime* runtime = load(path);
  ASSERT_NE(runtime, nullptr);
  EXPECT_STREQ(QXNDIVersion(runtime), "");
  // Puts back the gap that the refusal test above expects of this library. The runtime just loaded
  // still holds the copy, so dlclose alone wouldn't bring back its first state.
  without("recv_capture_v3");
  dlclose(library);
}

TEST_F(NDIBridgeTest, VersionIsCutTo255Bytes) {
  QXNDIRuntime* runtime = load(fixtureFolder("longversion") + "/libndi.so.6");
  ASSERT_NE(runtime, nullptr);
  std::string version = QXNDIVersion(runtime);
  ASSERT_EQ(version.size(), 255u);
  // The alphabet and one letter more: the text is kept from its start and the cut takes the end.
  EXPECT_EQ(version.substr(0, 27), "abcdefghijklmnopqrstuvwxyza");
}

TEST_F(NDIBridgeTest, SendersAreListedByFindersAndCountTheirReceivers) {
  QXNDIRuntime* runtime = load();
  ASSERT_TRUE(QXNDIInitialize(runtime));
  QXNDISender* sender = QXNDICreateSender(runtime, "Stage", nullptr);
  ASSERT_NE(sender, nullptr);
  char name[512], url[512];
  ASSERT_TRUE(QXNDISenderSourceName(sender, name, sizeof name, url, sizeof url));
  // The name given at creation comes back with the host in front and itself in brackets. Finders
  // list this full form, and a receiver has to ask for it.
  EXPECT_STREQ(name, "SIMHOST (Stage)");

  QXNDIFinder* finder = QXNDICreateFinder(runtime, true, nullptr, nullptr);
  ASSERT_NE(finder, nullptr);
  ASSERT_EQ(QXNDIFinderSources(finder), 1u);
  EXPECT_STREQ(QXNDIFinderSourceName(finder, 0), "SIMHOST (Stage)");
  // The finder's address must equal the one the sender gave for itself, so either can be used to
  // find the source.
  EXPECT_STREQ(QXNDIFinderSourceURL(finder, 0), url);
  EXPECT_EQ(QXNDIFinderSourceName(finder, 1), nullptr);  // index equal to the count
  EXPECT_EQ(QXNDIFinderSourceURL(finder, 1), nullptr);

  EXPECT_EQ(QXNDISenderConnections(sender), 0);
  QXNDIReceiver* receiver = QXNDICreateReceiver(runtime, "SIMHOST (Stage)", nullptr, "Tarvel Display test");
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(QXNDIReceiverConnections(receiver), 1);
  EXPECT_EQ(QXNDISenderConnections(sender), 1);
  // Goes first so that the sender, still alive, can be seen counting back from 1 to 0. The finder
  // and sender follow before the fixture releases the runtime.
  QXNDIDestroyReceiver(receiver);
  EXPECT_EQ(QXNDISenderConnections(sender), 0);
  QXNDIDestroyFinder(finder);
  QXNDIDestroySender(sender);
}

TEST_F(NDIBridgeTest, CapturesLendOneFrameAtATimeAndSendUnknownFormatsAsBGRX) {
  QXNDIRuntime* runtime = load();
  ASSERT_TRUE(QXNDIInitialize(runtime));
  QXNDISender* sender = QXNDICreateSender(runtime, "Held", nullptr);
  QXNDIReceiver* receiver = QXNDICreateReceiver(runtime, "SIMHOST (Held)", nullptr, "r");
  ASSERT_TRUE(sender && receiver);
  // Nothing has been sent and the wait is 0 ms, so the answer comes at once and no frame is held.
  EXPECT_EQ(QXNDICapture(receiver, nullptr, 0), QXNDICaptureNothing);

  // One row of bytes for each format sent below. A picture is 2 pixels wide and 1 high, at 4 bytes
  // a pixel, which makes the stride 8.
  uint8_t pixels[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
  for (QXNDIFormat format : {QXNDIFormatUnknown, QXNDIFormatBGRX}) {
    // The format's own value picks the row, which works only while the two formats are numbered 0
    // and 1.
    QXNDIFrame frame{2, 1, 8, format, 30, 1, pixels[format]};
    // The send is asynchronous: the runtime may go on reading the caller's pixels until the next
    // send or a null one, so they must stay in place and unchanged until then.
    QXNDISendVideo(sender, &frame);
    QXNDISendVideo(sender, nullptr);  // the flush hands the bytes over
    QXNDIFrame got{};
    ASSERT_EQ(QXNDICapture(receiver, &got, 1000), QXNDICaptureVideo);
    // Holds in both rounds: a frame sent with the unknown format arrives as BGRX with its bytes as
    // they were.
    EXPECT_EQ(got.format, QXNDIFormatBGRX);
    EXPECT_EQ(got.width, 2);
    EXPECT_EQ(got.stride, 8);
    EXPECT_EQ(got.frameRateN, 30);
    EXPECT_EQ(std::memcmp(got.data, pixels[format], 8), 0);
  }
  // The first frame was given back before the second capture.
  EXPECT_EQ(sim().get("capturesWhileHeld"), 0);
  // Two frames were captured and one was freed: the second capture returned the first frame, and
  // the second is still on loan.
  EXPECT_EQ(sim().get("freed"), 1);

  // Without a frame record a video frame is still held.
  QXNDIFrame frame{2, 1, 8, QXNDIFormatBGRA, 30, 1, pixels[0]};
  QXNDISendVideo(sender, &frame);
  QXNDISendVideo(sender, nullptr);
  // This capture returns the loop's last frame and takes the new one, so exactly one is held until
  // the explicit free.
  EXPECT_EQ(QXNDICapture(receiver, nullptr, 1000), QXNDICaptureVideo);
  EXPECT_EQ(sim().get("held"), 1);
  QXNDIFreeFrame(receiver);
  EXPECT_EQ(sim().get("held"), 0);

  // Both are set at once, yet the error comes first and only once: it is used up by one capture,
  // and the next reports the change.
  sim().set("captureErrors", 1);
  sim().set("captureChanges", 1);
  EXPECT_EQ(QXNDICapture(receiver, nullptr, 0), QXNDICaptureError);
  EXPECT_EQ(QXNDICapture(receiver, nullptr, 0), QXNDICaptureChanged);
  QXNDIDestroyReceiver(receiver);
  QXNDIDestroySender(sender);
}

TEST_F(NDIBridgeTest, RefusalsGiveNullHandles) {
  QXNDIRuntime* runtime = load();
  // Set after the load, so the runtime itself is usable and each null comes from a refusal to
  // create.
  sim().set("refuseSender", 1);
  sim().set("refuseFinder", 1);
  sim().set("refuseReceiver", 1);
  EXPECT_EQ(QXNDICreateSender(runtime, "x", nullptr), nullptr);
  EXPECT_EQ(QXNDICreateFinder(runtime, true, nullptr, nullptr), nullptr);
  EXPECT_EQ(QXNDICreateReceiver(runtime, "x", nullptr, "r"), nullptr);
  // Loading and initializing are separate steps: a runtime that fails here was still loaded, and
  // the fixture still releases it.
  sim().set("initializeFails", 1);
  EXPECT_FALSE(QXNDIInitialize(runtime));
}

}  // namespace
}  // namespace tarvel::nditest
