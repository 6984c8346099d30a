// One message of the event stream ("/events"): new colour samples, a changed health report, a new
// layout revision, renewed previews, a video play's state or the stage-message state. The event
// hub encodes each event once with jsonData() and sends the same bytes to every listener. (The
// stream's "info" event of live facts has another form and is not a DisplayEvent.)
//
// On the wire each event is one object with "type" and, except for unknown events, one payload
// key: samples -> "samples", health -> "health", layout -> "revision", preview -> "outputs",
// video -> "video", message -> "messages" (plural). Decoding never fails on an object: a payload
// that cannot be read gives the case's default or an unknown event; it serves stream clients.
//
// Thread rules: plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/DisplayHealth.hpp"
#include "model/JsonFwd.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"

namespace tarvel {

struct DisplayEvent {
  enum class Kind { samples, health, layout, preview, video, message, unknown };

  struct Samples {
    std::vector<ScreenSample> samples;
    bool operator==(const Samples& other) const = default;
  };
  struct Layout {
    int64_t revision = 0;
    bool operator==(const Layout& other) const = default;
  };
  struct Preview {
    std::vector<std::string> outputs;  // ids of the outputs whose previews were renewed
    bool operator==(const Preview& other) const;
  };
  struct Unknown {
    std::string type;  // the type text the decoder did not know
    bool operator==(const Unknown& other) const;
  };

  // Alternatives in the order of Kind.
  std::variant<Samples, DisplayHealth, Layout, Preview, ScreenVideoState, ScreenMessageState, Unknown> payload;

  static DisplayEvent samples(std::vector<ScreenSample> samples);
  static DisplayEvent health(DisplayHealth report);
  static DisplayEvent layout(int64_t revision);
  static DisplayEvent preview(std::vector<std::string> outputIDs);
  static DisplayEvent video(ScreenVideoState state);
  static DisplayEvent message(ScreenMessageState state);
  static DisplayEvent unknown(std::string type);

  Kind kind() const { return static_cast<Kind>(payload.index()); }
  // The "type" text: the case's own, or the unknown event's text.
  std::string typeText() const;

  // Fails only when the value is not an object.
  static std::optional<DisplayEvent> decode(const Json& json);
  Json encode() const;
  // Compact JSON with sorted keys; nothing when a payload holds a number JSON cannot carry.
  std::optional<std::string> jsonData() const;

  bool operator==(const DisplayEvent& other) const = default;
};

}  // namespace tarvel
