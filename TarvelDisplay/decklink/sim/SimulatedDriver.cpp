// The simulated Desktop Video: the DeckLink API's two factories and the interfaces behind them,
// with devices from a scenario file, a hardware clock per playing output, loop cables from outputs
// to inputs, signal generators and fault switches. Built as its own shared library; see
// SimulatedDriver.hpp.
//
// Every object it hands out derives from one counted base that enters it in a live table, so a test
// can see that everything was released (TarvelSimLiveObjects). A device answers QueryInterface for
// its attributes, profile manager, status, output and input with a new object each time.
//
// Thread rules: one mutex (`Sim::mutex`) guards every piece of driver state. Callbacks are
// gathered under it and made after it is released, each holding a reference to its callback
// object, so a callback may call straight back into the driver. Clock threads (real-time mode) or
// the advance thread (manual mode) make the calls; stopping and disabling join those threads unless
// called from them.

#include "decklink/sim/SimulatedDriver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decklink/bridge/DeckLinkAPI.hpp"

namespace {

using namespace tarvel::dl;
using Json = nlohmann::json;

uint32_t code(const std::string& text) {
  uint32_t c = 0;
  for (unsigned char b : text) c = (c << 8) | b;
  return c;
}

constexpr double kEpsilon = 1e-9;

struct ModeInfo {
  uint32_t code;
  int32_t width, height;
  int64_t duration, scale;
  bool interlaced;
};

const std::vector<ModeInfo>& knownModes() {
  static const std::vector<ModeInfo> modes = {
      {code("23ps"), 1920, 1080, 1001, 24000, false}, {code("24ps"), 1920, 1080, 1000, 24000, false},
      {code("Hp25"), 1920, 1080, 1000, 25000, false}, {code("Hp29"), 1920, 1080, 1001, 30000, false},
      {code("Hp30"), 1920, 1080, 1000, 30000, false}, {code("Hp50"), 1920, 1080, 1000, 50000, false},
      {code("Hp59"), 1920, 1080, 1001, 60000, false}, {code("Hp60"), 1920, 1080, 1000, 60000, false},
      {code("Hi50"), 1920, 1080, 1000, 25000, true},  {code("Hi59"), 1920, 1080, 1001, 30000, true},
      {code("Hi60"), 1920, 1080, 1000, 30000, true},  {code("hp50"), 1280, 720, 1000, 50000, false},
      {code("hp59"), 1280, 720, 1001, 60000, false},  {code("hp60"), 1280, 720, 1000, 60000, false},
      {code("ntsc"), 720, 486, 1001, 30000, true},    {code("4k25"), 3840, 2160, 1000, 25000, false},
  };
  return modes;
}

const ModeInfo* findMode(uint32_t c) {
  for (const auto& m : knownModes())
    if (m.code == c) return &m;
  return nullptr;
}

HRESULT resultNamed(const Json& v, HRESULT fallback) {
  if (v.is_number_integer()) return HRESULT(uint32_t(v.get<int64_t>()));
  if (!v.is_string()) return fallback;
  const std::string s = v.get<std::string>();
  if (s == "ok") return kOk;
  if (s == "accessDenied" || s == "busy") return kAccessDenied;
  if (s == "invalidArg") return kInvalidArg;
  if (s == "noInterface") return kNoInterface;
  return kFail;
}

// A text handed out the way the driver does: the caller frees it with free().
HRESULT giveText(const std::string& text, const char** out) {
  if (!out) return kPointer;
  *out = strdup(text.c_str());
  return *out ? kOk : kFail;
}

// ---- Scenario ----

struct IOSpec {
  std::set<uint32_t> modes;
  std::set<uint32_t> pixelFormats;
  int32_t rowPadding = 0;
};

struct Generator {
  uint32_t mode = 0;  // 0: no source
  uint32_t pixelFormat = 0;
  bool rgb = false;
  uint8_t fill = 0x80;
};

struct Counters {
  std::map<std::string, int64_t> values;
};

struct FrameLayout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rowBytes = 0;
  uint32_t pixelFormat = 0;
  uint32_t flags = 0;
};

struct SimDevice {
  Json json;  // the scenario entry: attributes are read from it on demand
  int index = 0;
  std::optional<IOSpec> output, input;
  std::optional<Generator> generator;
  std::optional<int> cableFrom;  // the device whose output is looped into this input
  // Driver state, under Sim::mutex.
  void* outputOwner = nullptr;
  void* inputOwner = nullptr;
  std::vector<uint8_t> shown;  // the last picture the output showed
  FrameLayout shownLayout{};
  uint32_t shownMode = 0;
  bool outputPlaying = false;
  uint32_t outputMode = 0;
  uint32_t outputPixelFormat = 0;
  Counters counters;

