// The DeckLink bridging layer over Desktop Video's DeckLink API. See DeckLinkBridge.h.

#include "decklink/bridge/DeckLinkBridge.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "decklink/bridge/DeckLinkAPI.hpp"
#include "decklink/bridge/DeckLinkDispatch.hpp"
#include "decklink/bridge/DeckLinkRef.hpp"
#include "runtime/SharedLibrary.hpp"

#ifndef TARVEL_DECKLINK_BUILT
// A build may define this as 0. The whole layer still compiles, but dispatch() then returns before
// loading a library, and QXDeckLinkDriverVersion answers 3.
#define TARVEL_DECKLINK_BUILT 1
#endif
#ifndef TARVEL_DECKLINK_DEFAULT_DRIVER
// A bare name, left to the dynamic loader to search for; a value with a slash in it is checked
// with stat first.
#define TARVEL_DECKLINK_DEFAULT_DRIVER "libDeckLinkAPI.so"
#endif

namespace tarvel {

using namespace tarvel::dl;

namespace {

// Taking char[5] makes a code of any other length a compile error. The first letter lands in the
// highest byte: "2vuy" gives 0x32767579. The uint8_t casts keep a negative char from spreading its
// sign over the other bytes.
constexpr uint32_t fourCC(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
         uint32_t(uint8_t(text[3]));
}

constexpr uint32_t kPixel2vuy = fourCC("2vuy");
constexpr uint32_t kPixelBGRA = fourCC("BGRA");

constexpr const char* kNotInstalled = "Blackmagic’s Desktop Video isn’t installed";

// Bounded copy: never past `size`, always NUL-terminated.
void copyText(char* buffer, size_t size, const char* text) {
  // Callers may pass no buffer for a text they don't want.
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", text ? text : "");
}

// A text the driver hands out through `ask`: copied into the caller's buffer when the call
// succeeds, then freed as the driver asks.
template <class Ask>
void takeText(Ask ask, char* buffer, size_t size) {
  // Starts null, so a call that fails without writing it leads to neither a copy nor a free.
  const char* text = nullptr;
  HRESULT result = ask(&text);
  if (result == kOk && text) copyText(buffer, size, text);
  // Frees whatever pointer came back, even beside a failing result. The caller's buffer is then
  // left untouched, so it has to be cleared beforehand.
  if (text) std::free(const_cast<char*>(text));
}

std::string fileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string noAPIText(const std::string& path) {
  return "Desktop Video’s " + fileName(path) + " has no DeckLink API in it";
}

// A name without a slash is for the loader's search path. Testing it with stat would look in the
// working directory instead and could report an installed library as absent.
bool isBareName(const std::string& path) {
  return path.find('/') == std::string::npos;
}

}  // namespace

// Opens the library and finds its two factories. The status is 0 when usable, 2 when Desktop Video
// isn't there and 3 when something is there but can't be used. It begins as 2, so the early
// returns need to set nothing.
DeckLinkDispatch openDeckLinkAPI(const std::string& path) {
  DeckLinkDispatch open;
  open.status = 2;
  open.error = kNotInstalled;
  struct stat status {};
  if (path.empty() || (!isBareName(path) && ::stat(path.c_str(), &status) != 0)) return open;
  // RTLD_NOW makes an unresolved symbol fail here rather than at some later call; RTLD_LOCAL keeps
  // the library's symbols from being used to resolve those of libraries loaded later.
  SharedLibraryOpening opening = openSharedLibrary(path, RTLD_NOW | RTLD_LOCAL);
  void* library = opening.handle;
  if (!library) {
    // The loader finding no such file is an absent Desktop Video, not a refusal; a dependency it
    // can't find, or a file it won't take, stays a refusal.
    if (opening.absent) return open;
    std::string text = opening.error.substr(0, 511);
    open.status = 3;
    open.error = text.empty() ? "the dynamic loader wouldn’t load " + fileName(path) : text;
    return open;
  }
  open.createAPIInformation = reinterpret_cast<CreateAPIInformationFn>(dlsym(library, kAPIInformationFactory));
  open.createIterator = reinterpret_cast<CreateIteratorFn>(dlsym(library, kIteratorFactory));
  // Only this factory is required. A missing iterator factory leaves createIterator null with
  // status 0, and QXDeckLinkListDevices then finds no devices.
  if (!open.createAPIInformation) {
    dlclose(library);
    open.status = 3;
    open.error = noAPIText(path);
    // This address would point into the library just closed.
    open.createIterator = nullptr;
    return open;
  }
  // The library stays loaded for the life of the process: its objects are used from now on.
  open.status = 0;
  open.error.clear();
  return open;
}

namespace {

// One opened library per file. An absent library is looked for again at the next call, so that
// Desktop Video installed while the program runs is found; a refusal stays.
struct ProcessDispatch {
  std::mutex mutex;
  std::map<std::string, DeckLinkDispatch> opened;
};

ProcessDispatch& processDispatch() {
  static ProcessDispatch* shared = new ProcessDispatch();  // never destroyed: driver threads may outlive exit
  return *shared;
}

// The lock is held while the library opens, so two first calls for the same path load it once: the
// second waits and finds the entry. The result is a copy, usable after the lock is gone.
DeckLinkDispatch dispatchFor(const std::string& path) {
  ProcessDispatch& p = processDispatch();
  std::lock_guard hold(p.mutex);
  auto found = p.opened.find(path);
  if (found != p.opened.end()) return found->second;
  DeckLinkDispatch open = openDeckLinkAPI(path);
  if (open.status != 2) p.opened.emplace(path, open);
  return open;
}

DeckLinkDispatch dispatch() {
  if (!TARVEL_DECKLINK_BUILT) return {};
  // The path is read again at each call, so a changed TARVEL_DECKLINK_DRIVER leads to its own
  // entry in the map.
  return dispatchFor(QXDeckLinkDriverPath());
}

// Keeps apart the results a caller can act on; the others, kFalse and kPointer among them, become
// QXDeckLinkFailed.
int32_t mapResult(HRESULT result) {
  switch (result) {
    case kOk:
      return QXDeckLinkDone;
    case kAccessDenied:
      return QXDeckLinkBusy;
    case kInvalidArg:
      return QXDeckLinkRefused;
    case kNoInterface:
      return QXDeckLinkLacks;
    default:
      return QXDeckLinkFailed;
  }
}

// Fewest bytes a line of `width` pixels takes in a format we know; 0 for other formats.
int64_t minimumRowBytes(uint32_t pixelFormat, int64_t width) {
  // 2vuy stores two pixels in four bytes, so an odd width rounds up to a whole pair: 1920 pixels
  // take 3840 bytes, 1921 take 3844.
  if (pixelFormat == kPixel2vuy) return (width + 1) / 2 * 4;
  if (pixelFormat == kPixelBGRA) return width * 4;
  return 0;
}

// For 2vuy at 1920 pixels, 3840 passes, 3842 fails as no multiple of 4, and 3836 fails as too
// short. For a format whose minimum is 0, only the sign and the multiple of 4 are tested.
bool rowBytesUsable(uint32_t pixelFormat, int64_t width, int64_t rowBytes) {
  return rowBytes > 0 && rowBytes % 4 == 0 && rowBytes >= minimumRowBytes(pixelFormat, width);
}

}  // namespace

}  // namespace tarvel

