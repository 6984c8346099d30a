/*
 * Reads, writes and compares the records of a layout: canvases with their areas, outputs with
 * their slices and feed, and inputs. Decoding runs from ScreenLayout down, and a list drops the
 * elements that fail, so one bad canvas costs that canvas and not the layout. Records with an
 * identity fail without an id, a slice fails without its canvas, and other fields fall back to
 * defaults. Encoding writes those defaults out and omits only absent optionals. Equality compares
 * texts canonically and lists in order.
 */
#include "model/ScreenLayout.hpp"

#include <algorithm>

#include "model/Json.hpp"
#include "model/Text.hpp"

namespace tarvel {
namespace {

// Shared by both placement readers through readCenter, so a change here moves canvases and areas
// alike.
constexpr std::array<double, 3> kDefaultCenter{0, 3, -4};

// A placement centre is exactly three numbers; anything else is the default.
std::array<double, 3> readCenter(const JsonObject& o) {
  // The list is all or nothing: [1, 2] and [1, "2", 3] both give the whole default centre, never a
  // mix of sent and default numbers.
  auto numbers = o.numbers("center");
  if (!numbers || numbers->size() != 3) return kDefaultCenter;
  return {(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

Json centerJson(const std::array<double, 3>& c) {
  return Json::array({c[0], c[1], c[2]});
}

// The pointer leads into the caller's vector, so it is valid only while that vector lives and is
// not changed. With duplicate ids the first one is found and the later ones cannot be reached by
// id.
template <class R>
const R* firstWithID(const std::vector<R>& items, std::string_view id) {
  for (const R& item : items)
    if (textEqual(item.id, id)) return &item;
  return nullptr;
}

// Reads "id" (required) and then "name" defaulting to it.
template <class R>
bool readIdentity(const JsonObject& o, R& record) {
  // Only a missing, null or non-text id fails; an empty text passes as an id.
  auto id = o.string("id");
  if (!id) return false;
  record.id = std::move(*id);
  // The id must be stored before this line, since the name falls back to record.id. An id "main"
  // without a name gives the name "main", but a name sent as empty text stays empty.
  record.name = o.string("name").value_or(record.id);
  return true;
}

}  // namespace

// ScreenPlacement / ScreenAreaPlacement

std::optional<ScreenPlacement> ScreenPlacement::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenPlacement p;
  p.center = readCenter(*o);
  // Kept as sent, so zero or a negative width gets through to whoever uses the placement.
  p.width = o->number("width").value_or(6);
  p.yaw = o->number("yaw").value_or(0);
  return p;
}

Json ScreenPlacement::encode() const {
  return Json{{"center", centerJson(center)}, {"width", width}, {"yaw", yaw}};
}

// Differs from the canvas placement in having its own height, pitch and roll, and in a default
// width of 1 instead of 6.
std::optional<ScreenAreaPlacement> ScreenAreaPlacement::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenAreaPlacement p;
  p.center = readCenter(*o);
  p.width = o->number("width").value_or(1);
  p.height = o->number("height").value_or(1);
  p.yaw = o->number("yaw").value_or(0);
  p.pitch = o->number("pitch").value_or(0);
  p.roll = o->number("roll").value_or(0);
  return p;
}

Json ScreenAreaPlacement::encode() const {
  return Json{{"center", centerJson(center)},
              {"width", width},
              {"height", height},
              {"yaw", yaw},
              {"pitch", pitch},
              {"roll", roll}};
}

// ScreenArea

std::optional<ScreenArea> ScreenArea::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenArea a;
  if (!readIdentity(*o, a)) return std::nullopt;
  // A missing rect becomes one of zero size at the origin, and the area itself is still kept.
  a.rect = o->record<ScreenRect>("rect").value_or(ScreenRect{});
  // Two defaults work together here: fallbackEnum covers a value that names no case, and value_or
  // covers a missing key or null. An unknown content word therefore leaves the area open.
  a.content = o->fallbackEnum<Content>("content", Content::allowed).value_or(Content::allowed);
  a.fit = o->fallbackEnum<ScreenFit>("fit", ScreenFit::fit).value_or(ScreenFit::fit);
  // One element that is not text empties the whole list, so ["stage", 5] gives an area with no
  // uses.
  a.uses = o->strings("uses").value_or(std::vector<std::string>{});
  // Stays absent when missing or not an object, so encode can leave the key out instead of
  // inventing a placement.
  a.placement = o->record<ScreenAreaPlacement>("placement");
  return a;
}

Json ScreenArea::encode() const {
  Json out{
      {"id", id},    {"name", name}, {"rect", rect.encode()}, {"content", enumJson(content)}, {"fit", enumJson(fit)},
      {"uses", uses}};
  putOptional(out, "placement", placement, [](const ScreenAreaPlacement& p) { return p.encode(); });
  return out;
}

bool ScreenArea::operator==(const ScreenArea& o) const {
  // The uses compare as a list, so the same uses in another order make the areas different.
  return textEqual(id, o.id) && textEqual(name, o.name) && rect == o.rect && content == o.content && fit == o.fit &&
         sameTexts(uses, o.uses) && placement == o.placement;
}

// ScreenCanvas

const ScreenArea* ScreenCanvas::area(std::string_view areaID) const {
  return firstWithID(areas, areaID);
}

std::optional<ScreenCanvas> ScreenCanvas::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenCanvas c;
  if (!readIdentity(*o, c)) return std::nullopt;
  c.size = o->record<ScreenSize>("size").value_or(ScreenSize{});
  // Areas that do not decode are left out and the rest keep their order. Encoding the canvas again
  // will not bring the dropped ones back.
  c.areas = o->records<ScreenArea>("areas");
  // On unless turned off; the canvas made for an output's feed sets it to false itself.
  c.backdrop = o->flag("backdrop").value_or(true);
  c.background = o->record<ScreenColor>("background").value_or(ScreenColor{0, 0, 0, 1});
  c.placement = o->record<ScreenPlacement>("placement");
  return c;
}

