#include "media/VideoSound.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>

#include "media/SoundOutputs.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "model/Text.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

// The text decomposed, without its combining marks and case-folded: two names that differ only in
// letter case or accents give the same key.
std::u16string looseKey(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string wide(text.size() + 1, u'\0');
  int32_t length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  wide.resize(length);

  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return wide;
  std::u16string decomposed(wide.size() * 4 + 16, u'\0');
  length = unorm2_normalize(nfd, wide.data(), static_cast<int32_t>(wide.size()), decomposed.data(),
                            static_cast<int32_t>(decomposed.size()), &status);
  if (U_FAILURE(status)) return wide;
  decomposed.resize(length);

  std::u16string bare;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(decomposed.data(), i, length, c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (c <= 0xFFFF) {
      bare.push_back(static_cast<char16_t>(c));
    } else {
      bare.push_back(static_cast<char16_t>(U16_LEAD(c)));
      bare.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  std::u16string folded(bare.size() * 3 + 16, u'\0');
  status = U_ZERO_ERROR;
  length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), bare.data(),
                         static_cast<int32_t>(bare.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return bare;
  folded.resize(length);
  return folded;
}

bool looselyEqual(std::string_view a, std::string_view b) {
  return looseKey(a) == looseKey(b);
}

// What a report and a silent play say while nothing answers for the sound outputs.
constexpr const char* kNoServer = "No sound server answers on Tarvel Display’s computer now.";
// What they say just after a start, before the first attempt to reach the server has ended.
constexpr const char* kNotAskedYet = "Tarvel Display is still reaching its sound server.";

// The longest delay a player is ever handed, whatever a hand-edited file holds.
constexpr double kMaxOffsetMilliseconds = 1000;

}  // namespace

// ---- Settings

std::optional<VideoSound::Settings> VideoSound::Settings::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  Settings s;
  s.outputID = o->string("outputID");
  s.outputName = o->string("outputName");
  s.level = clampSoundLevel(o->number("level").value_or(0));
  if (const Json* offsets = o->find("offsets"); offsets && offsets->is_object()) {
    bool allNumbers = true;
    for (const auto& [key, value] : offsets->items()) {
      auto n = jsonNumber(value);
      if (!n) {
        allNumbers = false;
        break;
      }
      s.offsets[key] = *n;
    }
    if (!allNumbers) s.offsets.clear();
  }
  return s;
}

Json VideoSound::Settings::encode() const {
  Json out = Json::object();
  putOptional(out, "outputID", outputID);
  putOptional(out, "outputName", outputName);
  out["level"] = level;
  Json o = Json::object();
  for (const auto& [key, value] : offsets) o[key] = value;
  out["offsets"] = std::move(o);
  return out;
}

// ---- VideoSound

VideoSound::VideoSound(std::shared_ptr<SoundOutputListing> devices, std::optional<std::filesystem::path> fileURL)
    : devices_(std::move(devices)), fileURL_(std::move(fileURL)) {}

std::shared_ptr<VideoSound> VideoSound::create(std::shared_ptr<SoundOutputListing> devices,
                                               std::optional<std::filesystem::path> fileURL) {
  std::shared_ptr<VideoSound> sound(new VideoSound(std::move(devices), std::move(fileURL)));
  if (sound->fileURL_) {
    if (auto json = readStateFile(*sound->fileURL_))
      if (auto settings = Settings::decode(*json)) sound->settings_ = std::move(*settings);
  }
  if (sound->devices_) {
    // Subscribed before the first reading: a listing that connects in the background may announce
    // its server at any moment, and that news must not fall between the reading and the subscription.
    sound->devices_->setOnChange([weak = std::weak_ptr<VideoSound>(sound)] {
      if (auto self = weak.lock()) self->refreshOutputs();
    });
    sound->refreshOutputs();
  }
  return sound;
}

VideoSound::Mode VideoSound::mode() const {
  std::lock_guard guard(lock_);
  return mode_;
}

