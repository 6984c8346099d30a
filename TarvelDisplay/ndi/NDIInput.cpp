#include "ndi/NDIInput.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "media/VideoWorkers.hpp"
#include "ndi/NDIDiscovery.hpp"
#include "ndi/NDIPictures.hpp"
#include "ndi/NDISource.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

constexpr double kQuietSeconds = 5.0;  // without frames: is the source still listed?
constexpr double kFreshSeconds = 1.0;  // a picture older than this is not shown
constexpr double kConnectingSeconds = 2.0;

std::string lookingText(const std::string& wanted) {
  return "Looking for “" + wanted + "”…";
}

std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

// Why pictures of this size aren't shown: no texture can hold them.
std::string tooLargeText(int64_t width, int64_t height, int maxSide) {
  return "sends pictures of " + sizeText(width, height) + ", larger than OpenGL here can hold (at most " +
         std::to_string(maxSide) + " a side)";
}

// Why a picture wasn't taken: the pictures every NDI input holds would pass their bound.
std::string noRoomText(int64_t width, int64_t height, int64_t boundBytes) {
  return "sends pictures of " + sizeText(width, height) + ", past what is left of the memory NDI® inputs may hold (" +
         std::to_string(boundBytes >> 20) + " MiB in all)";
}

const char* formatName(QXNDIFormat format) {
  switch (format) {
    case QXNDIFormatBGRX:
      return "BGRX";
    case QXNDIFormatBGRA:
      return "BGRA";
    case QXNDIFormatUYVY:
      return "UYVY";
    default:
      return "an unknown format";
  }
}

// Premultiplies B, G, R by A with the nearest 8-bit result.
inline uint8_t premultiplied(uint8_t colour, uint8_t alpha) {
  return uint8_t((colour * alpha + 127) / 255);
}

// Copies a row of BGRX pixels and sets every fourth byte to 255: the picture is opaque whatever the
// source's X holds. Four pixels a step as one vector (little-endian: A is each word's top byte); a
// pixel at a time the compiler doesn't vectorise, and the copy was a receive thread's main cost.
void copyOpaque(const uint8_t* from, uint8_t* to, size_t pixels) {
  using Block = uint32_t __attribute__((vector_size(16)));
  constexpr uint32_t kAlpha = 0xFF000000u;
  const Block alpha = {kAlpha, kAlpha, kAlpha, kAlpha};
  size_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    Block block;
    std::memcpy(&block, from + x * 4, sizeof block);
    block |= alpha;
    std::memcpy(to + x * 4, &block, sizeof block);
  }
  for (; x < pixels; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, from + x * 4, 4);
    pixel |= kAlpha;
    std::memcpy(to + x * 4, &pixel, 4);
  }
}

}  // namespace

std::string ndiNameList(const std::vector<NDISource>& sources) {
  std::string text;
  for (size_t i = 0; i < sources.size() && i < 4; ++i) text += (i ? ", " : "") + sources[i].name;
  if (sources.size() > 4) text += " and " + std::to_string(sources.size() - 4) + " more";
  return text;
}

std::shared_ptr<NDIInput> NDIInput::make(const ScreenInput& input, GPU& gpu,
                                         std::shared_ptr<NDISourceFinding> discovery,
                                         std::shared_ptr<NDIPictures> pictures, std::function<double()> clock,
                                         Connect connect, CountPicture count) {
  std::shared_ptr<NDIInput> made(new NDIInput(input, gpu, std::move(discovery), std::move(pictures), std::move(clock),
                                              std::move(connect), std::move(count)));
  // An input without a wanted name never receives and keeps its text.
  if (!made->wanted_.empty()) {
    std::weak_ptr<NDIInput> weak = made;
    made->queue_->async([weak] { loop(weak); });
  }
  return made;
}

