/*
 * Works out which SDI connectors a DeckLink device has, and turns the device into a report that
 * can be put into words or carried as JSON. connectors() is the base: connector(), portsText() and
 * Device::of() take their port numbers from it. Device::of() copies the device into plain texts,
 * numbers and flags, and summary() and encode() then work from that copy alone. The decode()
 * functions rebuild a report and give nothing at all when a part of it doesn't fit.
 */
#include "decklink/DeckLinkDevice.hpp"

#include <algorithm>
#include <cstdio>

#include "model/Json.hpp"

namespace tarvel {

// Only the low 32 bits count, written as eight upper-case hex digits: 18 gives 00000012 and -1
// gives FFFFFFFF. Ids that differ only in the upper half get the same text.
std::string deckLinkIDText(int64_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(uint64_t(id) & 0xFFFFFFFFull));
  return text;
}

// Connector numbers start at 1. An inactive device has none, and one whose duplex is unknown is
// treated like half duplex.
std::vector<DeckLinkDevice::Connector> DeckLinkDevice::connectors() const {
  if (duplex == DeckLinkDuplex::inactive) return {};
  // A count of zero or less is taken as one and a negative index as 0, so a device without
  // sub-devices gets connector 1.
  int64_t n = subDeviceCount <= 0 ? 1 : subDeviceCount;
  int64_t i = subDeviceIndex < 0 ? 0 : subDeviceIndex;
  bool pairModel =
      modelName == "DeckLink Duo 2" || modelName == "DeckLink Quad 2" || modelName.rfind("DeckLink 8K Pro", 0) == 0;
  // On these models the sub-devices of the first half own the odd connectors and those of the
  // second half the even ones, which needs an even count. With n = 8, index 1 has connector 3, and
  // in full duplex it takes in on 3 and sends on 4.
  if (pairModel && n >= 2 && n % 2 == 0) {
    if (i < n / 2) {
      if (duplex == DeckLinkDuplex::full) return {{2 * i + 1, canCapture, false}, {2 * i + 2, false, canPlay}};
      return {{2 * i + 1, canCapture, canPlay}};
    }
    // With n = 8, index 4 gives connector 2 and index 7 gives connector 8.
    return {{2 * (i - n / 2) + 2, canCapture, canPlay}};
  }
  return {{i + 1, canCapture, canPlay}};
}

// The first connector that serves the direction asked for. For a full-duplex pair the input and
// the output are different connectors; nothing comes back when the device is inactive or can't
// work that way.
std::optional<DeckLinkDevice::Connector> DeckLinkDevice::connector(bool input) const {
  for (const auto& c : connectors())
    if (input ? c.input : c.output) return c;
  return std::nullopt;
}

std::string DeckLinkDevice::portsText() const {
  std::vector<std::string> numbers;
  for (const auto& c : connectors()) numbers.push_back(std::to_string(c.number));
  if (numbers.empty()) return "no connector in this profile";
  std::string joined = joinedWithOr(numbers);
  // Only the last separator is " or " (numbers never contain it).
  if (auto at = joined.rfind(" or "); at != std::string::npos) joined.replace(at, 4, " and ");
  return "SDI " + joined;
}

// The prefixes keep the two kinds of key apart. Without a group id, devices of the same model
// share one key.
std::string DeckLinkDevice::cardKey() const {
  if (groupID) return "group:" + deckLinkIDText(*groupID);
  return "model:" + modelName;
}

// The persistent id is preferred because it doesn't depend on names or order. Without one, the
// sub-device index and display name tell devices of the same model apart.
std::string DeckLinkDevice::useKey() const {
  if (persistentID) return "id:" + deckLinkIDText(*persistentID);
  return modelName + "|" + std::to_string(subDeviceIndex) + "|" + displayName;
}

bool DeckLinkDevice::operator==(const DeckLinkDevice& o) const {
  return modelName == o.modelName && displayName == o.displayName && persistentID == o.persistentID &&
         groupID == o.groupID && subDeviceIndex == o.subDeviceIndex && subDeviceCount == o.subDeviceCount &&
         profileID == o.profileID && duplex == o.duplex && canCapture == o.canCapture && canPlay == o.canPlay &&
         profiles == o.profiles && outputModes == o.outputModes && playbackBusy == o.playbackBusy &&
         captureBusy == o.captureBusy;
}

// ---- The report ----

using Device = DeckLinkDeviceList::Device;