using namespace tarvel;
using namespace tarvel::dl;

// What a QXDeckLinkDeviceRef points to. An output or input state holds its own interface
// reference, so it doesn't need this cell once opened.
struct QXDeckLinkDeviceCell {
  DLRef<IDeckLink> device;
};

namespace {

// Shared by an output state and its callback object; every field under `mutex`.
struct OutputShared {
  // frameDone runs with this lock held, so it is recursive: a handler that calls back into a
  // function here that locks again would otherwise block itself.
  std::recursive_mutex mutex;
  bool enabled = false;
  QXDeckLinkFrameDoneFn frameDone = nullptr;
  void* user = nullptr;
  std::vector<IDeckLinkVideoFrame*> frameList;  // identities only; the state holds the references
};

struct InputShared {
  // Held while either handler runs, and recursive for the same reason as in OutputShared.
  std::recursive_mutex mutex;
  bool enabled = false;
  QXDeckLinkSignalFn signalChanged = nullptr;
  QXDeckLinkFrameFn frameArrived = nullptr;
  void* user = nullptr;
};

// IUnknown for a callback object that the driver holds: an atomic count from 1, deleted at 0.
template <class Interface>
class CallbackObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID id, void** object) override {
    if (!object) return kPointer;
    // Other identifiers are refused with a null object, as COM asks.
    if (id == iidOf<IUnknown>() || id == iidOf<Interface>()) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return kOk;
    }
    *object = nullptr;
    return kNoInterface;
  }
  ULONG AddRef() override { return ULONG(refs_.fetch_add(1) + 1); }
  ULONG Release() override {
    // Works from the value fetch_sub returned, so exactly one thread sees 0 and deletes. Reading
    // refs_ again afterwards could touch an object that another thread has already deleted.
    int32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return ULONG(left);
  }

 protected:
  ~CallbackObject() override = default;

 private:
  // The 1 is the creator's own reference, so a new object is adopted rather than given another
  // count.
  std::atomic<int32_t> refs_{1};
};