  const Json* key(const char* name) const {
    auto it = json.find(name);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const Json* fault(const char* name) const {
    const Json* f = key("faults");
    if (!f || !f->is_object()) return nullptr;
    auto it = f->find(name);
    if (it == f->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void count(const std::string& name) { counters.values[name] += 1; }
};

IOSpec readIO(const Json& j) {
  IOSpec io;
  const Json* modes = j.contains("modes") ? &j["modes"] : nullptr;
  if (!modes || (modes->is_string() && modes->get<std::string>() == "all")) {
    for (const auto& m : knownModes())
      if (m.width >= 1280 && m.width <= 1920) io.modes.insert(m.code);
  } else if (modes->is_array()) {
    for (const auto& m : *modes)
      if (m.is_string()) io.modes.insert(code(m.get<std::string>()));
  }
  if (j.contains("pixelFormats") && j["pixelFormats"].is_array()) {
    for (const auto& p : j["pixelFormats"])
      if (p.is_string()) io.pixelFormats.insert(code(p.get<std::string>()));
  } else {
    io.pixelFormats = {code("2vuy"), code("BGRA")};
  }
  if (j.contains("rowPadding") && j["rowPadding"].is_number_integer()) io.rowPadding = j["rowPadding"].get<int32_t>();
  return io;
}

Generator readGenerator(const Json& j) {
  Generator g;
  if (j.contains("mode") && j["mode"].is_string()) g.mode = code(j["mode"].get<std::string>());
  g.pixelFormat = code("2vuy");
  if (j.contains("pixelFormat") && j["pixelFormat"].is_string())
    g.pixelFormat = code(j["pixelFormat"].get<std::string>());
  g.rgb = j.contains("rgb") && j["rgb"] == true;
  if (j.contains("fill") && j["fill"].is_number_integer()) g.fill = uint8_t(j["fill"].get<int>());
  return g;
}

// ---- Objects ----

// The live table: every object handed out, with its kind, until its last reference goes.
struct LiveTable {
  std::mutex mutex;
  std::map<const void*, const char*> objects;
};

LiveTable& live() {
  static LiveTable* table = new LiveTable();  // never destroyed: objects may outlive static teardown
  return *table;
}

// The counted base of every object: a reference count from 1 and an entry in the live table.
class Counted {
 public:
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  explicit Counted(const char* kind) {
    std::lock_guard hold(live().mutex);
    live().objects.emplace(this, kind);
  }
  virtual ~Counted() {
    std::lock_guard hold(live().mutex);
    live().objects.erase(this);
  }
  ULONG addRef() { return ULONG(refs_.fetch_add(1) + 1); }
  ULONG release() {
    int32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return ULONG(left);
  }

 private:
  std::atomic<int32_t> refs_{1};
};

// IUnknown over the counted base for an object of interface `Interface`, which also answers the
// identifiers of `Also` (the interfaces it derives from). moreInterface() hands out other objects.
template <class Interface, class... Also>
class Com : public Interface, public Counted {
 public:
  HRESULT QueryInterface(REFIID id, void** object) override {
    if (!object) return kPointer;
    if (id == iidOf<IUnknown>() || id == iidOf<Interface>() || ((id == iidOf<Also>()) || ...)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return kOk;
    }
    *object = moreInterface(id);
    return *object ? kOk : kNoInterface;
  }
  ULONG AddRef() override { return addRef(); }
  ULONG Release() override { return release(); }

 protected:
  explicit Com(const char* kind) : Counted(kind) {}
  // A new reference to another object for `id`, or null.
  virtual void* moreInterface(REFIID) { return nullptr; }
};

// A reference held by driver state: AddRef on taking, Release on letting go.
template <class T>
T* retained(T* object) {
  if (object) object->AddRef();
  return object;
}
template <class T>
void letGo(T*& object) {
  if (object) std::exchange(object, nullptr)->Release();
}

class Buffer final : public Com<IDeckLinkVideoBuffer> {
 public:
  Buffer(IUnknown* frame, std::vector<uint8_t>* bytes) : Com("video buffer"), frame_(retained(frame)), bytes_(bytes) {}
  ~Buffer() override { letGo(frame_); }
  HRESULT GetBytes(void** bytes) override {
    if (!bytes) return kPointer;
    *bytes = bytes_->data();
    return kOk;
  }
  HRESULT StartAccess(BMDBufferAccessFlags) override {
    accesses_ += 1;
    return kOk;
  }
  HRESULT EndAccess(BMDBufferAccessFlags) override {
    if (accesses_ > 0) accesses_ -= 1;
    return kOk;
  }

 private:
  IUnknown* frame_;  // keeps the bytes alive
  std::vector<uint8_t>* bytes_;
  int32_t accesses_ = 0;
};

// A video frame: its layout and bytes. Output frames are mutable frames, captured ones input frames.
template <class Interface>
class Frame final : public Com<Interface, IDeckLinkVideoFrame> {
 public:
  Frame() : Com<Interface, IDeckLinkVideoFrame>("video frame") {}
  long GetWidth() override { return layout.width; }
  long GetHeight() override { return layout.height; }
  long GetRowBytes() override { return layout.rowBytes; }
  BMDPixelFormat GetPixelFormat() override { return layout.pixelFormat; }
  BMDFrameFlags GetFlags() override { return layout.flags; }

  FrameLayout layout;
  std::vector<uint8_t> bytes;

 protected:
  void* moreInterface(REFIID id) override {
    if (id == iidOf<IDeckLinkVideoBuffer>() && !bytes.empty())
      return static_cast<IDeckLinkVideoBuffer*>(new Buffer(static_cast<Interface*>(this), &bytes));
    return nullptr;
  }
};

using OutputFrame = Frame<IDeckLinkMutableVideoFrame>;
using InputFrame = Frame<IDeckLinkVideoInputFrame>;

class DisplayMode final : public Com<IDeckLinkDisplayMode> {
 public:
  explicit DisplayMode(const ModeInfo& m) : Com("display mode"), mode_(m) {}
  BMDDisplayMode GetDisplayMode() override { return mode_.code; }
  long GetWidth() override { return mode_.width; }
  long GetHeight() override { return mode_.height; }
  HRESULT GetFrameRate(BMDTimeValue* duration, BMDTimeScale* scale) override {
    if (!duration || !scale) return kPointer;
    *duration = mode_.duration;
    *scale = mode_.scale;
    return kOk;
  }
  BMDFieldDominance GetFieldDominance() override { return mode_.interlaced ? kUpperFieldFirst : kProgressiveFrame; }

 private:
  ModeInfo mode_;
};

// ---- The simulation ----

struct Ticker;

struct Scheduled {
  OutputFrame* frame;  // one reference held
  double start, end;   // stream seconds
  bool late, dropped;
};

using Call = std::function<void()>;

class OutputObject;
class InputObject;

struct Sim {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<SimDevice>> devices;
  Json scenario = Json::object();
  bool manual = false;
  double manualTime = 0;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::set<OutputObject*> outputs;  // enabled outputs
  std::set<InputObject*> inputs;    // enabled inputs
  std::mutex advancing;             // one advance at a time

  double now() const {
    if (manual) return manualTime;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
  }
};

Sim& sim() {
  static Sim* s = new Sim();  // never destroyed: clock threads may still be winding down at exit
  return *s;
}

void wake() {
  sim().changed.notify_all();
}

// A real-time clock thread for one output or input.
struct Ticker {
  std::thread thread;
  bool running = true;  // under Sim::mutex
};

void runCalls(std::vector<Call>& calls) {
  for (auto& c : calls) c();
  calls.clear();
}

void startTicker(std::unique_ptr<Ticker>& ticker, std::function<double()> next,
                 std::function<void(double, std::vector<Call>&)> due) {
  if (ticker || sim().manual) return;
  ticker = std::make_unique<Ticker>();
  Ticker* t = ticker.get();
  t->thread = std::thread([t, next, due] {
    Sim& s = sim();
    std::unique_lock lock(s.mutex);
    std::vector<Call> calls;
    while (t->running) {
      double at = next();
      double now = s.now();
      if (at > now + kEpsilon) {
        double wait = std::isfinite(at) ? std::min(at - now, 0.1) : 0.1;
        s.changed.wait_for(lock, std::chrono::duration<double>(wait));
        continue;
      }
      due(s.now(), calls);
      lock.unlock();
      runCalls(calls);
      lock.lock();
    }
  });
}

// Stops a ticker; joins it unless called from it. Called without the lock held.
void stopTicker(std::unique_ptr<Ticker> ticker) {
  if (!ticker) return;
  {
    std::lock_guard hold(sim().mutex);
    ticker->running = false;
  }
  sim().changed.notify_all();
  if (ticker->thread.get_id() == std::this_thread::get_id()) {
    ticker->thread.detach();
    // The thread ends on its own once it sees `running` false; the ticker itself must outlive it.
    (void)ticker.release();
  } else {
    ticker->thread.join();
  }
}

bool listed(const Json* list, int64_t ordinal) {
  if (!list || !list->is_array()) return false;
  for (const auto& v : *list)
    if (v.is_number_integer() && v.get<int64_t>() == ordinal) return true;
  return false;
}

int64_t rowBytesFor(uint32_t pixelFormat, int32_t width) {
  if (pixelFormat == code("BGRA")) return int64_t(width) * 4;
  if (pixelFormat == code("v210")) return (int64_t(width) + 47) / 48 * 128;
  return (int64_t(width) + 1) / 2 * 4;
}

HRESULT supportsMode(const std::optional<IOSpec>& io, const SimDevice& dev, uint32_t mode, uint32_t pixelFormat,
                     BMDDisplayMode* actualMode, bool* supported) {
  if (!supported) return kPointer;
  bool ok = io && io->modes.count(mode) && io->pixelFormats.count(pixelFormat);
  *supported = ok;
  if (actualMode) *actualMode = ok ? mode : kModeUnknown;
  if (dev.fault("supportsModeFails")) {
    *supported = true;
    return kFail;
  }
  return kOk;
}

Call completionCall(IDeckLinkVideoOutputCallback* cb, OutputFrame* frame, uint32_t result) {
  retained(cb);
  retained(frame);
  return [cb, frame, result]() mutable {
    cb->ScheduledFrameCompleted(frame, result);
    letGo(cb);
    letGo(frame);
  };
}

class OutputObject final : public Com<IDeckLinkOutput> {
 public:
  explicit OutputObject(std::shared_ptr<SimDevice> d) : Com("output"), device(std::move(d)) {}
  // An output let go without being disabled still stops its clock and frees its device.
  ~OutputObject() override {
    std::unique_ptr<Ticker> clock;
    {
      std::lock_guard hold(sim().mutex);
      sim().outputs.erase(this);
      if (device->outputOwner == this) {
        device->outputOwner = nullptr;
        device->outputPlaying = false;
      }
      clock = std::move(ticker);
    }
    stopTicker(std::move(clock));
    letGo(callback);
    letGo(lateCallback);
    for (auto& s : scheduled) letGo(s.frame);
  }

  HRESULT DoesSupportVideoMode(uint32_t, BMDDisplayMode mode, BMDPixelFormat pixelFormat, uint32_t, uint32_t,
                               BMDDisplayMode* actualMode, bool* supported) override {
    return supportsMode(device->output, *device, mode, pixelFormat, actualMode, supported);
  }

  HRESULT RowBytesForPixelFormat(BMDPixelFormat pixelFormat, int32_t width, int32_t* rowBytes) override {
    if (!rowBytes) return kPointer;
    if (const Json* f = device->fault("rowBytes")) {
      if (f->is_number_integer()) {
        *rowBytes = f->get<int32_t>();
        return kOk;
      }
      return kFail;
    }
    if (pixelFormat != code("2vuy") && pixelFormat != code("BGRA") && pixelFormat != code("v210")) return kInvalidArg;
    *rowBytes = int32_t(rowBytesFor(pixelFormat, width)) + device->output->rowPadding;
    return kOk;
  }

  HRESULT EnableVideoOutput(BMDDisplayMode mode, uint32_t) override {
    SimDevice& dev = *device;
    if (const Json* f = dev.fault("enableOutput")) return resultNamed(*f, kFail);
    std::lock_guard hold(sim().mutex);
    if (enabled) return kFail;
    const Json* busy = dev.key("busy");
    bool otherApp = busy && busy->is_number_integer() && (busy->get<int64_t>() & 2);
    bool halfDuplexTaken = dev.key("duplex") && *dev.key("duplex") == "dxha" && dev.inputOwner;
    if (otherApp || (dev.outputOwner && dev.outputOwner != this) || halfDuplexTaken) return kAccessDenied;
    if (!dev.output->modes.count(mode)) return kInvalidArg;
    enabled = true;
    this->mode = mode;
    framesMade = 0;
    ordinal = 0;
    dev.outputOwner = this;
    dev.outputMode = mode;
    sim().outputs.insert(this);
    return kOk;
  }

  HRESULT DisableVideoOutput() override {
    StopScheduledPlayback(0, nullptr, 0);
    IDeckLinkVideoOutputCallback* late = nullptr;
    {
      std::lock_guard hold(sim().mutex);
      enabled = false;
      if (device->outputOwner == this) device->outputOwner = nullptr;
      sim().outputs.erase(this);
      late = std::exchange(lateCallback, nullptr);
      if (late) device->count("lateCallbacks");
    }
    if (late) {
      // A completion that a sloppy driver delivers after the output was torn down, from its own thread.
      std::thread([late]() mutable {
        auto* stray = new OutputFrame();
        late->ScheduledFrameCompleted(stray, kFrameCompleted);
        stray->Release();
        letGo(late);
      }).join();
    }
    return kOk;
  }

  HRESULT CreateVideoFrame(int32_t width, int32_t height, int32_t rowBytes, BMDPixelFormat pixelFormat,
                           BMDFrameFlags flags, IDeckLinkMutableVideoFrame** frame) override {
    if (!frame) return kPointer;
    *frame = nullptr;
    int32_t n;
    {
      std::lock_guard hold(sim().mutex);
      n = ++framesMade;
    }
    if (const Json* f = device->fault("createFrameFails"); f && f->is_number_integer() && f->get<int32_t>() == n)
      return kFail;
    if (width <= 0 || height <= 0 || rowBytes <= 0) return kInvalidArg;
    auto* made = new OutputFrame();
    made->layout = {width, height, rowBytes, pixelFormat, flags};
    made->bytes.assign(size_t(rowBytes) * size_t(height), 0);
    *frame = made;
    return kOk;
  }

  HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* next) override {
    retained(next);
    IDeckLinkVideoOutputCallback* old;
    {
      std::lock_guard hold(sim().mutex);
      old = callback;
      callback = next;
      if (!next && old && device->fault("lateCompletionAfterStop") && !lateCallback) {
        lateCallback = old;  // kept to call once more after the output is disabled
        old = nullptr;
      }
    }
    letGo(old);
    return kOk;
  }

  HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime, BMDTimeValue duration,
                             BMDTimeScale timeScale) override {
    // Only frames this driver made can be scheduled, as with the vendor's.
    auto* f = dynamic_cast<OutputFrame*>(frame);
    if (!f) return kPointer;
    if (const Json* fault = device->fault("schedule")) return resultNamed(*fault, kFail);
    if (timeScale <= 0 || duration <= 0) return kInvalidArg;
    std::lock_guard hold(sim().mutex);
    if (!enabled) return kFail;
    Scheduled s{f, double(displayTime) / double(timeScale), double(displayTime + duration) / double(timeScale), false,
                false};
    if (playing) {
      double stream = streamSeconds(sim().now());
      s.dropped = stream >= s.end - kEpsilon;
      s.late = !s.dropped && stream > s.start + kEpsilon;
    }
    scheduled.push_back(s);
    retained(f);
    device->count("scheduled");
    wake();
    return kOk;
  }

  HRESULT StartScheduledPlayback(BMDTimeValue startTime, BMDTimeScale timeScale, double) override {
    if (const Json* fault = device->fault("startPlayback")) return resultNamed(*fault, kFail);
    if (timeScale <= 0) return kInvalidArg;
    {
      std::lock_guard hold(sim().mutex);
      if (!enabled || playing) return kFail;
      playing = true;
      playStartClock = sim().now();
      playStartStream = double(startTime) / double(timeScale);
      device->outputPlaying = true;
      device->outputPixelFormat = scheduled.empty() ? code("2vuy") : scheduled.front().frame->layout.pixelFormat;
      startTicker(
          ticker, [this] { return nextDue(); }, [this](double now, std::vector<Call>& c) { due(now, c); });
    }
    wake();
    return kOk;
  }

  HRESULT StopScheduledPlayback(BMDTimeValue, BMDTimeValue* actualStopTime, BMDTimeScale) override {
    std::vector<Call> calls;
    std::unique_ptr<Ticker> clock;
    {
      std::lock_guard hold(sim().mutex);
      if (!playing && scheduled.empty()) return kOk;
      playing = false;
      device->outputPlaying = false;
      for (auto& s : scheduled) {
        device->count("flushed");
        if (callback) calls.push_back(completionCall(callback, s.frame, kFrameFlushed));
        letGo(s.frame);
      }
      scheduled.clear();
      clock = std::move(ticker);
    }
    stopTicker(std::move(clock));
    if (actualStopTime) *actualStopTime = 0;
    runCalls(calls);
    return kOk;
  }

  HRESULT GetScheduledStreamTime(BMDTimeScale timeScale, BMDTimeValue* time, double* speed) override {
    if (!time) return kPointer;
    std::lock_guard hold(sim().mutex);
    if (!playing || timeScale <= 0) return kFail;
    *time = int64_t(std::floor(streamSeconds(sim().now()) * double(timeScale) + kEpsilon));
    if (speed) *speed = 1.0;
    return kOk;
  }

  // When the next completion falls due, in sim seconds; under the lock.
  double nextDue() const {
    if (!playing || scheduled.empty()) return INFINITY;
    double end = INFINITY;
    for (const auto& s : scheduled) end = std::min(end, s.end);
    return clockAt(end);
  }

  // Gathers the completions due at `now`; under the lock.
  void due(double now, std::vector<Call>& calls) {
    if (!playing) return;
    SimDevice& dev = *device;
    double stream = streamSeconds(now);
    std::stable_sort(scheduled.begin(), scheduled.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.end < b.end; });
    while (!scheduled.empty() && scheduled.front().end <= stream + kEpsilon) {
      Scheduled s = scheduled.front();
      scheduled.erase(scheduled.begin());
      ordinal += 1;
      uint32_t result = kFrameCompleted;
      if (s.dropped || listed(dev.fault("dropped"), ordinal))
        result = kFrameDropped;
      else if (s.late || listed(dev.fault("late"), ordinal))
        result = kFrameDisplayedLate;
      dev.count(result == kFrameDropped ? "dropped" : result == kFrameDisplayedLate ? "late" : "completed");
      if (result != kFrameDropped) {
        dev.shown = s.frame->bytes;
        dev.shownLayout = s.frame->layout;
        dev.shownMode = mode;
      }
      if (const Json* raw = dev.fault("completionResult"); raw && raw->is_number_integer())
        result = raw->get<uint32_t>();
      if (callback) {
        if (!unknownSent && dev.fault("unknownFrameCompletion")) {
          unknownSent = true;
          auto* stranger = new OutputFrame();
          calls.push_back(completionCall(callback, stranger, kFrameCompleted));
          stranger->Release();
        }
        calls.push_back(completionCall(callback, s.frame, result));
      }
      letGo(s.frame);
    }
  }

