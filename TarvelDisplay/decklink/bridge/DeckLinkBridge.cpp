// The DeckLink bridging layer over the driver library's function table. See DeckLinkBridge.h.

#include "decklink/bridge/DeckLinkBridge.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "decklink/bridge/DeckLinkDriverABI.h"
#include "decklink/bridge/DeckLinkDriverLoad.hpp"

#ifndef TARVEL_DECKLINK_BUILT
#define TARVEL_DECKLINK_BUILT 1
#endif
#ifndef TARVEL_DECKLINK_DEFAULT_DRIVER
#define TARVEL_DECKLINK_DEFAULT_DRIVER "/usr/lib/tarvel-display/libtarvel-decklink-desktopvideo.so"
#endif

namespace tarvel {

namespace {

constexpr uint32_t fourCC(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
         uint32_t(uint8_t(text[3]));
}

constexpr uint32_t kPixel2vuy = fourCC("2vuy");
constexpr uint32_t kPixelBGRA = fourCC("BGRA");
constexpr uint32_t kConversionNone = fourCC("none");
constexpr uint32_t kModeUnknown = fourCC("iunk");

// Bounded copy: never past `size`, always NUL-terminated.
void copyText(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", text ? text : "");
}

std::string fileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DeckLinkDriverLoad loadDeckLinkDriver(const std::string& path) {
  DeckLinkDriverLoad load;
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) {
    load.status = 2;
    load.error = "Blackmagic’s Desktop Video isn’t installed";
    return load;
  }
  load.status = 3;
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    load.error = std::string(why ? why : "").substr(0, 511);
    if (load.error.empty()) load.error = "the dynamic loader wouldn’t load " + fileName(path);
    return load;
  }
  const std::string noAPI = "Desktop Video’s " + fileName(path) + " has no DeckLink API in it";
  auto entry = reinterpret_cast<QXDLDriverEntry>(dlsym(library, QXDL_DRIVER_ENTRY));
  const QXDLDriver* driver = entry ? entry() : nullptr;
  if (!driver || driver->magic != QXDL_DRIVER_MAGIC || driver->version != QXDL_DRIVER_VERSION ||
      driver->size < sizeof(QXDLDriver)) {
    dlclose(library);
    load.error = noAPI;
    return load;
  }
  // The library stays loaded for the life of the process: its table is used from now on.
  load.status = 0;
  load.driver = driver;
  return load;
}

namespace {

struct ProcessLoad {
  std::once_flag once;
  DeckLinkDriverLoad load;
};

ProcessLoad& processLoad() {
  static ProcessLoad* shared = new ProcessLoad();  // never destroyed: driver threads may outlive exit
  return *shared;
}

const DeckLinkDriverLoad& loadOnce() {
  ProcessLoad& p = processLoad();
  std::call_once(p.once, [&] { p.load = loadDeckLinkDriver(QXDeckLinkDriverPath()); });
  return p.load;
}

const QXDLDriver* driverTable() {
  if (!TARVEL_DECKLINK_BUILT) return nullptr;
  return loadOnce().driver;
}

int32_t mapResult(QXDLResult result) {
  switch (result) {
    case QXDL_OK:
      return QXDeckLinkDone;
    case QXDL_E_ACCESSDENIED:
      return QXDeckLinkBusy;
    case QXDL_E_INVALIDARG:
      return QXDeckLinkRefused;
    case QXDL_E_NOINTERFACE:
      return QXDeckLinkLacks;
    default:
      return QXDeckLinkFailed;
  }
}

void releaseObject(const QXDLDriver* d, QXDLObject*& object) {
  if (object) d->release(object);
  object = nullptr;
}

// Fewest bytes a line of `width` pixels takes in a format we know; 0 for other formats.
int64_t minimumRowBytes(uint32_t pixelFormat, int64_t width) {
  if (pixelFormat == kPixel2vuy) return (width + 1) / 2 * 4;
  if (pixelFormat == kPixelBGRA) return width * 4;
  return 0;
}

bool rowBytesUsable(uint32_t pixelFormat, int64_t width, int64_t rowBytes) {
  return rowBytes > 0 && rowBytes % 4 == 0 && rowBytes >= minimumRowBytes(pixelFormat, width);
}

}  // namespace

}  // namespace tarvel

