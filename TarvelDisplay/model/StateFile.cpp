/*
 * Replaces files through a flushed temporary file and a rename, and reads files back up to a size
 * limit. The JSON functions are thin layers over the byte functions: one turns the value into text
 * before the write starts, the other parses what was read. Errors travel as text, built from an
 * error number that is saved before any clean-up call can change it.
 */
#include "model/StateFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    // A write may take only part of the bytes, so the loop goes on from where it stopped; a signal
    // that interrupts it just means another try.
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
  // The result looks like ".state.json.tmp-812-0-3fa2c1-0". The hex setting stays on for the
  // attempt too, so attempt 10 ends in "a".
  name << "." << path.filename().string() << ".tmp-" << ::getpid() << "-" << counter++ << "-" << std::hex
       << (random() & 0xffffff) << "-" << attempt;
  // Staying in the target's folder keeps the later rename within one file system, which it needs
  // to be atomic.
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
    // Only a name clash is worth another name; any other error would come back on each of the 16
    // attempts.
    if (fd < 0 && errno != EEXIST) return failure(path, "create a temporary file", errno);
  }
  if (fd < 0) return failure(path, "create a temporary file", EEXIST);

  auto abandon = [&](std::string_view step) {
    // Must come first, since closing and unlinking can overwrite errno.
    int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return failure(path, step, error);
  };
  if (!writeAll(fd, bytes)) return abandon("write");
  // Has to precede the rename: otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon("flush");
  int closed = ::close(fd);
  // Keeps `abandon` from closing the descriptor a second time, when its number may already belong
  // to another thread's file.
  fd = -1;
  if (closed != 0) return abandon("close");
  // The new file takes the old one's place whole, so the old permissions are not carried over;
  // `mode` and the umask decide.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename");

  // The rename itself lives in the folder; flush it so the new name survives a crash.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on a failure is returned although the path already holds the new bytes.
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

static std::string tooLarge(std::uintmax_t byteLimit) {
  return "it is larger than " + std::to_string(byteLimit / (1024 * 1024)) + " MB, the most read from a JSON file";
}

std::optional<std::string> readFileText(const std::filesystem::path& path, std::string* whyNot,
                                        std::uintmax_t byteLimit) {
  auto fail = [whyNot](std::string reason) -> std::optional<std::string> {
    if (whyNot) *whyNot = std::move(reason);
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read below.
  int statError = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : S_ISREG(info.st_mode) ? 0 : EINVAL;
  if (statError != 0) {
    ::close(fd);
    return fail(std::strerror(statError));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > byteLimit) {
    ::close(fd);
    return fail(tooLarge(byteLimit));
  }
  std::string text;
  text.resize(static_cast<size_t>(info.st_size));
  size_t used = 0;
  for (;;) {
    // A file that grows while it is read is read up to the limit and one byte more.
    if (used == text.size()) {
      // A full buffer proves nothing about the end of the file, so it grows until a read returns
      // 0. A file of exactly `byteLimit` bytes gets one spare byte, reads 0 and is accepted; if
      // that byte fills, the file is refused after the loop.
      if (text.size() > byteLimit) break;
      text.resize(std::min<std::uintmax_t>(byteLimit + 1, std::max<size_t>(text.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (used > byteLimit) return fail(tooLarge(byteLimit));
  // Drops the spare room, and the tail of a file that shrank meanwhile.
  text.resize(used);
  return text;
}

std::optional<Json> readStateFile(const std::filesystem::path& path, std::string* whyNot) {
  auto text = readFileText(path, whyNot);
  if (!text) return std::nullopt;
  if (!whyNot) return parseJson(*text);
  return parseJson(*text, *whyNot);
}

}  // namespace tarvel
