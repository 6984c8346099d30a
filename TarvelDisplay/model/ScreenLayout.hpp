// The layout: how the lights sender describes the room. Canvases (with named areas) that looks paint
// on, outputs that show parts of canvases on displays, SDI, NDI or previews (with their clean-feed
// rules), and the live inputs that looks may show.
//
// Every record reads leniently, key by key (model/Json.hpp): only an `id` (or a slice's `canvas`)
// is required; a list of records drops the elements that fail. Nothing is range-checked: sizes,
// frame rates and rectangles stay as sent. Equality is field by field, texts under canonical
// equivalence. Lookups by id return the first match, or nullptr.
//
// Thread rules: plain values; no state, safe from any thread. Pointers returned by the lookups
// point into the record and live as long as it is not changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenGeometry.hpp"

namespace tarvel {

struct ScreenLayer;

// Where a canvas hangs in the sender's three-dimensional model of the room. Kept and written back;
// the display draws nothing from it.
struct ScreenPlacement {
  std::array<double, 3> center{0, 3, -4};
  double width = 6;
  double yaw = 0;

  static std::optional<ScreenPlacement> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenPlacement&) const = default;
};

// Where an area sits in the three-dimensional model.
struct ScreenAreaPlacement {
  std::array<double, 3> center{0, 3, -4};
  double width = 1;
  double height = 1;
  double yaw = 0;
  double pitch = 0;
  double roll = 0;

  static std::optional<ScreenAreaPlacement> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenAreaPlacement&) const = default;
};

// A named rectangle of a canvas.
struct ScreenArea {
  // Unknown names read as `allowed`. Stage messages never go to an excluded area.
  enum class Content { allowed, excluded };

  std::string id;
  std::string name;  // defaults to id
  ScreenRect rect{};
  Content content = Content::allowed;
  ScreenFit fit = ScreenFit::fit;
  std::vector<std::string> uses;  // free tags: "lowerThird", "stage", "confidence", ...
  std::optional<ScreenAreaPlacement> placement;

  static std::optional<ScreenArea> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenArea& other) const;
};

// A surface that looks paint on, in its own pixels.
struct ScreenCanvas {
  std::string id;
  std::string name;  // defaults to id
  ScreenSize size{};
  std::vector<ScreenArea> areas;
  bool backdrop = true;
  ScreenColor background{0, 0, 0, 1};
  std::optional<ScreenPlacement> placement;

  // The first area whose id equals `id`, or nullptr.
  const ScreenArea* area(std::string_view id) const;

  static std::optional<ScreenCanvas> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenCanvas& other) const;
};

// The device behind an output or an input. A missing or unknown kind reads as `preview`.
struct ScreenDevice {
  enum class Kind { display, deckLink, ndi, preview };

  Kind kind = Kind::preview;
  std::optional<std::string> name;  // a display's name, a DeckLink device, an NDI source or sender
  std::optional<int64_t> port;      // the SDI connector of a DeckLink device

  static std::optional<ScreenDevice> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenDevice& other) const;
};

// A part of the picture that a clean feed can leave out. Strict: unknown names are no part.
enum class ScreenPart { backdrop, words, lowerThirds };

// The clean-feed rules of one output.
struct ScreenFeed {
  std::vector<ScreenPart> leaveOut;  // without repeats, first of each kept in place
  bool fillWithVideo = false;
  ScreenFit videoFit = ScreenFit::fit;

  static std::optional<ScreenFeed> decode(const Json& json);
  Json encode() const;  // always writes all three keys
  bool operator==(const ScreenFeed&) const = default;
};

// A part of a canvas shown on an output.
struct ScreenSlice {
  std::string canvas;
  std::optional<ScreenRect> from;  // canvas pixels; absent: the whole canvas
  std::optional<ScreenRect> to;    // output pixels; absent: the whole output
  ScreenFit fit = ScreenFit::fit;

  static std::optional<ScreenSlice> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenSlice& other) const;
};

// One output that the display drives.
struct ScreenOutput {
  std::string id;
  std::string name;       // defaults to id
  ScreenDevice device{};  // absent: a preview output
  ScreenSize size{};
  double frameRate = 60;
  std::vector<ScreenSlice> slices;
  bool enabled = true;
  std::optional<ScreenFeed> feed;

  // The canvas of the output's own feed: id "output:<id>", the output's name and size, no areas, no
  // backdrop, opaque black.
  ScreenCanvas feedCanvas() const;

  // `layer` as this output's video fill shows it (moved onto the feed canvas), or nothing when the
  // layer does not enter the fill. `canvases` are the layout's. Callers include model/ScreenLook.hpp.
  std::optional<ScreenLayer> videoFillLayer(const ScreenLayer& layer, const std::vector<ScreenCanvas>& canvases) const;

  // Positions in `layers` (look order) of the layers that make up the video fill: each distinct
  // video once, first layer wins; empty unless at least one kept layer is a `video` layer.
  std::vector<size_t> videoFillIndices(const std::vector<ScreenLayer>& layers,
                                       const std::vector<ScreenCanvas>& canvases) const;

  static std::optional<ScreenOutput> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenOutput& other) const;
};

// A live input that looks may show.
struct ScreenInput {
  std::string id;
  std::string name;                                                               // defaults to id
  ScreenDevice device{ScreenDevice::Kind::deckLink, std::nullopt, std::nullopt};  // absent: a DeckLink input

  static std::optional<ScreenInput> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenInput& other) const;
};

// The whole room.
struct ScreenLayout {
  int64_t version = 1;
  int64_t revision = 0;
  std::vector<ScreenCanvas> canvases;
  std::vector<ScreenOutput> outputs;
  std::vector<ScreenInput> inputs;

  // First match by id (canonical equivalence), or nullptr; later duplicates are never found.
  const ScreenCanvas* canvas(std::string_view id) const;
  const ScreenOutput* output(std::string_view id) const;
  const ScreenInput* input(std::string_view id) const;

  // Fails only when the value is not a JSON object.
  static std::optional<ScreenLayout> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenLayout&) const = default;
};

template <>
struct EnumNames<ScreenArea::Content> {
  static constexpr std::pair<ScreenArea::Content, std::string_view> cases[] = {
      {ScreenArea::Content::allowed, "allowed"}, {ScreenArea::Content::excluded, "excluded"}};
};
template <>
struct EnumNames<ScreenDevice::Kind> {
  static constexpr std::pair<ScreenDevice::Kind, std::string_view> cases[] = {
      {ScreenDevice::Kind::display, "display"},
      {ScreenDevice::Kind::deckLink, "deckLink"},
      {ScreenDevice::Kind::ndi, "ndi"},
      {ScreenDevice::Kind::preview, "preview"}};
};
template <>
struct EnumNames<ScreenPart> {
  static constexpr std::pair<ScreenPart, std::string_view> cases[] = {
      {ScreenPart::backdrop, "backdrop"}, {ScreenPart::words, "words"}, {ScreenPart::lowerThirds, "lowerThirds"}};
};

}  // namespace tarvel
