// The simulated DeckLink driver: devices from a scenario file, a hardware clock per playing
// output, loop cables from outputs to inputs, signal generators and fault switches, behind the
// driver function table. Built as its own shared library; see SimulatedDriver.hpp.
//
// Thread rules: one mutex (`Sim::mutex`) guards every piece of driver state. Callbacks are
// gathered under it and made after it is released, each holding a reference to its callback
// record, so a callback may call straight back into the table. Clock threads (real-time mode) or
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
#include <vector>

#include "decklink/bridge/DeckLinkDriverABI.h"

namespace {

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

QXDLResult resultNamed(const Json& v, QXDLResult fallback) {
  if (v.is_number_integer()) return QXDLResult(uint32_t(v.get<int64_t>()));
  if (!v.is_string()) return fallback;
  const std::string s = v.get<std::string>();
  if (s == "ok") return QXDL_OK;
  if (s == "accessDenied" || s == "busy") return QXDL_E_ACCESSDENIED;
  if (s == "invalidArg") return QXDL_E_INVALIDARG;
  if (s == "noInterface") return QXDL_E_NOINTERFACE;
  return QXDL_E_FAIL;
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
  QXDLFrameLayout shownLayout{};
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

std::atomic<int64_t> gLiveObjects{0};

enum class Kind {
  iterator,
  device,
  attributes,
  profileManager,
  profileIterator,
  profile,
  status,
  output,
  input,
  frame,
  buffer
};

struct Object {
  explicit Object(Kind k) : kind(k) { gLiveObjects.fetch_add(1); }
  virtual ~Object() { gLiveObjects.fetch_sub(1); }
  std::atomic<int32_t> refs{1};
  const Kind kind;
};

Object* obj(QXDLObject* o) {
  return reinterpret_cast<Object*>(o);
}
QXDLObject* handle(Object* o) {
  return reinterpret_cast<QXDLObject*>(o);
}
template <class T>
T* as(QXDLObject* o, Kind k) {
  Object* p = obj(o);
  return p && p->kind == k ? static_cast<T*>(p) : nullptr;
}

void addRefObject(QXDLObject* o) {
  if (o) obj(o)->refs.fetch_add(1);
}
void releaseObject(QXDLObject* o) {
  if (o && obj(o)->refs.fetch_sub(1) == 1) delete obj(o);
}

struct Iterator : Object {
  Iterator() : Object(Kind::iterator) {}
  std::vector<std::shared_ptr<SimDevice>> devices;
  size_t next = 0;
};

struct DeviceObject : Object {
  explicit DeviceObject(std::shared_ptr<SimDevice> d) : Object(Kind::device), device(std::move(d)) {}
  std::shared_ptr<SimDevice> device;
};

struct Attributes : Object {
  Attributes() : Object(Kind::attributes) {}
  std::shared_ptr<SimDevice> device;    // device attributes, or
  std::optional<uint32_t> profileCode;  // a profile's attributes
};

struct ProfileIterator : Object {
  ProfileIterator() : Object(Kind::profileIterator) {}
  std::vector<std::pair<uint32_t, bool>> profiles;
  size_t next = 0;
};

struct Profile : Object {
  Profile(uint32_t c, bool a) : Object(Kind::profile), code(c), active(a) {}
  uint32_t code;
  bool active;
};

struct Simple : Object {
  Simple(Kind k, std::shared_ptr<SimDevice> d) : Object(k), device(std::move(d)) {}
  std::shared_ptr<SimDevice> device;
};

struct Frame : Object {
  Frame() : Object(Kind::frame) {}
  QXDLFrameLayout layout{};
  std::vector<uint8_t> bytes;
  int32_t accesses = 0;
};

struct Buffer : Object {
  explicit Buffer(Frame* f) : Object(Kind::buffer), frame(f) { frame->refs.fetch_add(1); }
  ~Buffer() override { releaseObject(handle(frame)); }
  Frame* frame;
};

// ---- The simulation ----

struct Ticker;

struct Scheduled {
  Frame* frame;       // one reference held
  double start, end;  // stream seconds
  bool late, dropped;
};

struct OutputObject : Object {
  explicit OutputObject(std::shared_ptr<SimDevice> d) : Object(Kind::output), device(std::move(d)) {}
  ~OutputObject() override;
  std::shared_ptr<SimDevice> device;
  bool enabled = false;
  uint32_t mode = 0;
  QXDLOutputCallback* callback = nullptr;  // one reference held
  QXDLOutputCallback* lateCallback = nullptr;
  std::vector<Scheduled> scheduled;
  bool playing = false;
  double playStartClock = 0;   // sim seconds when playback started
  double playStartStream = 0;  // stream seconds at that moment
  int32_t framesMade = 0;
  int64_t ordinal = 0;  // completions since enable
  bool unknownSent = false;
  std::unique_ptr<Ticker> ticker;

  double streamSeconds(double now) const { return playStartStream + (now - playStartClock); }
  double clockAt(double stream) const { return playStartClock + (stream - playStartStream); }
};

struct InputObject : Object {
  explicit InputObject(std::shared_ptr<SimDevice> d) : Object(Kind::input), device(std::move(d)) {}
  ~InputObject() override;
  std::shared_ptr<SimDevice> device;
  bool enabled = false;
  uint32_t mode = 0, pixelFormat = 0, flags = 0;
  QXDLInputCallback* callback = nullptr;
  bool streaming = false;
  double nextFrame = 0;
  uint32_t reportedMode = 0;  // the source mode last announced by a format change
  std::unique_ptr<Ticker> ticker;
};

using Call = std::function<void()>;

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

// A real-time clock thread for one output or input.
struct Ticker {
  std::thread thread;
  bool running = true;  // under Sim::mutex
};

// Gathers what is due at `now` for an output, under the lock.
void outputDue(OutputObject& o, double now, std::vector<Call>& calls);
void inputDue(InputObject& in, double now, std::vector<Call>& calls);
double outputNext(const OutputObject& o);
double inputNext(const InputObject& in);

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

// An output or input let go without being disabled still stops its clock and frees its device.
OutputObject::~OutputObject() {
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
  if (callback) callback->release(callback);
  if (lateCallback) lateCallback->release(lateCallback);
  for (auto& s : scheduled) releaseObject(handle(s.frame));
}
InputObject::~InputObject() {
  std::unique_ptr<Ticker> clock;
  {
    std::lock_guard hold(sim().mutex);
    sim().inputs.erase(this);
    if (device->inputOwner == this) device->inputOwner = nullptr;
    clock = std::move(ticker);
  }
  stopTicker(std::move(clock));
  if (callback) callback->release(callback);
}

Call completionCall(QXDLOutputCallback* cb, Frame* frame, int32_t result) {
  cb->addRef(cb);
  if (frame) frame->refs.fetch_add(1);
  return [cb, frame, result] {
    cb->completed(cb, handle(frame), result);
    cb->release(cb);
    if (frame) releaseObject(handle(frame));
  };
}

bool listed(const Json* list, int64_t ordinal) {
  if (!list || !list->is_array()) return false;
  for (const auto& v : *list)
    if (v.is_number_integer() && v.get<int64_t>() == ordinal) return true;
  return false;
}

double outputNext(const OutputObject& o) {
  if (!o.playing || o.scheduled.empty()) return INFINITY;
  double end = INFINITY;
  for (const auto& s : o.scheduled) end = std::min(end, s.end);
  return o.clockAt(end);
}

void outputDue(OutputObject& o, double now, std::vector<Call>& calls) {
  if (!o.playing) return;
  SimDevice& dev = *o.device;
  double stream = o.streamSeconds(now);
  std::stable_sort(o.scheduled.begin(), o.scheduled.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.end < b.end; });
  while (!o.scheduled.empty() && o.scheduled.front().end <= stream + kEpsilon) {
    Scheduled s = o.scheduled.front();
    o.scheduled.erase(o.scheduled.begin());
    o.ordinal += 1;
    int32_t result = QXDL_COMPLETED;
    if (s.dropped || listed(dev.fault("dropped"), o.ordinal))
      result = QXDL_DROPPED;
    else if (s.late || listed(dev.fault("late"), o.ordinal))
      result = QXDL_DISPLAYED_LATE;
    dev.count(result == QXDL_DROPPED ? "dropped" : result == QXDL_DISPLAYED_LATE ? "late" : "completed");
    if (result != QXDL_DROPPED) {
      dev.shown = s.frame->bytes;
      dev.shownLayout = s.frame->layout;
      dev.shownMode = o.mode;
    }
    if (const Json* raw = dev.fault("completionResult"); raw && raw->is_number_integer()) result = raw->get<int32_t>();
    if (o.callback) {
      if (!o.unknownSent && dev.fault("unknownFrameCompletion")) {
        o.unknownSent = true;
        Frame* stranger = new Frame();
        calls.push_back(completionCall(o.callback, stranger, QXDL_COMPLETED));
        releaseObject(handle(stranger));
      }
      calls.push_back(completionCall(o.callback, s.frame, result));
    }
    releaseObject(handle(s.frame));
  }
}

// The source an input sees now: a playing output over a loop cable, or the input's generator.
struct Source {
  uint32_t mode = 0;  // 0: no source
  uint32_t pixelFormat = 0;
  bool rgb = false;
  const std::vector<uint8_t>* bytes = nullptr;
  QXDLFrameLayout layout{};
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

double inputNext(const InputObject& in) {
  return in.streaming ? in.nextFrame : INFINITY;
}

int64_t rowBytesFor(uint32_t pixelFormat, int32_t width) {
  if (pixelFormat == code("BGRA")) return int64_t(width) * 4;
  if (pixelFormat == code("v210")) return (int64_t(width) + 47) / 48 * 128;
  return (int64_t(width) + 1) / 2 * 4;
}

void inputDue(InputObject& in, double now, std::vector<Call>& calls) {
  SimDevice& dev = *in.device;
  while (in.streaming && in.nextFrame <= now + kEpsilon) {
    const ModeInfo* mode = findMode(in.mode);
    double frameSeconds = mode ? double(mode->duration) / double(mode->scale) : 1.0 / 30;
    in.nextFrame += frameSeconds;
    Source src = sourceOf(dev);
    const ModeInfo* srcMode = src.mode ? findMode(src.mode) : nullptr;
    if (!in.callback) continue;
    auto* cb = in.callback;
    if (!srcMode) {
      // No source: a frame flagged so, in the input's own layout.
      auto* f = new Frame();
      f->layout = {mode ? mode->width : 0, mode ? mode->height : 0, 0, in.pixelFormat, QXDL_FRAME_NO_INPUT_SOURCE};
      dev.count("noSignal");
      cb->addRef(cb);
      calls.push_back([cb, f] {
        cb->frameArrived(cb, handle(f), nullptr);
        cb->release(cb);
        releaseObject(handle(f));
      });
      continue;
    }
    if (src.mode != in.mode) {
      if (!(in.flags & QXDL_INPUT_FORMAT_DETECTION) || in.reportedMode == src.mode) continue;  // can't lock
      in.reportedMode = src.mode;
      dev.count("formatChanges");
      QXDLDisplayMode m{srcMode->code,
                        srcMode->width,
                        srcMode->height,
                        true,
                        srcMode->duration,
                        srcMode->scale,
                        srcMode->interlaced ? 1u : 0u};
      uint32_t detected = src.rgb ? QXDL_DETECTED_RGB444 : 0;
      cb->addRef(cb);
      calls.push_back([cb, m, detected] {
        cb->formatChanged(cb, 1, &m, detected);
        cb->release(cb);
      });
      continue;
    }
    auto* f = new Frame();
    uint32_t pixelFormat = dev.generator ? src.pixelFormat : in.pixelFormat;
    int32_t padding = dev.input ? dev.input->rowPadding : 0;
    int32_t row = int32_t(rowBytesFor(pixelFormat, srcMode->width)) + padding;
    f->layout = {srcMode->width, srcMode->height, row, pixelFormat, 0};
    f->bytes.assign(size_t(row) * size_t(srcMode->height), src.fill);
    if (src.bytes && src.layout.pixelFormat == pixelFormat && src.layout.height == srcMode->height) {
      size_t line = size_t(std::min(row, src.layout.rowBytes));
      for (int32_t y = 0; y < srcMode->height; ++y)
        std::memcpy(f->bytes.data() + size_t(y) * size_t(row), src.bytes->data() + size_t(y) * src.layout.rowBytes,
                    line);
    }
    dev.count("captured");
    cb->addRef(cb);
    calls.push_back([cb, f] {
      cb->frameArrived(cb, handle(f), nullptr);
      cb->release(cb);
      releaseObject(handle(f));
    });
  }
}

void wake() {
  sim().changed.notify_all();
}

void startOutputTicker(OutputObject* o) {
  startTicker(
      o->ticker, [o] { return outputNext(*o); }, [o](double now, std::vector<Call>& c) { outputDue(*o, now, c); });
}
void startInputTicker(InputObject* in) {
  startTicker(
      in->ticker, [in] { return inputNext(*in); }, [in](double now, std::vector<Call>& c) { inputDue(*in, now, c); });
}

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

QXDLResult copyOut(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size == 0) return QXDL_E_POINTER;
  std::snprintf(buffer, size, "%s", text.c_str());
  return QXDL_OK;
}

// ---- The table ----

int32_t probe(char* error, size_t size) {
  ensureLoaded();
  std::lock_guard hold(sim().mutex);
  const Json& s = sim().scenario;
  if (!s.contains("probe") || !s["probe"].is_object()) return 0;
  if (s["probe"].contains("text") && s["probe"]["text"].is_string())
    copyOut(s["probe"]["text"].get<std::string>(), error, size);
  const Json& status = s["probe"].contains("status") ? s["probe"]["status"] : Json();
  return status.is_number_integer() ? status.get<int32_t>() : 0;
}

QXDLResult apiGetString(uint32_t id, char* text, size_t size) {
  ensureLoaded();
  std::lock_guard hold(sim().mutex);
  const Json& s = sim().scenario;
  if (id != code("vers") || !s.contains("driver") || !s["driver"].contains("version") ||
      !s["driver"]["version"].is_string())
    return QXDL_E_FAIL;
  return copyOut(s["driver"]["version"].get<std::string>(), text, size);
}

QXDLResult apiGetInt(uint32_t id, int64_t* value) {
  ensureLoaded();
  std::lock_guard hold(sim().mutex);
  const Json& s = sim().scenario;
  if (id != code("vers") || !value || !s.contains("driver") || !s["driver"].contains("number") ||
      !s["driver"]["number"].is_number_integer())
    return QXDL_E_FAIL;
  *value = s["driver"]["number"].get<int64_t>();
  return QXDL_OK;
}

QXDLObject* createIterator() {
  ensureLoaded();
  auto* it = new Iterator();
  std::lock_guard hold(sim().mutex);
  it->devices = sim().devices;
  return handle(it);
}

QXDLResult iteratorNext(QXDLObject* iterator, QXDLObject** device) {
  auto* it = as<Iterator>(iterator, Kind::iterator);
  if (!it || !device) return QXDL_E_POINTER;
  *device = nullptr;
  if (it->next >= it->devices.size()) return QXDL_S_FALSE;
  *device = handle(new DeviceObject(it->devices[it->next++]));
  return QXDL_OK;
}

QXDLResult deviceText(QXDLObject* device, const char* key, char* text, size_t size) {
  auto* d = as<DeviceObject>(device, Kind::device);
  if (!d) return QXDL_E_POINTER;
  const Json* v = d->device->key(key);
  if (!v || !v->is_string()) return QXDL_E_FAIL;
  return copyOut(v->get<std::string>(), text, size);
}

QXDLResult deviceModelName(QXDLObject* device, char* text, size_t size) {
  return deviceText(device, "model", text, size);
}
QXDLResult deviceDisplayName(QXDLObject* device, char* text, size_t size) {
  return deviceText(device, "name", text, size);
}

QXDLObject* deviceQuery(QXDLObject* device, int32_t which) {
  auto* d = as<DeviceObject>(device, Kind::device);
  if (!d) return nullptr;
  const auto& dev = d->device;
  switch (which) {
    case QXDL_DEVICE_ATTRIBUTES: {
      if (dev->fault("noAttributes")) return nullptr;
      auto* a = new Attributes();
      a->device = dev;
      return handle(a);
    }
    case QXDL_DEVICE_PROFILE_MANAGER:
      if (!dev->key("profiles")) return nullptr;
      return handle(new Simple(Kind::profileManager, dev));
    case QXDL_DEVICE_STATUS:
      if (dev->json.contains("status") && dev->json["status"] == false) return nullptr;
      return handle(new Simple(Kind::status, dev));
    case QXDL_DEVICE_OUTPUT:
      if (!dev->output) return nullptr;
      return handle(new OutputObject(dev));
    case QXDL_DEVICE_INPUT:
      if (!dev->input) return nullptr;
      return handle(new InputObject(dev));
    default:
      return nullptr;
  }
}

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

QXDLResult attributeInt(QXDLObject* attributes, uint32_t id, int64_t* value) {
  auto* a = as<Attributes>(attributes, Kind::attributes);
  if (!a || !value) return QXDL_E_POINTER;
  if (a->profileCode) {
    if (id != code("prid")) return QXDL_E_NOINTERFACE;
    *value = int64_t(*a->profileCode);
    return QXDL_OK;
  }
  auto v = integerAttribute(*a->device, id);
  if (!v) return QXDL_E_FAIL;
  *value = *v;
  return QXDL_OK;
}

QXDLResult attributeFlag(QXDLObject* attributes, uint32_t id, bool* value) {
  auto* a = as<Attributes>(attributes, Kind::attributes);
  if (!a || !value || !a->device) return QXDL_E_POINTER;
  const char* key = id == code("infd")   ? "formatDetection"
                    : id == code("keyi") ? "internalKeying"
                    : id == code("keye") ? "externalKeying"
                                         : nullptr;
  const Json* v = key ? a->device->key(key) : nullptr;
  if (!v || !v->is_boolean()) return QXDL_E_FAIL;
  *value = v->get<bool>();
  return QXDL_OK;
}

QXDLResult attributeString(QXDLObject* attributes, uint32_t id, char* text, size_t size) {
  auto* a = as<Attributes>(attributes, Kind::attributes);
  if (!a || !a->device || id != code("devh")) return QXDL_E_FAIL;
  const Json* v = a->device->key("handle");
  if (!v || !v->is_string()) return QXDL_E_FAIL;
  return copyOut(v->get<std::string>(), text, size);
}

QXDLResult profileManagerProfiles(QXDLObject* manager, QXDLObject** iterator) {
  Object* p = obj(manager);
  if (!p || p->kind != Kind::profileManager || !iterator) return QXDL_E_POINTER;
  const SimDevice& dev = *static_cast<Simple*>(p)->device;
  auto* it = new ProfileIterator();
  const Json* list = dev.key("profiles");
  const Json* active = dev.key("profile");
  if (list && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      bool on = active && active->is_string() && *active == entry;
      it->profiles.emplace_back(code(entry.get<std::string>()), on);
    }
  }
  *iterator = handle(it);
  return QXDL_OK;
}

