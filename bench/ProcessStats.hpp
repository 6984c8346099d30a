// What the benchmarks read about a process: resident memory, CPU time, open files and threads,
// for this process or another one by its id (the soak watches the application it started).
//
// Thread rules: plain functions over /proc and the C library; callable from any thread.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarvel::bench {

// A "Name:   value" line of /proc/<pid>/status, as a number; nothing when the process is gone.
inline std::optional<double> processStatusNumber(pid_t pid, const std::string& name) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  const std::string key = name + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  return std::nullopt;
}

// Resident memory (VmRSS); 0 when it cannot be read. pid 0: this process.
inline long residentKiB(pid_t pid = 0) {
  return static_cast<long>(processStatusNumber(pid, "VmRSS").value_or(0));
}
inline double residentMiB(pid_t pid = 0) {
  return double(residentKiB(pid)) / 1024.0;
}

// Resident memory counted page by page (smaps_rollup walks the page tables; slower than VmRSS,
// which the kernel sums from per-CPU counters that may lag by about a MiB); 0 when it cannot be read.
inline double residentExactMiB(pid_t pid = 0) {
  std::ifstream rollup(pid ? "/proc/" + std::to_string(pid) + "/smaps_rollup" : std::string("/proc/self/smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Rss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  return 0;
}

// The process's threads; 0 when it cannot be read.
inline int threadCount(pid_t pid = 0) {
  return static_cast<int>(processStatusNumber(pid, "Threads").value_or(0));
}

// The process's open file descriptors; -1 when they cannot be listed.
inline int openFileCount(pid_t pid = 0) {
  std::error_code error;
  std::filesystem::directory_iterator it(pid ? "/proc/" + std::to_string(pid) + "/fd" : std::string("/proc/self/fd"),
                                         error);
  if (error) return -1;
  int count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return -1;
    ++count;
  }
  return pid ? count : count - 1;  // this process's own listing holds one descriptor for itself
}

// CPU seconds (user and system) the process used so far, all its threads.
inline double processCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of the calling thread.
inline double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of another process from /proc/<pid>/stat (fields 14 and 15, in clock ticks); nothing
// when it is gone.
inline std::optional<double> processCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields count from after its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) !=
      2)
    return std::nullopt;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// User and system CPU seconds of a getrusage or wait4 report.
inline double cpuSecondsOf(const rusage& usage) {
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the C library's allocator holds for this process, in MiB: bytes handed out from its arenas
// and not yet freed, freed bytes it keeps in its arenas (resident or not), and blocks it mapped on
// their own (handed out too). Resident memory that grows while `inUse` + `mapped` stays flat is the
// allocator's keeping, not ours.
struct HeapStats {
  double inUse = 0;
  double keptFree = 0;
  double mapped = 0;
};
inline HeapStats heapStats() {
  const struct mallinfo2 info = mallinfo2();
  constexpr double kMiB = 1024.0 * 1024.0;
  return {double(info.uordblks) / kMiB, double(info.fordblks) / kMiB, double(info.hblkhd) / kMiB};
}

// The most resident memory this process has had, in KiB.
inline long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace tarvel::bench
