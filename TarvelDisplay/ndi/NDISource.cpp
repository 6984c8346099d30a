/*
 * Compares NDI source names and carries the NDI report to and from JSON. A wanted name and the
 * known sources go through match, which tries looser comparisons in a fixed order and stops at the
 * first stage that decides; both sides are trimmed and lowercased before they are compared, and
 * split supplies the halves. For the report, encode writes the list with its entries, and decode
 * checks the required fields and gives nothing rather than a partly filled list.
 */
#include "ndi/NDISource.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "model/Text.hpp"
#include "model/Json.hpp"

namespace tarvel {

namespace NDISourceName {

std::string trimmed(std::string_view text) {
  return std::string(trimWhiteSpace(text));
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

Split split(std::string_view name) {
  std::string t = trimmed(name);
  if (t.empty() || t.back() != ')') return {std::nullopt, t};
  // The first blank with a parenthesis parts the halves, so later ones stay in the source: for PC
  // (Cam (2)) open is 2, the machine is PC and the 7 characters from position 4 give Cam (2).
  size_t open = t.find(" (");
  if (open == std::string::npos) return {std::nullopt, t};
  std::string machine = trimmed(std::string_view(t).substr(0, open));
  std::string source = trimmed(std::string_view(t).substr(open + 2, t.size() - 1 - (open + 2)));
  // A missing half, as in PC (), makes the whole trimmed name the source.
  if (machine.empty() || source.empty()) return {std::nullopt, t};
  return {std::move(machine), std::move(source)};
}

Match match(std::string_view wanted, const std::vector<NDISource>& sources) {
  const std::string w = lowercased(trimmed(wanted));
  if (w.empty()) return None{};
  auto folded = [](std::string_view text) { return lowercased(trimmed(text)); };
  for (const NDISource& source : sources) {
    if (folded(source.name) == w) return Found{source};
  }
  Split want = split(wanted);
  if (want.machine) {
    const std::string machine = folded(*want.machine), half = folded(want.source);
    for (const NDISource& source : sources) {
      Split own = split(source.name);
      if (own.machine && folded(*own.machine) == machine && folded(own.source) == half) return Found{source};
    }
    // A wanted name that carries a machine never reaches the source-half stage, so PC (Cam) does
    // not settle for a Cam on another machine.
    return None{};
  }
  std::vector<NDISource> fits;
  for (const NDISource& source : sources) {
    if (folded(split(source.name).source) == w) fits.push_back(source);
  }
  if (fits.empty()) return None{};
  if (fits.size() == 1) return Found{fits.front()};
  // UTF-8 byte order is code point order.
  std::stable_sort(fits.begin(), fits.end(), [](const NDISource& a, const NDISource& b) { return a.name < b.name; });
  return Ambiguous{std::move(fits)};
}

}  // namespace NDISourceName

Json NDISourceList::Entry::encode() const {
  Json out = Json::object();
  out["name"] = name;
  putOptional(out, "machine", machine);
  out["source"] = source;
  out["ours"] = ours;
  return out;
}

std::optional<NDISourceList::Entry> NDISourceList::Entry::decode(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    return it == json.end() ? std::nullopt : jsonString(*it);
  };
  auto name = text("name");
  auto source = text("source");
  auto ours = json.contains("ours") ? jsonFlag(json["ours"]) : std::nullopt;
  if (!name || !source || !ours) return std::nullopt;
  // The machine is passed on as it was read; its absence does not refuse the entry.
  return Entry{*name, text("machine"), *source, *ours};
}

Json NDISourceList::encode() const {
  Json out = Json::object();
  out["status"] = status;
  putOptional(out, "detail", detail);
  putOptional(out, "runtime", runtime);
  out["looking"] = looking;
  out["settled"] = settled;
  out["sources"] = encodeList(sources);
  return out;
}

std::optional<NDISourceList> NDISourceList::decode(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const Json* {
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Json* v = field(key);
    return v ? jsonString(*v) : std::nullopt;
  };
  NDISourceList list;
  auto status = text("status");
  const Json* looking = field("looking");
  const Json* settled = field("settled");
  const Json* sources = field("sources");
  if (!status || !looking || !settled || !sources || !sources->is_array()) return std::nullopt;
  auto lookingFlag = jsonFlag(*looking), settledFlag = jsonFlag(*settled);
  if (!lookingFlag || !settledFlag) return std::nullopt;
  list.status = *status;
  list.detail = text("detail");
  list.runtime = text("runtime");
  list.looking = *lookingFlag;
  list.settled = *settledFlag;
  for (const Json& item : *sources) {
    auto entry = Entry::decode(item);
    // One unreadable entry refuses the whole list, so a caller never takes a shortened list for
    // the full report.
    if (!entry) return std::nullopt;
    list.sources.push_back(std::move(*entry));
  }
  return list;
}

}  // namespace tarvel