QXDLResult profileIteratorNext(QXDLObject* iterator, QXDLObject** profile) {
  auto* it = as<ProfileIterator>(iterator, Kind::profileIterator);
  if (!it || !profile) return QXDL_E_POINTER;
  *profile = nullptr;
  if (it->next >= it->profiles.size()) return QXDL_S_FALSE;
  auto [c, active] = it->profiles[it->next++];
  *profile = handle(new Profile(c, active));
  return QXDL_OK;
}

QXDLObject* profileAttributes(QXDLObject* profile) {
  auto* p = as<Profile>(profile, Kind::profile);
  if (!p) return nullptr;
  auto* a = new Attributes();
  a->profileCode = p->code;
  return handle(a);
}

QXDLResult profileIsActive(QXDLObject* profile, bool* active) {
  auto* p = as<Profile>(profile, Kind::profile);
  if (!p || !active) return QXDL_E_POINTER;
  *active = p->active;
  return QXDL_OK;
}

QXDLResult statusInt(QXDLObject* status, uint32_t id, int64_t* value) {
  Object* p = obj(status);
  if (!p || p->kind != Kind::status || !value) return QXDL_E_POINTER;
  if (id != code("busy")) return QXDL_E_FAIL;
  const SimDevice& dev = *static_cast<Simple*>(p)->device;
  const Json* busy = dev.key("busy");
  if (busy && busy->is_string()) return QXDL_E_FAIL;  // "none": a status that doesn't answer 'busy'
  std::lock_guard hold(sim().mutex);
  int64_t bits = busy && busy->is_number_integer() ? busy->get<int64_t>() : 0;
  if (dev.outputOwner) bits |= 2;
  if (dev.inputOwner) bits |= 1;
  *value = bits;
  return QXDL_OK;
}