Device Device::of(const DeckLinkDevice& d, std::vector<std::string> usedBy) {
  Device r;
  r.name = d.displayName;
  r.model = d.modelName;
  if (d.persistentID) r.id = deckLinkIDText(*d.persistentID);
  if (d.groupID) r.group = deckLinkIDText(*d.groupID);
  // The report counts from one: index 0 becomes sub-device 1.
  r.subDevice = d.subDeviceIndex + 1;
  r.subDevices = d.subDeviceCount;
  // The output ports are a subset of the ports in the same order, so summary() can compare the two
  // lists to see whether every port sends. A full-duplex pair gives ports 1 and 2 with output port
  // 2.
  for (const auto& c : d.connectors()) {
    r.ports.push_back(c.number);
    if (c.output) r.outputPorts.push_back(c.number);
  }
  r.plays = d.canPlay;
  r.captures = d.canCapture;
  if (d.duplex) r.duplex = std::string(deckLinkDuplexName(*d.duplex));
  // The active profile and the list's ids go through the same conversion, so summary() can match
  // them as text.
  if (d.profileID) r.profile = fourCharText(*d.profileID);
  for (const auto& p : d.profiles) r.profiles.push_back({fourCharText(p.id), profileName(p.id), p.active});
  r.outputModes = d.outputModes;
  r.formatDetection = d.formatDetection;
  if (d.internalKeying) r.keying.push_back("internal");
  if (d.externalKeying) r.keying.push_back("external");
  if (d.playbackBusy) r.busy.push_back("playback");
  if (d.captureBusy) r.busy.push_back("capture");
  r.usedBy = std::move(usedBy);
  return r;
}

static std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

static std::string sdiText(const std::vector<int64_t>& ports) {
  std::vector<std::string> numbers;
  for (int64_t p : ports) numbers.push_back(std::to_string(p));
  return "SDI " + joined(numbers, " and ");
}

// Builds the phrases in a fixed order and joins them with a dot. A full-duplex device with ports 1
// and 2 and output port 2 starts "SDI 1 and 2 · in on SDI 1, out on SDI 2 at once". Users found in
// `notDrawn` are named in a phrase of their own at the end.
std::string Device::summary(const std::set<std::string>& notDrawn) const {
  std::vector<std::string> phrases;
  phrases.push_back(ports.empty() ? "No connector in this profile" : sdiText(ports));
  // Where only some of the ports send, the summary names them: an output asked for another port of
  // this device is refused with "can’t send in this profile".
  const bool someSend = !outputPorts.empty() && outputPorts != ports;
  // A port that both sends and takes counts as an output here.
  std::vector<int64_t> inputPorts;
  for (int64_t p : ports)
    if (std::find(outputPorts.begin(), outputPorts.end(), p) == outputPorts.end()) inputPorts.push_back(p);
  // The cases that name ports come before the general ones for the same abilities, which would
  // otherwise catch them first.
  if (plays && captures && someSend)
    phrases.push_back("in on " + sdiText(inputPorts) + ", out on " + sdiText(outputPorts) +
                      (duplex == "full" ? " at once" : ""));
  else if (plays && captures)
    phrases.push_back(duplex == "full" ? "in and out at once" : "sends or takes");
  else if (plays && someSend)
    phrases.push_back("sends on " + sdiText(outputPorts));
  else if (plays)
    phrases.push_back("sends");
  else if (captures)
    phrases.push_back("takes");
  else
    phrases.push_back("neither sends nor takes");
  // A profile id that isn't in the list adds no phrase.
  if (profile) {
    for (const auto& p : profiles) {
      if (p.id != *profile) continue;
      phrases.push_back(p.name);
      break;
    }
  }
  if (!busy.empty()) phrases.push_back("busy (" + joined(busy, ", ") + ")");
  std::vector<std::string> users, idle;
  for (const std::string& id : usedBy) (notDrawn.count(id) ? idle : users).push_back(id);
  if (!users.empty()) phrases.push_back("used by " + joined(users, ", "));
  if (!idle.empty())
    phrases.push_back(joined(idle, ", ") + (idle.size() == 1 ? " isn’t" : " aren’t") +
                      " drawn (past the layout’s pixel budget)");
  return joined(phrases, " · ");
}