Json ScreenCanvas::encode() const {
  Json out{{"id", id},
           {"name", name},
           {"size", size.encode()},
           {"areas", encodeList(areas)},
           {"backdrop", backdrop},
           {"background", background.encode()}};
  putOptional(out, "placement", placement, [](const ScreenPlacement& p) { return p.encode(); });
  return out;
}

bool ScreenCanvas::operator==(const ScreenCanvas& o) const {
  // Areas are compared pairwise in order, so swapping two areas counts as a change of the canvas.
  return textEqual(id, o.id) && textEqual(name, o.name) && size == o.size && areas == o.areas &&
         backdrop == o.backdrop && background == o.background && placement == o.placement;
}

// ScreenDevice

std::optional<ScreenDevice> ScreenDevice::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenDevice d;
  // A device without a kind, or with one that names no case, is taken as a preview.
  d.kind = o->fallbackEnum<Kind>("kind", Kind::preview).value_or(Kind::preview);
  d.name = o->string("name");
  d.port = o->integer("port");
  return d;
}

Json ScreenDevice::encode() const {
  Json out{{"kind", enumJson(kind)}};
  // An absent name or port writes no key, so reading the result gives absent again. An empty name
  // is written, because sameText tells the two apart.
  putOptional(out, "name", name);
  putOptional(out, "port", port);
  return out;
}

bool ScreenDevice::operator==(const ScreenDevice& o) const {
  return kind == o.kind && sameText(name, o.name) && port == o.port;
}

// ScreenFeed

std::optional<ScreenFeed> ScreenFeed::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenFeed f;
  // A "leaveOut" that is not a list counts as leaving nothing out.
  if (const Json* parts = o->find("leaveOut"); parts && parts->is_array()) {
    for (const Json& element : *parts) {
      auto part = jsonEnum<ScreenPart>(element);
      // Unknown parts are skipped and repeats kept once, in order of first mention: a list with
      // one part twice and one unknown word gives a single entry.
      if (part && std::find(f.leaveOut.begin(), f.leaveOut.end(), *part) == f.leaveOut.end())
        f.leaveOut.push_back(*part);
    }
  }
  f.fillWithVideo = o->flag("fillWithVideo").value_or(false);
  f.videoFit = o->fallbackEnum<ScreenFit>("videoFit", ScreenFit::fit).value_or(ScreenFit::fit);
  return f;
}

Json ScreenFeed::encode() const {
  Json parts = Json::array();
  // Writes the list as decode cleaned it, so skipped words and repeats do not come back.
  for (ScreenPart p : leaveOut) parts.push_back(enumJson(p));
  return Json{{"leaveOut", std::move(parts)}, {"fillWithVideo", fillWithVideo}, {"videoFit", enumJson(videoFit)}};
}

// ScreenSlice

std::optional<ScreenSlice> ScreenSlice::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenSlice s;
  // The canvas is the one field a slice cannot do without; ScreenOutput::decode then drops that
  // slice and keeps the others. Whether the id names an existing canvas is not checked here.
  auto canvas = o->string("canvas");
  if (!canvas) return std::nullopt;
  s.canvas = std::move(*canvas);
  // Both rectangles stay absent unless an object was sent, which keeps "not given" apart from a
  // rectangle of zeros.
  s.from = o->record<ScreenRect>("from");
  s.to = o->record<ScreenRect>("to");
  s.fit = o->fallbackEnum<ScreenFit>("fit", ScreenFit::fit).value_or(ScreenFit::fit);
  return s;
}