QXDLResult supportsMode(const std::optional<IOSpec>& io, const SimDevice& dev, uint32_t mode, uint32_t pixelFormat,
                        uint32_t* actualMode, bool* supported) {
  if (!supported) return QXDL_E_POINTER;
  bool ok = io && io->modes.count(mode) && io->pixelFormats.count(pixelFormat);
  *supported = ok;
  if (actualMode) *actualMode = ok ? mode : code("iunk");
  if (dev.fault("supportsModeFails")) {
    *supported = true;
    return QXDL_E_FAIL;
  }
  return QXDL_OK;
}

QXDLResult outputSupportsMode(QXDLObject* output, uint32_t, uint32_t mode, uint32_t pixelFormat, uint32_t, uint32_t,
                              uint32_t* actualMode, bool* supported) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o) return QXDL_E_POINTER;
  return supportsMode(o->device->output, *o->device, mode, pixelFormat, actualMode, supported);
}

QXDLResult inputSupportsMode(QXDLObject* input, uint32_t, uint32_t mode, uint32_t pixelFormat, uint32_t, uint32_t,
                             uint32_t* actualMode, bool* supported) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  return supportsMode(in->device->input, *in->device, mode, pixelFormat, actualMode, supported);
}

QXDLResult outputRowBytes(QXDLObject* output, uint32_t pixelFormat, int32_t width, int32_t* rowBytes) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o || !rowBytes) return QXDL_E_POINTER;
  if (const Json* f = o->device->fault("rowBytes")) {
    if (f->is_number_integer()) {
      *rowBytes = f->get<int32_t>();
      return QXDL_OK;
    }
    return QXDL_E_FAIL;
  }
  if (pixelFormat != code("2vuy") && pixelFormat != code("BGRA") && pixelFormat != code("v210"))
    return QXDL_E_INVALIDARG;
  *rowBytes = int32_t(rowBytesFor(pixelFormat, width)) + o->device->output->rowPadding;
  return QXDL_OK;
}

