/*
 * Translates four-character codes to and from text, holds the mode table and chooses an output's
 * mode from it. choose() checks the size first, then collects the table modes that fit size and
 * rate, and asks the opened playback about them in order. The first supported mode wins; otherwise
 * the result is a sentence naming the refused modes or the rates the size allows. Lookups,
 * candidates and the rate list all read the same table, so a new row reaches them together.
 */
#include "decklink/DeckLinkMode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "decklink/DeckLinkDriver.hpp"
#include "runtime/LocaleFree.hpp"

namespace tarvel {

// The first character lands in the top byte: "dxfu" gives 0x64786675. Reading bytes as unsigned
// keeps one above 0x7F from spreading its sign over the others, and text beyond four characters
// pushes the first ones out.
uint32_t fourCharCode(std::string_view text) {
  uint32_t code = 0;
  for (unsigned char byte : text) code = (code << 8) | byte;
  return code;
}

// One byte outside printable ASCII turns the whole code into hexadecimal: 0x32767579 reads "2vuy",
// but 1 reads "0x00000001".
std::string fourCharText(uint32_t code) {
  std::string text;
  for (int shift : {24, 16, 8, 0}) {
    auto byte = uint8_t(code >> shift);
    if (byte < 0x20 || byte > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", code);
      return hex;
    }
    text.push_back(char(byte));
  }
  return text;
}

std::string profileName(uint32_t code) {
  static const std::pair<const char*, const char*> names[] = {
      {"1dfd", "one sub-device, full duplex"},   {"1dhd", "one sub-device, half duplex"},
      {"2dfd", "two sub-devices, full duplex"},  {"2dhd", "two sub-devices, half duplex"},
      {"4dhd", "four sub-devices, half duplex"},
  };
  for (const auto& [c, name] : names)
    if (fourCharCode(c) == code) return name;
  return fourCharText(code);
}

// Rates within 0.001 of a whole number lose their decimals: 29.9995 reads "30", while 30000/1001
// keeps two. The size bound keeps the cast inside the range of long long.
std::string rateText(double rate) {
  double whole = std::round(rate);
  if (std::isfinite(rate) && std::fabs(whole) < 9.2e18 && std::fabs(rate - whole) < 0.001)
    return std::to_string(static_cast<long long>(whole));
  return fixedDecimals(rate, 2);
}

// Three items read "a, b or c", two read "a or b", and one stands alone.
std::string joinedWithOr(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items.front();
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " or " + items.back();
}

// Compares instead of casting, so an unknown raw value can't become an enum value.
std::optional<DeckLinkPixelFormat> deckLinkPixelFormat(uint32_t raw) {
  if (raw == uint32_t(DeckLinkPixelFormat::yuv8)) return DeckLinkPixelFormat::yuv8;
  if (raw == uint32_t(DeckLinkPixelFormat::bgra8)) return DeckLinkPixelFormat::bgra8;
  return std::nullopt;
}

std::optional<DeckLinkDuplex> deckLinkDuplex(uint32_t code) {
  if (code == fourCharCode("dxfu")) return DeckLinkDuplex::full;
  if (code == fourCharCode("dxha")) return DeckLinkDuplex::half;
  if (code == fourCharCode("dxsp")) return DeckLinkDuplex::simplex;
  if (code == fourCharCode("dxin")) return DeckLinkDuplex::inactive;
  return std::nullopt;
}

std::string_view deckLinkDuplexName(DeckLinkDuplex duplex) {
  switch (duplex) {
    case DeckLinkDuplex::full:
      return "full";
    case DeckLinkDuplex::half:
      return "half";
    case DeckLinkDuplex::simplex:
      return "simplex";
    case DeckLinkDuplex::inactive:
      return "inactive";
  }
  return {};
}

// Rates are exact fractions: 30000 over 1001 is 29.97. Interlaced rows store frames, not fields,
// so 1080i50 holds 25 and matchRate() doubles it. The order of rows is also the order of
// preference among equal candidates.
const std::vector<DeckLinkMode>& DeckLinkMode::all() {
  static const std::vector<DeckLinkMode> table = [] {
    auto m = [](const char* code, const char* name, int64_t w, int64_t h, int64_t d, int64_t s, bool i) {
      return DeckLinkMode{fourCharCode(code), name, w, h, d, s, i};
    };
    return std::vector<DeckLinkMode>{
        m("23ps", "1080p23.98", 1920, 1080, 1001, 24000, false),
        m("24ps", "1080p24", 1920, 1080, 1000, 24000, false),
        m("Hp25", "1080p25", 1920, 1080, 1000, 25000, false),
        m("Hp29", "1080p29.97", 1920, 1080, 1001, 30000, false),
        m("Hp30", "1080p30", 1920, 1080, 1000, 30000, false),
        m("Hp50", "1080p50", 1920, 1080, 1000, 50000, false),
        m("Hp59", "1080p59.94", 1920, 1080, 1001, 60000, false),
        m("Hp60", "1080p60", 1920, 1080, 1000, 60000, false),
        m("Hi50", "1080i50", 1920, 1080, 1000, 25000, true),
        m("Hi59", "1080i59.94", 1920, 1080, 1001, 30000, true),
        m("Hi60", "1080i60", 1920, 1080, 1000, 30000, true),
        m("hp50", "720p50", 1280, 720, 1000, 50000, false),
        m("hp59", "720p59.94", 1280, 720, 1001, 60000, false),
        m("hp60", "720p60", 1280, 720, 1000, 60000, false),
    };
  }();
  return table;
}

std::optional<DeckLinkMode> DeckLinkMode::find(uint32_t code) {
  for (const auto& mode : all())
    if (mode.code == code) return mode;
  return std::nullopt;
}

std::optional<DeckLinkMode> DeckLinkMode::findNamed(std::string_view name) {
  for (const auto& mode : all())
    if (mode.name == name) return mode;
  return std::nullopt;
}

// At 1920×1080 and 50 this gives 1080p50, then 1080i50. The tolerance lets 23.98 match 24000/1001
// yet keeps 59.94 apart from 60.
std::vector<DeckLinkMode> DeckLinkMode::candidates(int64_t width, int64_t height, double fps) {
  std::vector<DeckLinkMode> progressive, interlaced;
  for (const auto& mode : all()) {
    if (mode.width != width || mode.height != height) continue;
    if (std::fabs(mode.matchRate() - fps) < 0.01) (mode.interlaced ? interlaced : progressive).push_back(mode);
  }
  progressive.insert(progressive.end(), interlaced.begin(), interlaced.end());
  return progressive;
}

// As with lookups, fields of the other kind are ignored.
bool DeckLinkMode::Choice::operator==(const Choice& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::unsupported) return text == other.text;
  return mode == other.mode && note == other.note;
}

