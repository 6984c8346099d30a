// The SDI vocabulary: the fourteen video modes a DeckLink output or input runs in, the two pixel
// formats, the duplex states, four-character codes and profile names, and the choice of an
// output's mode for the size and rate a layout asks for, with the sentence that says why when
// nothing fits.
//
// Thread rules: the mode table is built once on first use (thread-safe); everything else is pure.
// choose() calls the opened output it is given, on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

class DeckLinkPlaying;

uint32_t fourCharCode(std::string_view text);
std::string fourCharText(uint32_t code);
std::string profileName(uint32_t code);
std::string rateText(double rate);
std::string joinedWithOr(const std::vector<std::string>& items);

enum class DeckLinkPixelFormat : uint32_t {
  yuv8 = 0x32767579,   // '2vuy', 8-bit 4:2:2, UYVY byte order
  bgra8 = 0x42475241,  // 'BGRA'
};
std::optional<DeckLinkPixelFormat> deckLinkPixelFormat(uint32_t raw);

enum class DeckLinkDuplex { full, half, simplex, inactive };
std::optional<DeckLinkDuplex> deckLinkDuplex(uint32_t code);  // 'dxfu', 'dxha', 'dxsp', 'dxin'
std::string_view deckLinkDuplexName(DeckLinkDuplex duplex);

struct DeckLinkMode {
  uint32_t code = 0;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  int64_t frameDuration = 0;
  int64_t timeScale = 0;
  bool interlaced = false;

  double frameRate() const { return double(timeScale) / double(frameDuration); }
  // The rate an asked rate is matched against: frames, or fields when interlaced.
  double matchRate() const { return interlaced ? 2 * frameRate() : frameRate(); }

  bool operator==(const DeckLinkMode&) const = default;

  static const std::vector<DeckLinkMode>& all();
  static std::optional<DeckLinkMode> find(uint32_t code);
  static std::optional<DeckLinkMode> findNamed(std::string_view name);
  // Table modes of that size whose rate is within 0.01 of fps: progressive first, then interlaced.
  static std::vector<DeckLinkMode> candidates(int64_t width, int64_t height, double fps);

  // The outcome of choosing an output's mode.
  struct Choice;

  // Asks the opened output's device about each candidate in `format`.
  static Choice choose(int64_t width, int64_t height, double fps, DeckLinkPlaying& playback,
                       DeckLinkPixelFormat format);
};

// The outcome of choosing an output's mode: a mode (with a note when it is not the first
// candidate) or the sentence that says why none fits.
struct DeckLinkMode::Choice {
  enum class Kind { mode, unsupported };
  Kind kind = Kind::unsupported;
  std::optional<DeckLinkMode> mode;  // with Kind::mode
  std::optional<std::string> note;   // with Kind::mode: why it isn't the first candidate
  std::string text;                  // with Kind::unsupported

  static Choice chosen(DeckLinkMode mode, std::optional<std::string> note = std::nullopt) {
    return {Kind::mode, std::move(mode), std::move(note), {}};
  }
  static Choice unsupported(std::string text) {
    return {Kind::unsupported, std::nullopt, std::nullopt, std::move(text)};
  }
  bool operator==(const Choice& other) const;
};

}  // namespace tarvel