NDIInput::NDIInput(const ScreenInput& input, GPU& gpu, std::shared_ptr<NDISourceFinding> discovery,
                   std::shared_ptr<NDIPictures> pictures, std::function<double()> clock, Connect connect,
                   CountPicture count)
    : input_(input),
      wanted_(input.device.name ? NDISourceName::trimmed(*input.device.name) : std::string()),
      gpu_(gpu),
      discovery_(std::move(discovery)),
      connect_(std::move(connect)),
      count_(std::move(count)),
      pictures_(std::move(pictures)),
      place_(pictures_->open()),
      clock_(std::move(clock)),
      queue_(std::make_unique<SerialQueue>("com.quenfold.display.ndi.recv")) {
  why_ = wanted_.empty() ? std::string("No NDI® source named in the layout") : lookingText(wanted_);
}

NDIInput::~NDIInput() {
  // Between steps the loop holds no reference, so it finds the input gone and ends.
  retireLoop(std::move(queue_));
  pictures_->close(place_);
}

void NDIInput::retireLoop(std::unique_ptr<SerialQueue> queue) {
  // Destroying the queue waits for the loop's current capture or pause, and the last reference may
  // go on the loop's own thread: a thread of the joiner's destroys it, and the process's end waits
  // for that, so the loop never runs on after the program's statics are gone.
  if (queue) VideoWorkers::shared().retire(std::thread([queue = std::move(queue)]() mutable { queue.reset(); }));
}

void NDIInput::loop(std::weak_ptr<NDIInput> weak) {
  for (;;) {
    std::shared_ptr<NDIInput> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard hold(self->lock_);
      if (!self->running_) break;
    }
    try {
      self->step();
    } catch (const std::exception& e) {
      // One step that fails (a frame, a connection) never ends the input's receiving.
      Logger::output().error("NDI input " + logText(self->input_.id) + ": " + e.what());
      self->pause(0.5);
    }
  }
  if (std::shared_ptr<NDIInput> self = weak.lock()) {
    std::shared_ptr<NDIReceiving> receiver;
    {
      std::lock_guard hold(self->lock_);
      receiver = std::move(self->receiver_);
    }
  }
}

bool NDIInput::pause(double seconds) {
  std::unique_lock hold(lock_);
  return !wake_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return !running_; });
}

void NDIInput::stop() {
  std::unique_ptr<SerialQueue> queue;
  {
    std::lock_guard hold(lock_);
    running_ = false;
    queue = std::move(queue_);
  }
  wake_.notify_all();
  retireLoop(std::move(queue));
  // A picture still waiting will never be drawn; one the loop publishes later is freed at once.
  pictures_->close(place_);
}

void NDIInput::step() {
  std::shared_ptr<NDIReceiving> receiver;
  {
    std::lock_guard hold(lock_);
    receiver = receiver_;
  }
  if (!receiver) {
    connectStep();
    return;
  }
  const int result = receiver->capture(kCaptureMilliseconds, [this](const QXNDIFrame& frame) { handleFrame(frame); });
  if (result == QXNDICaptureError) {
    std::shared_ptr<NDIReceiving> lost;
    {
      std::lock_guard hold(lock_);
      if (connected_)
        why_ = "Lost “" + connected_->name + "”";
      else
        why_.reset();
      lost = std::move(receiver_);
      connected_.reset();
      lastFrameAt_.reset();
      lastHeardAt_.reset();
    }
    receiver.reset();
    lost.reset();  // destroyed here, on the receive queue, with the lock released
    pause(0.5);
    return;
  }
  const double now = clock_();
  std::optional<NDISource> connected;
  double quiet = 0;
  {
    std::lock_guard hold(lock_);
    quiet = now - lastHeardAt_.value_or(connectedAt_);
    connected = connected_;
  }
  if (quiet < kQuietSeconds || !connected) return;
  discovery_->start();
  NDISourceName::Match match = NDISourceName::match(wanted_, discovery_->state().list);
  const auto* found = std::get_if<NDISourceName::Found>(&match);
  if (found && found->source.name == connected->name && found->source.url == connected->url) return;
  std::shared_ptr<NDIReceiving> gone;
  {
    std::lock_guard hold(lock_);
    why_ = "“" + connected->name + "” went away";
    gone = std::move(receiver_);
    connected_.reset();
    lastFrameAt_.reset();
    lastHeardAt_.reset();
  }
}