using namespace tarvel;

struct QXDeckLinkDeviceCell {
  QXDLObject* device = nullptr;
};

namespace {

// Shared by an output state and its callback object; every field under `mutex`.
struct OutputShared {
  std::recursive_mutex mutex;
  bool enabled = false;
  QXDeckLinkFrameDoneFn frameDone = nullptr;
  void* user = nullptr;
  std::vector<QXDLObject*> frameList;  // identities only; the state holds the references
};

struct InputShared {
  std::recursive_mutex mutex;
  bool enabled = false;
  QXDeckLinkSignalFn signalChanged = nullptr;
  QXDeckLinkFrameFn frameArrived = nullptr;
  void* user = nullptr;
};

struct OutputCallback : QXDLOutputCallback {
  std::atomic<int32_t> refs{1};
  std::shared_ptr<OutputShared> shared;

  explicit OutputCallback(std::shared_ptr<OutputShared> s) : QXDLOutputCallback{}, shared(std::move(s)) {
    addRef = [](QXDLOutputCallback* self) { static_cast<OutputCallback*>(self)->refs.fetch_add(1); };
    release = [](QXDLOutputCallback* self) {
      auto* me = static_cast<OutputCallback*>(self);
      if (me->refs.fetch_sub(1) == 1) delete me;
    };
    completed = [](QXDLOutputCallback* self, QXDLObject* frame, int32_t result) -> QXDLResult {
      OutputShared& s = *static_cast<OutputCallback*>(self)->shared;
      std::lock_guard hold(s.mutex);
      if (!s.enabled || !s.frameDone || s.frameList.empty()) return QXDL_OK;
      for (size_t i = 0; i < s.frameList.size(); ++i) {
        if (s.frameList[i] != frame) continue;
        int32_t r = (result == 1 || result == 2 || result == 3) ? result : 0;
        s.frameDone(s.user, int32_t(i), r);
        break;
      }
      return QXDL_OK;
    };
    stopped = [](QXDLOutputCallback*) -> QXDLResult { return QXDL_OK; };
  }
};

struct InputCallback : QXDLInputCallback {
  std::atomic<int32_t> refs{1};
  std::shared_ptr<InputShared> shared;
  const QXDLDriver* driver;

  InputCallback(std::shared_ptr<InputShared> s, const QXDLDriver* d)
      : QXDLInputCallback{}, shared(std::move(s)), driver(d) {
    addRef = [](QXDLInputCallback* self) { static_cast<InputCallback*>(self)->refs.fetch_add(1); };
    release = [](QXDLInputCallback* self) {
      auto* me = static_cast<InputCallback*>(self);
      if (me->refs.fetch_sub(1) == 1) delete me;
    };
    formatChanged = [](QXDLInputCallback* self, uint32_t events, const QXDLDisplayMode* mode,
                       uint32_t detected) -> QXDLResult {
      InputShared& s = *static_cast<InputCallback*>(self)->shared;
      std::lock_guard hold(s.mutex);
      if (!s.enabled || !mode || !s.signalChanged) return QXDL_OK;
      QXDeckLinkSignalInfo info{};
      info.mode = mode->mode;
      info.width = mode->width;
      info.height = mode->height;
      if (mode->hasFrameRate) {
        info.frameDuration = mode->frameDuration;
        info.timeScale = mode->timeScale;
      }
      info.fieldDominance = mode->fieldDominance;
      info.events = events;
      info.detectedFlags = detected;
      s.signalChanged(s.user, &info);
      return QXDL_OK;
    };
    frameArrived = [](QXDLInputCallback* self, QXDLObject* frame, QXDLObject*) -> QXDLResult {
      if (!frame) return QXDL_OK;
      auto* me = static_cast<InputCallback*>(self);
      const QXDLDriver* d = me->driver;
      InputShared& s = *me->shared;
      std::lock_guard hold(s.mutex);
      if (!s.enabled || !s.frameArrived) return QXDL_OK;
      QXDLFrameLayout layout{};
      if (d->frameLayout(frame, &layout) != QXDL_OK) return QXDL_OK;
      QXDeckLinkFrameInfo info{};
      info.width = layout.width;
      info.height = layout.height;
      info.rowBytes = layout.rowBytes;
      info.pixelFormat = layout.pixelFormat;
      info.noSignal = (layout.flags & QXDL_FRAME_NO_INPUT_SOURCE) != 0;
      if (info.noSignal) {
        s.frameArrived(s.user, &info);
        return QXDL_OK;
      }
      // Lines the caller could not step through safely are never handed up.
      if (!rowBytesUsable(layout.pixelFormat, layout.width, layout.rowBytes)) return QXDL_OK;
      QXDLObject* buffer = d->frameBuffer(frame);
      if (!buffer) return QXDL_OK;
      if (d->bufferStartAccess(buffer, QXDL_ACCESS_READ) == QXDL_OK) {
        void* bytes = nullptr;
        if (d->bufferBytes(buffer, &bytes) == QXDL_OK && bytes) {
          info.data = static_cast<const uint8_t*>(bytes);
          s.frameArrived(s.user, &info);
        }
        d->bufferEndAccess(buffer, QXDL_ACCESS_READ);
      }
      d->release(buffer);
      return QXDL_OK;
    };
  }
};

}  // namespace