static std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

DeckLinkMode::Choice DeckLinkMode::choose(int64_t width, int64_t height, double fps, DeckLinkPlaying& playback,
                                          DeckLinkPixelFormat format) {
  bool sizeExists = std::any_of(all().begin(), all().end(), [&](const DeckLinkMode& m) {
    return sizeText(m.width, m.height) == sizeText(width, height);
  });
  if (!sizeExists) {
    // The sizes are written out here, so a table row with a new size needs this sentence changed
    // too.
    return Choice::unsupported("SDI doesn’t carry " + sizeText(width, height) +
                               ". A DeckLink output takes 1920×1080 or 1280×720.");
  }
  std::vector<DeckLinkMode> list = candidates(width, height, fps);
  if (!list.empty()) {
    // If 1080p50 is refused and 1080i50 accepted, the note reads "1080i50, because this connector
    // can’t send 1080p50".
    for (size_t i = 0; i < list.size(); ++i) {
      if (!playback.supports(list[i], format)) continue;
      if (i == 0) return Choice::chosen(list[i]);
      return Choice::chosen(list[i], list[i].name + ", because this connector can’t send " + list[0].name);
    }
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m.name);
    return Choice::unsupported("This connector can’t send " + joinedWithOr(names) + ", Desktop Video says.");
  }
  // The size exists but no rate fits. 1080p50 and 1080i50 both match at 50, so each rate is listed
  // once.
  std::vector<double> rates;
  for (const auto& m : all()) {
    if (m.width != width || m.height != height) continue;
    double rate = m.matchRate();
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
  }
  std::sort(rates.begin(), rates.end());
  std::vector<std::string> texts;
  for (double r : rates) texts.push_back(rateText(r));
  return Choice::unsupported("A DeckLink can’t send " + std::to_string(height) + "p at " + rateText(fps) +
                             " fps. It takes " + joinedWithOr(texts) + ".");
}

}  // namespace tarvel