class OutputCallback final : public CallbackObject<IDeckLinkVideoOutputCallback> {
 public:
  // Sharing ownership keeps the lock and the flag valid for a driver that still holds this object
  // after the output state is deleted.
  explicit OutputCallback(std::shared_ptr<OutputShared> shared) : shared_(std::move(shared)) {}

  HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, uint32_t result) override {
    OutputShared& s = *shared_;
    std::lock_guard hold(s.mutex);
    // A completion that arrives after QXDeckLinkStopOutput has cleared enabled ends here and
    // doesn't reach the caller's handler.
    if (!s.enabled || !s.frameDone || s.frameList.empty()) return kOk;
    for (size_t i = 0; i < s.frameList.size(); ++i) {
      // Compares addresses only. The position found is the index the caller knows the frame by,
      // the one QXDeckLinkScheduleFrame takes.
      if (s.frameList[i] != frame) continue;
      // Late (1), dropped (2) and flushed (3) pass through unchanged; any other result is reported
      // as 0, completed.
      int32_t r =
          (result == kFrameDisplayedLate || result == kFrameDropped || result == kFrameFlushed) ? int32_t(result) : 0;
      s.frameDone(s.user, int32_t(i), r);
      break;
    }
    return kOk;
  }
  HRESULT ScheduledPlaybackHasStopped() override { return kOk; }

 private:
  std::shared_ptr<OutputShared> shared_;
};

class InputCallback final : public CallbackObject<IDeckLinkInputCallback> {
 public:
  explicit InputCallback(std::shared_ptr<InputShared> shared) : shared_(std::move(shared)) {}

  HRESULT VideoInputFormatChanged(uint32_t events, IDeckLinkDisplayMode* mode, uint32_t detected) override {
    InputShared& s = *shared_;
    std::lock_guard hold(s.mutex);
    if (!s.enabled || !mode || !s.signalChanged) return kOk;
    QXDeckLinkSignalInfo info{};
    info.mode = mode->GetDisplayMode();
    info.width = int32_t(mode->GetWidth());
    info.height = int32_t(mode->GetHeight());
    BMDTimeValue duration = 0;
    BMDTimeScale scale = 0;
    // Without a frame rate both fields stay 0 from info{}, so a receiver must test timeScale
    // before dividing by it.
    if (mode->GetFrameRate(&duration, &scale) == kOk) {
      info.frameDuration = duration;
      info.timeScale = scale;
    }
    info.fieldDominance = mode->GetFieldDominance();
    info.events = events;
    info.detectedFlags = detected;
    // info lives on this stack frame, so the handler must copy what it wants to keep.
    s.signalChanged(s.user, &info);
    return kOk;
  }

  HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame, IDeckLinkAudioInputPacket*) override {
    if (!frame) return kOk;
    InputShared& s = *shared_;
    std::lock_guard hold(s.mutex);
    if (!s.enabled || !s.frameArrived) return kOk;
    QXDeckLinkFrameInfo info{};
    info.width = int32_t(frame->GetWidth());
    info.height = int32_t(frame->GetHeight());
    info.rowBytes = int32_t(frame->GetRowBytes());
    info.pixelFormat = frame->GetPixelFormat();
    info.noSignal = (frame->GetFlags() & kFrameHasNoInputSource) != 0;
    // A frame without a signal is still reported, but with data left null. It goes up before the
    // row check and without opening its buffer.
    if (info.noSignal) {
      s.frameArrived(s.user, &info);
      return kOk;
    }
    // Lines the caller could not step through safely are never handed up.
    if (!rowBytesUsable(info.pixelFormat, info.width, info.rowBytes)) return kOk;
    // The frame interface declares no call for its pixels; they are reached through the buffer
    // interface of the same object.
    auto buffer = queryRef<IDeckLinkVideoBuffer>(frame);
    if (!buffer) return kOk;
    if (buffer->StartAccess(kAccessRead) == kOk) {
      void* bytes = nullptr;
      if (buffer->GetBytes(&bytes) == kOk && bytes) {
        info.data = static_cast<const uint8_t*>(bytes);
        // The bytes are open for reading only until EndAccess below, so the handler must finish
        // with them or copy them before it returns.
        s.frameArrived(s.user, &info);
      }
      // Pairs with StartAccess even when GetBytes gave nothing.
      buffer->EndAccess(kAccessRead);
    }
    return kOk;
  }

 private:
  std::shared_ptr<InputShared> shared_;
};