  std::shared_ptr<SimDevice> device;
  bool enabled = false;
  uint32_t mode = 0;
  IDeckLinkVideoOutputCallback* callback = nullptr;  // one reference held
  IDeckLinkVideoOutputCallback* lateCallback = nullptr;
  std::vector<Scheduled> scheduled;
  bool playing = false;
  double playStartClock = 0;   // sim seconds when playback started
  double playStartStream = 0;  // stream seconds at that moment
  int32_t framesMade = 0;
  int64_t ordinal = 0;  // completions since enable
  bool unknownSent = false;
  std::unique_ptr<Ticker> ticker;

 private:
  double streamSeconds(double now) const { return playStartStream + (now - playStartClock); }
  double clockAt(double stream) const { return playStartClock + (stream - playStartStream); }
};

// The source an input sees now: a playing output over a loop cable, or the input's generator.
struct Source {
  uint32_t mode = 0;  // 0: no source
  uint32_t pixelFormat = 0;
  bool rgb = false;
  const std::vector<uint8_t>* bytes = nullptr;
  FrameLayout layout{};
  uint8_t fill = 0x80;
};

Source sourceOf(const SimDevice& dev) {
  Source src;
  if (dev.cableFrom) {
    Sim& s = sim();
    if (*dev.cableFrom >= 0 && size_t(*dev.cableFrom) < s.devices.size()) {
      const SimDevice& from = *s.devices[size_t(*dev.cableFrom)];
      if (from.outputPlaying) {
        src.mode = from.outputMode;
        src.pixelFormat = from.outputPixelFormat;
        if (!from.shown.empty()) {
          src.bytes = &from.shown;
          src.layout = from.shownLayout;
        }
      }
    }
    return src;
  }
  if (dev.generator) {
    src.mode = dev.generator->mode;
    src.pixelFormat = dev.generator->pixelFormat;
    src.rgb = dev.generator->rgb;
    src.fill = dev.generator->fill;
  }
  return src;
}

