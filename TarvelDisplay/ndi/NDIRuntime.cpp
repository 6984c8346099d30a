/*
 * Finds an NDI runtime library, loads it through the QXNDI bridge and wraps the bridge's handles
 * in classes that destroy them. candidates() turns the environment and program folder into an
 * ordered list of paths, and load() tries them in turn, collecting the reasons of those that are
 * there but fail. The first success becomes an NDILibrary, whose make methods initialise the
 * runtime on first use and return null when that or the creation fails.
 */
#include "ndi/NDIRuntime.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "runtime/Log.hpp"
#include "runtime/SharedLibrary.hpp"

extern char** environ;

namespace tarvel {

const char* NDIStatus::word() const {
  switch (kind) {
    case Kind::unavailable:
      return "unavailable";
    case Kind::ready:
      return "ready";
    // Leaves the switch, so the return below also serves as the function's fallback value.
    case Kind::notBuilt:
      break;
  }
  return "notBuilt";
}

namespace {

// Valid UTF-8 of the error buffer up to its first NUL; invalid bytes become U+FFFD.
std::string bufferText(const char* buffer, size_t size) {
  // strnlen stops at `size`, so a buffer filled without a closing NUL is not read past its end.
  std::string raw(buffer, strnlen(buffer, size));
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte's top bits give the sequence length, 0 meaning it can't start one. For 0xC3
    // 0xA9, 0xC3 >> 5 is 6, so the length is 2, and 0xA9 >> 6 is 2, so the second byte is accepted
    // as a continuation.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= raw.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
    if (valid) {
      out.append(raw, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the claimed length, so text after a broken sequence survives: 0xC3
      // followed by "A" gives U+FFFD and then "A".
      i += 1;
    }
  }
  return out;
}

// Owns the bridge's sender handle and destroys it with itself. The name is a copy, since
// makeSender() reads it into local buffers.
class Sender final : public NDISending {
 public:
  Sender(QXNDISender* handle, std::string sourceName) : handle_(handle), sourceName_(std::move(sourceName)) {}
  ~Sender() override { QXNDIDestroySender(handle_); }
  const std::string& sourceName() const override { return sourceName_; }
  int receivers() override { return QXNDISenderConnections(handle_); }
  void send(const QXNDIFrame& frame) override { QXNDISendVideo(handle_, &frame); }
  void flush() override { QXNDISendVideo(handle_, nullptr); }

 private:
  QXNDISender* handle_;
  const std::string sourceName_;
};

class Receiver final : public NDIReceiving {
 public:
  explicit Receiver(QXNDIReceiver* handle) : handle_(handle) {}
  ~Receiver() override { QXNDIDestroyReceiver(handle_); }
  // The handler runs on the calling thread before capture() returns, so whatever it wants to keep
  // must be copied there. An empty handler is allowed: the frame is still given back. For results
  // other than video there is no frame to hand over or free.
  int capture(uint32_t timeoutMilliseconds, const std::function<void(const QXNDIFrame&)>& handle) override {
    QXNDIFrame frame{};
    int result = QXNDICapture(handle_, &frame, timeoutMilliseconds);
    if (result == QXNDICaptureVideo) {
      // The frame goes back to the runtime however the handler leaves.
      struct GiveBack {
        QXNDIReceiver* handle;
        ~GiveBack() { QXNDIFreeFrame(handle); }
      } giveBack{handle_};
      if (handle) handle(frame);
    }
    return result;
  }

 private:
  QXNDIReceiver* handle_;
};

class Finder final : public NDIFinding {
 public:
  explicit Finder(QXNDIFinder* handle) : handle_(handle) {}
  ~Finder() override { QXNDIDestroyFinder(handle_); }
  void wait(uint32_t timeoutMilliseconds) override { (void)QXNDIFinderWait(handle_, timeoutMilliseconds); }
  std::vector<NDISource> sources() override {
    std::vector<NDISource> list;
    uint32_t count = QXNDIFinderSources(handle_);
    for (uint32_t i = 0; i < count; ++i) {
      const char* name = QXNDIFinderSourceName(handle_, i);
      // A string can't be built from a null pointer, so nameless entries are skipped and the list
      // may be shorter than `count`. A missing URL is kept as an empty optional, which
      // makeReceiver() turns back into null.
      if (!name) continue;
      const char* url = QXNDIFinderSourceURL(handle_, i);
      list.push_back({name, url ? std::optional<std::string>(url) : std::nullopt});
    }
    return list;
  }