// Serves output and input alike, because both declare DoesSupportVideoMode with the same
// parameters. A missing device or interface counts as unsupported.
template <class IO>
bool supportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat) {
  if (!device || !device->device) return false;
  auto io = device->device.tryQuery<IO>();
  if (!io) return false;
  BMDDisplayMode actual = kModeUnknown;
  bool supported = false;
  // Asks about the mode without conversion. The mode written to actual isn't looked at.
  HRESULT r = io->DoesSupportVideoMode(0, mode, pixelFormat, kNoConversion, 0, &actual, &supported);
  return r == kOk && supported;
}

}  // namespace

// frames and buffers run in parallel: the same index means the same frame in both. started lasts
// from a successful QXDeckLinkStartOutput to the stop, playing from a successful
// QXDeckLinkStartPlayback. Only what is behind shared has a lock, so a call that changes the other
// fields must not overlap another on the same state.
struct QXDeckLinkOutputState {
  DLRef<IDeckLinkOutput> output;
  std::shared_ptr<OutputShared> shared;
  DLRef<OutputCallback> callback;
  std::vector<DLRef<IDeckLinkMutableVideoFrame>> frames;
  std::vector<DLRef<IDeckLinkVideoBuffer>> buffers;
  bool started = false;
  bool playing = false;
};

struct QXDeckLinkInputState {
  DLRef<IDeckLinkInput> input;
  std::shared_ptr<InputShared> shared;
  DLRef<InputCallback> callback;
  // Kept from the start so that QXDeckLinkRestartInput enables the input with the same choice of
  // format detection.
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
  // One byte for each part from the top: 15 is 0x0F, 3 is 0x03, 1 is 0x01. It has to change
  // together with the version text above.
  return 0x0F030100;
}

const char* QXDeckLinkDriverPath(void) {
  const char* path = std::getenv("TARVEL_DECKLINK_DRIVER");
  // A variable that is set but empty counts as unset.
  if (path && *path) return path;
  return TARVEL_DECKLINK_DEFAULT_DRIVER;
}

// Returns the status of openDeckLinkAPI, with texts and number cleared first so that an early
// return leaves nothing old in them. A version the driver won't tell is no error: the text stays
// empty, or the number 0, and the result is still 0.
int32_t QXDeckLinkDriverVersion(char* version, size_t versionSize, int64_t* number, char* error, size_t errorSize) {
  copyText(version, versionSize, "");
  copyText(error, errorSize, "");
  if (number) *number = 0;
  if (!TARVEL_DECKLINK_BUILT) {
    copyText(error, errorSize, "DeckLink support isn’t in this build");
    return 3;
  }
  const std::string path = QXDeckLinkDriverPath();
  struct stat status {};
  // Comes before the lookup of opened libraries, so a driver file removed since it was loaded is
  // reported as not installed although its entry remains.
  if (!isBareName(path) && ::stat(path.c_str(), &status) != 0) {
    copyText(error, errorSize, kNotInstalled);
    return 2;
  }
  DeckLinkDispatch open = dispatchFor(path);
  if (open.status != 0) {
    copyText(error, errorSize, open.error.c_str());
    return open.status;
  }
  auto information = DLRef<IDeckLinkAPIInformation>::adopt(open.createAPIInformation());
  if (!information) {
    copyText(error, errorSize, noAPIText(path).c_str());
    return 3;
  }
  takeText([&](const char** text) { return information->GetString(fourCC("vers"), text); }, version, versionSize);
  // Read into a local, so a failing call can't disturb the 0 already in *number.
  int64_t packed = 0;
  if (number && information->GetInt(fourCC("vers"), &packed) == kOk) *number = packed;
  return 0;
}

