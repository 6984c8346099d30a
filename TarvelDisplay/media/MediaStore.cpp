#include "media/MediaStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "media/Sha256.hpp"
#include "model/Text.hpp"
#include "runtime/Log.hpp"
#include "runtime/Uuid.hpp"

namespace tarvel {
namespace fs = std::filesystem;

namespace {

std::string systemError(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Valid UTF-8 for a text that may carry any bytes (a name from a request path): ill-formed
// sequences become U+FFFD, so a sentence built from it can always travel as JSON.
std::u16string toUtf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(length);
  return out;
}

std::string toUtf8(std::u16string_view text) {
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(length);
  return out;
}

// The first `count` user-perceived characters (grapheme clusters) of a text.
std::string firstCharacters(std::string_view text, int count) {
  std::u16string wide = toUtf16(text);
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", wide.data(), static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return toUtf8(wide.substr(0, std::min<std::size_t>(wide.size(), count)));
  int32_t end = 0;
  for (int i = 0; i < count; ++i) {
    int32_t next = ubrk_next(breaks);
    if (next == UBRK_DONE) break;
    end = next;
  }
  ubrk_close(breaks);
  return toUtf8(std::u16string_view(wide).substr(0, end));
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Every extension fileExtension() gives a stored file.
constexpr std::string_view kStoredExtensions[] = {"png", "jpg", "gif", "heic", "heif", "tiff", "webp",
                                                  "bmp", "mp4", "mov", "m4v",  "mpg",  "img"};

// The name without its last extension; a leading dot does not start an extension.
std::string_view stemOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// File size through symbolic links; 0 when it can't be read.
int64_t sizeOnDisk(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}

// The folder's entries, not recursive, in name order so that every listing is reproducible.
std::vector<fs::path> listFolder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

bool existsFollowingLinks(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Media files are files: a directory under a stored name is not ours to empty.
int unlinkFile(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Writes are cut into slices that stay in the CPU's caches; below this size a write is done on the
// caller's thread, where handing it over would cost more than it overlaps.
constexpr std::size_t kSliceBytes = std::size_t(1) << 20;
constexpr std::size_t kOverlapFromBytes = 64 * 1024;
// Write-back starts for every window written; once more windows are in write-back than this, the
// oldest is waited for and dropped from the page cache, so an upload holds at most
// (kWindowsInWriteBack + 1) windows of dirty or cached pages, whatever its size.
constexpr int64_t kWriteBackWindowBytes = int64_t(8) << 20;
constexpr std::size_t kWindowsInWriteBack = 4;

// Appends to an upload's temporary file and keeps its write-back going. Used by one thread at a
// time (the upload's caller, or its file thread once there is one).
class FileTail {
 public:
  explicit FileTail(int fd) : fd_(fd) {}

  // 0 or the errno of the failed write.
  int append(const char* bytes, std::size_t size) {
    while (size > 0) {
      const std::size_t slice = std::min(size, kSliceBytes);
      ssize_t written = ::write(fd_, bytes, slice);
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
      end_ += written;
      writeBack();
    }
    return 0;
  }

 private:
  void writeBack() {
    if (end_ - submitted_ < kWriteBackWindowBytes) return;
    // Starting write-back is advice: a file system without it still gets everything written by
    // the fdatasync that lands the file.
    ::sync_file_range(fd_, submitted_, end_ - submitted_, SYNC_FILE_RANGE_WRITE);
    windows_.emplace_back(submitted_, end_ - submitted_);
    submitted_ = end_;
    while (windows_.size() > kWindowsInWriteBack) {
      auto [offset, length] = windows_.front();
      windows_.pop_front();
      ::sync_file_range(fd_, offset, length,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(fd_, offset, length, POSIX_FADV_DONTNEED);
    }
  }

  int fd_;
  int64_t end_ = 0;        // bytes written
  int64_t submitted_ = 0;  // bytes whose write-back was started
  std::deque<std::pair<int64_t, int64_t>> windows_;
};

}  // namespace

// The file thread of an upload: writes each chunk it is handed while the caller hashes the same
// bytes, which stay where they are until the caller has waited for the write.
class MediaStore::Upload::FileWriter {
 public:
  explicit FileWriter(int fd) : tail_(fd) {}
  ~FileWriter() {
    {
      std::lock_guard guard(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Writes `bytes` on the file thread when it is large enough to be worth it (the thread is made
  // then; when it can't be, the caller writes), else right here; `work` runs meanwhile. 0 or the
  // errno of the failed write.
  template <class Work>
  int write(const char* bytes, std::size_t size, Work&& work) {
    if (!thread_.joinable() && size >= kOverlapFromBytes) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
      }
    }
    if (!thread_.joinable()) {
      work();
      return tail_.append(bytes, size);
    }
    {
      std::lock_guard guard(lock_);
      bytes_ = bytes;
      size_ = size;
      pending_ = true;
    }
    changed_.notify_all();
    work();
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !pending_; });
    return error_;
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    while (true) {
      changed_.wait(guard, [&] { return pending_ || quit_; });
      if (!pending_) return;
      guard.unlock();
      const int error = tail_.append(bytes_, size_);
      guard.lock();
      error_ = error;
      pending_ = false;
      changed_.notify_all();
    }
  }

  FileTail tail_;  // the file thread's while a chunk is pending, else the caller's
  std::mutex lock_;
  std::condition_variable changed_;
  const char* bytes_ = nullptr;  // guarded by lock_
  std::size_t size_ = 0;
  bool pending_ = false;
  bool quit_ = false;
  int error_ = 0;
  std::thread thread_;
};

// ---- Failure

MediaStore::Failure MediaStore::Failure::badHash(std::string name) {
  Failure f(Kind::badHash);
  f.description_ = "“" + firstCharacters(name, 80) + "” isn’t a SHA-256 (64 lowercase hex digits).";
  f.text_ = std::move(name);
  return f;
}

MediaStore::Failure MediaStore::Failure::mismatch(std::string expected, std::string got) {
  Failure f(Kind::mismatch);
  f.description_ = "The bytes hash to " + got + ", not " + expected + ". Nothing was stored.";
  f.expected_ = std::move(expected);
  f.got_ = std::move(got);
  return f;
}

MediaStore::Failure MediaStore::Failure::unsupportedType(std::optional<std::string> contentType) {
  Failure f(Kind::unsupportedType);
  f.description_ = "Media must be image/… or video/…, not " + (contentType ? *contentType : "nothing") + ".";
  f.contentType_ = std::move(contentType);
  return f;
}

MediaStore::Failure MediaStore::Failure::io(std::string text) {
  Failure f(Kind::io);
  f.description_ = "Couldn’t store it: " + text;
  f.text_ = std::move(text);
  return f;
}

// ---- Store

MediaStore::MediaStore(fs::path folder) : folder_(std::move(folder)), removeFile_(unlinkFile) {}

std::shared_ptr<MediaStore> MediaStore::create(fs::path folder) {
  std::shared_ptr<MediaStore> store(new MediaStore(std::move(folder)));
  store->buildIndex();
  return store;
}

void MediaStore::buildIndex() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  std::lock_guard guard(lock_);
  for (const fs::path& entry : listFolder(folder_)) {
    std::string stem(stemOf(entry.filename().native()));
    if (!isHash(stem)) continue;
    index_[stem] = entry;
    sizes_[stem] += sizeOnDisk(entry);
    otherNames_[stem].insert(entry);
  }
  countsChanged_.fetch_add(1);
}

bool MediaStore::isHash(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> MediaStore::fileExtension(const std::optional<std::string>& contentType) {
  if (!contentType) return std::nullopt;
  std::string_view text = *contentType;
  std::string_view first;
  bool found = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      first = text.substr(start, end - start);
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return std::nullopt;
  std::string type = asciiLower(trimSpacesAndTabs(first));

  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},  {"image/jpg", "jpg"},       {"image/gif", "gif"},
      {"image/heic", "heic"}, {"image/heif", "heif"}, {"image/tiff", "tiff"},     {"image/webp", "webp"},
      {"image/bmp", "bmp"},   {"video/mp4", "mp4"},   {"video/quicktime", "mov"}, {"video/x-m4v", "m4v"},
      {"video/mpeg", "mpg"},
  };
  for (const auto& [mime, ext] : table)
    if (type == mime) return std::string(ext);
  if (type.starts_with("image/")) return "img";
  if (type.starts_with("video/")) return "mp4";
  return std::nullopt;
}

std::unique_ptr<MediaStore::Upload> MediaStore::beginUpload(const std::string& hash,
                                                            const std::optional<std::string>& contentType) {
  if (!isHash(hash)) throw Failure::badHash(hash);
  auto ext = fileExtension(contentType);
  if (!ext) throw Failure::unsupportedType(contentType);

  std::unique_ptr<Sha256> hasher;
  try {
    hasher = std::make_unique<Sha256>();
  } catch (const std::exception& e) {
    throw Failure::io(e.what());
  }

  const fs::path incoming = incomingFolder();
  std::error_code ec;
  fs::create_directories(incoming, ec);
  if (ec) throw Failure::io(ec.message());

  const std::string name = newUUIDString();
  const fs::path temp = incoming / name;
  {
    std::lock_guard guard(lock_);
    inFlight_[hash] += 1;
    inFlightTemps_.insert(name);
    countsChanged_.fetch_add(1);
  }
  // O_EXCL: the name is fresh, so a file already there is not ours to write into.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    release(hash, name);
    throw Failure::io("can’t write in " + incoming.native());
  }
  return std::unique_ptr<Upload>(new Upload(shared_from_this(), hash, *ext, temp, fd, std::move(hasher)));
}

void MediaStore::release(const std::string& hash, const std::string& tempName) {
  std::lock_guard guard(lock_);
  inFlightTemps_.erase(tempName);
  auto it = inFlight_.find(hash);
  if (it == inFlight_.end()) return;
  if (it->second < 2)
    inFlight_.erase(it);
  else
    it->second -= 1;
  countsChanged_.fetch_add(1);
}

void MediaStore::waitUntilNotRemoving(std::unique_lock<std::mutex>& guard, const std::string& hash) {
  removed_.wait(guard, [&] { return !removing_.contains(hash); });
}

fs::path MediaStore::land(Upload& upload) {
  const fs::path destination = folder_ / (upload.hash_ + "." + upload.ext_);
  std::function<void(const std::string&)> onLanded;
  bool duplicate = false;
  {
    std::unique_lock guard(lock_);
    // A delete of this hash removing its files now would take the one found here with it.
    waitUntilNotRemoving(guard, upload.hash_);
    duplicate = existsFollowingLinks(destination);
    if (!duplicate) {
      if (::rename(upload.temp_.c_str(), destination.c_str()) != 0) {
        std::string message = systemError(errno);
        guard.unlock();
        ::unlink(upload.temp_.c_str());
        throw Failure::io(message);
      }
      sizes_[upload.hash_] += upload.received_;
    }
    index_[upload.hash_] = destination;
    countsChanged_.fetch_add(1);
    onLanded = onLanded_;
  }
  // The same bytes under the same name: the file already there wins. Its copy goes with the lock
  // free; its name stays the upload's until the upload is released, so no sweep takes it.
  if (duplicate) ::unlink(upload.temp_.c_str());
  // The rename itself must outlive a crash, or the hash could vanish after it was reported stored.
  syncFolder(folder_);
  if (onLanded) onLanded(upload.hash_);
  return destination;
}

std::optional<fs::path> MediaStore::url(const std::string& hash) {
  std::lock_guard guard(lock_);
  auto it = index_.find(hash);
  if (it == index_.end()) return std::nullopt;
  if (existsFollowingLinks(it->second)) return it->second;
  index_.erase(it);
  sizes_.erase(hash);
  countsChanged_.fetch_add(1);
  return std::nullopt;
}

MediaStore::Removal MediaStore::remove(const std::string& hash) {
  if (!isHash(hash)) return Removal::notFound();
  std::unique_lock guard(lock_);
  waitUntilNotRemoving(guard, hash);
  if (inFlight_.contains(hash)) return Removal::busy();

  // Only the names this hash can have are looked at: the files found for it when the folder was
  // indexed, the file it is served from, and HASH and HASH.EXT for each extension an upload gets.
  // Listing the folder instead costs time in proportion to everything stored, per delete.
  std::set<fs::path> names;
  if (auto found = otherNames_.find(hash); found != otherNames_.end()) names = found->second;
  if (auto found = index_.find(hash); found != index_.end()) names.insert(found->second);
  names.insert(folder_ / hash);
  for (std::string_view ext : kStoredExtensions) names.insert(folder_ / (hash + "." + std::string(ext)));
  std::vector<fs::path> matches;
  for (const fs::path& name : names) {
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0) matches.push_back(name);
  }
  otherNames_.erase(hash);
  if (matches.empty()) {
    index_.erase(hash);
    sizes_.erase(hash);
    countsChanged_.fetch_add(1);
    return Removal::notFound();
  }

