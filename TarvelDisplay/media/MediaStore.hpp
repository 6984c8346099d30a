// The media folder: every picture and video the senders send, each file named by the SHA-256 of its
// bytes (HASH.EXT), so a hash is either present and verified, or absent.
//
// Uploads stream into folder/.incoming/UUID while a running SHA-256 is fed; only a file whose digest
// equals its announced hash is renamed into place. No text from outside ever becomes a path: file
// names come from a checked hash, the fixed extension table, or a random UUID.
//
// An upload hashes on its caller's thread while its own file thread writes the same bytes, in
// slices, and starts their write-back as it goes: the disk is busy during the upload instead of all
// at once when it finishes, and the bytes of a long upload never pile up in the page cache.
//
// Thread rules: any thread may call the store. `lock_` guards index_, sizes_, otherNames_,
// inFlight_, inFlightTemps_, removing_, removeFile_ and onLanded_; it is held while the file system
// is asked for existence (lookups, landing, the few names a delete looks at) and a rename, never
// while a file is removed (freeing a large file's blocks takes long, and the render thread looks
// files up) and never while onLanded runs, so the callback may call the store again. A hash being
// removed is in `removing_`: a second delete and a landing of it wait on `removed_` until the
// removal ended. Temporary files are created and written outside the lock. One Upload is driven
// by one caller at a time; its file thread is its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

class Sha256;

class MediaStore : public std::enable_shared_from_this<MediaStore> {
 public:
  // Why an upload was refused; description() is the sentence the control API sends as "error".
  class Failure : public std::exception {
   public:
    enum class Kind { badHash, mismatch, unsupportedType, io };

    static Failure badHash(std::string name);
    static Failure mismatch(std::string expected, std::string got);
    static Failure unsupportedType(std::optional<std::string> contentType);
    static Failure io(std::string text);

    Kind kind() const { return kind_; }
    // badHash: the name as given; io: the text.
    const std::string& text() const { return text_; }
    const std::string& expected() const { return expected_; }
    const std::string& got() const { return got_; }
    const std::optional<std::string>& contentType() const { return contentType_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const Failure& other) const {
      return kind_ == other.kind_ && text_ == other.text_ && expected_ == other.expected_ && got_ == other.got_ &&
             contentType_ == other.contentType_;
    }

   private:
    explicit Failure(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::string expected_;
    std::string got_;
    std::optional<std::string> contentType_;
    std::string description_;
  };

  // The result of a delete. `failed`: a file of the hash could not be removed and is still
  // stored; `bytes` are those freed by the files that went, `error` the sentence for people.
  struct Removal {
    enum class Kind { removed, notFound, busy, failed };
    Kind kind = Kind::notFound;
    int64_t bytes = 0;  // freed, for `removed` and `failed`
    std::string error;  // `failed`

    static Removal removed(int64_t bytes) { return {Kind::removed, bytes, {}}; }
    static Removal notFound() { return {Kind::notFound, 0, {}}; }
    static Removal busy() { return {Kind::busy, 0, {}}; }
    static Removal failed(int64_t bytes, std::string error) { return {Kind::failed, bytes, std::move(error)}; }
    bool operator==(const Removal&) const = default;
  };

  // One streaming upload. It holds its store strongly; discarding it while open aborts it, so an
  // abandoned transfer leaves no temporary file and no in-flight count.
  class Upload {
   public:
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    const std::string& hash() const { return hash_; }
    const std::string& ext() const { return ext_; }
    const std::filesystem::path& temp() const { return temp_; }
    int64_t received() const { return received_; }
    bool closed() const { return closed_; }