// Fills slots from the front and returns how many were written. Each one is a new cell that the
// caller gives back through QXDeckLinkReleaseDevice; slots past the count are left as they were.
int32_t QXDeckLinkListDevices(QXDeckLinkDeviceRef* slots, int32_t count) {
  DeckLinkDispatch open = dispatch();
  if (open.status != 0 || !open.createIterator || !slots || count <= 0) return 0;
  auto iterator = DLRef<IDeckLinkIterator>::adopt(open.createIterator());
  if (!iterator) return 0;
  int32_t made = 0;
  while (made < count) {
    DLRef<IDeckLink> device;
    // The end of the list and an error both stop here; devices already found are still returned.
    if (iterator->Next(device.put()) != kOk || !device) break;
    slots[made++] = new QXDeckLinkDeviceCell{std::move(device)};
  }
  return made;
}

void QXDeckLinkDescribeDevice(QXDeckLinkDeviceRef device, QXDeckLinkDeviceInfo* info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  info->subDeviceCount = 1;
  // -1 stands for a state that couldn't be read, which keeps it apart from a 0 the driver reports.
  info->busy = -1;
  if (!device || !device->device) return;
  IDeckLink* dev = device->device.get();
  takeText([&](const char** text) { return dev->GetModelName(text); }, info->modelName, sizeof info->modelName);
  takeText([&](const char** text) { return dev->GetDisplayName(text); }, info->displayName, sizeof info->displayName);
  if (auto attributes = device->device.tryQuery<IDeckLinkProfileAttributes>()) {
    // One variable serves all the queries below, so it is copied only after kOk; otherwise a
    // failed query would pass on the value of the one before.
    int64_t v = 0;
    info->hasPersistentID = attributes->GetInt(fourCC("peid"), &v) == kOk;
    if (info->hasPersistentID) info->persistentID = v;
    info->hasGroupID = attributes->GetInt(fourCC("dgid"), &v) == kOk;
    if (info->hasGroupID) info->groupID = v;
    info->hasTopologicalID = attributes->GetInt(fourCC("toid"), &v) == kOk;
    if (info->hasTopologicalID) info->topologicalID = v;
    if (attributes->GetInt(fourCC("subi"), &v) == kOk) info->subDeviceIndex = v;
    // Restates the default of 1 because v may still hold the previous attribute.
    info->subDeviceCount = attributes->GetInt(fourCC("nsbd"), &v) == kOk ? v : 1;
    // The driver hands a 32-bit code over in a 64-bit integer; the casts keep its low 32 bits.
    if (attributes->GetInt(fourCC("prid"), &v) == kOk) info->profileID = uint32_t(uint64_t(v));
    if (attributes->GetInt(fourCC("dupx"), &v) == kOk) info->duplex = uint32_t(uint64_t(v));
    if (attributes->GetInt(fourCC("vios"), &v) == kOk) info->videoIOSupport = v;
    if (attributes->GetInt(fourCC("vocn"), &v) == kOk) info->outputConnections = v;
    if (attributes->GetInt(fourCC("vicn"), &v) == kOk) info->inputConnections = v;
    if (attributes->GetInt(fourCC("mprf"), &v) == kOk) info->minimumPreroll = v;
    bool flag = false;
    // flag is read only after kOk, so what the previous query left in it doesn't count.
    info->formatDetection = attributes->GetFlag(fourCC("infd"), &flag) == kOk && flag;
    info->internalKeying = attributes->GetFlag(fourCC("keyi"), &flag) == kOk && flag;
    info->externalKeying = attributes->GetFlag(fourCC("keye"), &flag) == kOk && flag;
    takeText([&](const char** text) { return attributes->GetString(fourCC("devh"), text); }, info->deviceHandle,
             sizeof info->deviceHandle);
  }
  if (auto manager = device->device.tryQuery<IDeckLinkProfileManager>()) {
    DLRef<IDeckLinkProfileIterator> profiles;
    if (manager->GetProfiles(profiles.put()) == kOk && profiles) {
      // Profiles past the eighth are left out.
      while (info->profileCount < 8) {
        DLRef<IDeckLinkProfile> profile;
        if (profiles->Next(profile.put()) != kOk || !profile) break;
        // A profile whose identifier can't be read still takes its place, with code 0, so that
        // profileIDs and profileActive stay in step.
        uint32_t code = 0;
        if (auto attributes = profile.tryQuery<IDeckLinkProfileAttributes>()) {
          int64_t v = 0;
          if (attributes->GetInt(fourCC("prid"), &v) == kOk) code = uint32_t(uint64_t(v));
        }
        bool active = false;
        if (profile->IsActive(&active) != kOk) active = false;
        info->profileIDs[info->profileCount] = code;
        info->profileActive[info->profileCount] = active;
        info->profileCount += 1;
      }
    }
  }
  if (auto status = device->device.tryQuery<IDeckLinkStatus>()) {
    int64_t v = 0;
    if (status->GetInt(fourCC("busy"), &v) == kOk) info->busy = v;
  }
}

bool QXDeckLinkOutputSupportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat) {
  return supportsMode<IDeckLinkOutput>(device, mode, pixelFormat);
}

bool QXDeckLinkInputSupportsMode(QXDeckLinkDeviceRef device, uint32_t mode, uint32_t pixelFormat) {
  return supportsMode<IDeckLinkInput>(device, mode, pixelFormat);
}

void QXDeckLinkReleaseDevice(QXDeckLinkDeviceRef device) {
  // Drops the cell's reference to the device; null is allowed, since delete ignores it.
  delete device;
}

// ---- Playback ----

QXDeckLinkOutputState* QXDeckLinkOpenOutput(QXDeckLinkDeviceRef device) {
  // Opening only obtains the interface and prepares the callback; video output is enabled in
  // QXDeckLinkStartOutput.
  if (!device || !device->device) return nullptr;
  auto output = device->device.tryQuery<IDeckLinkOutput>();
  if (!output) return nullptr;
  auto* state = new QXDeckLinkOutputState();
  state->output = std::move(output);
  state->shared = std::make_shared<OutputShared>();
  state->callback = DLRef<OutputCallback>::adopt(new OutputCallback(state->shared));
  return state;
}

// Empties both lists together, since QXDeckLinkFrameBytes checks an index against frames and then
// uses it in buffers.
static void releaseFrames(QXDeckLinkOutputState* state) {
  state->buffers.clear();
  state->frames.clear();
}

// Settles the row size first, as a refusal then leaves nothing to undo. Each failure after
// EnableVideoOutput releases the frames and disables the output, so the state can be started
// again.
int32_t QXDeckLinkStartOutput(QXDeckLinkOutputState* state, uint32_t mode, uint32_t pixelFormat, int32_t width,
                              int32_t height, int32_t frameCount, int32_t* rowBytes, QXDeckLinkFrameDoneFn done,
                              void* user) {
  if (!state || !state->output || state->started) return QXDeckLinkFailed;
  IDeckLinkOutput* output = state->output.get();
  int32_t row = 0;
  if (output->RowBytesForPixelFormat(pixelFormat, width, &row) != kOk || row < 1) return QXDeckLinkRefused;
  // A row size the caller can't step through whole 32-bit texels, or shorter than a line, is refused.
  if (!rowBytesUsable(pixelFormat, width, row)) return QXDeckLinkRefused;
  HRESULT enabled = output->EnableVideoOutput(mode, 0);
  if (enabled != kOk) return mapResult(enabled);
  for (int32_t i = 0; i < frameCount; ++i) {
    DLRef<IDeckLinkMutableVideoFrame> frame;
    if (output->CreateVideoFrame(width, height, row, pixelFormat, 0, frame.put()) != kOk || !frame) {
      releaseFrames(state);
      output->DisableVideoOutput();
      return QXDeckLinkFailed;
    }
    state->frames.push_back(std::move(frame));
    // An empty place for this frame's buffer, which QXDeckLinkFrameBytes fills on first use.
    state->buffers.emplace_back();
  }
  {
    // Set before the callback is registered, so that the first completion already finds the frames
    // and the handler.
    std::lock_guard hold(state->shared->mutex);
    state->shared->frameList.clear();
    for (const auto& frame : state->frames) state->shared->frameList.push_back(frame.get());
    state->shared->frameDone = done;
    state->shared->user = user;
    state->shared->enabled = true;
  }
  if (output->SetScheduledFrameCompletionCallback(state->callback.get()) != kOk) {
    {
      std::lock_guard hold(state->shared->mutex);
      state->shared->enabled = false;
    }
    releaseFrames(state);
    output->DisableVideoOutput();
    return QXDeckLinkFailed;
  }
  state->started = true;
  if (rowBytes) *rowBytes = row;
  return QXDeckLinkDone;
}