// Strict reading: required keys present with their type; optional keys may be missing or null.
namespace {

bool readString(const JsonObject& o, const char* key, std::string& out) {
  auto v = o.string(key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// A missing key succeeds and leaves `out` empty, while a value of another type fails, so a
// malformed optional key refuses the whole record.
bool readOptionalString(const JsonObject& o, const char* key, std::optional<std::string>& out) {
  const Json* v = o.find(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readFlag(const JsonObject& o, const char* key, bool& out) {
  auto v = o.flag(key);
  if (!v) return false;
  out = *v;
  return true;
}

bool readStrings(const JsonObject& o, const char* key, std::vector<std::string>& out) {
  auto v = o.strings(key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// One bad element fails the whole list; an empty array is fine. On failure `out` may already hold
// the elements before the bad one, so callers must drop it, as the decode() functions here do.
template <class R>
bool readRecords(const JsonObject& o, const char* key, std::vector<R>& out) {
  const Json* v = o.find(key);
  if (!v || !v->is_array()) return false;
  for (const Json& element : *v) {
    auto r = R::decode(element);
    if (!r) return false;
    out.push_back(std::move(*r));
  }
  return true;
}

}  // namespace

std::optional<Device::Profile> Device::Profile::decode(const Json& json) {
  auto o = JsonObject::of(json);
  Profile p;
  if (!o || !readString(*o, "id", p.id) || !readString(*o, "name", p.name) || !readFlag(*o, "active", p.active))
    return std::nullopt;
  return p;
}

Json Device::Profile::encode() const {
  return Json{{"id", id}, {"name", name}, {"active", active}};
}

// Each key is checked before anything is dereferenced, and the first failure ends the chain with
// nothing returned. Unknown keys are not looked at.
std::optional<Device> Device::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  Device d;
  auto subDevice = o->integer("subDevice");
  auto subDevices = o->integer("subDevices");
  const Json* ports = o->find("ports");
  const Json* outputPorts = o->find("outputPorts");
  if (!readString(*o, "name", d.name) || !readString(*o, "model", d.model) || !readOptionalString(*o, "id", d.id) ||
      !readOptionalString(*o, "group", d.group) || !subDevice || !subDevices || !ports || !ports->is_array() ||
      !outputPorts || !outputPorts->is_array() || !readFlag(*o, "plays", d.plays) ||
      !readFlag(*o, "captures", d.captures) || !readOptionalString(*o, "duplex", d.duplex) ||
      !readOptionalString(*o, "profile", d.profile) || !readRecords(*o, "profiles", d.profiles) ||
      !readStrings(*o, "outputModes", d.outputModes) || !readFlag(*o, "formatDetection", d.formatDetection) ||
      !readStrings(*o, "keying", d.keying) || !readStrings(*o, "busy", d.busy) || !readStrings(*o, "usedBy", d.usedBy))
    return std::nullopt;
  d.subDevice = *subDevice;
  d.subDevices = *subDevices;
  // Both lists were found to be arrays above; here each entry must be an integer as well, or the
  // whole device is refused.
  for (auto [list, into] : {std::pair(ports, &d.ports), std::pair(outputPorts, &d.outputPorts)})
    for (const Json& p : *list) {
      auto n = jsonInteger(p);
      if (!n) return std::nullopt;
      into->push_back(*n);
    }
  return d;
}

// Required keys are written even when their list is empty, because decode() refuses a device that
// lacks one. A key added here as required must also be expected there.
Json Device::encode() const {
  Json out = Json::object();
  out["name"] = name;
  out["model"] = model;
  putOptional(out, "id", id);
  putOptional(out, "group", group);
  out["subDevice"] = subDevice;
  out["subDevices"] = subDevices;
  out["ports"] = ports;
  out["outputPorts"] = outputPorts;
  out["plays"] = plays;
  out["captures"] = captures;
  putOptional(out, "duplex", duplex);
  putOptional(out, "profile", profile);
  out["profiles"] = encodeList(profiles);
  out["outputModes"] = outputModes;
  out["formatDetection"] = formatDetection;
  out["keying"] = keying;
  out["busy"] = busy;
  out["usedBy"] = usedBy;
  return out;
}

// An empty device list is accepted but a missing one is not, and a single device that doesn't
// decode refuses the whole list.
std::optional<DeckLinkDeviceList> DeckLinkDeviceList::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  DeckLinkDeviceList list;
  if (!readString(*o, "status", list.status) || !readOptionalString(*o, "detail", list.detail) ||
      !readOptionalString(*o, "driver", list.driver) || !readOptionalString(*o, "sdk", list.sdk) ||
      !readRecords(*o, "devices", list.devices))
    return std::nullopt;
  return list;
}

Json DeckLinkDeviceList::encode() const {
  Json out = Json::object();
  out["status"] = status;
  putOptional(out, "detail", detail);
  putOptional(out, "driver", driver);
  putOptional(out, "sdk", sdk);
  out["devices"] = encodeList(devices);
  return out;
}

}  // namespace tarvel