    // Appends a chunk and feeds the hash. Ignored once closed. Throws Failure::io (after aborting)
    // when the bytes can't be written.
    void write(const void* data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Lands the file when its digest equals the hash and returns where it is stored. Throws
    // Failure::mismatch (the temporary file removed) or Failure::io.
    std::filesystem::path finish();
    // Drops the upload and its temporary file; nothing when already closed.
    void abort();

   private:
    friend class MediaStore;
    class FileWriter;
    Upload(std::shared_ptr<MediaStore> store, std::string hash, std::string ext, std::filesystem::path temp, int fd,
           std::unique_ptr<Sha256> hasher);
    // Closes the file after its writer thread ended.
    void closeFile();

    std::string hash_;
    std::string ext_;
    std::filesystem::path temp_;
    int fd_;
    std::unique_ptr<Sha256> hasher_;
    std::shared_ptr<MediaStore> store_;
    std::unique_ptr<FileWriter> writer_;  // made at the first large write
    int64_t received_ = 0;
    bool closed_ = false;
  };

  // Creates the folder when missing and indexes it. Shared: uploads hold the store.
  static std::shared_ptr<MediaStore> create(std::filesystem::path folder);

  // 64 characters, each 0-9 or a-f.
  static bool isHash(std::string_view text);
  // The stored file's extension for an upload's content type, or nothing when it is not a picture
  // or video type.
  static std::optional<std::string> fileExtension(const std::optional<std::string>& contentType);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path incomingFolder() const { return folder_ / ".incoming"; }

  // Throws Failure::badHash, Failure::unsupportedType or Failure::io.
  std::unique_ptr<Upload> beginUpload(const std::string& hash, const std::optional<std::string>& contentType);

  // The file serving a hash; a file that vanished behind the store's back is forgotten here.
  std::optional<std::filesystem::path> url(const std::string& hash);
  bool has(const std::string& hash) { return url(hash).has_value(); }

  Removal remove(const std::string& hash);
  // Removes leftover temporary files modified strictly before the cut (seconds since 1970, in the
  // past) that no open upload owns; answers the bytes removed.
  int64_t sweepIncoming(double olderThan);

  // How a stored file is removed: 0 or an errno value. Tests put a failing or slow one in place.
  using RemoveFile = std::function<int(const std::filesystem::path&)>;
  void setRemoveFileForTesting(RemoveFile removeFile);
  int64_t totalBytes() const;

  // Called with the hash after an upload landed (also when the file was already there), outside
  // the lock, on the thread that finished the upload.
  void setOnLanded(std::function<void(const std::string&)> onLanded);

  // What the engine reads for pruning and the media report, each under the lock.
  std::vector<std::string> storedHashes() const;
  std::size_t fileCount() const;
  std::optional<int64_t> sizeOf(const std::string& hash) const;
  // Distinct hashes with an open upload.
  std::size_t uploadingCount() const;
  bool isUploading(const std::string& hash) const;
  // Moves whenever fileCount(), totalBytes() or uploadingCount() may have changed; read without
  // the lock, so a reader can tell that counts it read earlier still hold.
  uint64_t countsChanges() const { return countsChanged_.load(); }

 private:
  explicit MediaStore(std::filesystem::path folder);
  void buildIndex();
  void release(const std::string& hash, const std::string& tempName);
  std::filesystem::path land(Upload& upload);
  void waitUntilNotRemoving(std::unique_lock<std::mutex>& guard, const std::string& hash);

  const std::filesystem::path folder_;
  mutable std::mutex lock_;
  std::map<std::string, std::filesystem::path> index_;
  std::map<std::string, int64_t> sizes_;
  // Each hash's files found when the folder was indexed (any extension), for remove().
  std::map<std::string, std::set<std::filesystem::path>> otherNames_;
  std::map<std::string, int64_t> inFlight_;
  std::set<std::string> inFlightTemps_;
  std::set<std::string> removing_;
  std::condition_variable removed_;
  RemoveFile removeFile_;
  std::function<void(const std::string&)> onLanded_;
  std::atomic<uint64_t> countsChanged_{0};  // moved under the lock, after the change
};

}  // namespace tarvel