Call arrivalCall(IDeckLinkInputCallback* cb, InputFrame* frame) {
  retained(cb);
  return [cb, frame]() mutable {
    cb->VideoInputFrameArrived(frame, nullptr);
    letGo(cb);
    frame->Release();
  };
}

class InputObject final : public Com<IDeckLinkInput> {
 public:
  explicit InputObject(std::shared_ptr<SimDevice> d) : Com("input"), device(std::move(d)) {}
  ~InputObject() override {
    std::unique_ptr<Ticker> clock;
    {
      std::lock_guard hold(sim().mutex);
      sim().inputs.erase(this);
      if (device->inputOwner == this) device->inputOwner = nullptr;
      clock = std::move(ticker);
    }
    stopTicker(std::move(clock));
    letGo(callback);
  }

  HRESULT DoesSupportVideoMode(uint32_t, BMDDisplayMode mode, BMDPixelFormat pixelFormat, uint32_t, uint32_t,
                               BMDDisplayMode* actualMode, bool* supported) override {
    return supportsMode(device->input, *device, mode, pixelFormat, actualMode, supported);
  }

  HRESULT SetCallback(IDeckLinkInputCallback* next) override {
    retained(next);
    IDeckLinkInputCallback* old;
    {
      std::lock_guard hold(sim().mutex);
      old = callback;
      callback = next;
    }
    letGo(old);
    return kOk;
  }

  HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat pixelFormat, uint32_t flags) override {
    SimDevice& dev = *device;
    std::lock_guard hold(sim().mutex);
    bool restart = enabled;
    if (restart) {
      dev.count("restarts");
      if (const Json* f = dev.fault("restartFails"); f && f->is_string()) {
        if (*f == "all" || (*f == "bgra" && pixelFormat == code("BGRA"))) {
          const Json* r = dev.fault("restartResult");
          return r ? resultNamed(*r, kInvalidArg) : kInvalidArg;
        }
      }
    } else {
      if (const Json* f = dev.fault("enableInput")) return resultNamed(*f, kFail);
      const Json* busy = dev.key("busy");
      bool otherApp = busy && busy->is_number_integer() && (busy->get<int64_t>() & 1);
      bool halfDuplexTaken = dev.key("duplex") && *dev.key("duplex") == "dxha" && dev.outputOwner;
      if (otherApp || (dev.inputOwner && dev.inputOwner != this) || halfDuplexTaken) return kAccessDenied;
    }
    if (!dev.input->modes.count(mode) || !dev.input->pixelFormats.count(pixelFormat)) return kInvalidArg;
    enabled = true;
    this->mode = mode;
    this->pixelFormat = pixelFormat;
    this->flags = flags;
    dev.inputOwner = this;
    sim().inputs.insert(this);
    return kOk;
  }

  HRESULT DisableVideoInput() override {
    StopStreams();
    std::lock_guard hold(sim().mutex);
    enabled = false;
    reportedMode = 0;
    if (device->inputOwner == this) device->inputOwner = nullptr;
    sim().inputs.erase(this);
    return kOk;
  }

  HRESULT StartStreams() override {
    if (const Json* f = device->fault("startStreams")) return resultNamed(*f, kFail);
    {
      std::lock_guard hold(sim().mutex);
      if (!enabled) return kFail;
      if (!streaming) {
        streaming = true;
        const ModeInfo* m = findMode(mode);
        nextFrame = sim().now() + (m ? double(m->duration) / double(m->scale) : 1.0 / 30);
      }
      startTicker(
          ticker, [this] { return nextDue(); }, [this](double now, std::vector<Call>& c) { due(now, c); });
    }
    wake();
    return kOk;
  }

  HRESULT PauseStreams() override {
    std::lock_guard hold(sim().mutex);
    streaming = false;
    return kOk;
  }

  HRESULT FlushStreams() override { return kOk; }

  HRESULT StopStreams() override {
    std::unique_ptr<Ticker> clock;
    {
      std::lock_guard hold(sim().mutex);
      streaming = false;
      clock = std::move(ticker);
    }
    stopTicker(std::move(clock));
    return kOk;
  }

  double nextDue() const { return streaming ? nextFrame : INFINITY; }

  // Gathers the frames and format changes due at `now`; under the lock.
  void due(double now, std::vector<Call>& calls) {
    SimDevice& dev = *device;
    while (streaming && nextFrame <= now + kEpsilon) {
      const ModeInfo* own = findMode(mode);
      double frameSeconds = own ? double(own->duration) / double(own->scale) : 1.0 / 30;
      nextFrame += frameSeconds;
      Source src = sourceOf(dev);
      const ModeInfo* srcMode = src.mode ? findMode(src.mode) : nullptr;
      if (!callback) continue;
      if (!srcMode) {
        // No source: a frame flagged so, in the input's own layout.
        auto* f = new InputFrame();
        f->layout = {own ? own->width : 0, own ? own->height : 0, 0, pixelFormat, kFrameHasNoInputSource};
        dev.count("noSignal");
        calls.push_back(arrivalCall(callback, f));
        continue;
      }
      if (src.mode != mode) {
        if (!(flags & kInputEnableFormatDetection) || reportedMode == src.mode) continue;  // can't lock
        reportedMode = src.mode;
        dev.count("formatChanges");
        auto* cb = retained(callback);
        auto* detectedMode = new DisplayMode(*srcMode);
        uint32_t detected = src.rgb ? kDetectedRGB444 : 0;
        calls.push_back([cb, detectedMode, detected]() mutable {
          cb->VideoInputFormatChanged(kDisplayModeChanged, detectedMode, detected);
          letGo(cb);
          detectedMode->Release();
        });
        continue;
      }
      auto* f = new InputFrame();
      uint32_t format = dev.generator ? src.pixelFormat : pixelFormat;
      int32_t padding = dev.input ? dev.input->rowPadding : 0;
      int32_t row = int32_t(rowBytesFor(format, srcMode->width)) + padding;
      f->layout = {srcMode->width, srcMode->height, row, format, 0};
      f->bytes.assign(size_t(row) * size_t(srcMode->height), src.fill);
      if (src.bytes && src.layout.pixelFormat == format && src.layout.height == srcMode->height) {
        size_t line = size_t(std::min(row, src.layout.rowBytes));
        for (int32_t y = 0; y < srcMode->height; ++y)
          std::memcpy(f->bytes.data() + size_t(y) * size_t(row), src.bytes->data() + size_t(y) * src.layout.rowBytes,
                      line);
      }
      dev.count("captured");
      calls.push_back(arrivalCall(callback, f));
    }
  }

  std::shared_ptr<SimDevice> device;
  bool enabled = false;
  uint32_t mode = 0, pixelFormat = 0, flags = 0;
  IDeckLinkInputCallback* callback = nullptr;  // one reference held
  bool streaming = false;
  double nextFrame = 0;
  uint32_t reportedMode = 0;  // the source mode last announced by a format change
  std::unique_ptr<Ticker> ticker;
};