struct QXDeckLinkOutputState {
  const QXDLDriver* driver = nullptr;
  QXDLObject* output = nullptr;
  std::shared_ptr<OutputShared> shared;
  OutputCallback* callback = nullptr;
  std::vector<QXDLObject*> frames;
  std::vector<QXDLObject*> buffers;
  bool started = false;
  bool playing = false;
};

struct QXDeckLinkInputState {
  const QXDLDriver* driver = nullptr;
  QXDLObject* input = nullptr;
  std::shared_ptr<InputShared> shared;
  InputCallback* callback = nullptr;
  uint32_t inputFlags = 0;
  bool started = false;
};

extern "C" {

bool QXDeckLinkIsBuilt(void) {
  return TARVEL_DECKLINK_BUILT != 0;
}
const char* QXDeckLinkSDKVersion(void) {
  return "16.0";
}
const char* QXDeckLinkAPIVersionText(void) {
  return "15.3.1";
}
int32_t QXDeckLinkAPIVersion(void) {
  return 0x0F030100;
}

const char* QXDeckLinkDriverPath(void) {
  const char* path = std::getenv("TARVEL_DECKLINK_DRIVER");
  if (path && *path) return path;
  return TARVEL_DECKLINK_DEFAULT_DRIVER;
}

int32_t QXDeckLinkDriverVersion(char* version, size_t versionSize, int64_t* number, char* error, size_t errorSize) {
  copyText(version, versionSize, "");
  copyText(error, errorSize, "");
  if (number) *number = 0;
  if (!TARVEL_DECKLINK_BUILT) {
    copyText(error, errorSize, "DeckLink support isn’t in this build");
    return 3;
  }
  struct stat status {};
  if (::stat(QXDeckLinkDriverPath(), &status) != 0) {
    copyText(error, errorSize, "Blackmagic’s Desktop Video isn’t installed");
    return 2;
  }
  const DeckLinkDriverLoad& load = loadOnce();
  if (!load.driver) {
    copyText(error, errorSize, load.error.c_str());
    return 3;
  }
  const QXDLDriver* d = load.driver;
  if (d->probe) {
    char why[512] = {0};
    int32_t probe = d->probe(why, sizeof why);
    why[sizeof why - 1] = 0;
    if (probe == 2) {
      copyText(error, errorSize, why[0] ? why : "Blackmagic’s Desktop Video isn’t installed");
      return 2;
    }
    if (probe != 0) {
      copyText(error, errorSize, why[0] ? why : "Desktop Video didn’t load");
      return 3;
    }
  }
  char text[256] = {0};
  if (d->apiGetString(fourCC("vers"), text, sizeof text) == QXDL_OK) {
    text[sizeof text - 1] = 0;
    copyText(version, versionSize, text);
  }
  int64_t packed = 0;
  if (number && d->apiGetInt(fourCC("vers"), &packed) == QXDL_OK) *number = packed;
  return 0;
}

int32_t QXDeckLinkListDevices(QXDeckLinkDeviceRef* slots, int32_t count) {
  const QXDLDriver* d = driverTable();
  if (!d || !slots || count <= 0) return 0;
  QXDLObject* iterator = d->createIterator();
  if (!iterator) return 0;
  int32_t made = 0;
  while (made < count) {
    QXDLObject* device = nullptr;
    if (d->iteratorNext(iterator, &device) != QXDL_OK || !device) break;
    slots[made++] = new QXDeckLinkDeviceCell{device};
  }
  d->release(iterator);
  return made;
}

void QXDeckLinkDescribeDevice(QXDeckLinkDeviceRef device, QXDeckLinkDeviceInfo* info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  info->subDeviceCount = 1;
  info->busy = -1;
  const QXDLDriver* d = driverTable();
  if (!d || !device || !device->device) return;
  QXDLObject* dev = device->device;
  char text[128];
  if (d->deviceModelName(dev, text, sizeof text) == QXDL_OK) {
    text[sizeof text - 1] = 0;
    copyText(info->modelName, sizeof info->modelName, text);
  }
  if (d->deviceDisplayName(dev, text, sizeof text) == QXDL_OK) {
    text[sizeof text - 1] = 0;
    copyText(info->displayName, sizeof info->displayName, text);
  }
  if (QXDLObject* attributes = d->deviceQuery(dev, QXDL_DEVICE_ATTRIBUTES)) {
    int64_t v = 0;
    info->hasPersistentID = d->attributeInt(attributes, fourCC("peid"), &v) == QXDL_OK;
    if (info->hasPersistentID) info->persistentID = v;
    info->hasGroupID = d->attributeInt(attributes, fourCC("dgid"), &v) == QXDL_OK;
    if (info->hasGroupID) info->groupID = v;
    info->hasTopologicalID = d->attributeInt(attributes, fourCC("toid"), &v) == QXDL_OK;
    if (info->hasTopologicalID) info->topologicalID = v;
    if (d->attributeInt(attributes, fourCC("subi"), &v) == QXDL_OK) info->subDeviceIndex = v;
    info->subDeviceCount = d->attributeInt(attributes, fourCC("nsbd"), &v) == QXDL_OK ? v : 1;
    if (d->attributeInt(attributes, fourCC("prid"), &v) == QXDL_OK) info->profileID = uint32_t(uint64_t(v));
    if (d->attributeInt(attributes, fourCC("dupx"), &v) == QXDL_OK) info->duplex = uint32_t(uint64_t(v));
    if (d->attributeInt(attributes, fourCC("vios"), &v) == QXDL_OK) info->videoIOSupport = v;
    if (d->attributeInt(attributes, fourCC("vocn"), &v) == QXDL_OK) info->outputConnections = v;
    if (d->attributeInt(attributes, fourCC("vicn"), &v) == QXDL_OK) info->inputConnections = v;
    if (d->attributeInt(attributes, fourCC("mprf"), &v) == QXDL_OK) info->minimumPreroll = v;
    bool flag = false;
    info->formatDetection = d->attributeFlag(attributes, fourCC("infd"), &flag) == QXDL_OK && flag;
    info->internalKeying = d->attributeFlag(attributes, fourCC("keyi"), &flag) == QXDL_OK && flag;
    info->externalKeying = d->attributeFlag(attributes, fourCC("keye"), &flag) == QXDL_OK && flag;
    if (d->attributeString(attributes, fourCC("devh"), text, sizeof text) == QXDL_OK) {
      text[sizeof text - 1] = 0;
      copyText(info->deviceHandle, sizeof info->deviceHandle, text);
    }
    d->release(attributes);
  }
  if (QXDLObject* manager = d->deviceQuery(dev, QXDL_DEVICE_PROFILE_MANAGER)) {
    QXDLObject* profiles = nullptr;
    if (d->profileManagerProfiles(manager, &profiles) == QXDL_OK && profiles) {
      while (info->profileCount < 8) {
        QXDLObject* profile = nullptr;
        if (d->profileIteratorNext(profiles, &profile) != QXDL_OK || !profile) break;
        uint32_t code = 0;
        if (QXDLObject* attributes = d->profileAttributes(profile)) {
          int64_t v = 0;
          if (d->attributeInt(attributes, fourCC("prid"), &v) == QXDL_OK) code = uint32_t(uint64_t(v));
          d->release(attributes);
        }
        bool active = false;
        if (d->profileIsActive(profile, &active) != QXDL_OK) active = false;
        info->profileIDs[info->profileCount] = code;
        info->profileActive[info->profileCount] = active;
        info->profileCount += 1;
        d->release(profile);
      }
      d->release(profiles);
    }
    d->release(manager);
  }
  if (QXDLObject* status = d->deviceQuery(dev, QXDL_DEVICE_STATUS)) {
    int64_t v = 0;
    if (d->statusInt(status, fourCC("busy"), &v) == QXDL_OK) info->busy = v;
    d->release(status);
  }
}

static bool supportsMode(QXDeckLinkDeviceRef device, bool output, uint32_t mode, uint32_t pixelFormat) {
  const QXDLDriver* d = driverTable();
  if (!d || !device || !device->device) return false;
  QXDLObject* io = d->deviceQuery(device->device, output ? QXDL_DEVICE_OUTPUT : QXDL_DEVICE_INPUT);
  if (!io) return false;
  uint32_t actual = kModeUnknown;
  bool supported = false;
  QXDLResult r = output ? d->outputSupportsMode(io, 0, mode, pixelFormat, kConversionNone, 0, &actual, &supported)
                        : d->inputSupportsMode(io, 0, mode, pixelFormat, kConversionNone, 0, &actual, &supported);
  d->release(io);
  return r == QXDL_OK && supported;
}

bool QXDeckLinkOutputSupportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat) {
  return supportsMode(device, true, mode, pixelFormat);
}

bool QXDeckLinkInputSupportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat) {
  return supportsMode(device, false, mode, pixelFormat);
}

void QXDeckLinkReleaseDevice(QXDeckLinkDeviceRef device) {
  if (!device) return;
  if (device->device) {
    if (const QXDLDriver* d = driverTable()) d->release(device->device);
  }
  delete device;
}

// ---- Playback ----

QXDeckLinkOutputState* QXDeckLinkOpenOutput(QXDeckLinkDeviceRef device) {
  const QXDLDriver* d = driverTable();
  if (!d || !device || !device->device) return nullptr;
  QXDLObject* output = d->deviceQuery(device->device, QXDL_DEVICE_OUTPUT);
  if (!output) return nullptr;
  auto* state = new QXDeckLinkOutputState();
  state->driver = d;
  state->output = output;
  state->shared = std::make_shared<OutputShared>();
  state->callback = new OutputCallback(state->shared);
  return state;
}

static void releaseFrames(QXDeckLinkOutputState* state) {
  const QXDLDriver* d = state->driver;
  for (QXDLObject*& buffer : state->buffers) releaseObject(d, buffer);
  for (QXDLObject*& frame : state->frames) releaseObject(d, frame);
  state->buffers.clear();
  state->frames.clear();
}

int32_t QXDeckLinkStartOutput(QXDeckLinkOutputState* state, uint32_t mode, uint32_t pixelFormat, int32_t width,
                              int32_t height, int32_t frameCount, int32_t* rowBytes, QXDeckLinkFrameDoneFn done,
                              void* user) {
  if (!state || !state->output || state->started) return QXDeckLinkFailed;
  const QXDLDriver* d = state->driver;
  int32_t row = 0;
  if (d->outputRowBytes(state->output, pixelFormat, width, &row) != QXDL_OK || row < 1) return QXDeckLinkRefused;
  // A row size the caller can't step through whole 32-bit texels, or shorter than a line, is refused.
  if (!rowBytesUsable(pixelFormat, width, row)) return QXDeckLinkRefused;
  QXDLResult enabled = d->outputEnable(state->output, mode, 0);
  if (enabled != QXDL_OK) return mapResult(enabled);
  for (int32_t i = 0; i < frameCount; ++i) {
    QXDLObject* frame = nullptr;
    if (d->outputCreateFrame(state->output, width, height, row, pixelFormat, 0, &frame) != QXDL_OK || !frame) {
      if (frame) d->release(frame);
      releaseFrames(state);
      d->outputDisable(state->output);
      return QXDeckLinkFailed;
    }
    state->frames.push_back(frame);
    state->buffers.push_back(nullptr);
  }
  {
    std::lock_guard hold(state->shared->mutex);
    state->shared->frameList = state->frames;
    state->shared->frameDone = done;
    state->shared->user = user;
    state->shared->enabled = true;
  }
  if (d->outputSetCallback(state->output, state->callback) != QXDL_OK) {
    {
      std::lock_guard hold(state->shared->mutex);
      state->shared->enabled = false;
    }
    releaseFrames(state);
    d->outputDisable(state->output);
    return QXDeckLinkFailed;
  }
  state->started = true;
  if (rowBytes) *rowBytes = row;
  return QXDeckLinkDone;
}

