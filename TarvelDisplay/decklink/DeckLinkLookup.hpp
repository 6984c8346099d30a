// Turns a layout's DeckLink reference (an optional name, an optional connector number) into one
// device and one SDI connector, or into the sentence that tells the user what to change.
//
// Thread rules: pure functions over the device list they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decklink/DeckLinkDevice.hpp"

namespace tarvel {

struct DeckLinkLookup {
  enum class Kind { found, missing };
  Kind kind = Kind::missing;
  std::optional<DeckLinkDevice> device;  // found
  int64_t port = 0;                      // found
  std::string text;                      // missing

  static DeckLinkLookup found(DeckLinkDevice device, int64_t port) {
    return {Kind::found, std::move(device), port, {}};
  }
  static DeckLinkLookup missing(std::string text) { return {Kind::missing, std::nullopt, 0, std::move(text)}; }
  bool operator==(const DeckLinkLookup& other) const;

  // `taken`: the use keys of devices that the layout's outputs use (inputs only).
  static DeckLinkLookup find(const std::optional<std::string>& name, std::optional<int64_t> port, bool input,
                             const std::vector<DeckLinkDevice>& devices, const std::set<std::string>& taken);
  // The one device a trimmed, non-empty reference names (display name, identifier or handle).
  static std::optional<DeckLinkDevice> uniqueMatch(std::string_view reference,
                                                   const std::vector<DeckLinkDevice>& devices);
  // The reference names the identifier: its decimal text, or hexadecimal (with or without "0x")
  // equal to the whole 64 bits or to the low 32.
  static bool idMatches(int64_t id, std::string_view reference);
};

}  // namespace tarvel
