#include "model/StateFile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "model/Json.hpp"

namespace tarvel {

namespace {

std::string failure(const std::filesystem::path& path, std::string_view step, int error) {
  std::string text = "Could not write " + path.string() + " (";
  text.append(step).append("): ").append(std::strerror(error));
  return text;
}

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A name no other writer (thread or process) picks at the same moment; O_EXCL settles any clash.
std::filesystem::path temporaryName(const std::filesystem::path& path, unsigned attempt) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp-" << ::getpid() << "-" << counter++ << "-" << std::hex
       << (random() & 0xffffff) << "-" << attempt;
  return path.parent_path() / name.str();
}

}  // namespace

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode) {
  if (path.filename().empty()) return "Could not write " + path.string() + ": the path names no file";
  std::filesystem::path temporary;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporaryName(path, attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return failure(path, "create a temporary file", errno);
  }
  if (fd < 0) return failure(path, "create a temporary file", EEXIST);

  auto abandon = [&](std::string_view step) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return failure(path, step, error);
  };
  if (!writeAll(fd, bytes)) return abandon("write");
  if (::fsync(fd) != 0) return abandon("flush");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename");

  // The rename itself lives in the folder; flush it so the new name survives a crash.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure(path, "open its folder", errno);
  int synced = ::fsync(dir);
  int error = errno;
  ::close(dir);
  // Some file systems cannot flush a folder (EINVAL); the file itself is already on the disk.
  if (synced != 0 && error != EINVAL) return failure(path, "flush its folder", error);
  return std::nullopt;
}

std::optional<std::string> writeStateFile(const std::filesystem::path& path, const Json& value, unsigned mode) {
  auto text = dumpPretty(value);
  if (!text) return "Could not write " + path.string() + ": the state holds a number that is not finite";
  text->push_back('\n');
  return writeFileAtomically(path, *text, mode);
}

std::optional<std::string> readFileText(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

int removeLeftoverTemporaries(const std::filesystem::path& folder) {
  // Named as temporaryName makes them: ".<file>.tmp-<pid>-…".
  int removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::size_t mark = name.find(".tmp-");
    if (!name.starts_with(".") || mark == std::string::npos) continue;
    char* after = nullptr;
    const long pid = std::strtol(name.c_str() + mark + 5, &after, 10);
    if (pid <= 0 || *after != '-' || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // its writer still runs
    std::error_code ignored;
    removed += std::filesystem::remove(it->path(), ignored) ? 1 : 0;
  }
  return removed;
}

std::optional<Json> readStateFile(const std::filesystem::path& path) {
  auto text = readFileText(path);
  if (!text) return std::nullopt;
  return parseJson(*text);
}

}  // namespace tarvel