void* QXDeckLinkFrameBytes(QXDeckLinkOutputState* state, int32_t index) {
  if (!state || index < 0 || size_t(index) >= state->frames.size()) return nullptr;
  const QXDLDriver* d = state->driver;
  QXDLObject*& buffer = state->buffers[size_t(index)];
  if (!buffer) buffer = d->frameBuffer(state->frames[size_t(index)]);
  if (!buffer) return nullptr;
  if (d->bufferStartAccess(buffer, QXDL_ACCESS_WRITE) != QXDL_OK) return nullptr;
  void* bytes = nullptr;
  if (d->bufferBytes(buffer, &bytes) != QXDL_OK || !bytes) {
    d->bufferEndAccess(buffer, QXDL_ACCESS_WRITE);
    return nullptr;
  }
  return bytes;
}

void QXDeckLinkEndFrameAccess(QXDeckLinkOutputState* state, int32_t index) {
  if (!state || index < 0 || size_t(index) >= state->buffers.size()) return;
  if (QXDLObject* buffer = state->buffers[size_t(index)]) state->driver->bufferEndAccess(buffer, QXDL_ACCESS_WRITE);
}

int32_t QXDeckLinkScheduleFrame(QXDeckLinkOutputState* state, int32_t index, int64_t displayTime, int64_t duration,
                                int64_t timeScale) {
  if (!state || !state->started || index < 0 || size_t(index) >= state->frames.size()) return QXDeckLinkFailed;
  return mapResult(
      state->driver->outputSchedule(state->output, state->frames[size_t(index)], displayTime, duration, timeScale));
}

