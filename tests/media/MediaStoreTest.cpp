/*
 * Checks MediaStore from the outside, by running uploads, deletes, sweeps and lookups on a real
 * temporary folder and then reading that folder back. An upload goes beginUpload, write, finish:
 * its bytes collect under .incoming, and finish moves them to a name built from their SHA-256 and
 * an extension taken from the content type. The fixture gives a test a new folder, while the test
 * makes the store itself, since what lies in the folder at that moment is what the store indexes.
 * Failures are provoked through the system (resource limits, a folder or symlink in the way, a
 * second file system), and the checks then look for leftovers, open uploads and wrong totals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/LogCapture.hpp"
#include "media/MediaStore.hpp"
#include "media/Sha256.hpp"
#include "runtime/Log.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using Failure = MediaStore::Failure;
using Removal = MediaStore::Removal;

std::string hashOf(std::string_view bytes) {
  return sha256Hex(Sha256::of(bytes));
}

// Owns a new directory for as long as the object lives and deletes the whole tree at the end. The
// error_code overload of remove_all is needed in the destructor: the other one can throw, and
// throwing from a destructor ends the process.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in the buffer it is given, so the pattern has to be a writable
    // string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "tarvel-media-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Reads through the stream buffer without any text conversion, so NUL bytes and line endings come
// back as they are on disk.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lists one level of a folder, dot entries included. The names are sorted because
// directory_iterator promises no order. With the error_code overload a folder that can't be opened
// gives an empty list, so an empty result means "nothing there" or "no such folder".
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

using fixtures::LogCapture;

// googletest builds a new fixture object for every test, so no test here sees files that another
// one stored.
class MediaStoreTest : public ::testing::Test {
 protected:
  fs::path media() const { return temp_.path() / "Media"; }
  // Can be called again in the same test for a second store on the same folder, or called late,
  // after files were planted for the index to find.
  std::shared_ptr<MediaStore> makeStore() { return MediaStore::create(media()); }

  // Takes one upload from start to end with a truthful hash, so finish is expected to land it. A
  // failure reaches the test as an exception.
  fs::path store(MediaStore& s, std::string_view bytes, const char* type = "image/png") {
    auto upload = s.beginUpload(hashOf(bytes), std::string(type));
    upload->write(bytes);
    return upload->finish();
  }

  TempFolder temp_;
};

TEST(Sha256Text, KnownDigestsAndPiecewiseFeeding) {
  EXPECT_EQ(hashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The three updates, one of them empty, must give the digest of "abc" in one go: neither the
  // cuts between pieces nor a piece of no bytes may change the result.
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(sha256Hex(pieces.finish()), hashOf("abc"));
}

TEST_F(MediaStoreTest, RefusesNamesThatAreNotLowercaseSha256) {
  auto s = makeStore();
  const std::string good = hashOf("x");
  std::string upper = good;
  upper[10] = 'A';
  // The cases break one rule at a time: an upper-case digit, 63 digits, 65 digits, a non-hex
  // letter, a path. "../" plus the 61 digits left by substr(3) is again 64 characters, so a check
  // of length alone would let it through and the name would lead out of the media folder.
  const std::string cases[] = {
      upper, good.substr(0, 63), good + "0", good.substr(0, 63) + "g", "../" + good.substr(3), std::string(200, 'z')};
  for (const auto& name : cases) {
    EXPECT_FALSE(MediaStore::isHash(name)) << name;
    try {
      s->beginUpload(name, std::string("image/png"));
      ADD_FAILURE() << "accepted " << name;
    } catch (const Failure& f) {
      EXPECT_EQ(f, Failure::badHash(name));
      EXPECT_EQ(f.text(), name);
    }
    // For a delete a malformed name is an ordinary "not found", while beginUpload throws for the
    // same name.
    EXPECT_EQ(s->remove(name), Removal::notFound()) << name;
  }
  EXPECT_TRUE(MediaStore::isHash(good));
  // The name is judged before anything touches the disk: .incoming is made by an upload that
  // begins, not by creating the store.
  EXPECT_FALSE(fs::exists(media() / ".incoming"));

  EXPECT_EQ(Failure::badHash(std::string(200, 'z')).description(),
            "“" + std::string(80, 'z') + "” isn’t a SHA-256 (64 lowercase hex digits).");
  // The cut counts characters, never splitting one, and always gives valid text.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "e\xCC\x81";  // e + combining acute: one character, 3 bytes
  // 80 characters of 3 bytes are 240 of the 300 bytes. A cut at 80 bytes would keep 26 characters
  // and leave the 27th without its accent.
  std::string cut = accents.substr(0, 80 * 3);
  EXPECT_EQ(Failure::badHash(accents).description(), "“" + cut + "” isn’t a SHA-256 (64 lowercase hex digits).");
  // 0xFF can't occur in UTF-8, so it comes out as U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(Failure::badHash("ab\xFF").description(), "“ab\xEF\xBF\xBD” isn’t a SHA-256 (64 lowercase hex digits).");
}

TEST_F(MediaStoreTest, ContentTypeTable) {
  // Some rows differ by little. Empty parts before the first ";" are skipped, so
  // ";;image/webp;x=1" gives webp, but a part holding only a space counts as the type, so "
  // ;image/png" gives nothing. An image type without an entry of its own falls back to "img" and
  // such a video type to "mp4", while a type that is neither gets no extension.
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> ext;
  } cases[] = {
      {"image/png", "png"},
      {"IMAGE/PNG; charset=utf-8", "png"},
      {" video/quicktime", "mov"},
      {"\t image/jpeg \t", "jpg"},
      {"\xC2\xA0image/gif\xE3\x80\x80", "gif"},  // no-break and ideographic spaces
      {";;image/webp;x=1", "webp"},
      {"image/jpg", "jpg"},
      {"image/heic", "heic"},
      {"image/heif", "heif"},
      {"image/tiff", "tiff"},
      {"image/bmp", "bmp"},
      {"video/mp4", "mp4"},
      {"video/x-m4v", "m4v"},
      {"video/mpeg", "mpg"},
      {"image/x-portable-anymap", "img"},
      {"video/webm", "mp4"},
      {"text/plain", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"imagepng", std::nullopt},
      {" ;image/png", std::nullopt},
      {";;", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaStore::fileExtension(c.type), c.ext) << c.type.value_or("(absent)");
}

TEST_F(MediaStoreTest, RefusesTypesThatAreNotPicturesOrVideos) {
  auto s = makeStore();
  const std::string hash = hashOf("x");
  // The message quotes the type as the caller sent it, with no trimming or lower-casing. That is
  // why the third description has two spaces after "not": one from the sentence and one from the
  // type.
  struct Case {
    std::optional<std::string> type;
    const char* description;
  } cases[] = {
      {"text/plain", "Media must be image/… or video/…, not text/plain."},
      {std::nullopt, "Media must be image/… or video/…, not nothing."},
      {" Text/HTML; x", "Media must be image/… or video/…, not  Text/HTML; x."},
  };
  for (const auto& c : cases) {
    try {
      s->beginUpload(hash, c.type);
      ADD_FAILURE() << "accepted " << c.description;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), Failure::Kind::unsupportedType);
      EXPECT_EQ(f.contentType(), c.type);
      EXPECT_EQ(f.description(), c.description);
    }
  }
  // A refused upload must not be registered, or its hash would count as uploading and a later
  // delete would be told it is busy.
  EXPECT_EQ(s->uploadingCount(), 0u);
}

TEST_F(MediaStoreTest, StreamedUploadLandsUnderItsHash) {
  auto s = makeStore();
  std::vector<std::string> landed;
  // The lambda holds s by reference. A copy of the shared_ptr kept inside the store's own callback
  // would keep the store alive for good.
  s->setOnLanded([&](const std::string& hash) {
    // The callback may use the store: it runs outside the store's lock.
    EXPECT_TRUE(s->has(hash));
    landed.push_back(hash);
  });

  std::string bytes;
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so NUL and bytes
  // above 127 are covered too.
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::string hash = hashOf(bytes);
  auto upload = s->beginUpload(hash, std::string("video/quicktime"));
  EXPECT_TRUE(s->isUploading(hash));
  EXPECT_EQ(s->uploadingCount(), 1u);
  EXPECT_EQ(names(media() / ".incoming").size(), 1u);
  // The temporary name is a fresh upper-case UUID.
  EXPECT_EQ(upload->temp().filename().native().size(), 36u);
  // 4093 doesn't divide the length: 100000 is 24 full chunks and a last one of 1768 bytes, which
  // substr shortens by itself.
  for (std::size_t at = 0; at < bytes.size(); at += 4093) upload->write(std::string_view(bytes).substr(at, 4093));
  EXPECT_EQ(upload->received(), static_cast<int64_t>(bytes.size()));
  // Having received every byte is not enough: the hash becomes visible to lookups only through
  // finish, once the digest is checked and the file is in place.
  EXPECT_FALSE(s->has(hash));

  fs::path stored = upload->finish();
  EXPECT_EQ(stored, media() / (hash + ".mov"));
  EXPECT_EQ(readFile(stored), bytes);
  EXPECT_EQ(s->url(hash), stored);
  EXPECT_EQ(s->sizeOf(hash), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(s->totalBytes(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(s->storedHashes(), std::vector<std::string>{hash});
  EXPECT_EQ(landed, std::vector<std::string>{hash});
  EXPECT_FALSE(s->isUploading(hash));
  EXPECT_TRUE(names(media() / ".incoming").empty());
}

// A long upload in uneven chunks, small and large (the file thread writes the large ones while
// the caller hashes them), past several write-back windows: every byte lands in order.
TEST_F(MediaStoreTest, ALongUploadInMixedChunksLandsByteForByte) {
  auto s = makeStore();
  std::string bytes(48u << 20, '\0');
  // A xorshift generator fills the 48 MiB. It is deterministic, so a failure repeats, and it never
  // reaches zero from a non-zero start. With the buffer left as zeros, swapped or repeated chunks
  // of equal size would go unnoticed.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, 8);
  }
  const std::string hash = hashOf(bytes);
  auto upload = s->beginUpload(hash, std::string("video/mp4"));
  // One round of the five sizes is 8,693,708 bytes. The 50,331,648 bytes take five full rounds and
  // part of a sixth, whose last chunk min cuts from 5 MiB to 3,412,280 bytes.
  const std::size_t sizes[] = {1000, (3u << 20) + 7, 4093, 300'000, 5u << 20};
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const std::size_t size = std::min(sizes[i % std::size(sizes)], bytes.size() - at);
    upload->write(std::string_view(bytes).substr(at, size));
    at += size;
  }
  EXPECT_EQ(upload->received(), static_cast<int64_t>(bytes.size()));
  const fs::path stored = upload->finish();
  // Compared as a bool so that a failure doesn't make googletest print two strings of 48 MiB.
  EXPECT_TRUE(readFile(stored) == bytes);
  EXPECT_EQ(s->sizeOf(hash), static_cast<int64_t>(bytes.size()));
}

TEST_F(MediaStoreTest, EmptyFileIsStored) {
  auto s = makeStore();
  fs::path stored = store(*s, "", "image/gif");
  EXPECT_EQ(stored.filename().native(), hashOf("") + ".gif");
  EXPECT_TRUE(fs::exists(stored));
  // sizeOf returns an optional: 0 here means "stored and empty", which differs from the nullopt of
  // a hash that isn't stored.
  EXPECT_EQ(s->sizeOf(hashOf("")), 0);
  EXPECT_TRUE(s->has(hashOf("")));
}

TEST_F(MediaStoreTest, MismatchStoresNothing) {
  auto s = makeStore();
  LogCapture log;
  int landings = 0;
  s->setOnLanded([&](const std::string&) { ++landings; });
  const std::string named = hashOf("what was announced");
  const std::string got = hashOf("what arrived");
  auto upload = s->beginUpload(named, std::string("image/png"));
  // The split falls inside the text, so the digest in the failure also shows that the two writes
  // were hashed as one stream.
  upload->write("what ");
  upload->write("arrived");
  try {
    upload->finish();
    ADD_FAILURE() << "landed";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::mismatch(named, got));
    EXPECT_EQ(f.description(), "The bytes hash to " + got + ", not " + named + ". Nothing was stored.");
  }
  EXPECT_EQ(names(media()), std::vector<std::string>{".incoming"});
  EXPECT_TRUE(names(media() / ".incoming").empty());
  EXPECT_FALSE(s->has(named));
  EXPECT_FALSE(s->isUploading(named));
  // "Not found" and not "busy": the failed finish has also ended the upload, so the hash is free
  // again.
  EXPECT_EQ(s->remove(named), Removal::notFound());
  EXPECT_EQ(landings, 0);
  auto lines = log.lines();
  // ASSERT, not EXPECT, because the next lines index into the vector and would read past its end
  // if nothing was logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].category, "Media");
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].message, "rejected media: hashed " + got + ", named " + named);
}

TEST_F(MediaStoreTest, ClosedUploadIgnoresWritesAndRefusesASecondFinish) {
  auto s = makeStore();
  auto upload = s->beginUpload(hashOf("abc"), std::string("image/png"));
  upload->write("abc");
  fs::path stored = upload->finish();
  // Once finish has succeeded the file belongs to the store. A late write must not add to it, and
  // a late abort must not delete it as if it were still temporary.
  upload->write("more");
  upload->abort();
  EXPECT_EQ(readFile(stored), "abc");
  try {
    upload->finish();
    ADD_FAILURE() << "finished twice";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::io("already finished"));
    EXPECT_EQ(f.description(), "Couldn’t store it: already finished");
  }
  EXPECT_TRUE(s->has(hashOf("abc")));
}

TEST_F(MediaStoreTest, AbortedOrAbandonedUploadLeavesNothing) {
  auto s = makeStore();
  const std::string hash = hashOf("abc");
  // Two uploads of one hash may be open together, each with its own temporary file. One ends by
  // abort and the other by its handle going out of scope, and both ways must delete the file.
  auto aborted = s->beginUpload(hash, std::string("image/png"));
  aborted->write("ab");
  {
    auto abandoned = s->beginUpload(hash, std::string("image/png"));
    abandoned->write("a");
    EXPECT_EQ(names(media() / ".incoming").size(), 2u);
  }
  // Open uploads are counted per hash, not flagged: the end of the abandoned one must not clear
  // the state of the one still open.
  EXPECT_TRUE(s->isUploading(hash));
  aborted->abort();
  EXPECT_FALSE(s->isUploading(hash));
  EXPECT_EQ(s->uploadingCount(), 0u);
  EXPECT_TRUE(names(media() / ".incoming").empty());
  EXPECT_EQ(names(media()), std::vector<std::string>{".incoming"});
}

TEST_F(MediaStoreTest, SameBytesTwiceKeepsTheFirstFileAndStillReportsTheLanding) {
  auto s = makeStore();
  int landings = 0;
  s->setOnLanded([&](const std::string&) { ++landings; });
  fs::path first = store(*s, "picture");
  // Holds the file's type. The inode numbers are compared further down, through before and after.
  auto firstInode = fs::status(first).type();
  struct stat before {};
  ::stat(first.c_str(), &before);
  fs::path second = store(*s, "picture");
  struct stat after {};
  ::stat(second.c_str(), &after);
  EXPECT_EQ(first, second);
  // An equal inode shows that the first file stayed where it was. A rename over it would leave the
  // same path and bytes but another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(firstInode, fs::file_type::regular);
  // "picture" is 7 bytes; a second landing that was counted again would make this 14.
  EXPECT_EQ(s->totalBytes(), 7);
  EXPECT_EQ(landings, 2);
  EXPECT_TRUE(names(media() / ".incoming").empty());
}

TEST_F(MediaStoreTest, TwoExtensionsOfOneHashAreCountedAndDeletedTogether) {
  auto s = makeStore();
  const std::string hash = hashOf("both");
  store(*s, "both", "image/png");
  fs::path newer = store(*s, "both", "image/jpeg");
  EXPECT_TRUE(fs::exists(media() / (hash + ".png")));
  // The latest landing decides which file is served. The size covers both files, 4 + 4 = 8 bytes,
  // while fileCount counts hashes and so stays at 1.
  EXPECT_EQ(s->url(hash), newer);
  EXPECT_EQ(s->sizeOf(hash), 8);
  EXPECT_EQ(s->fileCount(), 1u);

  EXPECT_EQ(s->remove(hash), Removal::removed(8));
  EXPECT_EQ(names(media()), std::vector<std::string>{".incoming"});
  EXPECT_FALSE(s->has(hash));
  EXPECT_EQ(s->totalBytes(), 0);
}

// A delete looks only at the names its hash can have: the kernel reports every opening and reading
// of the media folder itself, and a delete must cause none, however many files the folder holds.
TEST_F(MediaStoreTest, DeleteDoesNotListTheFolder) {
  auto s = makeStore();
  for (int i = 0; i < 20; ++i) store(*s, "other " + std::to_string(i));
  const std::string kept = hashOf("kept"), gone = hashOf("gone"), odd = hashOf("odd");
  store(*s, "gone", "image/png");
  store(*s, "kept", "video/mp4");
  writeFile(media() / (odd + ".PNG"), "odd");  // an extension no upload gets, found by the index
  // A second store, made after the .PNG file was planted, so that its starting index holds that
  // file. It must exist before the watch is set, because building the index reads the folder.
  auto t = makeStore();

  // With IN_NONBLOCK, read fails once the queue is empty and the loop below ends; a blocking
  // descriptor would hang the test there.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, media().c_str(), IN_OPEN | IN_ACCESS), 0);
  EXPECT_EQ(t->remove(gone), Removal::removed(4));
  EXPECT_EQ(t->remove(odd), Removal::removed(3));
  EXPECT_EQ(t->remove(hashOf("never stored")), Removal::notFound());
  int folderReads = 0;
  // The bytes are read as inotify_event structures, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len == 0) folderReads += 1;  // the folder itself, not a file in it
      // Events vary in size: len counts the name that follows the fixed part, padding included. A
      // step of sizeof alone would land inside a name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(folderReads, 0);
  EXPECT_FALSE(fs::exists(media() / (gone + ".png")));
  EXPECT_FALSE(fs::exists(media() / (odd + ".PNG")));
  EXPECT_TRUE(t->has(kept));
  // 20 others and "kept".
  EXPECT_EQ(t->fileCount(), 21u);
}

// A file that can't be removed (here a non-empty folder under the stored name: unlink refuses it
// whatever the permissions) makes the delete a failure with a sentence; the hash stays stored and
// is served from what is left, and the bytes that did go are counted.
TEST_F(MediaStoreTest, ADeleteThatCannotRemoveAFileIsAFailure) {
  // In the first case the blocked file is the only one, so nothing is freed. In the second the
  // .png goes, freeing the 5 bytes of "stuck", and the blocked .jpg remains as what the hash is
  // served from.
  struct Case {
    const char* name;
    std::vector<const char*> stored;  // content types uploaded, in order
    const char* blocked;              // the extension whose file becomes a folder
    int64_t freed;
    const char* servedFrom;
  };
  const std::vector<Case> cases = {
      {"its only file", {"image/png"}, "png", 0, "png"},
      {"one of two files", {"image/png", "image/jpeg"}, "jpg", 5, "jpg"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempFolder temp;
    auto s = MediaStore::create(temp.path() / "Media");
    const std::string hash = hashOf("stuck");
    for (const char* type : k.stored) {
      auto upload = s->beginUpload(hash, std::string(type));
      upload->write("stuck");
      upload->finish();
    }
    const fs::path blocked = temp.path() / "Media" / (hash + "." + k.blocked);
    // The swap happens after the upload, behind the store's back, so its index still names the
    // path as a stored file when the delete comes to it.
    fs::remove(blocked);
    fs::create_directories(blocked / "inside");
    LogCapture log;
    const MediaStore::Removal removal = s->remove(hash);
    // On Linux unlink of a directory fails with EISDIR. The expected text takes the message from
    // the same error category, so it doesn't depend on the C library's wording.
    EXPECT_EQ(removal, Removal::failed(k.freed, "Couldn’t remove " + blocked.filename().native() + ": " +
                                                    std::error_code(EISDIR, std::generic_category()).message() +
                                                    "."));
    EXPECT_TRUE(fs::exists(blocked / "inside"));
    EXPECT_EQ(s->url(hash), temp.path() / "Media" / (hash + "." + k.servedFrom));
    EXPECT_EQ(log.count("couldn’t remove " + blocked.filename().native() + ": " +
                        std::error_code(EISDIR, std::generic_category()).message()),
              1);
  }
}

// Freeing a large file's blocks takes long; the render thread's lookups must not wait for it.
TEST_F(MediaStoreTest, RemovingAFileHoldsNoLookupUp) {
  auto s = makeStore();
  const std::string gone = hashOf("gone"), other = hashOf("other");
  store(*s, "gone");
  store(*s, "other");
  // Stays empty if the hook is never called, so the check at the end also fails when the delete
  // bypasses it.
  std::optional<bool> lookedUp;
  // Stands in for the removal of a file and returns 0 or an errno value. It asks the store from
  // another thread while the delete is under way: a delete that kept the lock during the removal
  // would leave that thread waiting.
  s->setRemoveFileForTesting([&](const fs::path& path) {
    // Shared with the detached thread, which may still be running after the wait has timed out.
    // For the same reason the thread takes copies of s and other and no references.
    auto answered = std::make_shared<std::promise<bool>>();
    std::thread([s, other, answered] { answered->set_value(s->has(other) && !s->has(hashOf("never"))); }).detach();
    // Bounded only so that a lookup held up fails the test instead of hanging it.
    auto future = answered->get_future();
    // get is reached only when the answer is ready; otherwise it would block without limit and
    // undo the bounded wait.
    lookedUp = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  });
  EXPECT_EQ(s->remove(gone), Removal::removed(4));
  EXPECT_EQ(lookedUp, true);
  EXPECT_FALSE(s->has(gone));
  EXPECT_TRUE(s->has(other));
}

TEST_F(MediaStoreTest, FileRemovedBehindTheStoresBackIsForgotten) {
  auto s = makeStore();
  fs::path stored = store(*s, "gone");
  store(*s, "kept");
  fs::remove(stored);
  // The file is gone but the index still had it, so a lookup has to compare with the disk and drop
  // the entry. The list and the total are read after these lookups and must agree with them.
  EXPECT_EQ(s->url(hashOf("gone")), std::nullopt);
  EXPECT_EQ(s->sizeOf(hashOf("gone")), std::nullopt);
  EXPECT_EQ(s->storedHashes(), std::vector<std::string>{hashOf("kept")});
  EXPECT_EQ(s->totalBytes(), 4);
}

TEST_F(MediaStoreTest, DeleteOfAHashBeingUploadedIsBusy) {
  auto s = makeStore();
  const std::string hash = hashOf("busy");
  auto one = s->beginUpload(hash, std::string("video/mp4"));
  auto two = s->beginUpload(hash, std::string("video/mp4"));
  one->write("busy");
  two->write("busy");
  EXPECT_EQ(s->remove(hash), Removal::busy());
  one->finish();
  // The other upload of the same hash is still open.
  EXPECT_EQ(s->remove(hash), Removal::busy());
  EXPECT_TRUE(s->has(hash));
  two->finish();
  // Both uploads landed on the same name, so there is one file of 4 bytes to free, not 8.
  EXPECT_EQ(s->remove(hash), Removal::removed(4));
  EXPECT_EQ(s->remove(hash), Removal::notFound());
}

TEST_F(MediaStoreTest, SweepRemovesOnlyOldLeftovers) {
  auto s = makeStore();
  LogCapture log;
  const double cut = 1'700'000'000.0;
  auto setModified = [](const fs::path& p, double secondsSince1970) {
    struct timespec times[2] = {{static_cast<time_t>(secondsSince1970), 0}, {static_cast<time_t>(secondsSince1970), 0}};
    // A failed ASSERT returns only from the lambda, not from the test, and is allowed here because
    // the lambda returns void.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto open = s->beginUpload(hashOf("open"), std::string("image/png"));
  open->write("open");
  // Set after the write, which would otherwise renew the modification time. The file is far older
  // than the cut, so only its open upload can save it from the sweep.
  setModified(open->temp(), cut - 100000);
  const fs::path old = media() / ".incoming" / "0C8A4D38-0000-4000-8000-000000000001";
  const fs::path young = media() / ".incoming" / "0C8A4D38-0000-4000-8000-000000000002";
  const fs::path exact = media() / ".incoming" / "0C8A4D38-0000-4000-8000-000000000003";
  writeFile(old, "12345");
  writeFile(young, "12");
  writeFile(exact, "123");
  setModified(old, cut - 1);
  setModified(young, cut + 1);
  setModified(exact, cut);

  // The comparison is strict: one second before the cut goes, exactly at the cut stays. The result
  // is the number of bytes freed, here the 5 of "12345".
  EXPECT_EQ(s->sweepIncoming(cut), 5);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(open->temp()));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "removed an unfinished upload, " + old.filename().native() + " (5 bytes)");
  EXPECT_TRUE(open->finish().has_filename());
  // With the cut 10 seconds later both remaining files are old enough: 2 + 3 = 5 bytes. The open
  // upload has landed by now and has nothing left in the folder.
  EXPECT_EQ(s->sweepIncoming(cut + 10), 5);
  EXPECT_TRUE(names(media() / ".incoming").empty());
}

TEST_F(MediaStoreTest, SweepWithoutIncomingFolderRemovesNothing) {
  auto s = makeStore();
  EXPECT_EQ(s->sweepIncoming(1e12), 0);
}

TEST_F(MediaStoreTest, IndexAtStart) {
  fs::create_directories(media() / ".incoming");
  fs::create_directories(temp_.path() / "elsewhere");
  const std::string a = hashOf("a"), b = hashOf("b"), c = hashOf("c"), d = hashOf("d"), e = hashOf("e");
  std::string upper = hashOf("u");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The files have lengths 1 to 9, so the total tells which were counted: 1 + 2 + 5 + 6 + 7 = 21.
  // The ones of 3, 4, 8 and 9 bytes must be passed over.
  writeFile(media() / (a + ".png"), "1");
  writeFile(media() / b, "22");                   // no extension
  writeFile(media() / (c + ".png.jpg"), "333");   // two extensions: the stem is not a hash
  writeFile(media() / (upper + ".png"), "4444");  // upper-case
  writeFile(media() / (d + ".png"), "55555");     // one hash under two extensions
  writeFile(media() / (d + ".mov"), "666666");
  writeFile(temp_.path() / "elsewhere" / "clip.mp4", "7777777");
  fs::create_symlink(temp_.path() / "elsewhere" / "clip.mp4", media() / (e + ".mp4"));
  writeFile(media() / ".incoming" / "leftover", "88888888");
  writeFile(media() / "notes.txt", "999999999");

  auto s = makeStore();
  std::vector<std::string> expected{a, b, d, e};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(s->storedHashes(), expected);
  EXPECT_EQ(s->sizeOf(a), 1);
  EXPECT_EQ(s->sizeOf(b), 2);
  EXPECT_EQ(s->sizeOf(d), 11);
  EXPECT_EQ(s->sizeOf(e), 7);  // through the link
  EXPECT_EQ(s->url(e), media() / (e + ".mp4"));
  EXPECT_EQ(s->totalBytes(), 21);
  EXPECT_EQ(s->fileCount(), 4u);
  // Both files of d were found at the start, with no landing to make one the newer, so the test
  // asks only that one of them is served.
  EXPECT_TRUE(s->url(d).has_value());

  EXPECT_EQ(s->remove(e), Removal::removed(7));
  EXPECT_TRUE(fs::exists(temp_.path() / "elsewhere" / "clip.mp4")) << "a delete removes the link, not its target";
}

TEST_F(MediaStoreTest, CreatesAMissingFolder) {
  auto s = MediaStore::create(temp_.path() / "deep" / "er" / "Media");
  EXPECT_TRUE(fs::is_directory(temp_.path() / "deep" / "er" / "Media"));
  EXPECT_EQ(s->fileCount(), 0u);
}

TEST_F(MediaStoreTest, IncomingFolderThatCannotBeMadeIsAnIoFailure) {
  auto s = makeStore();
  // A plain file under the folder's name makes creating the folder fail, whatever the user's
  // rights.
  writeFile(media() / ".incoming", "a file in the way");
  try {
    s->beginUpload(hashOf("x"), std::string("image/png"));
    ADD_FAILURE() << "began";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), Failure::Kind::io);
    // The text comes from the system here, so only its presence is checked.
    EXPECT_FALSE(f.text().empty());
  }
  EXPECT_EQ(s->uploadingCount(), 0u);
}

// Resource limits make the system refuse deterministically, even for root.
class ResourceLimit {
 public:
  // Lowers the soft limit alone and keeps the hard one, because a process without privileges may
  // raise the soft limit again only up to the hard one. The limit holds for the whole process,
  // other threads included, so the scope should be as short as possible.
  ResourceLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(resource_, &lowered);
  }
  ~ResourceLimit() { ::setrlimit(resource_, &saved_); }

 private:
  int resource_;
  struct rlimit saved_ {};
};

TEST_F(MediaStoreTest, TemporaryFileThatCannotBeOpenedIsAnIoFailure) {
  auto s = makeStore();
  const std::string hash = hashOf("x");
  s->beginUpload(hash, std::string("image/png"))->abort();  // warms up the random source first
  // A failure made once before: a sanitizer that checks the type of the one thrown below then knows
  // it already, and need not open a descriptor to read it while none can be opened.
  EXPECT_EQ(Failure::io("x").kind(), Failure::Kind::io);
  // Declared outside the block so that the checks run after the limit is lifted; reporting a
  // failure may itself need a descriptor.
  std::optional<Failure> failure;
  {
    ResourceLimit noFiles(RLIMIT_NOFILE, 0);
    try {
      s->beginUpload(hash, std::string("image/png"));
    } catch (const Failure& f) {
      failure = f;
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, Failure::io("can’t write in " + (media() / ".incoming").native()));
  EXPECT_EQ(s->uploadingCount(), 0u);
}

// Small writes are made on the caller's thread, large ones on the upload's file thread.
TEST_F(MediaStoreTest, FailedWriteIsAnIoFailureAndLeavesNothing) {
  // 64 KiB and 1 MiB, one for each of the two write paths. A failure on the file thread must reach
  // the caller just as one on its own thread does.
  for (std::size_t size : {std::size_t(64) * 1024, std::size_t(1) << 20}) {
    SCOPED_TRACE(size);
    auto s = makeStore();
    std::string bytes(size, 'w');
    auto upload = s->beginUpload(hashOf(bytes), std::string("image/png"));
    // By default SIGXFSZ kills a process that writes past its file size limit. When it is ignored,
    // write returns an error that the store can report. The old handler is put back only after the
    // limit is gone.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    std::optional<Failure> failure;
    {
      ResourceLimit small(RLIMIT_FSIZE, 1000);
      try {
        upload->write(bytes);
      } catch (const Failure& f) {
        failure = f;
      }
    }
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), Failure::Kind::io);
    EXPECT_EQ(failure->description(), "Couldn’t store it: " + failure->text());
    // The failed write closes the upload and deletes its file by itself, with no abort from the
    // caller. finish must then throw, since landing would store a file cut short.
    EXPECT_TRUE(upload->closed());
    EXPECT_TRUE(names(media() / ".incoming").empty());
    EXPECT_FALSE(s->isUploading(hashOf(bytes)));
    EXPECT_THROW(upload->finish(), Failure);
    EXPECT_FALSE(s->has(hashOf(bytes)));
  }
}

TEST_F(MediaStoreTest, FailedMoveIntoPlaceIsAnIoFailureAndLeavesNothing) {
  // ".incoming" on another file system makes the landing rename fail with EXDEV.
  struct stat here {
  }, there{};
  // st_dev identifies the file system; if both paths share one, the rename would succeed and the
  // test would prove nothing.
  if (::stat(temp_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  std::string pattern = "/dev/shm/tarvel-incoming-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path elsewhere = pattern;
  // The folder in /dev/shm lies outside temp_, so the fixture doesn't delete it. A destructor also
  // runs when a failed ASSERT returns from the test early.
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{elsewhere};

  auto s = makeStore();
  // Placed before the first upload, which would otherwise make a real folder of that name.
  // Temporary files are then written through the link to the other file system.
  fs::create_symlink(elsewhere, media() / ".incoming");
  int landings = 0;
  s->setOnLanded([&](const std::string&) { ++landings; });
  auto upload = s->beginUpload(hashOf("far"), std::string("image/png"));
  upload->write("far");
  std::optional<Failure> failure;
  try {
    upload->finish();
  } catch (const Failure& f) {
    failure = f;
  }
  ASSERT_TRUE(failure.has_value()) << "a file that could not be moved into place was reported stored";
  EXPECT_EQ(*failure, Failure::io(std::error_code(EXDEV, std::generic_category()).message()));
  EXPECT_TRUE(names(elsewhere).empty()) << "the temporary file stays behind";
  // The remaining entry is the symlink itself; the failed landing put nothing beside it.
  EXPECT_EQ(names(media()), std::vector<std::string>{".incoming"});
  EXPECT_FALSE(s->has(hashOf("far")));
  EXPECT_FALSE(s->isUploading(hashOf("far")));
  EXPECT_EQ(s->totalBytes(), 0);
  EXPECT_EQ(landings, 0);
}

}  // namespace
}  // namespace tarvel