// ---- Scenario loading ----

int32_t loadScenario(const char* path) {
  Sim& s = sim();
  Json scenario = Json::object();
  int32_t result = 0;
  std::string file = path ? path : (std::getenv("TARVEL_DECKLINK_SIM") ? std::getenv("TARVEL_DECKLINK_SIM") : "");
  if (!file.empty()) {
    std::ifstream in(file);
    Json parsed = Json::parse(in, nullptr, false);
    if (!in || parsed.is_discarded() || !parsed.is_object())
      result = -1;
    else
      scenario = std::move(parsed);
  }
  std::vector<std::shared_ptr<SimDevice>> devices;
  if (scenario.contains("devices") && scenario["devices"].is_array()) {
    for (const auto& d : scenario["devices"]) {
      if (!d.is_object()) continue;
      auto dev = std::make_shared<SimDevice>();
      dev->json = d;
      dev->index = int(devices.size());
      if (d.contains("output") && d["output"].is_object()) dev->output = readIO(d["output"]);
      if (d.contains("input") && d["input"].is_object()) dev->input = readIO(d["input"]);
      if (d.contains("generator") && d["generator"].is_object()) dev->generator = readGenerator(d["generator"]);
      devices.push_back(dev);
    }
  }
  if (scenario.contains("cables") && scenario["cables"].is_array()) {
    for (const auto& c : scenario["cables"]) {
      if (!c.is_object() || !c.contains("from") || !c.contains("to") || !c["from"].is_number_integer() ||
          !c["to"].is_number_integer())
        continue;
      int from = c["from"].get<int>(), to = c["to"].get<int>();
      if (to >= 0 && size_t(to) < devices.size()) devices[size_t(to)]->cableFrom = from;
    }
  }
  std::lock_guard hold(s.mutex);
  s.scenario = std::move(scenario);
  s.devices = std::move(devices);
  if (s.scenario.contains("manualClock") && s.scenario["manualClock"] == true) s.manual = true;
  return result;
}

void ensureLoaded() {
  static std::once_flag once;
  std::call_once(once, [] { loadScenario(nullptr); });
}

// ---- API information, devices and what they answer ----

class APIInformation final : public Com<IDeckLinkAPIInformation> {
 public:
  APIInformation() : Com("API information") {}
  HRESULT GetInt(uint32_t id, int64_t* value) override {
    std::lock_guard hold(sim().mutex);
    const Json& s = sim().scenario;
    if (id != code("vers") || !value || !s.contains("driver") || !s["driver"].contains("number") ||
        !s["driver"]["number"].is_number_integer())
      return kFail;
    *value = s["driver"]["number"].get<int64_t>();
    return kOk;
  }
  HRESULT GetString(uint32_t id, const char** value) override {
    std::lock_guard hold(sim().mutex);
    const Json& s = sim().scenario;
    if (id != code("vers") || !s.contains("driver") || !s["driver"].contains("version") ||
        !s["driver"]["version"].is_string())
      return kFail;
    return giveText(s["driver"]["version"].get<std::string>(), value);
  }
};