QXDLResult outputEnable(QXDLObject* output, uint32_t mode, uint32_t) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o) return QXDL_E_POINTER;
  SimDevice& dev = *o->device;
  if (const Json* f = dev.fault("enableOutput")) return resultNamed(*f, QXDL_E_FAIL);
  std::lock_guard hold(sim().mutex);
  if (o->enabled) return QXDL_E_FAIL;
  const Json* busy = dev.key("busy");
  bool otherApp = busy && busy->is_number_integer() && (busy->get<int64_t>() & 2);
  bool halfDuplexTaken = dev.key("duplex") && *dev.key("duplex") == "dxha" && dev.inputOwner;
  if (otherApp || (dev.outputOwner && dev.outputOwner != o) || halfDuplexTaken) return QXDL_E_ACCESSDENIED;
  if (!dev.output->modes.count(mode)) return QXDL_E_INVALIDARG;
  o->enabled = true;
  o->mode = mode;
  o->framesMade = 0;
  o->ordinal = 0;
  dev.outputOwner = o;
  dev.outputMode = mode;
  sim().outputs.insert(o);
  return QXDL_OK;
}

QXDLResult outputStopPlayback(QXDLObject* output, int64_t, int64_t* actualStopTime, int64_t);

QXDLResult outputDisable(QXDLObject* output) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o) return QXDL_E_POINTER;
  outputStopPlayback(output, 0, nullptr, 0);
  QXDLOutputCallback* late = nullptr;
  {
    std::lock_guard hold(sim().mutex);
    o->enabled = false;
    if (o->device->outputOwner == o) o->device->outputOwner = nullptr;
    sim().outputs.erase(o);
    late = o->lateCallback;
    o->lateCallback = nullptr;
    if (late) o->device->count("lateCallbacks");
  }
  if (late) {
    // A completion that a sloppy driver delivers after the output was torn down, from its own thread.
    std::thread([late] {
      Frame* stray = new Frame();
      late->completed(late, handle(stray), QXDL_COMPLETED);
      releaseObject(handle(stray));
      late->release(late);
    }).join();
  }
  return QXDL_OK;
}

