// Stage messages: the one short line for the people on stage that may be up, the list of saved
// messages the senders' operators reuse, the fact an at-next-item message watches, and each
// sender's last "stage.message" fact. Kept in "messages.json".
//
// A message goes up by a post (a route, or a sender's "stage.message" fact) and comes down by
// hand, when its time is up, or when the next item of the running order comes up (the watched
// fact changes 1.5 s or more after the post). `revision` counts every time a message goes up or
// comes down; it is not saved, and the facts revision adds it so live text showing the message
// redraws.
//
// Thread rules: a plain value. The engine keeps one under its state lock; every rule runs with that
// lock held. Saving runs elsewhere, from a copy.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenInfo.hpp"
#include "model/ScreenMessage.hpp"

namespace tarvel {

struct ScreenLayout;
struct ScreenLook;
struct ScreenCanvas;

struct StageMessages {
  using Facts = std::map<std::string, ScreenInfoValue>;

  enum class ClearOutcome { cleared, another, nothingUp };

  // The fact an at-next-item message watches, with its value when last taken as the baseline.
  struct Watch {
    std::string key;
    std::string value;
    bool operator==(const Watch&) const = default;
  };

  // One area of a canvas where a stage message may show, with its label for people.
  struct StageArea {
    std::string canvas;  // canvas id
    std::string area;    // area id
    std::string label;   // "Stage", or "Stage (Left)" when the canvas has several stage areas
    bool operator==(const StageArea&) const = default;
  };

  static constexpr double kDefaultSeconds = 60;
  static constexpr double kMinimumSeconds = 5;
  static constexpr double kMaximumSeconds = 3600;
  // An item change this soon after a post is the sender's own and becomes the new baseline.
  static constexpr double kWatchSettleSeconds = 1.5;
  // An untimed message older than this is not brought back at start.
  static constexpr double kStaleAfterSeconds = 600;
  static constexpr std::size_t kSavedLimit = 40;
  // Facts an at-next-item message may watch, most preferred first.
  static constexpr std::array<std::string_view, 4> kWatchKeys = {"content.item.id", "content.item", "scene.name",
                                                                 "pco.item.title"};

  std::optional<ScreenMessage> message;
  std::vector<ScreenSavedMessage> saved;
  std::optional<Watch> watch;
  std::map<std::string, std::string> facts;  // source name -> its last non-empty "stage.message"
  int64_t revision = 0;

  // Puts up a message (replacing any); nothing when its cleaned text is empty. `facts` are the
  // merged facts without "stage.message".
  std::optional<ScreenMessage> post(const ScreenMessageRequest& request, const Facts& facts, std::string id,
                                    double now);
  // A sender's "stage.message" fact: a new text puts it up, an empty one takes down that sender's
  // message. A line for the log when the message changed.
  std::optional<std::string> take(std::string_view text, const std::string& source, const Facts& facts, double now);
  // Takes down the message that is up, or only the one with `id` when given.
  ClearOutcome clear(const std::optional<std::string>& id);
  // Replaces the saved list: empty texts dropped, the first entry of each id, at most kSavedLimit.
  void setSaved(const std::vector<ScreenSavedMessage>& list);
  // The clock step: a line for the log when the message came down.
  std::optional<std::string> tick(const Facts& facts, double now);
  // Drops a message that should not come back after a restart; true when one was dropped.
  bool dropStale(double now);

  static std::optional<Watch> watchCandidate(const Facts& facts);
  // The reading of a watched fact: its text trimmed ("scene.name" up to " › "); nothing when the
  // fact is absent, not a text, or reads empty.
  static std::optional<std::string> watchedValue(std::string_view key, const Facts& facts);

  // Whether live text on that canvas and area may show the stage message (see model/LiveFacts.hpp).
  static bool isStageArea(std::string_view canvasID, const std::optional<std::string>& areaID,
                          const ScreenLayout& layout);
  // Every stage area, canvases in layout order, areas in canvas order.
  static std::vector<StageArea> stageAreas(const std::vector<ScreenCanvas>& canvases);
  // The report: the message, the saved list, and the stage areas that show it (a current look has
  // a live-text layer there naming "stage.message") or not. `looks` are the current looks, lights
  // first.
  ScreenMessageState state(const ScreenLayout& layout, const std::vector<const ScreenLook*>& looks) const;

  // Lenient per key; fails only when the value is not an object. `revision` reads as 0.
  static std::optional<StageMessages> decode(const Json& json);
  Json encode() const;
  // "messages.json": a missing or unreadable file gives an empty value.
  static StageMessages load(const std::filesystem::path& path);
  // Nothing on success, otherwise what went wrong.
  std::optional<std::string> save(const std::filesystem::path& path) const;

  bool operator==(const StageMessages& other) const;

 private:
  void takeDown();
};

}  // namespace tarvel