Json ScreenSlice::encode() const {
  Json out{{"canvas", canvas}};
  putOptional(out, "from", from, [](const ScreenRect& r) { return r.encode(); });
  putOptional(out, "to", to, [](const ScreenRect& r) { return r.encode(); });
  // Added after the optional rectangles, but the order does not show, since the JSON object sorts
  // its keys.
  out["fit"] = enumJson(fit);
  return out;
}

bool ScreenSlice::operator==(const ScreenSlice& o) const {
  return textEqual(canvas, o.canvas) && from == o.from && to == o.to && fit == o.fit;
}

// ScreenOutput

std::optional<ScreenOutput> ScreenOutput::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenOutput out;
  if (!readIdentity(*o, out)) return std::nullopt;
  // An output without a usable device still decodes, with a default-made one.
  out.device = o->record<ScreenDevice>("device").value_or(ScreenDevice{});
  out.size = o->record<ScreenSize>("size").value_or(ScreenSize{});
  // A double, so a rate such as 59.94 is kept exactly as read; zero and negative rates are not
  // refused.
  out.frameRate = o->number("frameRate").value_or(60);
  out.slices = o->records<ScreenSlice>("slices");
  out.enabled = o->flag("enabled").value_or(true);
  // An absent feed is not the same as a default one: videoFillLayer and videoFillIndices both stop
  // at once when there is none.
  out.feed = o->record<ScreenFeed>("feed");
  return out;
}

Json ScreenOutput::encode() const {
  Json out{{"id", id},
           {"name", name},
           {"device", device.encode()},
           {"size", size.encode()},
           {"frameRate", frameRate},
           {"slices", encodeList(slices)},
           {"enabled", enabled}};
  putOptional(out, "feed", feed, [](const ScreenFeed& f) { return f.encode(); });
  return out;
}

bool ScreenOutput::operator==(const ScreenOutput& o) const {
  // The feed and the order of the slices count too, so a change to either makes the outputs
  // unequal.
  return textEqual(id, o.id) && textEqual(name, o.name) && device == o.device && size == o.size &&
         frameRate == o.frameRate && slices == o.slices && enabled == o.enabled && feed == o.feed;
}

// ScreenInput

std::optional<ScreenInput> ScreenInput::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenInput in;
  if (!readIdentity(*o, in)) return std::nullopt;
  // Assigned only when one was read, so that otherwise the member keeps the initial value
  // ScreenInput gives it.
  if (auto device = o->record<ScreenDevice>("device")) in.device = std::move(*device);
  return in;
}

Json ScreenInput::encode() const {
  return Json{{"id", id}, {"name", name}, {"device", device.encode()}};
}

bool ScreenInput::operator==(const ScreenInput& o) const {
  return textEqual(id, o.id) && textEqual(name, o.name) && device == o.device;
}

// ScreenLayout

const ScreenCanvas* ScreenLayout::canvas(std::string_view id) const {
  // Returns null for an unknown id, as output and input below do. The pointer belongs to this
  // layout and must not outlive it.
  return firstWithID(canvases, id);
}
const ScreenOutput* ScreenLayout::output(std::string_view id) const {
  return firstWithID(outputs, id);
}
const ScreenInput* ScreenLayout::input(std::string_view id) const {
  return firstWithID(inputs, id);
}

std::optional<ScreenLayout> ScreenLayout::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenLayout l;
  // The version is only carried along: any whole number is accepted and the fields below are read
  // the same way.
  l.version = o->integer("version").value_or(1);
  l.revision = o->integer("revision").value_or(0);
  // Each list is read on its own, so a missing or malformed one is empty and the other two are
  // unaffected. Links between them, such as a slice naming a canvas that was dropped, are not
  // checked here.
  l.canvases = o->records<ScreenCanvas>("canvases");
  l.outputs = o->records<ScreenOutput>("outputs");
  l.inputs = o->records<ScreenInput>("inputs");
  return l;
}

Json ScreenLayout::encode() const {
  // All five keys are written even when the lists are empty.
  return Json{{"version", version},
              {"revision", revision},
              {"canvases", encodeList(canvases)},
              {"outputs", encodeList(outputs)},
              {"inputs", encodeList(inputs)}};
}

}  // namespace tarvel