QXDLResult outputCreateFrame(QXDLObject* output, int32_t width, int32_t height, int32_t rowBytes, uint32_t pixelFormat,
                             uint32_t flags, QXDLObject** frame) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o || !frame) return QXDL_E_POINTER;
  *frame = nullptr;
  int32_t n;
  {
    std::lock_guard hold(sim().mutex);
    n = ++o->framesMade;
  }
  if (const Json* f = o->device->fault("createFrameFails"); f && f->is_number_integer() && f->get<int32_t>() == n)
    return QXDL_E_FAIL;
  if (width <= 0 || height <= 0 || rowBytes <= 0) return QXDL_E_INVALIDARG;
  auto* fr = new Frame();
  fr->layout = {width, height, rowBytes, pixelFormat, flags};
  fr->bytes.assign(size_t(rowBytes) * size_t(height), 0);
  *frame = handle(fr);
  return QXDL_OK;
}

QXDLResult outputSetCallback(QXDLObject* output, QXDLOutputCallback* callback) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o) return QXDL_E_POINTER;
  if (callback) callback->addRef(callback);
  QXDLOutputCallback* old;
  {
    std::lock_guard hold(sim().mutex);
    old = o->callback;
    o->callback = callback;
    if (!callback && old && o->device->fault("lateCompletionAfterStop") && !o->lateCallback) {
      o->lateCallback = old;  // kept to call once more after the output is disabled
      old = nullptr;
    }
  }
  if (old) old->release(old);
  return QXDL_OK;
}

