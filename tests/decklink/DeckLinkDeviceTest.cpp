// Devices: the connectors each owns per profile, its keys, and the device report with its JSON and
// one-line summaries.

#include <gtest/gtest.h>

#include "DeviceValues.hpp"
#include "decklink/DeckLinkDevice.hpp"
#include "model/Json.hpp"

namespace tarvel::testing {
namespace {

using C = DeckLinkDevice::Connector;

// Mind the order of the two flags: deviceValue takes playback before capture, while a Connector
// holds its number, then input, then output. Row "b" plays but doesn't capture, so it passes true,
// false and expects {3, false, true}.
TEST(DeckLinkDeviceTest, ConnectorsPerProfile) {
  const auto half = DeckLinkDuplex::half, full = DeckLinkDuplex::full, off = DeckLinkDuplex::inactive;
  struct Case {
    DeckLinkDevice device;
    std::vector<C> connectors;
    std::string ports;
  };
  // With an even split, the lower half of the sub-device indexes takes the odd connectors and the
  // upper half the even ones: index 1 of 4 gives SDI 3, index 5 of 8 gives SDI 4. In full duplex a
  // Duo 2 device owns a neighbouring pair, input first, and keeps both even when it neither plays
  // nor captures. An inactive device owns none, and index -3 of 0 still gives SDI 1.
  const Case cases[] = {
      // Duo 2, four half-duplex sub-devices: SDI 1, 3, 2, 4.
      {deviceValue("DeckLink Duo 2", "a", 0, 4, half, true, true), {{1, true, true}}, "SDI 1"},
      {deviceValue("DeckLink Duo 2", "b", 1, 4, half, true, false), {{3, false, true}}, "SDI 3"},
      {deviceValue("DeckLink Duo 2", "c", 2, 4, half, false, true), {{2, true, false}}, "SDI 2"},
      {deviceValue("DeckLink Duo 2", "d", 3, 4, half, true, true), {{4, true, true}}, "SDI 4"},
      // Duo 2, two full-duplex sub-devices and two off.
      {duoFull(0), {{1, true, false}, {2, false, true}}, "SDI 1 and 2"},
      {duoFull(1), {{3, true, false}, {4, false, true}}, "SDI 3 and 4"},
      {duoFull(2), {}, "no connector in this profile"},
      {deviceValue("DeckLink Quad 2", "q", 5, 8, half, true, true), {{4, true, true}}, "SDI 4"},
      {deviceValue("DeckLink Quad 2", "q", 0, 1, half, true, true), {{1, true, true}}, "SDI 1"},
      {deviceValue("DeckLink 8K Pro Mini", "k", 1, 4, half, true, true), {{3, true, true}}, "SDI 3"},
      // Only the exact names count for Duo 2 and Quad 2; odd counts number straight on.
      {deviceValue("DeckLink Duo 2 Mini", "m", 1, 4, half, true, true), {{2, true, true}}, "SDI 2"},
      {deviceValue("DeckLink Duo 2", "o", 1, 3, half, true, true), {{2, true, true}}, "SDI 2"},
      {deviceValue("DeckLink Mini Recorder", "r", -3, 0, std::nullopt, false, true), {{1, true, false}}, "SDI 1"},
      {deviceValue("DeckLink Quad 2", "x", 0, 8, off, true, true), {}, "no connector in this profile"},
      {deviceValue("DeckLink Duo 2", "f", 0, 4, full, false, false),
       {{1, false, false}, {2, false, false}},
       "SDI 1 and 2"},
  };
  for (const auto& c : cases) {
    // All rows share the two expectations below, so the trace is what tells which device failed.
    SCOPED_TRACE(c.device.modelName + " " + c.device.displayName);
    EXPECT_EQ(c.device.connectors(), c.connectors);
    EXPECT_EQ(c.device.portsText(), c.ports);
  }
  // The argument picks the direction: true asks for the connector that takes a signal, false for
  // the one that sends. An inactive device has neither, so the answer is empty.
  EXPECT_EQ(duoFull(0).connector(true), (C{1, true, false}));
  EXPECT_EQ(duoFull(0).connector(false), (C{2, false, true}));
  EXPECT_EQ(duoFull(3).connector(false), std::nullopt);
}

TEST(DeckLinkDeviceTest, KeysAndIdentifiers) {
  // The text is the low 32 bits as eight uppercase hex digits, padded with zeros: 6699 is 0x1A2B.
  // Higher bits are dropped, so 0x123456789A keeps just 3456789A, and -1 becomes all F.
  EXPECT_EQ(deckLinkIDText(6699), "00001A2B");
  EXPECT_EQ(deckLinkIDText(0x123456789A), "3456789A");
  EXPECT_EQ(deckLinkIDText(-1), "FFFFFFFF");
  EXPECT_EQ(duoFull(0).cardKey(), "group:00C0FFEE");
  EXPECT_EQ(duoFull(0).useKey(), "id:00001A2B");
  // This device shows the fallbacks: the card key uses the model instead of a group, and the use
  // key joins model, sub-device index and display name instead of an ID.
  auto loose = deviceValue("DeckLink Mini Monitor", "Mini (1)", 2, 1, std::nullopt, true, false);
  EXPECT_EQ(loose.cardKey(), "model:DeckLink Mini Monitor");
  EXPECT_EQ(loose.useKey(), "DeckLink Mini Monitor|2|Mini (1)");
  // Equality leaves out what does not say what the device is.
  auto other = duoFull(0);
  other.handle = "elsewhere";
  other.topologicalID = 9;
  other.minimumPreroll = 4;
  other.formatDetection = true;
  EXPECT_EQ(other, duoFull(0));
  // The same value was still equal one line earlier, so the busy flag alone makes the difference:
  // a device that starts playing counts as changed.
  other.playbackBusy = true;
  EXPECT_NE(other, duoFull(0));
}

TEST(DeckLinkDeviceTest, ReportRecordsAndSummaries) {
  auto first = DeckLinkDeviceList::Device::of(duoFull(0), {"Main"});
  // The whole text is compared, so a new, renamed or dropped key shows up here. Keys come out in
  // alphabetical order, and empty lists are written as [] instead of being left out. The
  // sub-device at index 0 is reported as subDevice 1.
  EXPECT_EQ(
      dumpCompact(first.encode()).value(),
      R"j({"busy":[],"captures":true,"duplex":"full","formatDetection":false,"group":"00C0FFEE","id":"00001A2B",)j"
      R"j("keying":[],"model":"DeckLink Duo 2","name":"DeckLink Duo 2 (1)","outputModes":[],"outputPorts":[2],)j"
      R"j("plays":true,"ports":[1,2],"profile":"2dfd","profiles":[{"active":true,"id":"2dfd","name":"two sub-devices, full )j"
      R"j(duplex"},{"active":false,"id":"4dhd","name":"four sub-devices, half duplex"}],"subDevice":1,)j"
      R"j("subDevices":4,"usedBy":["Main"]})j");
  EXPECT_EQ(first.summary(),
            "SDI 1 and 2 · in on SDI 1, out on SDI 2 at once · two sub-devices, full duplex · used by Main");

  auto off = DeckLinkDeviceList::Device::of(duoFull(3), {});
  // A missing ID leaves the key out altogether; it isn't written as null.
  EXPECT_FALSE(off.encode().contains("id"));
  EXPECT_EQ(off.summary(), "No connector in this profile · neither sends nor takes · two sub-devices, full duplex");

  // Half duplex with both directions reads "sends or takes", as the one connector does one at a
  // time; a full-duplex device says "at once" instead.
  auto busy = deviceValue("DeckLink Duo 2", "DeckLink Duo 2 (2)", 1, 4, DeckLinkDuplex::half, true, true);
  busy.playbackBusy = busy.captureBusy = true;
  busy.internalKeying = busy.externalKeying = true;
  busy.profileID = 0x34646864;  // active profile not in the list: no phrase
  auto busyReport = DeckLinkDeviceList::Device::of(busy, {"Main", "Camera"});
  EXPECT_EQ(busyReport.busy, (std::vector<std::string>{"playback", "capture"}));
  EXPECT_EQ(busyReport.keying, (std::vector<std::string>{"internal", "external"}));
  EXPECT_EQ(busyReport.summary(), "SDI 3 · sends or takes · busy (playback, capture) · used by Main, Camera");
  // An output the display doesn't draw (past the layout's pixel budget) is said apart, not as a user.
  const std::pair<std::set<std::string>, const char*> undrawn[] = {
      {{"Main"}, "used by Camera · Main isn’t drawn (past the layout’s pixel budget)"},
      {{"Main", "Camera"}, "Main, Camera aren’t drawn (past the layout’s pixel budget)"},
      {{"Elsewhere"}, "used by Main, Camera"},
  };
  // Undrawn names move out of "used by" into their own phrase. With both undrawn, the "used by"
  // part disappears, and a name that doesn't use this device, such as Elsewhere, changes nothing.
  for (const auto& [notDrawn, use] : undrawn)
    EXPECT_EQ(busyReport.summary(notDrawn), std::string("SDI 3 · sends or takes · busy (playback, capture) · ") + use);
  struct Direction {
    DeckLinkDuplex duplex;
    bool plays, captures;
    const char* summary;
  };
  const Direction directions[] = {
      {DeckLinkDuplex::half, true, false, "SDI 3 · sends"},
      {DeckLinkDuplex::half, false, true, "SDI 3 · takes"},
      // Full duplex on a card that pairs its connectors: one port of the two sends.
      {DeckLinkDuplex::full, true, false, "SDI 3 and 4 · sends on SDI 4"},
      {DeckLinkDuplex::full, false, true, "SDI 3 and 4 · takes"},
  };
  // Each row runs on index 1 of 4, so half duplex gives SDI 3 alone and full duplex the pair 3 and
  // 4.
  for (const auto& [duplex, plays, captures, text] : directions) {
    auto d = deviceValue("DeckLink Duo 2", "x", 1, 4, duplex, plays, captures);
    EXPECT_EQ(DeckLinkDeviceList::Device::of(d, {}).summary(), text);
  }
  // A full-duplex device of a card with one connector per sub-device sends and takes on it.
  auto single = deviceValue("DeckLink Mini Monitor", "x", 0, 1, DeckLinkDuplex::full, true, true);
  EXPECT_EQ(DeckLinkDeviceList::Device::of(single, {}).summary(), "SDI 1 · in and out at once");

  // The three devices cover a full record, one without an ID or connectors, and one with busy,
  // keying and several users, so the round trip passes through both filled and empty fields.
  DeckLinkDeviceList report{"ready", std::nullopt, "15.3.1", "16.0, 15.3.1 interfaces", {first, off, busyReport}};
  auto decoded = DeckLinkDeviceList::decode(report.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, report);
  // Unset driver and sdk are left out, but the device list is written even when empty, because
  // decoding requires it.
  EXPECT_EQ(dumpCompact(DeckLinkDeviceList{"notBuilt", "DeckLink support isn’t in this build"}.encode()).value(),
            R"({"detail":"DeckLink support isn’t in this build","devices":[],"status":"notBuilt"})");
}

