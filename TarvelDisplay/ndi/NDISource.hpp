// NDI source names and the NDI report.
//
// NDI names every source MACHINE (SOURCE). People type the name of the source an input should
// show, so names are split into their halves and a wanted name is matched forgivingly (case, outer
// blanks, with or without the machine) but never by guessing between two candidates.
// NDISourceList is the NDI report that GET /ndi/sources answers and the status window shows.
//
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/JsonFwd.hpp"

namespace tarvel {

struct NDISource {
  std::string name;                // the full NDI name, usually MACHINE (SOURCE)
  std::optional<std::string> url;  // the runtime's URL address, when it gives one
  bool operator==(const NDISource&) const = default;
};

namespace NDISourceName {

struct Split {
  std::optional<std::string> machine;  // nothing when the name is not MACHINE (SOURCE)
  std::string source;                  // the SOURCE half, or the whole trimmed name
  bool operator==(const Split&) const = default;
};

struct Found {
  NDISource source;
  bool operator==(const Found&) const = default;
};
struct Ambiguous {
  std::vector<NDISource> sources;  // two or more, by name (code point order)
  bool operator==(const Ambiguous&) const = default;
};
struct None {
  bool operator==(const None&) const = default;
};
using Match = std::variant<Found, Ambiguous, None>;

Split split(std::string_view name);
// Whole name first, then machine and source when the wanted name has both, else the source half.
Match match(std::string_view wanted, const std::vector<NDISource>& sources);

// Unicode white space and line breaks off both ends.
std::string trimmed(std::string_view text);
// Unicode default lowercasing, independent of the locale.
std::string lowercased(std::string_view text);

}  // namespace NDISourceName

struct NDISourceList {
  struct Entry {
    std::string name;
    std::optional<std::string> machine;
    std::string source;
    bool ours = false;  // one of this program's own NDI outputs

    Json encode() const;
    static std::optional<Entry> decode(const Json& json);
    bool operator==(const Entry&) const = default;
  };

  std::string status = "notBuilt";  // "ready", "unavailable" or "notBuilt"
  std::optional<std::string> detail;
  std::optional<std::string> runtime;  // "<version>, <where it was found>"
  bool looking = false;
  bool settled = false;
  std::vector<Entry> sources;

  Json encode() const;
  // Strict: status, looking, settled and sources (and each entry's name, source and ours) must be
  // there with their types.
  static std::optional<NDISourceList> decode(const Json& json);
  bool operator==(const NDISourceList&) const = default;
};

}  // namespace tarvel