QXDLResult outputSchedule(QXDLObject* output, QXDLObject* frame, int64_t displayTime, int64_t duration,
                          int64_t timeScale) {
  auto* o = as<OutputObject>(output, Kind::output);
  auto* f = as<Frame>(frame, Kind::frame);
  if (!o || !f) return QXDL_E_POINTER;
  if (const Json* fault = o->device->fault("schedule")) return resultNamed(*fault, QXDL_E_FAIL);
  if (timeScale <= 0 || duration <= 0) return QXDL_E_INVALIDARG;
  std::lock_guard hold(sim().mutex);
  if (!o->enabled) return QXDL_E_FAIL;
  Scheduled s{f, double(displayTime) / double(timeScale), double(displayTime + duration) / double(timeScale), false,
              false};
  if (o->playing) {
    double stream = o->streamSeconds(sim().now());
    s.dropped = stream >= s.end - kEpsilon;
    s.late = !s.dropped && stream > s.start + kEpsilon;
  }
  f->refs.fetch_add(1);
  o->scheduled.push_back(s);
  o->device->count("scheduled");
  wake();
  return QXDL_OK;
}

QXDLResult outputStartPlayback(QXDLObject* output, int64_t startTime, int64_t timeScale, double) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o) return QXDL_E_POINTER;
  if (const Json* fault = o->device->fault("startPlayback")) return resultNamed(*fault, QXDL_E_FAIL);
  if (timeScale <= 0) return QXDL_E_INVALIDARG;
  {
    std::lock_guard hold(sim().mutex);
    if (!o->enabled || o->playing) return QXDL_E_FAIL;
    o->playing = true;
    o->playStartClock = sim().now();
    o->playStartStream = double(startTime) / double(timeScale);
    o->device->outputPlaying = true;
    o->device->outputPixelFormat = o->scheduled.empty() ? code("2vuy") : o->scheduled.front().frame->layout.pixelFormat;
    startOutputTicker(o);
  }
  wake();
  return QXDL_OK;
}