 private:
  QXNDIFinder* handle_;
};

class NDILibrary final : public NDIBackend {
 public:
  explicit NDILibrary(QXNDIRuntime* lib) : lib_(lib), version_(QXNDIVersion(lib)) {}
  ~NDILibrary() override { QXNDIRelease(lib_); }
  NDILibrary(const NDILibrary&) = delete;
  NDILibrary& operator=(const NDILibrary&) = delete;

  const std::string& version() const override { return version_; }

  std::shared_ptr<NDISending> makeSender(const std::string& name) override {
    if (!start()) return nullptr;
    QXNDISender* handle = QXNDICreateSender(lib_, name.c_str(), nullptr);
    if (!handle) return nullptr;
    // Zero-filled, and the name is taken only when the bridge reports success; otherwise the
    // sender is made with an empty name. The URL is not used.
    std::array<char, 512> sourceName{}, url{};
    std::string given;
    if (QXNDISenderSourceName(handle, sourceName.data(), sourceName.size(), url.data(), url.size()))
      given = sourceName.data();
    return std::make_shared<Sender>(handle, std::move(given));
  }

  std::shared_ptr<NDIReceiving> makeReceiver(const NDISource& source, const std::string& receiverName) override {
    if (!start()) return nullptr;
    QXNDIReceiver* handle = QXNDICreateReceiver(lib_, source.name.c_str(), source.url ? source.url->c_str() : nullptr,
                                                receiverName.c_str());
    if (!handle) return nullptr;
    return std::make_shared<Receiver>(handle);
  }

  std::shared_ptr<NDIFinding> makeFinder() override {
    if (!start()) return nullptr;
    QXNDIFinder* handle = QXNDICreateFinder(lib_, true, nullptr, nullptr);
    if (!handle) return nullptr;
    return std::make_shared<Finder>(handle);
  }

 private:
  // The runtime's initialize is asked once; its answer stands for good.
  bool start() {
    // Held through the initialize call, so a second thread waits for the answer instead of
    // initialising again. An empty optional means not asked yet; false is remembered too, so a
    // refusal is logged once and later make calls return null.
    std::lock_guard hold(lock_);
    if (!started_) {
      started_ = QXNDIInitialize(lib_);
      if (!*started_) Logger::output().error("NDI didn't start: this CPU isn't supported");
    }
    return *started_;
  }