TEST(DeckLinkDeviceTest, ReportReadingIsStrict) {
  Json device = DeckLinkDeviceList::Device::of(duoFull(0), {}).encode();
  auto withDevice = [](const Json& d) { return Json{{"status", "ready"}, {"devices", Json::array({d})}}; };
  // The unchanged record must decode first; otherwise the refusals below could come from something
  // other than the one change each makes.
  ASSERT_TRUE(DeckLinkDeviceList::decode(withDevice(device)));
  Json nullOptional = device;
  // For an optional field null reads the same as a missing key, so neither makes the record fail.
  nullOptional["id"] = nullptr;
  nullOptional["profile"] = nullptr;
  auto read = DeckLinkDeviceList::decode(withDevice(nullOptional));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->devices[0].id, std::nullopt);
  for (const char* key : {"name", "ports", "outputPorts", "plays", "usedBy", "profiles", "subDevice"}) {
    Json broken = device;
    // Each round starts from a fresh copy, so exactly one key is missing. One bad device is enough
    // to refuse the whole report.
    broken.erase(key);
    EXPECT_FALSE(DeckLinkDeviceList::decode(withDevice(broken))) << key;
  }
  Json wrongType = device;
  wrongType["plays"] = "yes";
  EXPECT_FALSE(DeckLinkDeviceList::decode(withDevice(wrongType)));
  // Starting again from the good record undoes the wrong "plays", so the next refusal is down to
  // "ports" alone.
  wrongType = device;
  // One element of the wrong type spoils the list: the "2" is neither converted nor skipped.
  wrongType["ports"] = Json::array({1, "2"});
  EXPECT_FALSE(DeckLinkDeviceList::decode(withDevice(wrongType)));
  // Status and devices are both required at the top level, even when the list would be empty.
  EXPECT_FALSE(DeckLinkDeviceList::decode(Json{{"status", "ready"}}));
  EXPECT_FALSE(DeckLinkDeviceList::decode(Json{{"devices", Json::array()}}));
}

}  // namespace
}  // namespace tarvel::testing
