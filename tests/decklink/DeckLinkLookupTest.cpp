// Resolving a layout's DeckLink reference to a device and a connector, and every sentence that
// says what to change instead.

#include <gtest/gtest.h>

#include "DeviceValues.hpp"
#include "decklink/DeckLinkLookup.hpp"

namespace tarvel::testing {
namespace {

using L = DeckLinkLookup;

// Builds device lists by hand and checks what DeckLinkLookup::find makes of a name, a port and a
// direction, without loading a driver. Each answer is either a device with its port or a sentence,
// and the two are compared whole, so a change in wording fails a test. The order of a list
// matters, because the first card wins when nothing else decides. The last test leaves find aside
// and checks how a written identifier is matched.
std::vector<DeckLinkDevice> duo() {
  return {duoFull(0), duoFull(1), duoFull(2), duoFull(3)};
}

// Eight half-duplex sub-devices with one connector each, all in group 0xABC so that they count as
// one card. The connector isn't the index plus one: the tests expect index 0 on SDI 1, index 2 on
// SDI 5 and index 7 on SDI 8.
std::vector<DeckLinkDevice> quad() {
  std::vector<DeckLinkDevice> devices;
  for (int i = 0; i < 8; ++i)
    devices.push_back(deviceValue("DeckLink Quad 2", "DeckLink Quad 2 (" + std::to_string(i + 1) + ")", i, 8,
                                  DeckLinkDuplex::half, true, true, 0xABC, 0x2000 + i));
  return devices;
}

// Appends the lists in argument order and keeps duplicates; tests rely on this to say which card
// comes first.
template <class... Lists>
std::vector<DeckLinkDevice> joined(Lists... lists) {
  std::vector<DeckLinkDevice> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// Used only for failure messages. A missing result has no device to name, so its sentence is shown
// instead.
std::string describe(const L& l) {
  return l.kind == L::Kind::found ? l.device->displayName + " port " + std::to_string(l.port) : l.text;
}

TEST(DeckLinkLookupTest, FindsADeviceAndConnector) {
  const auto both = joined(duo(), quad());
  // Marks the first Duo sub-device as used by an output. An input without a port then moves on to
  // the second one and SDI 3, while an input that asks for port 1 still gets the first.
  const std::set<std::string> firstTaken = {duoFull(0).useKey()};
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<int64_t> port;
    bool input;
    std::vector<DeckLinkDevice> devices;
    std::set<std::string> taken;
    L expected;
  };
  // Both cards are in each list, so a case without a name also shows that the Duo, being first, is
  // preferred. Decimal 6699 is 0x1A2B, the first sub-device's identifier.
  const Case cases[] = {
      {"first card, lowest output", std::nullopt, std::nullopt, false, both, {}, L::found(duoFull(0), 2)},
      {"first card, lowest input", std::nullopt, std::nullopt, true, both, {}, L::found(duoFull(0), 1)},
      {"inputs skip devices outputs use", std::nullopt, std::nullopt, true, both, firstTaken, L::found(duoFull(1), 3)},
      {"a port ignores that", std::nullopt, 1, true, both, firstTaken, L::found(duoFull(0), 1)},
      {"blank name is no name", "  \n", std::nullopt, false, both, {}, L::found(duoFull(0), 2)},
      {"display name, any case and spaces",
       "  deckLINK quad 2 (3) ",
       std::nullopt,
       false,
       both,
       {},
       L::found(quad()[2], 5)},
      {"identifier, report form", "0x00001A2C", std::nullopt, false, both, {}, L::found(duoFull(1), 4)},
      {"identifier, lower case", "00001a2c", std::nullopt, true, both, {}, L::found(duoFull(1), 3)},
      {"identifier, decimal", "6699", std::nullopt, true, both, {}, L::found(duoFull(0), 1)},
      {"a named card's port", "DeckLink Quad 2 (8)", 8, true, both, {}, L::found(quad()[7], 8)},
      {"port on the first card", std::nullopt, 4, false, both, {}, L::found(duoFull(1), 4)},
  };
  for (const auto& c : cases) {
    L got = L::find(c.name, c.port, c.input, c.devices, c.taken);
    EXPECT_TRUE(got == c.expected) << c.what << ": " << describe(got);
  }
}

TEST(DeckLinkLookupTest, SentencesForWhatCannotBeFound) {
  // The two flags at the end are playing and capturing, in that order; each of these devices has
  // just one of them, so the other direction must give a sentence.
  const auto captureOnly = deviceValue("DeckLink Mini Recorder", "Recorder", 0, 1, std::nullopt, false, true);
  const auto playOnly = deviceValue("DeckLink Mini Monitor", "Monitor", 0, 1, std::nullopt, true, false);
  // A Duo 2 whose second sub-device is off: in a half-duplex profile it would own SDI 3.
  auto halfOff = duo();
  halfOff[1].duplex = DeckLinkDuplex::inactive;
  // Only the sub-devices behind SDI 1 to 4 are kept, so a request for SDI 3 leads to the one just
  // switched off.
  halfOff.resize(2);
  // A card of two whose only active connector is SDI 2.
  auto lone = std::vector<DeckLinkDevice>{
      deviceValue("DeckLink Duo 2", "Lone (1)", 0, 2, DeckLinkDuplex::inactive, false, false, 0x77),
      deviceValue("DeckLink Duo 2", "Lone (2)", 1, 2, DeckLinkDuplex::half, true, true, 0x77)};
  // In the Duo's profile only the first two sub-devices have connectors, so with both taken no
  // input is left to choose by default.
  const std::set<std::string> bothTaken = {duoFull(0).useKey(), duoFull(1).useKey()};
  struct Case {
    std::optional<std::string> name;
    std::optional<int64_t> port;
    bool input;
    std::vector<DeckLinkDevice> devices;
    std::set<std::string> taken;
    std::string text;
  };
  // In the "Main" case an extra Duo device repeats the name "DeckLink Duo 2 (1)", and the sentence
  // lists that name once. Port cases with a device name say which connectors that device has;
  // those without one speak of the card's range, for 0 and negative ports too.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, {}, {}, "No DeckLink found"},
      {"Main",
       std::nullopt,
       false,
       joined(duo(), std::vector{duoFull(0, 0x99)}),
       {},
       "No DeckLink called “Main”. This computer has DeckLink Duo 2 (1), DeckLink Duo 2 (2), DeckLink Duo 2 (3) or "
       "DeckLink Duo 2 (4)."},
      {std::nullopt, std::nullopt, true, duo(), bothTaken,
       "Every connector of DeckLink Duo 2 that can take a signal in sends an output. Say which one (the port)."},
      {std::nullopt,
       std::nullopt,
       true,
       {playOnly},
       {},
       "No connector of DeckLink Mini Monitor can take a signal in, in this profile."},
      {std::nullopt,
       std::nullopt,
       false,
       {captureOnly},
       {},
       "No connector of DeckLink Mini Recorder can send. Say which one (the port)."},
      {std::nullopt,
       2,
       true,
       duo(),
       {},
       "SDI 2 (DeckLink Duo 2 (1)) can’t take a signal in, in this profile. Pick a profile that lets it in Desktop "
       "Video Setup."},
      {std::nullopt,
       1,
       false,
       duo(),
       {},
       "SDI 1 (DeckLink Duo 2 (1)) can’t send in this profile. Pick a profile that lets it in Desktop Video Setup."},
      {"DeckLink Duo 2 (1)", 3, false, duo(), {}, "DeckLink Duo 2 (1) is SDI 1 and 2, not SDI 3."},
      {"DeckLink Duo 2 (3)", 3, false, duo(), {}, "DeckLink Duo 2 (3) is no connector in this profile, not SDI 3."},
      {std::nullopt,
       3,
       false,
       halfOff,
       {},
       "SDI 3 of DeckLink Duo 2 is off in this profile (DeckLink Duo 2 (2)). Pick a half-duplex profile in Desktop "
       "Video Setup."},
      {std::nullopt, 9, false, quad(), {}, "DeckLink Quad 2 has no SDI 9. It has SDI 1–8."},
      {std::nullopt, 0, true, quad(), {}, "DeckLink Quad 2 has no SDI 0. It has SDI 1–8."},
      {std::nullopt, -1, true, quad(), {}, "DeckLink Quad 2 has no SDI -1. It has SDI 1–8."},
      {std::nullopt, 5, false, lone, {}, "DeckLink Duo 2 has no SDI 5. It has SDI 2–2."},
      {"DeckLink Quad 2 (1)", 0, false, quad(), {}, "DeckLink Quad 2 (1) is SDI 1, not SDI 0."},
  };
  for (const auto& c : cases) {
    L got = L::find(c.name, c.port, c.input, c.devices, c.taken);
    EXPECT_TRUE(got == L::missing(c.text)) << describe(got);
  }
}

TEST(DeckLinkLookupTest, SharedNamesAndHandles) {
  // Two cards of one model whose sub-devices are called alike: the first match's card wins.
  auto cardA = duo();
  auto cardB = std::vector<DeckLinkDevice>{duoFull(0, 0xB), duoFull(1, 0xB)};
  // The names stay the same as on the first card, but the identifiers differ, so the comparison
  // can tell which card was picked.
  for (auto& d : cardB) d.persistentID = *d.persistentID + 0x100;
  auto got = L::find("DeckLink Duo 2 (2)", std::nullopt, false, joined(cardA, cardB), {});
  EXPECT_TRUE(got == L::found(cardA[1], 4)) << describe(got);
  // The same lookup with the cards swapped gives the other card, so the choice rests on list order
  // alone.
  got = L::find("DeckLink Duo 2 (2)", std::nullopt, false, joined(cardB, cardA), {});
  EXPECT_TRUE(got == L::found(cardB[1], 4)) << describe(got);

  // A handle names a device when it alone does; a display name beats another device's handle.
  auto x = deviceValue("DeckLink Mini Monitor", "Left", 0, 1, std::nullopt, true, false);
  // The spaces and the capital are deliberate: "main" must still match, so handles are compared
  // trimmed and without regard to case.
  x.handle = " Main ";
  auto y = deviceValue("DeckLink Mini Monitor", "Right", 0, 1, std::nullopt, true, false);
  got = L::find("main", std::nullopt, false, {x, y}, {});
  EXPECT_TRUE(got == L::found(x, 1)) << describe(got);
  // Now both devices answer to "main". The display name wins although the device with the matching
  // handle comes first in the list.
  y.displayName = "MAIN";
  got = L::find("main", std::nullopt, false, {x, y}, {});
  EXPECT_TRUE(got == L::found(y, 1)) << describe(got);
}

TEST(DeckLinkLookupTest, IdentifierReferences) {
  // Wider than 32 bits: its low half is 0x00001A2B and the whole is 21474843179 in decimal.
  const int64_t wide = 0x500001A2B;
  // Hex may give the whole value or just its low 32 bits, so "00001A2B" matches. Decimal must give
  // the whole value, so "6699" doesn't, although it equals the low half. The full text has to be a
  // number after trimming: "1a2b!" and a bare "0x" fail, as do 17 hex digits, which don't fit in
  // 64 bits.
  const std::pair<const char*, bool> cases[] = {
      {"6699", false},         {"0x500001A2B", true}, {"500001a2b", true}, {"00001A2B", true},
      {" 0X00001a2b\n", true}, {"21474843179", true}, {"0x", false},       {"", false},
      {"1a2b!", false},        {"-0", false},         {"+1A2B", true},     {"1ffffffffffffffff", false},
  };
  for (const auto& [reference, matches] : cases) EXPECT_EQ(L::idMatches(wide, reference), matches) << reference;
  EXPECT_TRUE(L::idMatches(6699, "6699"));
  EXPECT_TRUE(L::idMatches(-5, "-5"));
  EXPECT_TRUE(L::idMatches(0, "-0"));
  // The low 32 bits of -1 are all ones, so eight hex F digits match a negative identifier.
  EXPECT_TRUE(L::idMatches(-1, "FFFFFFFF"));
}

}  // namespace
}  // namespace tarvel::testing