std::optional<int64_t> integerAttribute(const SimDevice& dev, uint32_t id) {
  auto integer = [&](const char* key) -> std::optional<int64_t> {
    const Json* v = dev.key(key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
  };
  auto codeOf = [&](const char* key) -> std::optional<int64_t> {
    const Json* v = dev.key(key);
    if (!v || !v->is_string()) return std::nullopt;
    return int64_t(code(v->get<std::string>()));
  };
  if (id == code("peid")) return integer("persistentID");
  if (id == code("dgid")) return integer("groupID");
  if (id == code("toid")) return integer("topologicalID");
  if (id == code("subi")) return integer("subDevice");
  if (id == code("nsbd")) return integer("subDevices");
  if (id == code("prid")) return codeOf("profile");
  if (id == code("dupx")) return codeOf("duplex");
  if (id == code("vios")) {
    if (const Json* v = dev.key("videoIOSupport"); v && v->is_number_integer()) return v->get<int64_t>();
    bool capture = dev.key("captures") && *dev.key("captures") == true;
    bool play = dev.key("plays") && *dev.key("plays") == true;
    return (capture ? 1 : 0) | (play ? 2 : 0);
  }
  if (id == code("vocn")) return integer("outputConnections");
  if (id == code("vicn")) return integer("inputConnections");
  if (id == code("mprf")) return integer("minimumPreroll");
  return std::nullopt;
}

// A device's attributes, or a profile's (which answer only 'prid').
class Attributes final : public Com<IDeckLinkProfileAttributes> {
 public:
  explicit Attributes(std::shared_ptr<SimDevice> d) : Com("profile attributes"), device_(std::move(d)) {}
  explicit Attributes(uint32_t profileCode) : Com("profile attributes"), profileCode_(profileCode) {}

  HRESULT GetFlag(uint32_t id, bool* value) override {
    if (!value || !device_) return kPointer;
    const char* key = id == code("infd")   ? "formatDetection"
                      : id == code("keyi") ? "internalKeying"
                      : id == code("keye") ? "externalKeying"
                                           : nullptr;
    const Json* v = key ? device_->key(key) : nullptr;
    if (!v || !v->is_boolean()) return kFail;
    *value = v->get<bool>();
    return kOk;
  }
  HRESULT GetInt(uint32_t id, int64_t* value) override {
    if (!value) return kPointer;
    if (profileCode_) {
      if (id != code("prid")) return kNoInterface;
      *value = int64_t(*profileCode_);
      return kOk;
    }
    auto v = integerAttribute(*device_, id);
    if (!v) return kFail;
    *value = *v;
    return kOk;
  }
  HRESULT GetString(uint32_t id, const char** value) override {
    if (!device_ || id != code("devh")) return kFail;
    const Json* v = device_->key("handle");
    if (!v || !v->is_string()) return kFail;
    return giveText(v->get<std::string>(), value);
  }

 private:
  std::shared_ptr<SimDevice> device_;    // device attributes, or
  std::optional<uint32_t> profileCode_;  // a profile's attributes
};

class Profile final : public Com<IDeckLinkProfile> {
 public:
  Profile(uint32_t c, bool a) : Com("profile"), code_(c), active_(a) {}
  HRESULT IsActive(bool* active) override {
    if (!active) return kPointer;
    *active = active_;
    return kOk;
  }

 protected:
  void* moreInterface(REFIID id) override {
    if (id == iidOf<IDeckLinkProfileAttributes>())
      return static_cast<IDeckLinkProfileAttributes*>(new Attributes(code_));
    return nullptr;
  }

 private:
  uint32_t code_;
  bool active_;
};

class ProfileIterator final : public Com<IDeckLinkProfileIterator> {
 public:
  ProfileIterator() : Com("profile iterator") {}
  HRESULT Next(IDeckLinkProfile** profile) override {
    if (!profile) return kPointer;
    *profile = nullptr;
    if (next >= profiles.size()) return kFalse;
    auto [c, active] = profiles[next++];
    *profile = new Profile(c, active);
    return kOk;
  }
  std::vector<std::pair<uint32_t, bool>> profiles;
  size_t next = 0;
};

class ProfileManager final : public Com<IDeckLinkProfileManager> {
 public:
  explicit ProfileManager(std::shared_ptr<SimDevice> d) : Com("profile manager"), device_(std::move(d)) {}
  HRESULT GetProfiles(IDeckLinkProfileIterator** profiles) override {
    if (!profiles) return kPointer;
    auto* it = new ProfileIterator();
    const Json* list = device_->key("profiles");
    const Json* active = device_->key("profile");
    if (list && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_string()) continue;
        bool on = active && active->is_string() && *active == entry;
        it->profiles.emplace_back(code(entry.get<std::string>()), on);
      }
    }
    *profiles = it;
    return kOk;
  }

 private:
  std::shared_ptr<SimDevice> device_;
};

class Status final : public Com<IDeckLinkStatus> {
 public:
  explicit Status(std::shared_ptr<SimDevice> d) : Com("status"), device_(std::move(d)) {}
  HRESULT GetInt(uint32_t id, int64_t* value) override {
    if (!value) return kPointer;
    if (id != code("busy")) return kFail;
    const Json* busy = device_->key("busy");
    if (busy && busy->is_string()) return kFail;  // "none": a status that doesn't answer 'busy'
    std::lock_guard hold(sim().mutex);
    int64_t bits = busy && busy->is_number_integer() ? busy->get<int64_t>() : 0;
    if (device_->outputOwner) bits |= 2;
    if (device_->inputOwner) bits |= 1;
    *value = bits;
    return kOk;
  }