  // The files go with the lock free: freeing a large file's blocks takes long, and the render
  // thread looks files up meanwhile. Until the end the hash is still served from what is left.
  removing_.insert(hash);
  const RemoveFile removeFile = removeFile_;
  guard.unlock();
  int64_t freed = 0;
  std::string error;
  for (const fs::path& match : matches) {
    int64_t size = sizeOnDisk(match);
    if (int failed = removeFile(match); failed != 0) {
      const std::string name = match.filename().native(), why = systemError(failed);
      Logger::media().error("couldn’t remove " + name + ": " + why);
      if (error.empty()) error = "Couldn’t remove " + name + ": " + why + ".";
    } else {
      freed += size;
    }
  }
  guard.lock();
  removing_.erase(hash);

  std::optional<fs::path> first;
  int64_t remaining = 0;
  for (const fs::path& match : matches) {
    if (!existsFollowingLinks(match)) continue;
    if (!first) first = match;
    remaining += sizeOnDisk(match);
    otherNames_[hash].insert(match);
  }
  if (first) {
    index_[hash] = *first;
    sizes_[hash] = remaining;
  } else {
    index_.erase(hash);
    sizes_.erase(hash);
  }
  countsChanged_.fetch_add(1);
  guard.unlock();
  removed_.notify_all();
  if (!error.empty()) return Removal::failed(freed, std::move(error));
  return Removal::removed(freed);
}

int64_t MediaStore::sweepIncoming(double olderThan) {
  // The open uploads' names are read under the lock; the listing and the removals happen without
  // it. An upload begun after that read has a file modified now, never before a cut in the past.
  std::set<std::string> open;
  {
    std::lock_guard guard(lock_);
    open = inFlightTemps_;
  }
  int64_t removed = 0;
  for (const fs::path& entry : listFolder(incomingFolder())) {
    const std::string name = entry.filename().native();
    if (open.contains(name)) continue;
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0) continue;
    double modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    if (!(modified < olderThan)) continue;
    std::error_code ec;
    if (!fs::remove(entry, ec) || ec) continue;
    int64_t size = static_cast<int64_t>(info.st_size);
    removed += size;
    Logger::media().notice("removed an unfinished upload, " + name + " (" + std::to_string(size) + " bytes)");
  }
  return removed;
}