int32_t QXDeckLinkStartPlayback(QXDeckLinkOutputState* state, int64_t startTime, int64_t timeScale) {
  if (!state || !state->started) return QXDeckLinkFailed;
  QXDLResult r = state->driver->outputStartPlayback(state->output, startTime, timeScale, 1.0);
  if (r == QXDL_OK) state->playing = true;
  return mapResult(r);
}

bool QXDeckLinkStreamTime(QXDeckLinkOutputState* state, int64_t timeScale, int64_t* time) {
  if (!state || !state->started || !state->playing) return false;
  int64_t t = 0;
  double speed = 0;
  if (state->driver->outputStreamTime(state->output, timeScale, &t, &speed) != QXDL_OK) return false;
  if (time) *time = t;
  return true;
}

void QXDeckLinkStopOutput(QXDeckLinkOutputState* state) {
  if (!state || !state->started) return;
  const QXDLDriver* d = state->driver;
  {
    std::lock_guard hold(state->shared->mutex);
    state->shared->enabled = false;
  }
  if (state->playing) d->outputStopPlayback(state->output, 0, nullptr, 0);
  d->outputSetCallback(state->output, nullptr);
  d->outputDisable(state->output);
  {
    std::lock_guard hold(state->shared->mutex);
    state->shared->frameList.clear();
    state->shared->frameDone = nullptr;
    state->shared->user = nullptr;
  }
  releaseFrames(state);
  state->started = false;
  state->playing = false;
}

