// The simulated NDI 6 runtime: a network inside one process, for tests and demos without NDI
// hardware or a vendor runtime. Built as its own shared library under the runtime's file name and
// found through the runtime search like any runtime; its entry point hands out a table in the
// vendor's layout with only the simulated members set, and its switches stay outside the table
// (NDISimControl.h).
//
// Senders register "MACHINE (name)" (the machine is "SIMHOST" or TARVEL_NDI_SIM_MACHINE) with the
// URL "sim://<n>"; finders list every sender of the process plus listed sources; receivers connect
// by name (or URL), also to a sender that appears later, and get its frames as the real runtime
// gives them for the BGRX/BGRA colour format (UYVY becomes BGRX with X = 255). A send is
// asynchronous and strict about it: the bytes of frame n are read only when send n+1 or the flush
// arrives, so a caller that rewrites a buffer too early delivers a torn frame.
//
// Thread rules: one mutex guards the whole network; waits (finder, capture) sleep on one condition
// variable with that mutex released. No callback ever runs into the caller.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ndi/bridge/NDIRuntimeTable.h"
#include "ndi/sim/NDISimControl.h"

struct TarvelNDISendInstance;
struct TarvelNDIFindInstance;
struct TarvelNDIRecvInstance;

namespace {

// One committed picture of a sender, as the runtime keeps it.
struct Picture {
  int32_t width = 0, height = 0, stride = 0;
  uint32_t fourCC = 0;
  int32_t rateN = 0, rateD = 0;
  std::vector<uint8_t> bytes;
  uint64_t serial = 0;
};

struct Sender {
  std::string name;
  std::string url;
  TarvelNDISource source{};
  bool pendingSet = false;
  TarvelNDIVideoFrame pending{};  // points at the caller's bytes until the next send or flush
  std::shared_ptr<const Picture> last;
  uint64_t serial = 0;
  uint64_t id = 0;    // never reused
  int receivers = 0;  // connected sim receivers
};

struct Listed {
  std::string name;
  std::string url;
  bool hasURL = false;
};

struct Network {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t generation = 1;  // the source list's
  std::vector<Sender*> senders;
  std::vector<Listed> listed;
  std::set<std::string> hidden;
  std::map<std::string, int64_t> switches;
  std::map<std::string, int64_t> counters;
  uint64_t nextURL = 1;

