// The display's account of itself: which app and version answers on which host, the layout
// revision it holds, how each output of the layout is doing, who has claimed the display, which
// look each sender shows, how the video sound is routed, and what of the layout is past the pixel
// budget. Sent as the answer to the health
// request and to requests that change the layout, looks or claim, and as the `health` event.
//
// Reading is strict: every field that is not optional must be present with its type, an optional
// field that is present must have its type, and one faulty output fails the whole report. The one
// leniency: an output's `state` reads any value but the four names (null included) as `failed`;
// only a missing `state` key fails. Encoding gives an object so that routes can add keys beside
// these; a non-finite fps makes the writer refuse it.
//
// Thread rules: plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenVideo.hpp"

namespace tarvel {

template <class E>
struct EnumNames;  // case-name tables, see model/Json.hpp

struct DisplayHealth {
  struct Output {
    enum class State { running, missing, failed, disabled };

    std::string id;
    State state = State::failed;
    std::optional<std::string> detail;  // a sentence for people about that state
    std::optional<double> fps;          // frames per second delivered; only while running

    static std::optional<Output> decode(const Json& json);
    Json encode() const;
    bool operator==(const Output& other) const;
  };

  std::string app;
  std::string version;
  std::string host;
  int64_t layoutRevision = 0;
  std::vector<Output> outputs;  // one per output of the layout, in its order
  std::optional<DisplayClaim> owner;
  std::map<std::string, std::string> looks;  // sender case name -> look name ("" when unnamed)
  std::optional<DisplaySound> sound;
  std::optional<bool> trims;
  // Present only when the layout asks for more pixels than the display draws: what is left out.
  std::optional<std::string> pixelBudget;
  // Present while crossfades keep pictures of their looks: the bytes those hold (never more than
  // the display's cap of 256 MiB).
  std::optional<int64_t> keptLookBytes;

  static std::optional<DisplayHealth> decode(const Json& json);
  Json encode() const;
  // Field by field; texts and map keys under canonical equivalence, numbers as IEEE doubles.
  bool operator==(const DisplayHealth& other) const;
  // Field by field with texts byte for byte: whether both encode to the same bytes, for what keeps
  // an encoded report (a look renamed from NFC to NFD is equal above, not here).
  bool sameBytes(const DisplayHealth& other) const;
};

template <>
struct EnumNames<DisplayHealth::Output::State> {
  static constexpr std::pair<DisplayHealth::Output::State, std::string_view> cases[] = {
      {DisplayHealth::Output::State::running, "running"},
      {DisplayHealth::Output::State::missing, "missing"},
      {DisplayHealth::Output::State::failed, "failed"},
      {DisplayHealth::Output::State::disabled, "disabled"}};
};

}  // namespace tarvel