void NDIInput::connectStep() {
  discovery_->start();
  NDISourceFinding::State search = discovery_->state();
  NDISourceName::Match match = NDISourceName::match(wanted_, search.list);
  if (const auto* ambiguous = std::get_if<NDISourceName::Ambiguous>(&match)) {
    {
      std::lock_guard hold(lock_);
      why_ = std::to_string(ambiguous->sources.size()) + " sources are called “" + wanted_ +
             "”: " + ndiNameList(ambiguous->sources) + ". Name the computer too.";
    }
    pause(1.0);
    return;
  }
  if (std::holds_alternative<NDISourceName::None>(match)) {
    const bool settled = search.startedAt && discovery_->now() - *search.startedAt >= NDIDiscovery::kSettleSeconds;
    {
      std::lock_guard hold(lock_);
      if (!settled)
        why_ = lookingText(wanted_);
      else if (!search.list.empty())
        why_ = "No NDI® source called “" + wanted_ + "”. Seen: " + ndiNameList(search.list) + ".";
      else
        why_ = "No NDI® sources on the network";
    }
    pause(0.5);
    return;
  }
  const NDISource source = std::get<NDISourceName::Found>(match).source;
  std::shared_ptr<NDIReceiving> receiver = connect_ ? connect_(source) : nullptr;
  if (!receiver) {
    {
      std::lock_guard hold(lock_);
      why_ = "Couldn’t connect to “" + source.name + "”";
    }
    pause(1.0);
    return;
  }
  const double now = clock_();
  {
    std::lock_guard hold(lock_);
    receiver_ = std::move(receiver);
    connected_ = source;
    connectedAt_ = now;
    lastFrameAt_.reset();
    lastHeardAt_.reset();
    why_.reset();
    refusal_.reset();
  }
  Logger::output().notice("NDI input " + logText(input_.id) + " from " + logText(source.name));
}

void NDIInput::handleFrame(const QXNDIFrame& frame) {
  {
    // The source is heard whatever becomes of its picture.
    const double now = clock_();
    std::lock_guard hold(lock_);
    lastHeardAt_ = now;
  }
  const int64_t rowBytes = int64_t(frame.width) * 4;
  const bool showable = frame.width > 0 && frame.height > 0 &&
                        (frame.format == QXNDIFormatBGRX || frame.format == QXNDIFormatBGRA) && frame.data &&
                        frame.stride >= rowBytes;
  if (!showable) {
    const std::string text = "The source sends a picture Tarvel Display can’t show";
    {
      std::lock_guard hold(lock_);
      why_ = text;
    }
    refuse("format", text,
           "sends a picture Tarvel Display can’t show (" + std::string(formatName(frame.format)) + ", " +
               sizeText(frame.width, frame.height) + ", " + std::to_string(frame.stride) + " bytes a row)");
    return;
  }
  // The size comes from the network: one that no texture can have is refused before any memory is
  // taken for it.
  const int maxSide = gpu_.maxTextureSize();
  if (frame.width > maxSide || frame.height > maxSide) {
    refuse("texture", "", tooLargeText(frame.width, frame.height, maxSide));
    return;
  }
  // Counted against the layout's budget before any byte is read: a picture past what is left is
  // neither copied nor drawn, and the input goes on measuring what it is sent.
  if (count_ && !count_(input_, ScreenSize{frame.width, frame.height})) {
    dropUnread();
    return;
  }
  NDIPictures::PictureRef picture = pictures_->take(frame.width, frame.height);
  if (!picture) {
    refuse("memory", "", noRoomText(frame.width, frame.height, pictures_->boundBytes()));
    return;
  }
  for (int y = 0; y < frame.height; ++y) {
    const uint8_t* from = frame.data + size_t(y) * size_t(frame.stride);
    uint8_t* to = picture->bytes.get() + size_t(y) * size_t(rowBytes);
    if (frame.format == QXNDIFormatBGRA) {
      for (size_t x = 0; x < size_t(rowBytes); x += 4) {
        const uint8_t alpha = from[x + 3];
        to[x] = premultiplied(from[x], alpha);
        to[x + 1] = premultiplied(from[x + 1], alpha);
        to[x + 2] = premultiplied(from[x + 2], alpha);
        to[x + 3] = alpha;
      }
    } else {
      copyOpaque(from, to, size_t(frame.width));
    }
  }
  picture->opaque = frame.format == QXNDIFormatBGRX;
  pictures_->publish(place_, std::move(picture));
  const double now = clock_();
  std::lock_guard hold(lock_);
  ++publishedSerial_;
  lastFrameAt_ = now;
  newestUnread_ = false;
}

