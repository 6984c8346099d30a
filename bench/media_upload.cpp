// Upload throughput of the media store beside sha256sum and a plain copy of the same bytes on the
// same disk, and the process's peak memory, which must stay flat whatever the size.
//
// Usage: bench_media_upload [MiB (default 1024)] [folder (default $TMPDIR or /tmp)]
// Everything is made in a new folder inside the given one and removed at the end.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessStats.hpp"
#include "media/MediaStore.hpp"
#include "media/Sha256.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Bytes that do not compress or repeat within a chunk: a 64-bit xorshift stream.
void fill(std::vector<char>& chunk, uint64_t& state) {
  auto* words = reinterpret_cast<uint64_t*>(chunk.data());
  for (std::size_t i = 0; i < chunk.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

double timeCommand(const std::string& command) {
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double s = seconds(start);
  if (status != 0) std::fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
  return s;
}

void dropCaches(const fs::path& file) {
  // Earlier contenders' writes are flushed first so that none pays for another's writeback.
  std::system("sync");
  // Best effort: ask the kernel to forget the file's pages so each reader starts from the disk
  // alike; without permission every run reads from the page cache alike instead.
  std::system(("dd if=" + file.native() + " iflag=nocache count=0 status=none 2>/dev/null").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = (base / "tarvel-bench-upload-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  const fs::path source = work / "source.bin";
  const double megabytes = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  const long rssAtStart = tarvel::bench::peakResidentKiB();

  // The bytes, written once to a file so every contender reads the same thing.
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (long i = 0; i < mib; ++i) {
      fill(chunk, state);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::system("sync");

  std::printf("%ld MiB (%.0f MB) in %s\n", mib, megabytes, work.c_str());

  dropCaches(source);
  double shaSeconds = timeCommand("sha256sum " + source.native() + " > " + (work / "sum.txt").native());
  std::string expected;
  std::ifstream(work / "sum.txt") >> expected;

  dropCaches(source);
  double copySeconds = timeCommand("cp --reflink=never " + source.native() + " " + (work / "copy.bin").native());
  fs::remove(work / "copy.bin");
  dropCaches(source);
  double copySyncSeconds = timeCommand("cp --reflink=never " + source.native() + " " + (work / "copy.bin").native() +
                                       " && sync " + (work / "copy.bin").native());
  fs::remove(work / "copy.bin");

  auto store = tarvel::MediaStore::create(work / "Media");
  for (std::size_t chunkSize : {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{1} << 20}) {
    dropCaches(source);
    std::FILE* in = std::fopen(source.c_str(), "rb");
    std::vector<char> chunk(chunkSize);
    auto start = Clock::now();
    auto upload = store->beginUpload(expected, std::string("video/mp4"));
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) upload->write(chunk.data(), n);
    fs::path stored = upload->finish();
    double uploadSeconds = seconds(start);
    std::fclose(in);
    std::printf("upload, %4zu KiB chunks:   %8.1f MB/s  (%.2f s, hashed, written, flushed and renamed)\n",
                chunkSize >> 10, megabytes / uploadSeconds, uploadSeconds);
    store->remove(expected);
  }
  {
    // The hash alone, from memory: the CPU's share of an upload.
    std::vector<char> chunk(1 << 20);
    uint64_t state = 1;
    fill(chunk, state);
    tarvel::Sha256 hasher;
    auto start = Clock::now();
    for (long i = 0; i < mib; ++i) hasher.update(chunk.data(), chunk.size());
    hasher.finish();
    double s = seconds(start);
    std::printf("SHA-256 alone, in memory: %8.1f MB/s  (%.2f s)\n", megabytes / s, s);
  }
  std::printf("sha256sum:                %8.1f MB/s  (%.2f s)\n", megabytes / shaSeconds, shaSeconds);
  std::printf("cp:                       %8.1f MB/s  (%.2f s)\n", megabytes / copySeconds, copySeconds);
  std::printf("cp + sync of the copy:    %8.1f MB/s  (%.2f s)\n", megabytes / copySyncSeconds, copySyncSeconds);
  std::printf("peak memory: %ld KiB at start, %ld KiB at the end\n", rssAtStart, tarvel::bench::peakResidentKiB());

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
