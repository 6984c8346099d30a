// The whole program started with no arguments, headless (Qt's offscreen
// platform), as an operator's service manager would run it: it answers the
// control API on 127.0.0.1:51771 and stops cleanly on SIGTERM, writing its
// state files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LocalHTTP.hpp"
#include "ProgramRunner.hpp"
#include "engine/DisplayEngine.hpp"

namespace tarvel {
namespace {

using httptest::localHTTP;

// A fresh folder, removed with the object.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-app-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The program running in the background with its standard output and error on
// pipes.
class RunningProgram {
 public:
  explicit RunningProgram(const std::map<std::string, std::string>& environment) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      for (const auto& [name, value] : environment) {
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      std::string program = programtest::programPath();
      execl(program.c_str(), program.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~RunningProgram() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads standard error until a line contains one of `texts`; the first found, or nothing at its
  // end or after `limit`.
  std::optional<std::string> waitForLog(const std::vector<std::string>& texts,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::string& text : texts)
        if (errText_.find(text) != std::string::npos) return text;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{err_, POLLIN, 0};
      if (poll(&fd, 1, int(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = read(err_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      errText_.append(buffer, size_t(n));
    }
  }

  // Sends the signal and waits for the program to end; its exit status (-1 when
  // it did not exit).
  int stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof buffer)) > 0) outText_.append(buffer, size_t(n));
    while ((n = read(err_, buffer, sizeof buffer)) > 0) errText_.append(buffer, size_t(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends the signal without waiting.
  void signal(int signal) { kill(pid_, signal); }

  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool ended_ = false;
  std::string outText_, errText_;
};

// Whether a listener could take the port now (as the program takes it: every interface, address
// reuse on), tried again every 50 ms until `limit`. A connection that held it and ended without
// address reuse keeps it for its TIME_WAIT, a minute on Linux.
bool waitUntilPortIsFree(uint16_t port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) return false;
    const int off = 0, on = 1;
    setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    const bool free = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts the program headless over `data` and `config` once its control API answers on 51771.
//
// Port 51771 lies in the system's range of ports given to outgoing connections, so a connection
// that a test running beside this one opens can hold it. The program then reports that the
// control API could not start and runs on without it (it never retries); the test waits until
// the port can be taken and starts it again.
void startHeadless(std::optional<RunningProgram>& running, const TempFolder& data, const TempFolder& config) {
  for (int attempt = 1;; ++attempt) {
    ASSERT_TRUE(waitUntilPortIsFree(51771, std::chrono::seconds(120)));
    running.emplace(std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                                       {"DISPLAY", ""},
                                                       {"WAYLAND_DISPLAY", ""},
                                                       {"XDG_DATA_HOME", data.path.string()},
                                                       {"XDG_CONFIG_HOME", config.path.string()},
                                                       {"TARVEL_LOG", "stderr"}});
    const auto seen = running->waitForLog({"control API on port 51771", "bind: Address already in use"});
    ASSERT_TRUE(seen) << running->err();
    if (*seen == "control API on port 51771") return;
    ASSERT_LT(attempt, 10) << running->err();
    running->stop(SIGTERM);
  }
}

// Whether the layout file holds `revision`, looked at again every 20 ms for up to a minute.
bool waitForRevision(const std::filesystem::path& file, int64_t revision) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto layout = DisplayEngine::loadLayout(file);
    if (layout && layout->revision == revision) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string stageLayout(int revision) {
  return R"({"version": 1, "revision": )" + std::to_string(revision) +
         R"(, "canvases": [], "inputs": [], "outputs": [)"
         R"({"id": "stage", "device": {"kind": "display", "name": "Stage"}, "size": {"width": 64, "height": 36}}]})";
}

TEST(ApplicationRunTest, HeadlessAnswersHealthAndStopsCleanlyOnSigterm) {
  TempFolder data, config;
  std::optional<RunningProgram> running;
  ASSERT_NO_FATAL_FAILURE(startHeadless(running, data, config));
  RunningProgram& program = *running;

  std::string health = localHTTP(51771, "GET", "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_NE(health.find("\"app\""), std::string::npos) << health;

  std::string put = localHTTP(51771, "PUT", "/layout", stageLayout(7));
  EXPECT_EQ(put.rfind("HTTP/1.1 200", 0), 0u) << put;

  // The example facts, sent as the README sends them, set the fact the example look counts down to.
  std::ifstream factsFile(TARVEL_SOURCE_DIR "/examples/facts.json");
  const std::string facts((std::istreambuf_iterator<char>(factsFile)), std::istreambuf_iterator<char>());
  std::string info = localHTTP(51771, "PUT", "/info", facts);
  EXPECT_EQ(info.rfind("HTTP/1.1 200", 0), 0u) << info;
  EXPECT_NE(info.find("\"doors\":{\"at\":"), std::string::npos) << info;

  EXPECT_EQ(program.stop(SIGTERM), 0) << program.err();
  EXPECT_EQ(program.out(),
            "");  // the application writes nothing to standard output
  // A normal start on a computer without an NDI runtime or Desktop Video, whose GL driver probe
  // passed over a driver before the one that works: nothing of that is an error, and the probe is
  // below the notice lines a terminal shows.
  std::istringstream lines(program.err());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string category, level;
    words >> category >> level;
    EXPECT_NE(level, "error") << line;
    EXPECT_NE(level, "fault") << line;
    if (line.find("EGL:") != std::string::npos) {
      EXPECT_TRUE(level == "debug" || level == "info") << line;
    }
  }
  auto written = DisplayEngine::loadLayout(data.path / "com.quenfold.display" / "layout.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->revision, 7);
}

// Once the quit began, a change is either written before it is answered with success or refused
// with a 503 that says so. The program is killed outright at once after the first answer to a change
// sent after SIGTERM: a success must then already be on disk, and a refusal left the disk as it was.
// A change answered before the quit is in effect at once and on disk once the state files' queue
// wrote it, which a kill may come before: the test waits for that write (the disk may be slow, a
// build's dirty pages before it) before it begins the quit. (QuitAnswersTest holds a change in
// progress as the quit begins, to reach the success; here the change comes after the signal.)
TEST(ApplicationRunTest, AChangeAnsweredAfterSigtermIsOnDiskHoweverTheProcessEnds) {
  TempFolder data, config;
  std::optional<RunningProgram> running;
  ASSERT_NO_FATAL_FAILURE(startHeadless(running, data, config));
  RunningProgram& program = *running;
  std::string put = localHTTP(51771, "PUT", "/layout", stageLayout(1));
  ASSERT_EQ(put.rfind("HTTP/1.1 200", 0), 0u) << put;
  const std::filesystem::path file = data.path / "com.quenfold.display" / "layout.json";
  ASSERT_TRUE(waitForRevision(file, 1)) << "revision 1 never reached the disk";

  program.signal(SIGTERM);
  const std::string reply = localHTTP(51771, "PUT", "/layout", stageLayout(2));
  program.stop(SIGKILL);

  auto written = DisplayEngine::loadLayout(file);
  ASSERT_TRUE(written);
  if (reply.rfind("HTTP/1.1 200", 0) == 0) {
    EXPECT_EQ(written->revision, 2) << "answered with success, then lost: " << reply;
  } else if (!reply.empty()) {  // empty: the process had already ended
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
    EXPECT_NE(reply.find("Tarvel Display is quitting"), std::string::npos) << reply;
    EXPECT_EQ(written->revision, 1);
  }
}

// Without a display (and without Qt's offscreen platform) the program says so in one line, with how
// to run it headless, and ends with status 1 instead of Qt's abort.
TEST(ApplicationRunTest, WithoutADisplayItSaysHowToRunHeadless) {
  TempFolder data, config;
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
  };
  const Case cases[] = {
      {"no DISPLAY", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
      {"X11 asked for, no DISPLAY", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}},
      {"a display that isn't there", {{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", ""}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> environment = c.environment;
    environment["WAYLAND_DISPLAY"] = "";
    environment["XDG_DATA_HOME"] = data.path.string();
    environment["XDG_CONFIG_HOME"] = config.path.string();
    programtest::ProgramRun run = programtest::runProgram({}, environment);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << c.name << ": " << run.err;
  }
}

}  // namespace
}  // namespace tarvel
