// Runs the built program as a user would, and gives its exit status and standard output.
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// Starts a child with pipes as its standard output and error, and collects what it writes until
// both streams close. Arguments and environment are laid out as C arrays before the fork, so the
// child only has to redirect, change folder and exec. The parent drains both pipes in one select
// loop and reaps the child last, which gives the status.
extern char** environ;

namespace tarvel::programtest {

struct ProgramRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error

  // Blank lines are kept but a final newline adds none: "a\n\nb\n" gives "a", "" and "b"; empty
  // output gives no lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    size_t begin = 0;
    while (begin < out.size()) {
      size_t end = out.find('\n', begin);
      if (end == std::string::npos) end = out.size();
      result.push_back(out.substr(begin, end - begin));
      begin = end + 1;
    }
    return result;
  }
};

inline std::string programPath() {
  return TARVEL_BINARY_DIR "/tarvel-display";
}

// Runs the program with `arguments`, this process's environment changed by `environment` (an empty
// value removes the variable), in `folder` when given.
inline ProgramRun runProgram(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment = {},
                             const std::string& folder = {}) {
  std::map<std::string, std::string> variables;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // Splits at the first '=', so a value may hold more of them: A=b=c gives A the value b=c.
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty())
      variables.erase(name);
    else
      variables[name] = value;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into envText's own strings, so it must not grow or go before execve.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = programPath();
  std::vector<std::string> argText = arguments;
  std::vector<char*> argv{program.data()};
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers the fork
    // copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, read would never return 0 and the loop below would not
  // finish.
  close(outPipe[1]);
  close(errPipe[1]);
  ProgramRun run;
  // Both pipes are read as data arrives, so a child that fills one of them never stalls.
  fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  bool outOpen = true, errOpen = true;
  char buffer[65536];
  while (outOpen || errOpen) {
    // select overwrites the set, so each pass builds it anew.
    fd_set set;
    FD_ZERO(&set);
    if (outOpen) FD_SET(outPipe[0], &set);
    if (errOpen) FD_SET(errPipe[0], &set);
    if (select(std::max(outPipe[0], errPipe[0]) + 1, &set, nullptr, nullptr, nullptr) < 0) break;
    for (auto [fd, open, text] : {std::tuple{outPipe[0], &outOpen, &run.out}, {errPipe[0], &errOpen, &run.err}}) {
      if (!*open || !FD_ISSET(fd, &set)) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0)
        text->append(buffer, static_cast<size_t>(n));
      else if (n == 0)
        *open = false;
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed by a signal has no exit code and gives -1, as a failed pipe does.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace tarvel::programtest