 private:
  std::shared_ptr<SimDevice> device_;
};

class Device final : public Com<IDeckLink> {
 public:
  explicit Device(std::shared_ptr<SimDevice> d) : Com("device"), device_(std::move(d)) {}
  HRESULT GetModelName(const char** name) override { return text("model", name); }
  HRESULT GetDisplayName(const char** name) override { return text("name", name); }

 protected:
  void* moreInterface(REFIID id) override {
    const auto& dev = device_;
    if (id == iidOf<IDeckLinkProfileAttributes>()) {
      if (dev->fault("noAttributes")) return nullptr;
      return static_cast<IDeckLinkProfileAttributes*>(new Attributes(dev));
    }
    if (id == iidOf<IDeckLinkProfileManager>())
      return dev->key("profiles") ? static_cast<IDeckLinkProfileManager*>(new ProfileManager(dev)) : nullptr;
    if (id == iidOf<IDeckLinkStatus>()) {
      if (dev->json.contains("status") && dev->json["status"] == false) return nullptr;
      return static_cast<IDeckLinkStatus*>(new Status(dev));
    }
    if (id == iidOf<IDeckLinkOutput>())
      return dev->output ? static_cast<IDeckLinkOutput*>(new OutputObject(dev)) : nullptr;
    if (id == iidOf<IDeckLinkInput>()) return dev->input ? static_cast<IDeckLinkInput*>(new InputObject(dev)) : nullptr;
    return nullptr;
  }

 private:
  HRESULT text(const char* key, const char** out) {
    if (!out) return kPointer;
    const Json* v = device_->key(key);
    if (!v || !v->is_string()) return kFail;
    return giveText(v->get<std::string>(), out);
  }
  std::shared_ptr<SimDevice> device_;
};

class Iterator final : public Com<IDeckLinkIterator> {
 public:
  Iterator() : Com("iterator") {
    std::lock_guard hold(sim().mutex);
    devices_ = sim().devices;
  }
  HRESULT Next(IDeckLink** device) override {
    if (!device) return kPointer;
    *device = nullptr;
    if (next_ >= devices_.size()) return kFalse;
    *device = new Device(devices_[next_++]);
    return kOk;
  }

 private:
  std::vector<std::shared_ptr<SimDevice>> devices_;
  size_t next_ = 0;
};

}  // namespace

extern "C" {

// The two factories of the DeckLink API.

__attribute__((visibility("default"))) IDeckLinkIterator* CreateDeckLinkIteratorInstance_0004(void) {
  ensureLoaded();
  return new Iterator();
}

__attribute__((visibility("default"))) IDeckLinkAPIInformation* CreateDeckLinkAPIInformationInstance_0001(void) {
  ensureLoaded();
  return new APIInformation();
}

// Control of the simulation, for tests and demonstrations.

__attribute__((visibility("default"))) int32_t TarvelSimLoadScenario(const char* path) {
  ensureLoaded();
  return loadScenario(path);
}

__attribute__((visibility("default"))) void TarvelSimSetManualClock(bool manual) {
  ensureLoaded();
  std::lock_guard hold(sim().mutex);
  if (manual && !sim().manual) sim().manualTime = sim().now();
  sim().manual = manual;
}

__attribute__((visibility("default"))) double TarvelSimTime(void) {
  std::lock_guard hold(sim().mutex);
  return sim().now();
}

__attribute__((visibility("default"))) void TarvelSimAdvance(double seconds) {
  Sim& s = sim();
  std::lock_guard one(s.advancing);
  std::thread([&s, seconds] {
    std::unique_lock lock(s.mutex);
    if (!s.manual) return;
    double target = s.manualTime + std::max(0.0, seconds);
    std::vector<Call> calls;
    for (;;) {
      double next = INFINITY;
      for (OutputObject* o : s.outputs) next = std::min(next, o->nextDue());
      for (InputObject* in : s.inputs) next = std::min(next, in->nextDue());
      if (!(next <= target + kEpsilon)) break;
      s.manualTime = std::max(s.manualTime, next);
      // Outputs first, so an input looped from an output sees the picture shown at this instant.
      for (OutputObject* o : std::vector<OutputObject*>(s.outputs.begin(), s.outputs.end()))
        o->due(s.manualTime, calls);
      for (InputObject* in : std::vector<InputObject*>(s.inputs.begin(), s.inputs.end())) in->due(s.manualTime, calls);
      lock.unlock();
      runCalls(calls);
      lock.lock();
    }
    s.manualTime = target;
  }).join();
}

__attribute__((visibility("default"))) int64_t TarvelSimCount(int32_t device, const char* counter) {
  std::lock_guard hold(sim().mutex);
  if (device < 0 || size_t(device) >= sim().devices.size() || !counter) return 0;
  auto& values = sim().devices[size_t(device)]->counters.values;
  auto it = values.find(counter);
  return it == values.end() ? 0 : it->second;
}

__attribute__((visibility("default"))) int64_t TarvelSimLiveObjects(void) {
  std::lock_guard hold(live().mutex);
  return int64_t(live().objects.size());
}

__attribute__((visibility("default"))) void TarvelSimLiveKinds(char* text, size_t size) {
  if (!text || size == 0) return;
  std::map<std::string, int> kinds;
  {
    std::lock_guard hold(live().mutex);
    for (const auto& [object, kind] : live().objects) kinds[kind] += 1;
  }
  std::string all;
  for (const auto& [kind, n] : kinds) all += (all.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
  std::snprintf(text, size, "%s", all.c_str());
}

__attribute__((visibility("default"))) void TarvelSimSetGenerator(int32_t device, uint32_t mode, uint32_t pixelFormat,
                                                                  bool rgb) {
  std::lock_guard hold(sim().mutex);
  if (device < 0 || size_t(device) >= sim().devices.size()) return;
  SimDevice& dev = *sim().devices[size_t(device)];
  dev.cableFrom.reset();
  dev.generator = Generator{mode, pixelFormat, rgb, 0x80};
}

}  // extern "C"
