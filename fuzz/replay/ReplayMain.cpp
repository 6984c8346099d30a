// Replays the fuzz targets' kept inputs without libFuzzer: each target's own seeds
// (fuzz/seeds/<target>/) and the tests' kept inputs under tests/**/fixtures/fuzz/ (a file in a
// folder named after a target goes to that target, any other file to every target). A target
// that finds a fault aborts, as it does under the fuzzer; the input it was given is named first.
//   fuzz_replay <source folder>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/replay/ReplayTargets.hpp"

namespace fs = std::filesystem;
using tarvel::fuzz::ReplayTarget;
using tarvel::fuzz::replayTargets;

namespace {

// What runs now, for the abort handler: set before each input, plain text only.
char current[4096];

void named(int signal) {
  const char* prefix = "fuzz_replay: this input ended the run: ";
  (void)!write(2, prefix, std::strlen(prefix));
  (void)!write(2, current, std::strlen(current));
  (void)!write(2, "\n", 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_replay <source folder>\n");
    return 2;
  }
  const fs::path source = argv[1];
  std::map<std::string, std::vector<fs::path>> inputs;  // by target; "" for every target
  std::map<std::string, const ReplayTarget*> byName;
  for (const ReplayTarget& target : replayTargets()) {
    byName[target.name] = &target;
    inputs[target.name] = filesUnder(source / "fuzz" / "seeds" / target.name);
  }
  for (const auto& entry : fs::recursive_directory_iterator(source / "tests")) {
    if (!entry.is_directory() || entry.path().filename() != "fuzz" || entry.path().parent_path().filename() != "fixtures")
      continue;
    for (const fs::path& file : filesUnder(entry.path())) {
      const fs::path relative = fs::relative(file, entry.path());
      const std::string first = relative.begin()->string();
      inputs[std::next(relative.begin()) != relative.end() && byName.count(first) ? first : ""].push_back(file);
    }
  }
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, named);

  std::size_t runs = 0;
  for (const ReplayTarget& target : replayTargets()) {
    std::vector<fs::path> files = inputs[target.name];
    files.insert(files.end(), inputs[""].begin(), inputs[""].end());
    for (const fs::path& file : files) {
      std::snprintf(current, sizeof current, "%s %s", target.name.c_str(), file.c_str());
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++runs;
    }
  }
  std::error_code ignored;
  fs::remove_all(tarvel::fuzz::scratchFolder(), ignored);
  std::printf("fuzz_replay: %zu inputs over %zu targets, nothing found\n", runs, replayTargets().size());
  return 0;
}
