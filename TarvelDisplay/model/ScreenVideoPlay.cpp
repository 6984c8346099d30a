/*
 * Turns the play request and the trim of a video layer into JSON and back, and works out the fade
 * and crop values to apply. Decoding forces numbers into range by clamping the sound level and
 * normalising the trim, while encoding writes the fields as they stand. The fade and crop
 * calculations leave the stored values alone.
 */
#include "model/ScreenVideoPlay.hpp"

#include <algorithm>
#include <cmath>

#include "model/Json.hpp"
#include "model/ScreenLook.hpp"
#include "model/Text.hpp"

namespace tarvel {

double clampSoundLevel(double levelDecibels) {
  if (!std::isfinite(levelDecibels)) return -60;
  double level = std::max(levelDecibels, -60.0);
  // Zero and above, negative zero included, become plain 0: 6 gives 0, -12 stays and -75 gives
  // -60.
  return level >= 0 ? 0 : level;
}

// ScreenVideoSound / ScreenVideoPlay

std::optional<ScreenVideoSound> ScreenVideoSound::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenVideoSound s;
  s.level = clampSoundLevel(o->number("level").value_or(0));
  s.alongside = o->flag("alongside").value_or(false);
  return s;
}

Json ScreenVideoSound::encode() const {
  return Json{{"level", level}, {"alongside", alongside}};
}

std::optional<ScreenVideoPlay> ScreenVideoPlay::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenVideoPlay p;
  p.token = o->string("token").value_or("");
  p.paused = o->flag("paused").value_or(false);
  p.sound = o->record<ScreenVideoSound>("sound");
  return p;
}

Json ScreenVideoPlay::encode() const {
  Json out{{"token", token}, {"paused", paused}};
  putOptional(out, "sound", sound, [](const ScreenVideoSound& s) { return s.encode(); });
  return out;
}

bool ScreenVideoPlay::operator==(const ScreenVideoPlay& o) const {
  // Tokens with different bytes still match when they are canonically equivalent.
  return textEqual(token, o.token) && paused == o.paused && sound == o.sound;
}

// ScreenVideoTrim

void ScreenVideoTrim::normalize() {
  if (!std::isfinite(start) || start < 0) start = 0;
  // Needs the start corrected first: start -2 with end 0.05 becomes 0 and 0.1.
  if (end) {
    if (!std::isfinite(*end))
      end.reset();
    else
      end = std::max(*end, start + 0.1);
  }
  for (double* fade : {&fadeIn, &fadeOut})
    if (!std::isfinite(*fade) || *fade < 0) *fade = 0;
}

ScreenVideoTrim ScreenVideoTrim::normalized() const {
  ScreenVideoTrim copy = *this;
  copy.normalize();
  return copy;
}

double ScreenVideoTrim::fadeFactor(double position, double length) const {
  if (!std::isfinite(position) || !std::isfinite(length) || !(length > 0)) return 1;
  double factor = fadeIn > 0 && position / fadeIn < 1 ? position / fadeIn : 1;
  // Where the fades overlap, the lower one counts. With fades of 2 and 4 in a length of 10,
  // position 1 gives 0.5 and position 8 gives (10 - 8) / 4 = 0.5.
  if (fadeOut > 0) factor = std::min((length - position) / fadeOut, factor);
  return std::clamp(factor, 0.0, 1.0);
}

std::optional<ScreenVideoTrim> ScreenVideoTrim::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenVideoTrim t;
  t.start = o->number("start").value_or(0);
  t.end = o->number("end");
  t.fadeIn = o->number("fadeIn").value_or(0);
  t.fadeOut = o->number("fadeOut").value_or(0);
  t.normalize();
  return t;
}

Json ScreenVideoTrim::encode() const {
  Json out{{"start", start}};
  putOptional(out, "end", end);
  out["fadeIn"] = fadeIn;
  out["fadeOut"] = fadeOut;
  return out;
}

// Crops as applied: every picture keeps at least `minimumVisible` of itself in each direction.
ScreenTransform::Crops ScreenTransform::clampedCrops(double minimumVisible) const {
  auto clean = [](double crop) { return std::isfinite(crop) ? std::clamp(crop, 0.0, 0.5) : 0.0; };
  Crops c{clean(cropLeft), clean(cropTop), clean(cropRight), clean(cropBottom)};
  double room = 1 - minimumVisible;
  // Catches NaN as well as a minimum above 1; both crops of a pair then become 0.
  if (!(room >= 0)) room = 0;
  auto share = [room](double& first, double& second) {
    double sum = first + second;
    // One factor for both sides keeps their ratio. With a minimum of 0.1, crops of 0.5 and 0.5
    // pass the room of 0.9 and become 0.45 each. The sum is above zero here, so the division is
    // defined.
    if (sum > room) {
      first *= room / sum;
      second *= room / sum;
    }
  };
  share(c.left, c.right);
  share(c.top, c.bottom);
  return c;
}

}  // namespace tarvel