void VideoSound::setMode(Mode mode) {
  bool differs;
  {
    std::lock_guard guard(lock_);
    differs = mode_ != mode;
    mode_ = mode;
  }
  if (differs) changed();
}

void VideoSound::changed() {
  std::function<void()> onChange;
  {
    std::lock_guard guard(lock_);
    onChange = onChange_;
  }
  if (onChange) onChange();
}

void VideoSound::setOnChange(std::function<void()> onChange) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(onChange);
}

VideoSound::Turn VideoSound::turn() {
  std::lock_guard guard(lock_);
  return ++turns_;
}

bool VideoSound::mergeLocked(const DisplaySoundChange& change, Turn askedAt) {
  Settings copy = settings_;
  const bool outputKept = outputSetAt_ > askedAt;
  if (change.output && !outputKept) {
    const std::string wanted(trimSpacesAndTabs(*change.output));
    if (wanted.empty()) {
      copy.outputID.reset();
      copy.outputName.reset();
    } else {
      const DisplaySoundOutput* found = nullptr;
      for (const auto& o : outputs_)
        if (textEqual(o.id, wanted)) {
          found = &o;
          break;
        }
      if (!found)
        for (const auto& o : outputs_)
          if (looselyEqual(o.name, wanted)) {
            found = &o;
            break;
          }
      if (found) {
        copy.outputID = found->id;
        copy.outputName = found->name;
      } else if (!(settings_.outputName && textEqual(wanted, *settings_.outputName))) {
        return false;  // the current choice named exactly stays chosen while it is unplugged
      }
    }
  }
  const bool levelSet = change.level && levelSetAt_ <= askedAt;
  if (levelSet) copy.level = std::isfinite(*change.level) ? std::clamp(*change.level, -60.0, 0.0) : -60.0;
  const std::string offsetKey = copy.outputName.value_or("");
  const auto offsetSetAt = offsetSetAt_.find(offsetKey);
  const bool offsetSet = change.offset && std::isfinite(*change.offset) && !outputKept &&
                         (offsetSetAt == offsetSetAt_.end() || offsetSetAt->second <= askedAt);
  if (offsetSet) copy.offsets[offsetKey] = std::clamp(*change.offset, 0.0, kMaxOffsetMilliseconds);
  if (change.output && !outputKept) outputSetAt_ = askedAt;
  if (levelSet) levelSetAt_ = askedAt;
  if (offsetSet) offsetSetAt_[offsetKey] = askedAt;
  settings_ = std::move(copy);
  return true;
}

bool VideoSound::apply(const DisplaySoundChange& change, std::optional<Turn> askedAt) {
  if (devices_ && change.output && !trimSpacesAndTabs(*change.output).empty()) {
    bool known;
    {
      std::lock_guard guard(lock_);
      known = known_;
    }
    // Refused against a list nobody has read yet, a choice made just after a start would fail
    // for no reason: it waits for the first list instead, bounded, and is judged against that.
    if (!known && devices_->waitUntilKnown(kFirstListBound)) refreshOutputs();
  }
  bool accepted;
  {
    std::lock_guard guard(lock_);
    accepted = mergeLocked(change, askedAt ? *askedAt : ++turns_);
  }
  if (accepted) {
    save();
    changed();
  }
  return accepted;
}

void VideoSound::save() {
  if (!fileURL_) return;
  // Held from the copy to the end of the write: a save that copied older settings can never be
  // written after one that copied newer ones.
  std::lock_guard saving(saveLock_);
  Settings copy;
  {
    std::lock_guard guard(lock_);
    copy = settings_;
  }
  if (auto error = writeStateFile(*fileURL_, copy.encode()))
    Logger::engine().error("couldn't save sound.json: " + *error);
}

