/*
 * Narrows the device list to candidates, then picks one connector among them. A reference that
 * fits exactly one device leaves that device; otherwise the candidates share the card key of the
 * first match, or of the first device when no name is given. Without a port the lowest free
 * connector in the wanted direction wins; with one, the first candidate that can use it. Each
 * failure returns its own sentence, so the order of the checks decides which explanation the user
 * reads.
 */
#include "decklink/DeckLinkLookup.hpp"

#include <algorithm>
#include <cstdint>

#include "decklink/DeckLinkText.hpp"

namespace tarvel {

// Compares just the fields its kind uses: two misses are equal when their sentences are.
bool DeckLinkLookup::operator==(const DeckLinkLookup& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::missing) return text == other.text;
  return device == other.device && port == other.port;
}

// Decimal is tried before hexadecimal, so "10" fits both identifier 10 and identifier 16.
bool DeckLinkLookup::idMatches(int64_t id, std::string_view reference) {
  std::string ref = lowercased(trimmedWhitespace(reference));
  if (ref == std::to_string(id)) return true;
  // The prefix is cut before the sign is read, so "-0x0" fails at its x.
  if (ref.rfind("0x", 0) == 0) ref.erase(0, 2);
  if (ref.empty()) return false;
  // An unsigned hexadecimal parse: an optional sign, digits only, no overflow; "-" passes only zero.
  bool negative = ref[0] == '-';
  size_t at = (ref[0] == '+' || ref[0] == '-') ? 1 : 0;
  if (at == ref.size()) return false;
  uint64_t value = 0;
  for (; at < ref.size(); ++at) {
    char c = ref[at];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    // A value above this bound already uses its top four bits, and the shift would lose them.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return false;
    value = (value << 4) | uint64_t(digit);
  }
  if (negative && value != 0) return false;
  auto bits = uint64_t(id);
  // Identifier 0x1234567890 is also named by "34567890", its low 32 bits.
  return value == bits || value == (bits & 0xFFFFFFFFull);
}

// The caller passes a trimmed reference; here the device's own texts are trimmed.
static bool namesDevice(const DeckLinkDevice& d, const std::string& reference, bool byHandle) {
  if (equalIgnoringCase(trimmedWhitespace(d.displayName), reference)) return true;
  if (d.persistentID && DeckLinkLookup::idMatches(*d.persistentID, reference)) return true;
  return byHandle && d.handle && equalIgnoringCase(trimmedWhitespace(*d.handle), reference);
}

std::optional<DeckLinkDevice> DeckLinkLookup::uniqueMatch(std::string_view reference,
                                                          const std::vector<DeckLinkDevice>& devices) {
  std::string ref(reference);
  const DeckLinkDevice* match = nullptr;
  for (const auto& d : devices) {
    if (!namesDevice(d, ref, true)) continue;
    // A second hit gives the same answer as none, which sends find() on to its search by card.
    if (match) return std::nullopt;
    match = &d;
  }
  if (!match) return std::nullopt;
  return *match;
}

