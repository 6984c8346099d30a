/*
 * Reads, writes and compares text styles, and works out a text's colour, a layer's dimming and a
 * countdown's wording for a given moment. Each decode gives nothing when the JSON does not open as
 * an object, and otherwise fills a fresh record key by key. The moment or the seconds left always
 * come in as an argument, so no clock is read and nothing is kept between calls. For a countdown,
 * parseCountdownTarget yields the moment and the rule, and the caller passes that rule with the
 * seconds left to countdownText.
 */
#include "model/ScreenText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "model/Json.hpp"
#include "model/ScreenLiveText.hpp"

namespace tarvel {

// ScreenTextOutline / ScreenTextShadow / ScreenTextStep

std::optional<ScreenTextOutline> ScreenTextOutline::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenTextOutline v;
  // The fallbacks here repeat the member defaults in the header, so a record read from an empty
  // object equals a freshly built one. Change both places together.
  v.color = o->record<ScreenColor>("color").value_or(ScreenColor{0, 0, 0, 1});
  v.width = std::clamp(o->number("width").value_or(0.04), 0.0, 0.5);
  return v;
}

Json ScreenTextOutline::encode() const {
  return Json{{"color", color.encode()}, {"width", width}};
}

std::optional<ScreenTextShadow> ScreenTextShadow::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenTextShadow v;
  v.color = o->record<ScreenColor>("color").value_or(ScreenColor{0, 0, 0, 0.75});
  // A blur of 1.8 reads as 1 and one of -0.2 as 0; the colour and the two fractions fall back
  // separately, so one missing key does not disturb the others.
  v.blur = std::clamp(o->number("blur").value_or(0.14), 0.0, 1.0);
  v.distance = std::clamp(o->number("distance").value_or(0.04), 0.0, 1.0);
  return v;
}

Json ScreenTextShadow::encode() const {
  return Json{{"color", color.encode()}, {"blur", blur}, {"distance", distance}};
}

std::optional<ScreenTextStep> ScreenTextStep::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto at = o->number("at");
  auto color = o->record<ScreenColor>("color");
  if (!at || !color) return std::nullopt;
  return ScreenTextStep{*at, *color};
}

Json ScreenTextStep::encode() const {
  return Json{{"at", at}, {"color", color.encode()}};
}

// ScreenText

ScreenColor ScreenText::colorAt(double t) const {
  // The steps need not be sorted, so the whole list is scanned. With steps at 10, 30 and 20 and t
  // = 25, the step at 10 is taken, 30 is skipped as still to come, and 20 replaces 10. At t = 5 no
  // step qualifies and the base colour stands.
  if (!steps) return color;
  const ScreenTextStep* best = nullptr;
  for (const ScreenTextStep& step : *steps)
    if (step.at <= t && (!best || step.at > best->at)) best = &step;
  return best ? best->color : color;
}

std::optional<ScreenText> ScreenText::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenText t;
  t.lines = o->strings("lines").value_or(std::vector<std::string>{});
  t.font = o->string("font");
  t.size = o->number("size").value_or(64);
  t.weight = o->number("weight").value_or(600);
  t.color = o->record<ScreenColor>("color").value_or(ScreenColor{1, 1, 1, 1});
  // The default is given twice: the argument serves a name that matches no case, value_or serves a
  // read that gives nothing at all.
  t.align = o->fallbackEnum<Align>("align", Align::center).value_or(Align::center);
  t.vertical = o->fallbackEnum<Vertical>("vertical", Vertical::middle).value_or(Vertical::middle);
  t.padding = o->number("padding").value_or(40);
  t.shadow = o->flag("shadow").value_or(true);
  t.box = o->record<ScreenColor>("box");
  // Only a lower bound applies: 0.2 reads as 0.5, while 3 stays 3.
  t.lineHeight = std::max(o->number("lineHeight").value_or(1.2), 0.5);
  t.wrap = o->flag("wrap").value_or(false);
  t.shrinkToFit = o->flag("shrinkToFit").value_or(true);
  t.live = o->flag("live").value_or(false);
  t.overColor = o->record<ScreenColor>("overColor");
  t.outline = o->record<ScreenTextOutline>("outline");
  t.letterSpacing = o->number("letterSpacing");
  t.shadowStyle = o->record<ScreenTextShadow>("shadowStyle");
  t.boxPadding = o->number("boxPadding");
  t.boxCorner = o->number("boxCorner");
  t.tabular = o->flag("tabular");
  // An empty list is left absent, so a text with no usable steps equals one that never had the
  // key, and the field keeps its rule of never holding an empty list.
  if (auto steps = o->records<ScreenTextStep>("steps"); !steps.empty()) t.steps = std::move(steps);
  return t;
}