void NDIInput::dropUnread() {
  {
    std::lock_guard hold(lock_);
    if (std::exchange(newestUnread_, true)) return;
  }
  // A picture still waiting for the render queue is older than the one dropped: let go of it, so
  // an input drawn again shows nothing older than what its source sent last.
  pictures_->collect(place_);
}

void NDIInput::refuse(const std::string& reason, const std::string& text, const std::string& logged) {
  std::string source;
  bool tell = false;
  {
    std::lock_guard hold(lock_);
    ++refused_;
    source = connected_ ? connected_->name : wanted_;
    refusal_ = text.empty() ? "“" + source + "” " + logged : text;
    tell = told_.insert(source + '\n' + reason).second;
  }
  if (tell) Logger::output().error("NDI input " + logText(input_.id) + ": “" + logText(source) + "” " + logged);
}

GPUTextureRef NDIInput::texture() {
  const double now = clock_();
  {
    std::lock_guard hold(lock_);
    if (newestUnread_ || !lastFrameAt_ || now - *lastFrameAt_ >= kFreshSeconds) return nullptr;
  }
  NDIPictures::PictureRef picture = pictures_->collect(place_);
  if (!picture) return current_;
  int index = 0;
  while (std::find(handedOut_.begin(), handedOut_.end(), index) != handedOut_.end()) ++index;
  GPUTextureRef& texture = textures_[size_t(index)];
  if (!texture || texture->width() != picture->width || texture->height() != picture->height)
    texture = gpu_.makeTexture(picture->width, picture->height, GPUTexture::Format::bgraPicture);
  if (!texture) {
    // The one drop a picture of a showable size meets: GL would not make its texture.
    refuse("texture", "", tooLargeText(picture->width, picture->height, gpu_.maxTextureSize()));
    return current_;
  }
  if (!gpu_.upload(*texture, picture->bytes.get(), size_t(picture->width) * 4, picture->opaque)) return current_;
  {
    std::lock_guard hold(lock_);
    refusal_.reset();
  }
  current_ = texture;
  handedOut_.push_back(index);
  while (handedOut_.size() > 2) handedOut_.pop_front();
  return current_;
}

uint64_t NDIInput::framesReceived() {
  std::lock_guard hold(lock_);
  return publishedSerial_;
}

uint64_t NDIInput::framesRefused() {
  std::lock_guard hold(lock_);
  return refused_;
}

std::optional<std::string> NDIInput::detail() {
  const double now = clock_();
  std::lock_guard hold(lock_);
  if (!connected_) return why_;
  const std::string& name = connected_->name;
  // Whatever else is true of the connection, a source whose pictures are refused is told so.
  if (refusal_) return refusal_;
  // Since the budget dropped the newest picture, there is none to show yet.
  if (!lastFrameAt_ || newestUnread_) {
    if (now - connectedAt_ < kConnectingSeconds) return "Connecting to “" + name + "”…";
    return "No picture from “" + name + "” yet";
  }
  if (now - *lastFrameAt_ < kFreshSeconds) return std::nullopt;
  return "“" + name + "” stopped sending";
}

}  // namespace tarvel
