/*
 * Converts stream events to JSON objects and back. Encoding takes the type text from the payload's
 * variant index and lets a visitor add the payload's own key. Decoding goes the other way, picking
 * the payload reader by the type text. A health, video or message payload that can't be read drops
 * through to the unknown event, which keeps the type text but loses the payload, so encoding it
 * again gives the type alone.
 */
#include "model/DisplayEvent.hpp"

#include "model/Json.hpp"
#include "model/Text.hpp"

namespace tarvel {

namespace {

// Indexed by the variant's index, so the order must follow the payload's alternatives: a Layout
// has index 2 and gives "layout". Unknown, at index 6, has no entry.
constexpr std::string_view kTypeTexts[] = {"samples", "health", "layout", "preview", "video", "message"};

// Gathers the lambdas' call operators into one visitor; an alternative without a matching lambda
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool DisplayEvent::Preview::operator==(const Preview& other) const {
  return sameTexts(outputs, other.outputs);
}

bool DisplayEvent::Unknown::operator==(const Unknown& other) const {
  return textEqual(type, other.type);
}

DisplayEvent DisplayEvent::samples(std::vector<ScreenSample> samples) {
  return {Samples{std::move(samples)}};
}
DisplayEvent DisplayEvent::health(DisplayHealth report) {
  return {std::move(report)};
}
DisplayEvent DisplayEvent::layout(int64_t revision) {
  return {Layout{revision}};
}
DisplayEvent DisplayEvent::preview(std::vector<std::string> outputIDs) {
  return {Preview{std::move(outputIDs)}};
}
DisplayEvent DisplayEvent::video(ScreenVideoState state) {
  return {std::move(state)};
}
DisplayEvent DisplayEvent::message(ScreenMessageState state) {
  return {std::move(state)};
}
DisplayEvent DisplayEvent::unknown(std::string type) {
  return {Unknown{std::move(type)}};
}

std::string DisplayEvent::typeText() const {
  // Must come before the table lookup, which Unknown's index would overrun.
  if (auto* u = std::get_if<Unknown>(&payload)) return u->type;
  return std::string(kTypeTexts[payload.index()]);
}

std::optional<DisplayEvent> DisplayEvent::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  std::string type = o->string("type").value_or("");
  if (type == "samples") return samples(o->records<ScreenSample>("samples"));
  if (type == "health") {
    if (auto report = o->record<DisplayHealth>("health")) return health(std::move(*report));
  } else if (type == "layout") {
    // A revision of 3.0 reads as 3; 2.5, null or a missing key gives 0.
    return layout(o->integer("revision").value_or(0));
  } else if (type == "preview") {
    // One element that isn't a string empties the whole list: ["a", 1] gives no outputs.
    return preview(o->strings("outputs").value_or(std::vector<std::string>{}));
  } else if (type == "video") {
    // A state with an empty play is refused too and becomes an unknown event of type "video".
    if (auto state = o->record<ScreenVideoState>("video"); state && !state->play.empty())
      return video(std::move(*state));
  } else if (type == "message") {
    if (auto state = o->record<ScreenMessageState>("messages")) return message(std::move(*state));
  }
  return unknown(std::move(type));
}

Json DisplayEvent::encode() const {
  Json out = Json::object();
  out["type"] = typeText();
  std::visit(Overloaded{
                 [&](const Samples& s) { out["samples"] = encodeList(s.samples); },
                 [&](const DisplayHealth& h) { out["health"] = h.encode(); },
                 [&](const Layout& l) { out["revision"] = l.revision; },
                 [&](const Preview& p) { out["outputs"] = p.outputs; },
                 [&](const ScreenVideoState& v) { out["video"] = v.encode(); },
                 [&](const ScreenMessageState& m) { out["messages"] = m.encode(); },
                 [](const Unknown&) {},
             },
             payload);
  return out;
}

std::optional<std::string> DisplayEvent::jsonData() const {
  return dumpCompact(encode());
}

}  // namespace tarvel