Json ScreenText::encode() const {
  auto encoded = [](const auto& r) { return r.encode(); };
  Json out{{"lines", lines}};
  putOptional(out, "font", font);
  out["size"] = size;
  out["weight"] = weight;
  out["color"] = color.encode();
  out["align"] = enumJson(align);
  out["vertical"] = enumJson(vertical);
  out["padding"] = padding;
  out["shadow"] = shadow;
  putOptional(out, "box", box, encoded);
  out["lineHeight"] = lineHeight;
  out["wrap"] = wrap;
  out["shrinkToFit"] = shrinkToFit;
  out["live"] = live;
  putOptional(out, "overColor", overColor, encoded);
  putOptional(out, "outline", outline, encoded);
  putOptional(out, "letterSpacing", letterSpacing);
  putOptional(out, "shadowStyle", shadowStyle, encoded);
  putOptional(out, "boxPadding", boxPadding);
  putOptional(out, "boxCorner", boxCorner);
  putOptional(out, "tabular", tabular);
  putOptional(out, "steps", steps, [](const std::vector<ScreenTextStep>& s) { return encodeList(s); });
  return out;
}

bool ScreenText::operator==(const ScreenText& o) const {
  // Written out by hand because lines and font go through the text comparisons rather than plain
  // string equality. A new field must be added here as well as in decode and encode, or texts that
  // differ in it will count as equal.
  return sameTexts(lines, o.lines) && sameText(font, o.font) && size == o.size && weight == o.weight &&
         color == o.color && align == o.align && vertical == o.vertical && padding == o.padding && shadow == o.shadow &&
         box == o.box && lineHeight == o.lineHeight && wrap == o.wrap && shrinkToFit == o.shrinkToFit &&
         live == o.live && overColor == o.overColor && outline == o.outline && letterSpacing == o.letterSpacing &&
         shadowStyle == o.shadowStyle && boxPadding == o.boxPadding && boxCorner == o.boxCorner &&
         tabular == o.tabular && steps == o.steps;
}

// ScreenWindow

double ScreenWindow::opacity(double t) const {
  // With from 100, until 110 and fade 2, the factor is 0.5 at 101, 1 at 105, 0.5 at 111 and 0 from
  // 112 on.
  double a = 1;
  if (from) {
    // The negated comparison also catches a NaN moment, which compares false with everything and
    // so gives 0 here.
    if (!(t >= *from)) return 0;
    a = fade > 0 ? std::min((t - *from) / fade, 1.0) : 1.0;
  }
  if (until && t >= *until) {
    // Without a fade the layer goes at once; dividing instead would give 0/0, a NaN, exactly at
    // the until moment.
    if (fade == 0) return 0;
    // The lower of the two ramps wins when they overlap. With from 100, until 101 and fade 4, the
    // moment 102 has risen to 0.5 and fallen to 0.75, so 0.5 results.
    a = std::min(a, 1 - (t - *until) / fade);
  }
  // Long after the until moment the falling ramp runs below zero, which the clamp turns into 0.
  return std::clamp(a, 0.0, 1.0);
}

std::optional<ScreenWindow> ScreenWindow::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenWindow w;
  w.from = o->number("from");
  w.until = o->number("until");
  // A negative fade reads as 0, so a decoded window takes the no-fade branches in opacity and its
  // ramps never run backwards.
  w.fade = std::max(o->number("fade").value_or(0), 0.0);
  return w;
}