void MediaStore::setRemoveFileForTesting(RemoveFile removeFile) {
  std::lock_guard guard(lock_);
  removeFile_ = removeFile ? std::move(removeFile) : RemoveFile(unlinkFile);
}

int64_t MediaStore::totalBytes() const {
  std::lock_guard guard(lock_);
  int64_t total = 0;
  for (const auto& [hash, size] : sizes_) total += size;
  return total;
}

void MediaStore::setOnLanded(std::function<void(const std::string&)> onLanded) {
  std::lock_guard guard(lock_);
  onLanded_ = std::move(onLanded);
}

std::vector<std::string> MediaStore::storedHashes() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const auto& [hash, path] : index_) out.push_back(hash);
  return out;
}

std::size_t MediaStore::fileCount() const {
  std::lock_guard guard(lock_);
  return index_.size();
}

std::optional<int64_t> MediaStore::sizeOf(const std::string& hash) const {
  std::lock_guard guard(lock_);
  auto it = sizes_.find(hash);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

std::size_t MediaStore::uploadingCount() const {
  std::lock_guard guard(lock_);
  return inFlight_.size();
}

bool MediaStore::isUploading(const std::string& hash) const {
  std::lock_guard guard(lock_);
  return inFlight_.contains(hash);
}

// ---- Upload

MediaStore::Upload::Upload(std::shared_ptr<MediaStore> store, std::string hash, std::string ext, fs::path temp, int fd,
                           std::unique_ptr<Sha256> hasher)
    : hash_(std::move(hash)),
      ext_(std::move(ext)),
      temp_(std::move(temp)),
      fd_(fd),
      hasher_(std::move(hasher)),
      store_(std::move(store)) {}

MediaStore::Upload::~Upload() {
  abort();
}

void MediaStore::Upload::write(const void* data, std::size_t size) {
  if (closed_) return;
  if (!writer_) writer_ = std::make_unique<FileWriter>(fd_);
  received_ += static_cast<int64_t>(size);
  const auto* bytes = static_cast<const char*>(data);
  // The hash runs here while the file thread writes the same bytes.
  const int error = writer_->write(bytes, size, [&] { hasher_->update(bytes, size); });
  if (error != 0) {
    std::string message = systemError(error);
    abort();
    throw Failure::io(message);
  }
}

void MediaStore::Upload::closeFile() {
  writer_.reset();
  ::close(fd_);
}

fs::path MediaStore::Upload::finish() {
  if (closed_) throw Failure::io("already finished");
  closed_ = true;
  writer_.reset();
  const std::string digest = sha256Hex(hasher_->finish());
  const std::string tempName = temp_.filename().native();

  if (digest != hash_) {
    closeFile();
    ::unlink(temp_.c_str());
    Logger::media().error("rejected media: hashed " + digest + ", named " + hash_);
    store_->release(hash_, tempName);
    throw Failure::mismatch(hash_, digest);
  }

  // The bytes must be on disk before the name says they are verified: after a crash a file
  // named by its hash must never hold anything else. Most are already, by the write-back begun
  // while they were written.
  if (::fdatasync(fd_) != 0) {
    std::string message = systemError(errno);
    closeFile();
    ::unlink(temp_.c_str());
    store_->release(hash_, tempName);
    throw Failure::io(message);
  }
  closeFile();

  try {
    fs::path destination = store_->land(*this);
    store_->release(hash_, tempName);
    return destination;
  } catch (...) {
    store_->release(hash_, tempName);
    throw;
  }
}

void MediaStore::Upload::abort() {
  if (closed_) return;
  closed_ = true;
  closeFile();
  ::unlink(temp_.c_str());
  store_->release(hash_, temp_.filename().native());
}

}  // namespace tarvel