void QXDeckLinkCloseOutput(QXDeckLinkOutputState* state) {
  if (!state) return;
  QXDeckLinkStopOutput(state);
  state->callback->release(state->callback);
  releaseObject(state->driver, state->output);
  delete state;
}

// ---- Capture ----

QXDeckLinkInputState* QXDeckLinkOpenInput(QXDeckLinkDeviceRef device) {
  const QXDLDriver* d = driverTable();
  if (!d || !device || !device->device) return nullptr;
  QXDLObject* input = d->deviceQuery(device->device, QXDL_DEVICE_INPUT);
  if (!input) return nullptr;
  auto* state = new QXDeckLinkInputState();
  state->driver = d;
  state->input = input;
  state->shared = std::make_shared<InputShared>();
  state->callback = new InputCallback(state->shared, d);
  return state;
}

static void disableInputCallbacks(QXDeckLinkInputState* state) {
  std::lock_guard hold(state->shared->mutex);
  state->shared->enabled = false;
}

int32_t QXDeckLinkStartInput(QXDeckLinkInputState* state, uint32_t mode, uint32_t pixelFormat, bool formatDetection,
                             QXDeckLinkSignalFn changed, QXDeckLinkFrameFn arrived, void* user) {
  if (!state || !state->input || state->started) return QXDeckLinkFailed;
  const QXDLDriver* d = state->driver;
  state->inputFlags = formatDetection ? QXDL_INPUT_FORMAT_DETECTION : 0;
  {
    std::lock_guard hold(state->shared->mutex);
    state->shared->signalChanged = changed;
    state->shared->frameArrived = arrived;
    state->shared->user = user;
    state->shared->enabled = true;
  }
  if (d->inputSetCallback(state->input, state->callback) != QXDL_OK) {
    disableInputCallbacks(state);
    return QXDeckLinkFailed;
  }
  QXDLResult enabled = d->inputEnable(state->input, mode, pixelFormat, state->inputFlags);
  if (enabled != QXDL_OK) {
    disableInputCallbacks(state);
    d->inputSetCallback(state->input, nullptr);
    return mapResult(enabled);
  }
  QXDLResult streams = d->inputStartStreams(state->input);
  if (streams != QXDL_OK) {
    disableInputCallbacks(state);
    d->inputSetCallback(state->input, nullptr);
    d->inputDisable(state->input);
    return mapResult(streams);
  }
  state->started = true;
  return QXDeckLinkDone;
}

int32_t QXDeckLinkRestartInput(QXDeckLinkInputState* state, uint32_t mode, uint32_t pixelFormat) {
  if (!state || !state->started) return QXDeckLinkFailed;
  const QXDLDriver* d = state->driver;
  d->inputPauseStreams(state->input);
  QXDLResult enabled = d->inputEnable(state->input, mode, pixelFormat, state->inputFlags);
  d->inputFlushStreams(state->input);
  QXDLResult streams = d->inputStartStreams(state->input);
  return enabled != QXDL_OK ? mapResult(enabled) : mapResult(streams);
}

void QXDeckLinkStopInput(QXDeckLinkInputState* state) {
  if (!state || !state->started) return;
  const QXDLDriver* d = state->driver;
  disableInputCallbacks(state);
  d->inputStopStreams(state->input);
  d->inputSetCallback(state->input, nullptr);
  d->inputDisable(state->input);
  {
    std::lock_guard hold(state->shared->mutex);
    state->shared->signalChanged = nullptr;
    state->shared->frameArrived = nullptr;
    state->shared->user = nullptr;
  }
  state->started = false;
}

void QXDeckLinkCloseInput(QXDeckLinkInputState* state) {
  if (!state) return;
  QXDeckLinkStopInput(state);
  state->callback->release(state->callback);
  releaseObject(state->driver, state->input);
  delete state;
}

}  // extern "C"
