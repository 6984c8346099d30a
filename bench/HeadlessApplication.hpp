// Starting build/tarvel-display headless for the benchmarks that drive the real program, and
// stopping it: the offscreen Qt platform, no display, its own data and settings folders, and the
// given extra environment; its log to a file or (by default) only faults to standard error.
//
// Thread rules: call from one thread; forks, so start it before the benchmark's own threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvel::bench {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The child's process id, or -1 when it could not fork. With a log file the application logs
// everything there (TARVEL_LOG=stderr, standard output and error both).
inline pid_t startHeadlessApplication(const std::filesystem::path& program, const std::filesystem::path& data,
                                      const std::filesystem::path& config, const Environment& extra = {},
                                      const std::optional<std::filesystem::path>& log = std::nullopt) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DISPLAY", "", 1);
    setenv("WAYLAND_DISPLAY", "", 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("TARVEL_LOG", log ? "stderr" : "fault", 1);
    for (const auto& [name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
    if (log) {
      int fd = open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Quits the application as the system would (SIGTERM), waits for its end and removes the folders
// it was given.
inline void stopHeadlessApplication(pid_t pid, const std::vector<std::filesystem::path>& folders) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::error_code ignored;
  for (const std::filesystem::path& folder : folders) std::filesystem::remove_all(folder, ignored);
}

}  // namespace tarvel::bench