  QXNDIRuntime* const lib_;
  const std::string version_;
  std::mutex lock_;
  std::optional<bool> started_;  // guarded by lock_
};

bool fileExists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a dangling link counts as missing. Anything else at the path counts as
  // present, even a folder, and is left for the load to refuse with a reason.
  return ::stat(path.c_str(), &info) == 0;
}

// What the system loader's search made of a bare library name.
struct LoaderSearch {
  enum class Outcome { missing, failed, opened } outcome = Outcome::missing;
  std::string text;        // failed: the loader's reason; opened: the full path it chose
  void* handle = nullptr;  // opened: our own reference, held until the bridge has its own
};

// Lets the loader search for `name` the way it does for any library (and so runs its constructors,
// as the load that follows would). Nothing found for the name itself is no runtime; any other
// refusal (a wrong architecture, a missing dependency) is a failure with its reason.
LoaderSearch searchLoader(const std::string& name) {
  LoaderSearch result;
  SharedLibraryOpening opening = openSharedLibrary(name, RTLD_LAZY | RTLD_LOCAL);
  result.handle = opening.handle;
  if (!result.handle) {
    result.text = std::move(opening.error);
    result.outcome = opening.absent ? LoaderSearch::Outcome::missing : LoaderSearch::Outcome::failed;
    return result;
  }
  result.outcome = LoaderSearch::Outcome::opened;
  struct link_map* map = nullptr;
  // The loader's link map holds the path it picked for the bare name. If that can't be read or is
  // empty, the name itself is used, which the bridge can still be given.
  result.text =
      ::dlinfo(result.handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name ? map->l_name : name;
  return result;
}

}  // namespace

namespace NDIRuntime {

std::vector<Candidate> candidates(const std::map<std::string, std::string>& environment,
                                  const std::optional<std::string>& programFolder) {
  std::vector<Candidate> list;
  // Trailing slashes go first so that equal folders give equal paths: "/opt/ndi//" becomes
  // "/opt/ndi/libndi.so.6", and "/" becomes "/libndi.so.6". The result always has a slash, so
  // load() won't take it for a bare name. An empty folder would come out as the root, which is why
  // the callers below check for it.
  auto join = [](std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder != "/") folder += '/';
    return folder + kLibraryName;
  };
  if (auto dir = environment.find("NDI_RUNTIME_DIR_V6"); dir != environment.end() && !dir->second.empty())
    list.push_back({join(dir->second), "from NDI_RUNTIME_DIR_V6"});
  list.push_back({join("/usr/local/lib"), "installed in /usr/local/lib"});
  if (programFolder && !programFolder->empty()) list.push_back({join(*programFolder), "bundled with Tarvel Display"});
  list.push_back({kLibraryName, kLoaderSearchLabel});
  // Paths are compared as text and the first label wins. With NDI_RUNTIME_DIR_V6 set to
  // "/usr/local/lib/", the second entry has the same path and is dropped, so the report names the
  // variable.
  std::vector<Candidate> unique;
  for (Candidate& c : list) {
    bool seen = false;
    for (const Candidate& u : unique) seen = seen || u.path == c.path;
    if (!seen) unique.push_back(std::move(c));
  }
  return unique;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  // `environ` itself can be null, for example after clearenv().
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign, so "A=b=c" gives "A" and "b=c". emplace keeps the first of
    // repeated names.
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

std::optional<std::string> programFolder() {
  std::error_code error;
  // The link names the running executable whatever the working directory is. The error_code
  // overload reports failure without throwing, and candidates() then leaves out the bundled place.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return std::nullopt;
  return program.parent_path().string();
}

std::pair<NDIStatus, std::shared_ptr<NDIBackend>> load(const std::vector<Candidate>& candidates,
                                                       const std::optional<std::string>& configFolder) {
  if (!QXNDIIsBuilt()) return {NDIStatus::notBuilt(), nullptr};
  // Set before any library is opened, since searchLoader() already runs a library's constructors.
  // It replaces an existing value and changes the environment of the whole process.
  if (configFolder) ::setenv("NDI_CONFIG_DIR", configFolder->c_str(), 1);
  std::vector<std::string> failures;
  // Reads `failures` when called, so both uses below include every reason gathered by then,
  // separated by "; ".
  auto joined = [&] {
    std::string text;
    for (const std::string& f : failures) text += (text.empty() ? "" : "; ") + f;
    return text;
  };
  for (const Candidate& candidate : candidates) {
    // Copies, because a loader search replaces the path and extends the label with it.
    std::string path = candidate.path, label = candidate.label;
    void* searched = nullptr;
    if (path.find('/') == std::string::npos) {
      LoaderSearch search = searchLoader(path);
      // A missing candidate leaves no reason behind; this is what lets the end of the function
      // tell "not installed" from "broken".
      if (search.outcome == LoaderSearch::Outcome::missing) continue;
      if (search.outcome == LoaderSearch::Outcome::failed) {
        failures.push_back(label + ": " + bufferText(search.text.data(), search.text.size()));
        continue;
      }
      path = search.text;
      label += ", at " + path;
      searched = search.handle;
    } else if (!fileExists(path)) {
      continue;
    }
    std::array<char, 1024> error{};
    QXNDIRuntime* lib = QXNDILoad(path.c_str(), error.data(), error.size());
    // The bridge holds its own reference to a runtime it took, and closed one it refused.
    if (searched) ::dlclose(searched);
    if (!lib) {
      failures.push_back(label + ": " + bufferText(error.data(), error.size()));
      continue;
    }
    // From here the library object owns the runtime reference and releases it when destroyed.
    auto library = std::make_shared<NDILibrary>(lib);
    // A runtime that is there and won't load is a fault, even with another one found after it.
    if (!failures.empty()) Logger::output().error("NDI runtime: " + joined());
    return {NDIStatus::ready(library->version(), label), library};
  }
  // One failed candidate is enough for a plain unavailable status, with `absent` false, which
  // NDIRegistry logs as an error. When every candidate was missing, or the list was empty,
  // notInstalled() sets `absent` and it is logged as a notice.
  if (!failures.empty()) return {NDIStatus::unavailable(joined()), nullptr};
  return {NDIStatus::notInstalled(std::string("it isn’t installed. Get NDI Tools or the NDI runtime from ") +
                                  kDownloadPage),
          nullptr};
}

}  // namespace NDIRuntime

}  // namespace tarvel