Json ScreenWindow::encode() const {
  Json out = Json::object();
  putOptional(out, "from", from);
  putOptional(out, "until", until);
  out["fade"] = fade;
  return out;
}

// Countdowns

namespace {

// Splits at every `separator`, leaving out empty pieces.
std::vector<std::string_view> splitNonEmpty(std::string_view s, char separator) {
  // The pieces are views into the caller's text and must not outlive it. ",5,,past=over" gives "5"
  // and "past=over"; a piece of blanks alone is not empty and stays.
  std::vector<std::string_view> pieces;
  while (true) {
    size_t at = s.find(separator);
    std::string_view piece = s.substr(0, at);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

// Splits at the first `separator` only, leaving out an empty side.
std::vector<std::string_view> splitAtFirst(std::string_view s, char separator) {
  // Later separators stay in the second part: "past=a=b" gives "past" and "a=b". Both "past=" and
  // "=over" give a single part, which lets the caller tell them from a complete setting.
  size_t at = s.find(separator);
  if (at == std::string_view::npos) return s.empty() ? std::vector<std::string_view>{} : std::vector{s};
  std::vector<std::string_view> parts;
  for (std::string_view part : {s.substr(0, at), s.substr(at + 1)})
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// other UTF-8 characters stay intact.
std::string lowercasedASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole text as a decimal floating-point number, independent of the C library's locale.
std::optional<double> readNumber(std::string_view s) {
  // std::from_chars takes no leading plus, so one is dropped first. It stays when another sign
  // follows, so that "+-5" fails instead of reading as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The number must use up the whole text: "12x" fails, and so does "1e400", which is out of range
  // for a double.
  if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CountdownTarget> parseCountdownTarget(std::optional<std::string_view> text) {
  std::vector<std::string_view> pieces = splitNonEmpty(text.value_or(std::string_view{}), ',');
  // Trimming follows the split, so a blank piece becomes empty but keeps its place. " ,5"
  // therefore fails on its empty first piece, while ",5" reads as 5.
  for (auto& piece : pieces) piece = trimSpacesAndTabs(piece);
  if (pieces.empty()) return std::nullopt;
  auto moment = readNumber(pieces.front());
  // The finite check is needed because std::from_chars also accepts "inf" and "nan".
  if (!moment || !std::isfinite(*moment) || std::fabs(*moment) > 1e11) return std::nullopt;
  CountdownTarget target{*moment, CountdownPast::zero};
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto parts = splitAtFirst(pieces[i], '=');
    // A setting that is incomplete or unknown is passed over and does not spoil the moment. "100,
    // past=over, past=x" keeps over, since x matches no name in the table.
    if (parts.size() != 2) continue;
    if (lowercasedASCII(trimSpacesAndTabs(parts[0])) != "past") continue;
    std::string value = lowercasedASCII(trimSpacesAndTabs(parts[1]));
    for (const auto& [rule, name] : EnumNames<CountdownPast>::cases)
      if (value == name) target.past = rule;
  }
  return target;
}

CountdownText countdownText(CountdownPast past, double secondsLeft) {
  if (secondsLeft > 0) return {ScreenLiveText::formatDuration(secondsLeft), false};
  switch (past) {
    case CountdownPast::zero:
      return {ScreenLiveText::formatDuration(0), false};
    case CountdownPast::blank:
      return {"", false};
    case CountdownPast::over:
      // Rounding down makes 2.7 seconds past show as 2. At 0.4 seconds past the text is already a
      // plus sign with the duration 0, and passed is true; at exactly 0 there is neither.
      if (secondsLeft < 0) return {"+" + ScreenLiveText::formatDuration(std::floor(-secondsLeft)), true};
      return {ScreenLiveText::formatDuration(0), false};
  }
  // Reached only by a value outside the named cases, which then shows like zero.
  return {ScreenLiveText::formatDuration(0), false};
}

}  // namespace tarvel