QXDLResult outputStopPlayback(QXDLObject* output, int64_t, int64_t* actualStopTime, int64_t) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o) return QXDL_E_POINTER;
  std::vector<Call> calls;
  std::unique_ptr<Ticker> ticker;
  {
    std::lock_guard hold(sim().mutex);
    if (!o->playing && o->scheduled.empty()) return QXDL_OK;
    o->playing = false;
    o->device->outputPlaying = false;
    for (auto& s : o->scheduled) {
      o->device->count("flushed");
      if (o->callback) calls.push_back(completionCall(o->callback, s.frame, QXDL_FLUSHED));
      releaseObject(handle(s.frame));
    }
    o->scheduled.clear();
    ticker = std::move(o->ticker);
  }
  stopTicker(std::move(ticker));
  if (actualStopTime) *actualStopTime = 0;
  runCalls(calls);
  return QXDL_OK;
}

QXDLResult outputStreamTime(QXDLObject* output, int64_t timeScale, int64_t* time, double* speed) {
  auto* o = as<OutputObject>(output, Kind::output);
  if (!o || !time) return QXDL_E_POINTER;
  std::lock_guard hold(sim().mutex);
  if (!o->playing || timeScale <= 0) return QXDL_E_FAIL;
  *time = int64_t(std::floor(o->streamSeconds(sim().now()) * double(timeScale) + kEpsilon));
  if (speed) *speed = 1.0;
  return QXDL_OK;
}

QXDLResult inputSetCallback(QXDLObject* input, QXDLInputCallback* callback) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  if (callback) callback->addRef(callback);
  QXDLInputCallback* old;
  {
    std::lock_guard hold(sim().mutex);
    old = in->callback;
    in->callback = callback;
  }
  if (old) old->release(old);
  return QXDL_OK;
}

QXDLResult inputEnable(QXDLObject* input, uint32_t mode, uint32_t pixelFormat, uint32_t flags) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  SimDevice& dev = *in->device;
  std::lock_guard hold(sim().mutex);
  bool restart = in->enabled;
  if (restart) {
    dev.count("restarts");
    if (const Json* f = dev.fault("restartFails"); f && f->is_string()) {
      if (*f == "all" || (*f == "bgra" && pixelFormat == code("BGRA"))) {
        const Json* r = dev.fault("restartResult");
        return r ? resultNamed(*r, QXDL_E_INVALIDARG) : QXDL_E_INVALIDARG;
      }
    }
  } else {
    if (const Json* f = dev.fault("enableInput")) return resultNamed(*f, QXDL_E_FAIL);
    const Json* busy = dev.key("busy");
    bool otherApp = busy && busy->is_number_integer() && (busy->get<int64_t>() & 1);
    bool halfDuplexTaken = dev.key("duplex") && *dev.key("duplex") == "dxha" && dev.outputOwner;
    if (otherApp || (dev.inputOwner && dev.inputOwner != in) || halfDuplexTaken) return QXDL_E_ACCESSDENIED;
  }
  if (!dev.input->modes.count(mode) || !dev.input->pixelFormats.count(pixelFormat)) return QXDL_E_INVALIDARG;
  in->enabled = true;
  in->mode = mode;
  in->pixelFormat = pixelFormat;
  in->flags = flags;
  dev.inputOwner = in;
  sim().inputs.insert(in);
  return QXDL_OK;
}

QXDLResult inputStopStreams(QXDLObject* input);

QXDLResult inputDisable(QXDLObject* input) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  inputStopStreams(input);
  std::lock_guard hold(sim().mutex);
  in->enabled = false;
  in->reportedMode = 0;
  if (in->device->inputOwner == in) in->device->inputOwner = nullptr;
  sim().inputs.erase(in);
  return QXDL_OK;
}