VideoSound::Route VideoSound::resolveLocked() const {
  switch (mode_) {
    case Mode::off:
      return Route::unavailable("Show Outputs is off on Tarvel Display’s computer.");
    case Mode::thisMac:
    case Mode::chosen:
      break;
  }
  if (!answers_) return Route::unavailable(known_ ? kNoServer : kNotAskedYet);
  if (mode_ == Mode::thisMac) return Route::defaultOutput();
  if (!settings_.outputName) return Route::defaultOutput();
  if (settings_.outputID)
    for (const auto& o : outputs_)
      if (textEqual(o.id, *settings_.outputID)) return Route::device(o.id);
  for (const auto& o : outputs_)
    if (textEqual(o.name, *settings_.outputName)) return Route::device(o.id);
  return Route::unavailable("“" + *settings_.outputName + "” isn’t on Tarvel Display’s computer now.");
}

VideoSound::Route VideoSound::resolve() const {
  std::lock_guard guard(lock_);
  return resolveLocked();
}

double VideoSound::currentOffsetLocked() const {
  auto it = settings_.offsets.find(settings_.outputName.value_or(""));
  return it == settings_.offsets.end() ? 0 : it->second;
}

double VideoSound::currentOffset() const {
  std::lock_guard guard(lock_);
  return currentOffsetLocked();
}

SoundOrder VideoSound::order(double share) const {
  std::lock_guard guard(lock_);
  Route route = resolveLocked();
  if (route.kind == Route::Kind::unavailable) return SoundOrder{false, 0, std::nullopt, 0};
  SoundOrder order;
  if (route.kind == Route::Kind::device) order.device = route.text;

  const double level = settings_.level;
  double linear;
  if (!std::isfinite(level) || level <= -60)
    linear = 0;
  else if (level >= 0)
    linear = 1;
  else
    linear = std::pow(10.0, level / 20);

  const double v = share * linear;
  order.heard = v > 0;
  order.gain = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
  if (mode_ != Mode::thisMac) {
    // Offsets read from the file are kept as they are for reports, but a player is never asked
    // for a negative delay or one longer than any offset a change can set.
    const double offset = currentOffsetLocked();
    order.delaySeconds = std::isfinite(offset) ? std::clamp(offset, 0.0, kMaxOffsetMilliseconds) / 1000 : 0;
  }
  return order;
}

DisplaySound VideoSound::describe(bool includeOutputs) const {
  std::lock_guard guard(lock_);
  DisplaySound sound;
  sound.state = DisplaySound::State::ready;
  sound.output = settings_.outputName;
  sound.level = settings_.level;
  sound.offset = currentOffsetLocked();
  if (includeOutputs) sound.outputs = outputs_;
  Route route = resolveLocked();
  switch (route.kind) {
    case Route::Kind::device:
      break;
    case Route::Kind::unavailable:
      sound.state = mode_ == Mode::off ? DisplaySound::State::off : DisplaySound::State::missing;
      sound.detail = route.text;
      break;
    case Route::Kind::defaultOutput: {
      std::string detail = mode_ == Mode::thisMac
                               ? "Outputs are in windows, so sound goes through this computer’s own output"
                               : "No output is chosen, so sound goes through whatever this computer plays through";
      auto marked = std::find_if(outputs_.begin(), outputs_.end(), [](const auto& o) { return o.isDefault; });
      if (marked != outputs_.end()) detail += " (" + marked->name + " now)";
      sound.detail = detail + ".";
      break;
    }
  }
  return sound;
}

VideoSound::Settings VideoSound::settings() const {
  std::lock_guard guard(lock_);
  return settings_;
}

void VideoSound::refreshOutputs() {
  // Asked before the list: a server that stops answering in between leaves an empty list and a
  // notification that reads both again.
  bool differs;
  {
    std::lock_guard refreshing(refreshLock_);
    const bool known = devices_ ? devices_->known() : true;
    const bool answers = devices_ ? devices_->answers() : true;
    std::vector<DisplaySoundOutput> fresh = devices_ ? devices_->outputs() : std::vector<DisplaySoundOutput>{};
    std::lock_guard guard(lock_);
    differs = fresh != outputs_ || answers != answers_ || known != known_;
    outputs_ = std::move(fresh);
    answers_ = answers;
    known_ = known;
  }
  if (differs) changed();
}

}  // namespace tarvel