  int64_t flag(const char* name) {
    auto it = switches.find(name);
    return it == switches.end() ? 0 : it->second;
  }
  // Takes one from a counting switch; true when it was above 0.
  bool takeOne(const char* name) {
    auto it = switches.find(name);
    if (it == switches.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }
  void listChanged() {
    ++generation;
    changed.notify_all();
  }
  Sender* byID(uint64_t id) {
    for (Sender* s : senders)
      if (s->id == id) return s;
    return nullptr;
  }
  Sender* find(const std::string& name, const std::string& url) {
    for (Sender* s : senders) {
      if (hidden.count(s->name)) continue;
      if (s->name == name || (!url.empty() && s->url == url)) return s;
    }
    return nullptr;
  }
};

Network& network() {
  static Network* shared = new Network;  // never destroyed: instances may outlive static teardown
  return *shared;
}

// The size a "claimHugeFrames" frame claims: rows of 4 × 536870911 bytes, the most an int stride
// holds, and the most rows an int counts.
constexpr int32_t kHugeWidth = 536870911;
constexpr int32_t kHugeHeight = 2147483647;

constexpr const char* kVersion = "NDI SDK SIMULATED 6.0 (Tarvel Display's simulated runtime, no network)";

// UYVY (studio range, Rec. 709 as this program's senders pack it at every size) to BGRX, X = 255,
// through tables of each component's share in 1/1024 steps.
void uyvyToBGRX(const Picture& in, std::vector<uint8_t>& out) {
  struct Tables {
    int y[256], rFromV[256], gFromU[256], gFromV[256], bFromU[256];
    Tables() {
      const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
      for (int i = 0; i < 256; ++i) {
        const double Y = (i - 16.0) / 219.0, C = (i - 128.0) / 224.0;
        y[i] = int(Y * 255 * 1024);
        rFromV[i] = int(2 * (1 - kr) * C * 255 * 1024);
        bFromU[i] = int(2 * (1 - kb) * C * 255 * 1024);
        gFromU[i] = int(-kb * 2 * (1 - kb) * C / kg * 255 * 1024);
        gFromV[i] = int(-kr * 2 * (1 - kr) * C / kg * 255 * 1024);
      }
    }
  };
  static const Tables t;
  auto byte = [](int v) { return uint8_t(std::clamp((v + 512) >> 10, 0, 255)); };
  out.resize(size_t(in.width) * in.height * 4);
  for (int row = 0; row < in.height; ++row) {
    const uint8_t* from = in.bytes.data() + size_t(row) * in.stride;
    uint8_t* to = out.data() + size_t(row) * in.width * 4;
    for (int x = 0; x < in.width; ++x) {
      const uint8_t* pair = from + (x / 2) * 4;
      const int Y = t.y[pair[x % 2 == 0 ? 1 : 3]], U = pair[0], V = pair[2];
      to[x * 4 + 0] = byte(Y + t.bFromU[U]);
      to[x * 4 + 1] = byte(Y + t.gFromU[U] + t.gFromV[V]);
      to[x * 4 + 2] = byte(Y + t.rFromV[V]);
      to[x * 4 + 3] = 255;
    }
  }
}

// Reads the caller's pending bytes now (network lock held).
void commitPending(Network& net, Sender& sender) {
  if (!sender.pendingSet) return;
  sender.pendingSet = false;
  const TarvelNDIVideoFrame& f = sender.pending;
  if (!f.p_data || f.xres <= 0 || f.yres <= 0 || f.line_stride_in_bytes <= 0) return;
  auto picture = std::make_shared<Picture>();
  picture->width = f.xres;
  picture->height = f.yres;
  picture->stride = f.line_stride_in_bytes;
  picture->fourCC = f.FourCC;
  picture->rateN = f.frame_rate_N;
  picture->rateD = f.frame_rate_D;
  picture->bytes.assign(f.p_data, f.p_data + size_t(f.line_stride_in_bytes) * size_t(f.yres));
  picture->serial = ++sender.serial;
  sender.last = std::move(picture);
  ++net.counters["framesCommitted"];
  net.changed.notify_all();
}

}  // namespace

struct TarvelNDISendInstance {
  Sender sender;
};

struct TarvelNDIFindInstance {
  uint64_t seen = 0;
  std::vector<std::string> texts;  // names and URLs of the last list, kept for its array
  std::vector<TarvelNDISource> sources;
};

struct TarvelNDIRecvInstance {
  std::string name, url;
  bool passUYVY = false;
  uint64_t lastSerial = 0;
  uint64_t connected = 0;  // the sender's id; 0: none
  int holding = 0;
  std::vector<std::vector<uint8_t>*> lent;
};

namespace {

bool simInitialize() {
  Network& net = network();
  std::lock_guard hold(net.lock);
  ++net.counters["initializeCalls"];
  return net.flag("initializeFails") == 0;
}

const char* simVersion() {
  return kVersion;
}

TarvelNDISendInstance* sendCreate(const TarvelNDISendCreate* create) {
  Network& net = network();
  std::lock_guard hold(net.lock);
  if (net.flag("refuseSender") || !create || !create->p_ndi_name || !*create->p_ndi_name) return nullptr;
  auto* instance = new TarvelNDISendInstance;
  const char* machine = std::getenv("TARVEL_NDI_SIM_MACHINE");
  instance->sender.name = std::string(machine && *machine ? machine : "SIMHOST") + " (" + create->p_ndi_name + ")";
  instance->sender.id = net.nextURL++;
  instance->sender.url = "sim://" + std::to_string(instance->sender.id);
  instance->sender.source = {instance->sender.name.c_str(), instance->sender.url.c_str()};
  net.senders.push_back(&instance->sender);
  ++net.counters["senders"];
  net.listChanged();
  return instance;
}

void sendDestroy(TarvelNDISendInstance* instance) {
  if (!instance) return;
  Network& net = network();
  std::lock_guard hold(net.lock);
  net.senders.erase(std::remove(net.senders.begin(), net.senders.end(), &instance->sender), net.senders.end());
  --net.counters["senders"];
  net.listChanged();
  delete instance;
}

void sendVideo(TarvelNDISendInstance* instance, const TarvelNDIVideoFrame* frame) {
  if (!instance) return;
  Network& net = network();
  std::unique_lock hold(net.lock);
  net.changed.wait(hold, [&] { return net.flag("stallSends") == 0; });
  commitPending(net, instance->sender);
  if (frame) {
    instance->sender.pending = *frame;
    instance->sender.pendingSet = true;
  }
}

int sendConnections(TarvelNDISendInstance* instance, uint32_t) {
  if (!instance) return 0;
  Network& net = network();
  std::lock_guard hold(net.lock);
  return int(instance->sender.receivers + net.flag("connections"));
}

const TarvelNDISource* sendSourceName(TarvelNDISendInstance* instance) {
  if (!instance) return nullptr;
  Network& net = network();
  std::lock_guard hold(net.lock);
  if (net.flag("hideSenderName")) return nullptr;
  return &instance->sender.source;
}

TarvelNDIFindInstance* findCreate(const TarvelNDIFindCreate*) {
  Network& net = network();
  std::lock_guard hold(net.lock);
  if (net.flag("refuseFinder")) return nullptr;
  ++net.counters["finders"];
  return new TarvelNDIFindInstance;
}

void findDestroy(TarvelNDIFindInstance* instance) {
  if (!instance) return;
  Network& net = network();
  {
    std::lock_guard hold(net.lock);
    --net.counters["finders"];
  }
  delete instance;
}

bool findWait(TarvelNDIFindInstance* instance, uint32_t timeoutMilliseconds) {
  if (!instance) return false;
  Network& net = network();
  std::unique_lock hold(net.lock);
  bool changed = net.changed.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                                      [&] { return net.generation != instance->seen; });
  return changed;
}

const TarvelNDISource* findSources(TarvelNDIFindInstance* instance, uint32_t* count) {
  if (!instance) {
    if (count) *count = 0;
    return nullptr;
  }
  Network& net = network();
  std::lock_guard hold(net.lock);
  instance->seen = net.generation;
  std::vector<Listed> all;
  for (const Sender* s : net.senders) all.push_back({s->name, s->url, true});
  for (const Listed& l : net.listed) all.push_back(l);
  all.erase(std::remove_if(all.begin(), all.end(), [&](const Listed& l) { return net.hidden.count(l.name) > 0; }),
            all.end());
  instance->texts.clear();
  instance->texts.reserve(all.size() * 2);
  for (const Listed& l : all) {
    instance->texts.push_back(l.name);
    instance->texts.push_back(l.url);
  }
  instance->sources.assign(all.size(), TarvelNDISource{});
  const int64_t nullAt = net.flag("nullNameAt");
  for (size_t i = 0; i < all.size(); ++i) {
    instance->sources[i].p_ndi_name = int64_t(i) + 1 == nullAt ? nullptr : instance->texts[i * 2].c_str();
    instance->sources[i].p_url_address = all[i].hasURL ? instance->texts[i * 2 + 1].c_str() : nullptr;
  }
  if (count) *count = uint32_t(all.size());
  return instance->sources.data();
}

Sender* reconnect(Network& net, TarvelNDIRecvInstance& r);

TarvelNDIRecvInstance* recvCreate(const TarvelNDIRecvCreate* create) {
  Network& net = network();
  std::lock_guard hold(net.lock);
  if (net.flag("refuseReceiver") || !create || !create->source_to_connect_to.p_ndi_name) return nullptr;
  auto* instance = new TarvelNDIRecvInstance;
  instance->name = create->source_to_connect_to.p_ndi_name;
  if (create->source_to_connect_to.p_url_address) instance->url = create->source_to_connect_to.p_url_address;
  instance->passUYVY = net.flag("passUYVY") != 0 || create->color_format != TarvelNDIRecvColorBGRX_BGRA;
  ++net.counters["receivers"];
  reconnect(net, *instance);  // connects at once when the source is there, like a real receiver
  return instance;
}

// Follows the receiver's source as senders come and go (network lock held); the sender or null.
Sender* reconnect(Network& net, TarvelNDIRecvInstance& r) {
  Sender* before = r.connected ? net.byID(r.connected) : nullptr;
  if (before && !net.hidden.count(before->name)) return before;
  if (before) --before->receivers;
  Sender* now = net.find(r.name, r.url);
  if (now) ++now->receivers;
  r.connected = now ? now->id : 0;
  r.lastSerial = 0;
  return now;
}

void recvDestroy(TarvelNDIRecvInstance* instance) {
  if (!instance) return;
  Network& net = network();
  std::lock_guard hold(net.lock);
  if (Sender* s = instance->connected ? net.byID(instance->connected) : nullptr) --s->receivers;
  net.counters["held"] -= instance->holding;
  for (auto* bytes : instance->lent) delete bytes;
  --net.counters["receivers"];
  delete instance;
}

int recvCapture(TarvelNDIRecvInstance* instance, TarvelNDIVideoFrame* video, void*, void*,
                uint32_t timeoutMilliseconds) {
  if (!instance) return TarvelNDIFrameError;
  Network& net = network();
  std::unique_lock hold(net.lock);
  if (instance->holding > 0) ++net.counters["capturesWhileHeld"];
  if (net.takeOne("captureErrors")) return TarvelNDIFrameError;
  if (net.takeOne("captureChanges")) return TarvelNDIFrameStatusChange;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  std::shared_ptr<const Picture> picture;
  for (;;) {
    Sender* sender = reconnect(net, *instance);
    if (sender && sender->last && sender->last->serial > instance->lastSerial) {
      picture = sender->last;
      break;
    }
    if (net.changed.wait_until(hold, deadline) == std::cv_status::timeout) {
      sender = reconnect(net, *instance);
      if (!sender || !sender->last || sender->last->serial <= instance->lastSerial) return TarvelNDIFrameNone;
      picture = sender->last;
      break;
    }
  }
  instance->lastSerial = picture->serial;
  const bool passUYVY = instance->passUYVY;
  // A committed picture never changes, so it is converted with the network free for senders.
  hold.unlock();
  auto* bytes = new std::vector<uint8_t>;
  TarvelNDIVideoFrame out{};
  out.xres = picture->width;
  out.yres = picture->height;
  out.frame_rate_N = picture->rateN;
  out.frame_rate_D = picture->rateD;
  out.frame_format_type = TarvelNDIFrameProgressive;
  out.timecode = 0;
  if (picture->fourCC == TarvelNDIFourCC_UYVY && !passUYVY) {
    uyvyToBGRX(*picture, *bytes);
    out.FourCC = TarvelNDIFourCC_BGRX;
    out.line_stride_in_bytes = picture->width * 4;
  } else {
    *bytes = picture->bytes;
    out.FourCC = picture->fourCC;
    out.line_stride_in_bytes = picture->stride;
  }
  hold.lock();
  if (net.takeOne("claimHugeFrames")) {
    // What a faulty sender's stream could make a runtime report; the bytes lent stay the real ones.
    out.xres = kHugeWidth;
    out.yres = kHugeHeight;
    out.line_stride_in_bytes = kHugeWidth * 4;
  }
  out.p_data = bytes->data();
  instance->lent.push_back(bytes);
  ++instance->holding;
  ++net.counters["held"];
  if (video) *video = out;
  return TarvelNDIFrameVideo;
}

void recvFree(TarvelNDIRecvInstance* instance, const TarvelNDIVideoFrame* video) {
  if (!instance || !video) return;
  Network& net = network();
  std::lock_guard hold(net.lock);
  for (auto it = instance->lent.begin(); it != instance->lent.end(); ++it) {
    if ((*it)->data() == video->p_data) {
      delete *it;
      instance->lent.erase(it);
      --instance->holding;
      --net.counters["held"];
      ++net.counters["freed"];
      return;
    }
  }
}

int recvConnections(TarvelNDIRecvInstance* instance) {
  if (!instance) return 0;
  Network& net = network();
  std::lock_guard hold(net.lock);
  reconnect(net, *instance);
  return instance->connected ? 1 : 0;
}

// The vendor's layout, zero-filled but for what this runtime simulates.
const TarvelNDITable kTable = {
    .initialize = simInitialize,
    .version = simVersion,
    .find_create_v2 = findCreate,
    .find_destroy = findDestroy,
    .send_create = sendCreate,
    .send_destroy = sendDestroy,
    .send_get_no_connections = sendConnections,
    .recv_destroy = recvDestroy,
    .recv_get_no_connections = recvConnections,
    .find_wait_for_sources = findWait,
    .find_get_current_sources = findSources,
    .recv_free_video_v2 = recvFree,
    .send_send_video_async_v2 = sendVideo,
    .recv_create_v3 = recvCreate,
    .send_get_source_name = sendSourceName,
    .recv_capture_v3 = recvCapture,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TarvelNDITable* NDIlib_v6_load(void) {
  // Lets a test see from outside the process whether the runtime was loaded at all.
  if (const char* mark = std::getenv("TARVEL_NDI_SIM_LOAD_MARK"); mark && *mark) {
    if (FILE* file = std::fopen(mark, "a")) std::fclose(file);
  }
  return &kTable;
}

extern "C" __attribute__((visibility("default"))) void TarvelNDISimSet(const char* name, int64_t value) {
  if (!name) return;
  Network& net = network();
  std::lock_guard hold(net.lock);
  net.switches[name] = value;
  net.listChanged();
}

extern "C" __attribute__((visibility("default"))) int64_t TarvelNDISimGet(const char* name) {
  if (!name) return -1;
  Network& net = network();
  std::lock_guard hold(net.lock);
  auto it = net.counters.find(name);
  if (it != net.counters.end()) return it->second;
  static const char* known[] = {"initializeCalls", "held",      "freed",   "capturesWhileHeld",
                                "senders",         "receivers", "finders", "framesCommitted"};
  for (const char* k : known)
    if (std::strcmp(k, name) == 0) return 0;
  return -1;
}

extern "C" __attribute__((visibility("default"))) void TarvelNDISimAddSource(const char* name, const char* url) {
  if (!name) return;
  Network& net = network();
  std::lock_guard hold(net.lock);
  net.listed.push_back({name, url ? url : "", url != nullptr});
  net.listChanged();
}

extern "C" __attribute__((visibility("default"))) void TarvelNDISimHide(const char* name, int hidden) {
  if (!name) return;
  Network& net = network();
  std::lock_guard hold(net.lock);
  if (hidden)
    net.hidden.insert(name);
  else
    net.hidden.erase(name);
  net.listChanged();
}

extern "C" __attribute__((visibility("default"))) void TarvelNDISimReset(void) {
  Network& net = network();
  std::lock_guard hold(net.lock);
  net.switches.clear();
  net.listed.clear();
  net.hidden.clear();
  for (auto it = net.counters.begin(); it != net.counters.end();) {
    // Live counts stay true; event counts start again.
    const std::string& key = it->first;
    if (key == "senders" || key == "receivers" || key == "finders" || key == "held")
      ++it;
    else
      it = net.counters.erase(it);
  }
  net.listChanged();
}