DeckLinkLookup DeckLinkLookup::find(const std::optional<std::string>& name, std::optional<int64_t> port, bool input,
                                    const std::vector<DeckLinkDevice>& devices, const std::set<std::string>& taken) {
  if (devices.empty()) return missing("No DeckLink found");
  std::string reference = name ? trimmedWhitespace(*name) : std::string();
  std::vector<DeckLinkDevice> candidates;
  std::string label;
  if (!reference.empty()) {
    if (auto one = uniqueMatch(reference, devices)) {
      candidates.push_back(*one);
      label = one->displayName;
    } else {
      // Reached with no match or several. Handles don't count here, so one shared by several
      // devices ends as not found.
      std::vector<DeckLinkDevice> matches;
      for (const auto& d : devices)
        if (namesDevice(d, reference, false)) matches.push_back(d);
      if (matches.empty()) {
        std::vector<std::string> names;
        for (const auto& d : devices)
          if (std::find(names.begin(), names.end(), d.displayName) == names.end()) names.push_back(d.displayName);
        return missing("No DeckLink called “" + reference + "”. This computer has " + joinedWithOr(names) + ".");
      }
      // Matches may lie on different cards: the first match's card wins, and just the matches on
      // it stay.
      const std::string card = matches.front().cardKey();
      for (const auto& d : matches)
        if (d.cardKey() == card) candidates.push_back(d);
      label = matches.front().modelName;
    }
  } else {
    const std::string card = devices.front().cardKey();
    for (const auto& d : devices)
      if (d.cardKey() == card) candidates.push_back(d);
    label = devices.front().modelName;
  }

  if (!port) {
    std::vector<DeckLinkDevice> free;
    for (const auto& d : candidates)
      if (!taken.count(d.useKey())) free.push_back(d);
    // Devices without a usable connector sink to the end: numbers 3, none, 1 become 1, 3, none.
    // Equal numbers keep the list's order.
    std::stable_sort(free.begin(), free.end(), [input](const DeckLinkDevice& a, const DeckLinkDevice& b) {
      auto ca = a.connector(input), cb = b.connector(input);
      if (!ca) return false;
      if (!cb) return true;
      return ca->number < cb->number;
    });
    for (const auto& d : free)
      if (auto c = d.connector(input)) return found(d, c->number);
    // Fewer free devices than candidates means some were in `taken`, which calls for a different
    // sentence.
    if (input && free.size() < candidates.size())
      return missing("Every connector of " + label +
                     " that can take a signal in sends an output. Say which one (the port).");
    if (input) return missing("No connector of " + label + " can take a signal in, in this profile.");
    return missing("No connector of " + label + " can send. Say which one (the port).");
  }

  const int64_t p = *port;
  const std::string sdi = "SDI " + std::to_string(p);
  // Remembered for the message while the search goes on, since a later candidate may have the same
  // number in the wanted direction.
  const DeckLinkDevice* firstWithPort = nullptr;
  for (const auto& d : candidates) {
    for (const auto& c : d.connectors()) {
      if (c.number != p) continue;
      if (!firstWithPort) firstWithPort = &d;
      if (input ? c.input : c.output) return found(d, p);
    }
  }
  if (firstWithPort) {
    if (input)
      return missing(sdi + " (" + firstWithPort->displayName +
                     ") can’t take a signal in, in this profile. Pick a profile that lets it in Desktop Video Setup.");
    return missing(sdi + " (" + firstWithPort->displayName +
                   ") can’t send in this profile. Pick a profile that lets it in Desktop Video Setup.");
  }
  if (candidates.size() == 1) {
    const auto& only = candidates.front();
    return missing(only.displayName + " is " + only.portsText() + ", not " + sdi + ".");
  }
  // An inactive device is copied and read as half duplex, to learn whether the asked connector
  // would exist under such a profile.
  for (const auto& d : candidates) {
    if (d.duplex != DeckLinkDuplex::inactive) continue;
    DeckLinkDevice halfDuplex = d;
    halfDuplex.duplex = DeckLinkDuplex::half;
    for (const auto& c : halfDuplex.connectors()) {
      if (c.number == p)
        return missing(sdi + " of " + label + " is off in this profile (" + d.displayName + "). " +
                       "Pick a half-duplex profile in Desktop Video Setup.");
    }
  }
  // Sorting puts the lowest and highest at the ends: 4, 1, 3, 2 reads "SDI 1–4".
  std::vector<int64_t> numbers;
  for (const auto& d : candidates)
    for (const auto& c : d.connectors()) numbers.push_back(c.number);
  std::sort(numbers.begin(), numbers.end());
  std::string range = numbers.empty() ? "none in this profile"
                                      : "SDI " + std::to_string(numbers.front()) + "–" + std::to_string(numbers.back());
  return missing(label + " has no " + sdi + ". It has " + range + ".");
}

}  // namespace tarvel