// A non-null result leaves the frame open for writing, and the caller must close it with
// QXDeckLinkEndFrameAccess for the same index. After null there is nothing to close.
void* QXDeckLinkFrameBytes(QXDeckLinkOutputState* state, int32_t index) {
  if (!state || index < 0 || size_t(index) >= state->frames.size()) return nullptr;
  DLRef<IDeckLinkVideoBuffer>& buffer = state->buffers[size_t(index)];
  // Asked for once and then kept until the frames are released.
  if (!buffer) buffer = state->frames[size_t(index)].tryQuery<IDeckLinkVideoBuffer>();
  if (!buffer) return nullptr;
  if (buffer->StartAccess(kAccessWrite) != kOk) return nullptr;
  void* bytes = nullptr;
  if (buffer->GetBytes(&bytes) != kOk || !bytes) {
    buffer->EndAccess(kAccessWrite);
    return nullptr;
  }
  return bytes;
}

void QXDeckLinkEndFrameAccess(QXDeckLinkOutputState* state, int32_t index) {
  if (!state || index < 0 || size_t(index) >= state->buffers.size()) return;
  // Doesn't track whether access is open, so call it only after QXDeckLinkFrameBytes returned
  // bytes for this index.
  if (const auto& buffer = state->buffers[size_t(index)]) buffer->EndAccess(kAccessWrite);
}

// Times count in units of 1/timeScale second: at timeScale 30000 and duration 1001, the fourth
// frame from 0 is due at 3003. It needs started but not playing, so frames can be queued before
// playback begins.
int32_t QXDeckLinkScheduleFrame(QXDeckLinkOutputState* state, int32_t index, int64_t displayTime, int64_t duration,
                                int64_t timeScale) {
  if (!state || !state->started || index < 0 || size_t(index) >= state->frames.size()) return QXDeckLinkFailed;
  return mapResult(
      state->output->ScheduleVideoFrame(state->frames[size_t(index)].get(), displayTime, duration, timeScale));
}

int32_t QXDeckLinkStartPlayback(QXDeckLinkOutputState* state, int64_t startTime, int64_t timeScale) {
  if (!state || !state->started) return QXDeckLinkFailed;
  // A speed of 1.0 is normal forward playback.
  HRESULT r = state->output->StartScheduledPlayback(startTime, timeScale, 1.0);
  if (r == kOk) state->playing = true;
  return mapResult(r);
}

// On false, *time is left as it was.
bool QXDeckLinkStreamTime(QXDeckLinkOutputState* state, int64_t timeScale, int64_t* time) {
  if (!state || !state->started || !state->playing) return false;
  BMDTimeValue t = 0;
  double speed = 0;
  if (state->output->GetScheduledStreamTime(timeScale, &t, &speed) != kOk) return false;
  if (time) *time = t;
  return true;
}

void QXDeckLinkStopOutput(QXDeckLinkOutputState* state) {
  if (!state || !state->started) return;
  IDeckLinkOutput* output = state->output.get();
  {
    // Taking the lock waits for a handler running on another thread; completions that come later
    // find enabled false. It is released before the driver is called, since a driver thread
    // entering the callback could otherwise wait for this thread while this thread waits for the
    // driver.
    std::lock_guard hold(state->shared->mutex);
    state->shared->enabled = false;
  }
  // A stop time of 0 asks for a stop at once.
  if (state->playing) output->StopScheduledPlayback(0, nullptr, 0);
  output->SetScheduledFrameCompletionCallback(nullptr);
  output->DisableVideoOutput();
  {
    // The raw pointers go before releaseFrames drops the references behind them.
    std::lock_guard hold(state->shared->mutex);
    state->shared->frameList.clear();
    state->shared->frameDone = nullptr;
    state->shared->user = nullptr;
  }
  releaseFrames(state);
  state->started = false;
  state->playing = false;
}

// Also right for an output that was never started or is already stopped, where the stop returns at
// once. The state must not be used afterwards.
void QXDeckLinkCloseOutput(QXDeckLinkOutputState* state) {
  if (!state) return;
  QXDeckLinkStopOutput(state);
  state->callback.reset();
  state->output.reset();
  delete state;
}

