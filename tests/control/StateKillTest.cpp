// State that survives a kill: a process that owns an engine and a control server is killed with
// SIGKILL at random moments while a sender changes its state over the real API. Every state file
// afterwards reads as a whole version (the old or the new one, never a mix), and the next process
// starts from it.
//
// Three rounds here; TARVEL_KILL_ROUNDS=20 runs the longer check by hand.
//
// The owner is a forked child of the test process (forked before this process makes any thread);
// the test itself only speaks HTTP and reads files.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "control/ControlFixture.hpp"
#include "engine/StageMessages.hpp"
#include "media/MediaKeeper.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::request;

std::string layoutBody(int revision) {
  return R"({"version":1,"revision":)" + std::to_string(revision) +
         R"(,"canvases":[{"id":"wall","name":"Wall","size":{"width":16,"height":8},"background":{"r":1,"g":0,"b":0,"a":1}}],)"
         R"("outputs":[{"id":"Left","name":"Left","device":{"kind":"preview"},"size":{"width":16,"height":8},"frameRate":30,)"
         R"("slices":[{"canvas":"wall","from":{"x":0,"y":0,"width":16,"height":8},"to":{"x":0,"y":0,"width":16,"height":8}}]}]})";
}

// One step of the sender: every kind of state it keeps, each naming the step.
std::vector<std::string> senderStep(int step) {
  const std::string n = std::to_string(step);
  const std::string hash = std::string(63, 'a') + std::to_string(step % 10);
  return {
      request("PUT", "/layout", layoutBody(step)),
      request("PUT", "/look", R"({"source":"lights","name":"Look )" + n + R"(","fade":0,"layers":[]})"),
      request("POST", "/message", R"({"text":"Message )" + n + R"(","by":"stage"})"),
      request("PUT", "/media/keep", R"({"source":"lights","hashes":[")" + hash + R"("]})"),
      request("PUT", "/message/saved", R"([{"id":"s)" + n + R"(","text":"Saved )" + n + R"("}])"),
  };
}

// The child: an engine and a server over `folder` until it is killed. Writes its port (0 when the
// server did not start) to `out`.
[[noreturn]] void serveUntilKilled(const std::filesystem::path& folder, int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  DisplayEngine::Options options;
  options.stateFolder = folder / "state";
  options.mediaFolder = folder / "Media";
  options.autoPrune = false;
  options.host = "kill-test";
  auto engine = DisplayEngine::make(options, controltest::sharedGPU());
  ControlServer::Options serverOptions;
  serverOptions.stateFolder = folder / "state";
  serverOptions.port = 0;
  serverOptions.advertise = false;
  serverOptions.threads = 2;
  ControlServer server(engine, serverOptions);
  server.start();
  const uint16_t port = server.isReady() ? server.listeningPort() : 0;
  (void)!::write(out, &port, sizeof port);
  for (;;) ::pause();
}

// A child process that is killed when the test leaves, whatever happened.
struct Owner {
  pid_t pid = -1;
  uint16_t port = 0;

  explicit Owner(const std::filesystem::path& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      serveUntilKilled(folder, fds[1]);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    if (pid > 0 && ::poll(&p, 1, 60'000) == 1) (void)!::read(fds[0], &port, sizeof port);
    ::close(fds[0]);
  }
  ~Owner() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The state files as they read after a kill: each one present is whole and decodes.
struct StateOnDisk {
  std::optional<int64_t> layoutRevision;

  static StateOnDisk read(const std::filesystem::path& state) {
    StateOnDisk out;
    for (const char* name : {"layout.json", "looks.json", "messages.json", "media.json"}) {
      SCOPED_TRACE(name);
      const auto file = state / name;
      if (!std::filesystem::exists(file)) continue;
      auto json = readStateFile(file);
      EXPECT_TRUE(json) << "torn: " << readFileText(file).value_or("");
      if (!json) continue;
      if (std::string(name) == "layout.json") {
        auto layout = ScreenLayout::decode(*json);
        EXPECT_TRUE(layout);
        if (layout) out.layoutRevision = layout->revision;
      } else if (std::string(name) == "looks.json") {
        EXPECT_TRUE(json->is_object());
      } else if (std::string(name) == "messages.json") {
        EXPECT_TRUE(StageMessages::decode(*json));
      } else {
        EXPECT_TRUE(MediaKeeper::decode(*json));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(state / "layout.unreadable.json"));
    return out;
  }
};

TEST(StateKillTest, KilledAtRandomMomentsTheStateIsWholeAndStartsAgain) {
  controltest::TempFolder folder;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int step = 0;
  std::optional<int64_t> persisted;
  const char* rounds = std::getenv("TARVEL_KILL_ROUNDS");
  const int roundCount = rounds ? std::max(1, std::atoi(rounds)) : 3;
  for (int round = 0; round < roundCount; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Owner owner(folder.path());
    ASSERT_NE(owner.port, 0) << "the owner did not start";
    // It starts with what the last one left.
    Client reader(owner.port);
    auto layout = reader.request(request("GET", "/layout"));
    ASSERT_TRUE(layout);
    if (persisted) {
      EXPECT_EQ(layout->json()["revision"], *persisted);
    }

    // Whole steps answered, then one more sent and the owner killed while it is at work.
    const int answered = std::uniform_int_distribution<int>(0, 6)(random);
    const int sent = step + answered;
    Client sender(owner.port);
    for (; step < sent; ++step)
      for (const std::string& bytes : senderStep(step + 1)) ASSERT_EQ(sender.request(bytes)->status, 200) << bytes;
    const auto last = senderStep(++step);
    const std::size_t inFlight = std::uniform_int_distribution<std::size_t>(1, last.size())(random);
    for (std::size_t i = 0; i < inFlight; ++i) sender.send(last[i]);
    owner.kill();

    StateOnDisk disk = StateOnDisk::read(folder.path() / "state");
    if (disk.layoutRevision) {
      // The old or the new version: never older than what was there, never newer than what was sent.
      EXPECT_GE(*disk.layoutRevision, persisted.value_or(0));
      EXPECT_LE(*disk.layoutRevision, step);
    }
    persisted = disk.layoutRevision;
  }
  Owner last(folder.path());
  ASSERT_NE(last.port, 0);
  Client reader(last.port);
  if (persisted) {
    EXPECT_EQ(reader.request(request("GET", "/layout"))->json()["revision"], *persisted);
  }
  // What the killed writes left behind went when the last owner started; only its own may remain.
  const std::string own = ".tmp-" + std::to_string(last.pid) + "-";
  last.kill();
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "state")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find(".tmp-") == std::string::npos || name.find(own) != std::string::npos) << name;
  }
}

}  // namespace
}  // namespace tarvel