QXDLResult inputStartStreams(QXDLObject* input) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  if (const Json* f = in->device->fault("startStreams")) return resultNamed(*f, QXDL_E_FAIL);
  {
    std::lock_guard hold(sim().mutex);
    if (!in->enabled) return QXDL_E_FAIL;
    if (!in->streaming) {
      in->streaming = true;
      const ModeInfo* mode = findMode(in->mode);
      in->nextFrame = sim().now() + (mode ? double(mode->duration) / double(mode->scale) : 1.0 / 30);
    }
    startInputTicker(in);
  }
  wake();
  return QXDL_OK;
}

QXDLResult inputPauseStreams(QXDLObject* input) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  std::lock_guard hold(sim().mutex);
  in->streaming = false;
  return QXDL_OK;
}

QXDLResult inputFlushStreams(QXDLObject* input) {
  return as<InputObject>(input, Kind::input) ? QXDL_OK : QXDL_E_POINTER;
}

QXDLResult inputStopStreams(QXDLObject* input) {
  auto* in = as<InputObject>(input, Kind::input);
  if (!in) return QXDL_E_POINTER;
  std::unique_ptr<Ticker> ticker;
  {
    std::lock_guard hold(sim().mutex);
    in->streaming = false;
    ticker = std::move(in->ticker);
  }
  stopTicker(std::move(ticker));
  return QXDL_OK;
}

QXDLResult frameLayout(QXDLObject* frame, QXDLFrameLayout* layout) {
  auto* f = as<Frame>(frame, Kind::frame);
  if (!f || !layout) return QXDL_E_POINTER;
  *layout = f->layout;
  return QXDL_OK;
}

QXDLObject* frameBuffer(QXDLObject* frame) {
  auto* f = as<Frame>(frame, Kind::frame);
  if (!f || f->bytes.empty()) return nullptr;
  return handle(new Buffer(f));
}

QXDLResult bufferStartAccess(QXDLObject* buffer, uint32_t) {
  auto* b = as<Buffer>(buffer, Kind::buffer);
  if (!b) return QXDL_E_POINTER;
  b->frame->accesses += 1;
  return QXDL_OK;
}

QXDLResult bufferBytes(QXDLObject* buffer, void** bytes) {
  auto* b = as<Buffer>(buffer, Kind::buffer);
  if (!b || !bytes) return QXDL_E_POINTER;
  *bytes = b->frame->bytes.data();
  return QXDL_OK;
}

QXDLResult bufferEndAccess(QXDLObject* buffer, uint32_t) {
  auto* b = as<Buffer>(buffer, Kind::buffer);
  if (!b) return QXDL_E_POINTER;
  if (b->frame->accesses > 0) b->frame->accesses -= 1;
  return QXDL_OK;
}

const QXDLDriver kTable = {
    QXDL_DRIVER_MAGIC,
    sizeof(QXDLDriver),
    QXDL_DRIVER_VERSION,
    probe,
    apiGetString,
    apiGetInt,
    addRefObject,
    releaseObject,
    createIterator,
    iteratorNext,
    deviceModelName,
    deviceDisplayName,
    deviceQuery,
    attributeInt,
    attributeFlag,
    attributeString,
    profileManagerProfiles,
    profileIteratorNext,
    profileAttributes,
    profileIsActive,
    statusInt,
    outputSupportsMode,
    outputRowBytes,
    outputEnable,
    outputDisable,
    outputCreateFrame,
    outputSetCallback,
    outputSchedule,
    outputStartPlayback,
    outputStopPlayback,
    outputStreamTime,
    inputSupportsMode,
    inputSetCallback,
    inputEnable,
    inputDisable,
    inputStartStreams,
    inputStopStreams,
    inputPauseStreams,
    inputFlushStreams,
    frameLayout,
    frameBuffer,
    bufferStartAccess,
    bufferBytes,
    bufferEndAccess,
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const QXDLDriver* TarvelDeckLinkDriver_v1(void) {
  ensureLoaded();
  return &kTable;
}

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
      for (OutputObject* o : s.outputs) next = std::min(next, outputNext(*o));
      for (InputObject* in : s.inputs) next = std::min(next, inputNext(*in));
      if (!(next <= target + kEpsilon)) break;
      s.manualTime = std::max(s.manualTime, next);
      // Outputs first, so an input looped from an output sees the picture shown at this instant.
      for (OutputObject* o : std::vector<OutputObject*>(s.outputs.begin(), s.outputs.end()))
        outputDue(*o, s.manualTime, calls);
      for (InputObject* in : std::vector<InputObject*>(s.inputs.begin(), s.inputs.end()))
        inputDue(*in, s.manualTime, calls);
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
  return gLiveObjects.load();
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