// ---- Capture ----

QXDeckLinkInputState* QXDeckLinkOpenInput(QXDeckLinkDeviceRef device) {
  if (!device || !device->device) return nullptr;
  auto input = device->device.tryQuery<IDeckLinkInput>();
  if (!input) return nullptr;
  auto* state = new QXDeckLinkInputState();
  state->input = std::move(input);
  state->shared = std::make_shared<InputShared>();
  // Adopted because the new object already counts one reference; a second would keep it from being
  // deleted.
  state->callback = DLRef<InputCallback>::adopt(new InputCallback(state->shared));
  return state;
}

// Once this returns, no handler is running on another thread, and frames or format changes that
// still arrive are dropped in InputCallback.
static void disableInputCallbacks(QXDeckLinkInputState* state) {
  std::lock_guard hold(state->shared->mutex);
  state->shared->enabled = false;
}

int32_t QXDeckLinkStartInput(QXDeckLinkInputState* state, uint32_t mode, uint32_t pixelFormat, bool formatDetection,
                             QXDeckLinkSignalFn changed, QXDeckLinkFrameFn arrived, void* user) {
  if (!state || !state->input || state->started) return QXDeckLinkFailed;
  IDeckLinkInput* input = state->input.get();
  state->inputFlags = formatDetection ? kInputEnableFormatDetection : 0;
  {
    std::lock_guard hold(state->shared->mutex);
    state->shared->signalChanged = changed;
    state->shared->frameArrived = arrived;
    state->shared->user = user;
    state->shared->enabled = true;
  }
  // Registered before the input is enabled and streaming, so the first frame or format change has
  // somewhere to go. The failure paths below undo just the steps already taken.
  if (input->SetCallback(state->callback.get()) != kOk) {
    disableInputCallbacks(state);
    return QXDeckLinkFailed;
  }
  HRESULT enabled = input->EnableVideoInput(mode, pixelFormat, state->inputFlags);
  if (enabled != kOk) {
    disableInputCallbacks(state);
    input->SetCallback(nullptr);
    return mapResult(enabled);
  }
  HRESULT streams = input->StartStreams();
  if (streams != kOk) {
    disableInputCallbacks(state);
    input->SetCallback(nullptr);
    input->DisableVideoInput();
    return mapResult(streams);
  }
  state->started = true;
  return QXDeckLinkDone;
}

// Changes mode or pixel format while the callback and handlers stay in place, for instance after
// signalChanged reported a new mode. started stays true whatever the result, so
// QXDeckLinkStopInput is still needed after a failure.
int32_t QXDeckLinkRestartInput(QXDeckLinkInputState* state, uint32_t mode, uint32_t pixelFormat) {
  if (!state || !state->started) return QXDeckLinkFailed;
  IDeckLinkInput* input = state->input.get();
  input->PauseStreams();
  HRESULT enabled = input->EnableVideoInput(mode, pixelFormat, state->inputFlags);
  // Drops what was queued before the change, so that it isn't delivered after the streams start
  // again.
  input->FlushStreams();
  // Runs even when enabling failed, so the paused streams are asked to go on; the error from
  // enabling is then the one returned.
  HRESULT streams = input->StartStreams();
  return enabled != kOk ? mapResult(enabled) : mapResult(streams);
}

void QXDeckLinkStopInput(QXDeckLinkInputState* state) {
  if (!state || !state->started) return;
  IDeckLinkInput* input = state->input.get();
  // Comes before the driver calls, and gives the lock back, for the same reasons as in
  // QXDeckLinkStopOutput.
  disableInputCallbacks(state);
  input->StopStreams();
  input->SetCallback(nullptr);
  input->DisableVideoInput();
  {
    // Once the driver has been told to let go of the callback, the caller's functions and pointer
    // are forgotten too; the next start sets them anew.
    std::lock_guard hold(state->shared->mutex);
    state->shared->signalChanged = nullptr;
    state->shared->frameArrived = nullptr;
    state->shared->user = nullptr;
  }
  state->started = false;
}

void QXDeckLinkCloseInput(QXDeckLinkInputState* state) {
  if (!state) return;
  // Does nothing for an input that isn't started. A callback object the driver still holds keeps
  // InputShared alive after the state is deleted.
  QXDeckLinkStopInput(state);
  state->callback.reset();
  state->input.reset();
  delete state;
}

}  // extern "C"
