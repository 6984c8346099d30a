// Layout records: lenient reading, defaults that differ between outputs and inputs, writing back,
// canonical-equivalence lookups.
#include <gtest/gtest.h>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenLayout.hpp"

namespace tarvel {
namespace {

// Reports a text that does not decode and carries on with an empty layout.
ScreenLayout layout(std::string_view text) {
  auto l = ScreenLayout::decode(J(text));
  EXPECT_TRUE(l.has_value()) << text;
  return l.value_or(ScreenLayout{});
}

// One word in two Unicode spellings, five bytes and six, so a byte comparison would call them
// different.
constexpr const char* kNFC = "caf\xC3\xA9";   // é precomposed
constexpr const char* kNFD = "cafe\xCC\x81";  // e + combining acute

TEST(ScreenLayout, EmptyObjectReadsAsDefaultsAndWritesAllFiveKeys) {
  ScreenLayout l = layout("{}");
  EXPECT_EQ(l, ScreenLayout{});
  EXPECT_EQ(l.encode(), J(R"({"version":1,"revision":0,"canvases":[],"outputs":[],"inputs":[]})"));
}

TEST(ScreenLayout, OnlyNonObjectsFail) {
  for (const char* text : {"[]", "null", "\"x\"", "5", "true"})
    EXPECT_FALSE(ScreenLayout::decode(J(text)).has_value()) << text;
}

// A record without its required text is dropped and the others close up: "b", fourth in the input,
// lands at index 1. The same holds one level down, where slices without a usable canvas go but
// their output stays.
TEST(ScreenLayout, ListsDropElementsThatFailAndKeepOrder) {
  ScreenLayout l = layout(R"({"canvases":[{"id":"a"},{"name":"no id"},5,{"id":"b"}],
      "outputs":[{"id":"o","slices":[{"fit":"fill"},{"canvas":"a"},{"canvas":7}]},{"id":3}],
      "inputs":[null,{"id":"i"}]})");
  ASSERT_EQ(l.canvases.size(), 2u);
  EXPECT_EQ(l.canvases[0].id, "a");
  EXPECT_EQ(l.canvases[1].id, "b");
  ASSERT_EQ(l.outputs.size(), 1u);
  ASSERT_EQ(l.outputs[0].slices.size(), 1u);
  EXPECT_EQ(l.outputs[0].slices[0].canvas, "a");
  ASSERT_EQ(l.inputs.size(), 1u);
}

TEST(ScreenLayout, ListFieldsThatAreNotArraysAreEmptyAndTheRestStillReads) {
  for (const char* canvases : {"{}", "\"a\"", "7"}) {
    ScreenLayout l =
        layout(std::string(R"({"version":3,"revision":12,"outputs":[{"id":"o"}],"canvases":)") + canvases + "}");
    EXPECT_TRUE(l.canvases.empty()) << canvases;
    EXPECT_EQ(l.version, 3);
    EXPECT_EQ(l.revision, 12);
    EXPECT_EQ(l.outputs.size(), 1u);
  }
}

// 4.0 is whole and reads as 4, whereas 2.5 is not rounded but gives the default 0, and digits in a
// string are not parsed. A negative number passes unchanged.
TEST(ScreenLayout, IntegersTakeTheirDefaultUnlessWhole) {
  struct Case {
    const char* revision;
    int64_t expected;
  } cases[] = {{"4", 4}, {"4.0", 4}, {"2.5", 0}, {"\"2\"", 0}, {"null", 0}, {"-7", -7}};
  for (const auto& c : cases)
    EXPECT_EQ(layout(std::string(R"({"revision":)") + c.revision + "}").revision, c.expected) << c.revision;
}

// The name falls back to the id. Placement has no default, so it is left out when writing instead
// of appearing as null.
TEST(ScreenLayout, CanvasWithOnlyAnIdTakesDefaultsAndWritesEverythingButPlacement) {
  ScreenCanvas c = *ScreenCanvas::decode(J(R"({"id":"main"})"));
  EXPECT_EQ(c.name, "main");
  EXPECT_EQ(c.size, (ScreenSize{1920, 1080}));
  EXPECT_TRUE(c.areas.empty());
  EXPECT_TRUE(c.backdrop);
  EXPECT_EQ(c.background, (ScreenColor{0, 0, 0, 1}));
  EXPECT_FALSE(c.placement.has_value());
  EXPECT_EQ(c.encode(), J(R"({"id":"main","name":"main","size":{"width":1920,"height":1080},"areas":[],
      "backdrop":true,"background":{"r":0,"g":0,"b":0,"a":1}})"));
}

// A number is not converted to an id, and a name does not stand in for one. For a slice the
// required text is its canvas.
TEST(ScreenLayout, RequiredIdsFailTheirRecord) {
  for (const char* text : {"{}", R"({"id":null})", R"({"id":5,"name":"x"})"}) {
    EXPECT_FALSE(ScreenCanvas::decode(J(text))) << text;
    EXPECT_FALSE(ScreenArea::decode(J(text))) << text;
    EXPECT_FALSE(ScreenOutput::decode(J(text))) << text;
    EXPECT_FALSE(ScreenInput::decode(J(text))) << text;
  }
  EXPECT_FALSE(ScreenSlice::decode(J(R"({"from":{"x":1}})")));
}

TEST(ScreenLayout, DeviceDefaultsDifferBetweenOutputsAndInputs) {
  using Kind = ScreenDevice::Kind;
  // Two defaults are at work. When the member is missing, null or not an object, the field's
  // default applies: preview for an output, deckLink for an input. Once there is an object, the
  // device record decides, and a missing or unknown kind gives preview on both sides.
  struct Case {
    const char* device;  // the "device" member, or empty for none
    Kind output;
    Kind input;
  } cases[] = {
      {"", Kind::preview, Kind::deckLink},
      {R"("device":null,)", Kind::preview, Kind::deckLink},
      {R"("device":"ndi",)", Kind::preview, Kind::deckLink},  // not an object: the field's default
      {R"("device":{},)", Kind::preview, Kind::preview},
      {R"("device":{"kind":"Projector"},)", Kind::preview, Kind::preview},
      {R"("device":{"kind":7},)", Kind::preview, Kind::preview},
      {R"("device":{"kind":"ndi","name":"Cam"},)", Kind::ndi, Kind::ndi},
      {R"("device":{"kind":"display"},)", Kind::display, Kind::display},
  };
  for (const auto& c : cases) {
    // A non-empty device text ends in a comma so that it can stand before the id; an empty one
    // still leaves valid JSON.
    std::string text = std::string("{") + c.device + R"("id":"x"})";
    EXPECT_EQ(ScreenOutput::decode(J(text))->device.kind, c.output) << text;
    EXPECT_EQ(ScreenInput::decode(J(text))->device.kind, c.input) << text;
  }
}

TEST(ScreenLayout, DeviceNameAndPortAreOptional) {
  auto d = *ScreenDevice::decode(J(R"({"kind":"deckLink","name":"Duo 2","port":3})"));
  EXPECT_EQ(d.name, "Duo 2");
  EXPECT_EQ(d.port, 3);
  // A port that is not whole is treated as absent, not rounded, and absent members are not
  // written.
  auto bare = *ScreenDevice::decode(J(R"({"kind":"deckLink","port":1.5})"));
  EXPECT_FALSE(bare.port.has_value());
  EXPECT_EQ(bare.encode(), J(R"({"kind":"deckLink"})"));
}

TEST(ScreenLayout, PlacementCenterIsExactlyThreeNumbers) {
  // The center is taken whole or not at all: one wrong element or a wrong count gives 0, 3, -4
  // instead of a mix of sent and default values.
  struct Case {
    const char* center;
    std::array<double, 3> expected;
  } cases[] = {
      {"[1,2,3]", {1, 2, 3}},      {"[1,2]", {0, 3, -4}},      {"[1,2,3,4]", {0, 3, -4}}, {"[]", {0, 3, -4}},
      {"[1,\"2\",3]", {0, 3, -4}}, {"[1,null,3]", {0, 3, -4}}, {"\"1,2,3\"", {0, 3, -4}},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"center":)") + c.center + "}";
    EXPECT_EQ(ScreenPlacement::decode(J(text))->center, c.expected) << c.center;
    EXPECT_EQ(ScreenAreaPlacement::decode(J(text))->center, c.expected) << c.center;
  }
  auto p = *ScreenAreaPlacement::decode(J("{}"));
  EXPECT_EQ(p, (ScreenAreaPlacement{{0, 3, -4}, 1, 1, 0, 0, 0}));
  // The two placement records differ in default width: 6 for a canvas, 1 for an area.
  EXPECT_EQ(ScreenPlacement::decode(J("{}"))->width, 6);
}

TEST(ScreenLayout, AreaFieldsReadLeniently) {
  // One bad element empties the whole uses list, unlike the lists of records, which lose just that
  // element. An unknown content word falls back to allowed.
  auto a = *ScreenArea::decode(J(R"({"id":"lt","uses":["lowerThird",7],"content":"hidden","fit":3})"));
  EXPECT_EQ(a.name, "lt");
  EXPECT_TRUE(a.uses.empty());
  EXPECT_EQ(a.content, ScreenArea::Content::allowed);
  EXPECT_EQ(a.fit, ScreenFit::fit);
  EXPECT_EQ(a.rect, ScreenRect{});
  // A rectangle falls back member by member: x stays 10 while the unreadable width becomes 0.
  auto b = *ScreenArea::decode(J(R"({"id":"s","uses":["stage"],"content":"excluded","fit":"none",
      "rect":{"x":10,"width":"wide"}})"));
  EXPECT_EQ(b.uses, std::vector<std::string>{"stage"});
  EXPECT_EQ(b.content, ScreenArea::Content::excluded);
  EXPECT_EQ(b.fit, ScreenFit::none);
  EXPECT_EQ(b.rect, (ScreenRect{10, 0, 0, 0}));
}

// Nothing is clamped, so users of these records can meet negative and zero sizes. A missing or
// non-whole member takes its own default: a width of 1280 without a height gives 1280 by 1080.
TEST(ScreenLayout, SizesAndRatesAreKeptAsSent) {
  auto o = *ScreenOutput::decode(J(R"({"id":"o","size":{"width":-5,"height":0},"frameRate":-1})"));
  EXPECT_EQ(o.size, (ScreenSize{-5, 0}));
  EXPECT_EQ(o.frameRate, -1);
  EXPECT_EQ(ScreenSize::decode(J(R"({"width":1280})")), (ScreenSize{1280, 1080}));
  EXPECT_EQ(ScreenSize::decode(J(R"({"width":1280.5,"height":"720"})")), (ScreenSize{1920, 1080}));
}

TEST(ScreenLayout, OutputDefaults) {
  auto o = *ScreenOutput::decode(J(R"({"id":"side","enabled":"no","frameRate":"fast"})"));
  EXPECT_EQ(o.name, "side");
  EXPECT_EQ(o.frameRate, 60);
  EXPECT_TRUE(o.enabled);
  // Having no feed stays distinct from having a feed with defaults, both in memory and when
  // written.
  EXPECT_FALSE(o.feed.has_value());
  EXPECT_FALSE(o.encode().contains("feed"));
}

TEST(ScreenLayout, FeedDropsUnknownAndRepeatedPartsAndAlwaysWritesAllKeys) {
  // Bad elements are dropped singly here, and a repeated part keeps its first place.
  auto f = *ScreenFeed::decode(J(R"({"leaveOut":["words","backdrop","words","sky",3,"lowerThirds"]})"));
  EXPECT_EQ(f.leaveOut, (std::vector<ScreenPart>{ScreenPart::words, ScreenPart::backdrop, ScreenPart::lowerThirds}));
  EXPECT_FALSE(f.fillWithVideo);
  EXPECT_EQ(f.videoFit, ScreenFit::fit);
  EXPECT_EQ(ScreenFeed{}.encode(), J(R"({"leaveOut":[],"fillWithVideo":false,"videoFit":"fit"})"));
  EXPECT_EQ(ScreenFeed::decode(J(R"({"leaveOut":"words","videoFit":"zoom"})")), ScreenFeed{});
}

// Of two canvases or areas with the same id the first is found, so order matters. Case counts, and
// each lookup searches just its own list. The pointers lead into the layout's vectors, so they
// hold only until those are resized or destroyed.
TEST(ScreenLayout, LookupsTakeTheFirstMatchUnderCanonicalEquivalence) {
  ScreenLayout l = layout(std::string(R"({"canvases":[{"id":"a","name":"first"},{"id":"a","name":"second"},)") +
                          R"({"id":")" + kNFC + R"(","areas":[{"id":"x","name":"one"},{"id":"x","name":"two"}]}],
      "outputs":[{"id":"o1"}],"inputs":[{"id":"i1"}]})");
  ASSERT_EQ(l.canvases.size(), 3u);  // duplicates stay as sent
  EXPECT_EQ(l.canvas("a")->name, "first");
  const ScreenCanvas* cafe = l.canvas(kNFD);
  ASSERT_NE(cafe, nullptr);
  EXPECT_EQ(cafe->area("x")->name, "one");
  EXPECT_EQ(cafe->area("y"), nullptr);
  EXPECT_EQ(l.canvas("A"), nullptr);
  EXPECT_EQ(l.output("o1"), &l.outputs[0]);
  EXPECT_EQ(l.output("i1"), nullptr);
  EXPECT_EQ(l.input("i1"), &l.inputs[0]);
}

TEST(ScreenLayout, EqualityComparesTextsUnderCanonicalEquivalence) {
  ScreenCanvas a = *ScreenCanvas::decode(J(std::string(R"({"id":")") + kNFC + R"("})"));
  ScreenCanvas b = *ScreenCanvas::decode(J(std::string(R"({"id":")") + kNFD + R"("})"));
  EXPECT_EQ(a, b);
  b.background.a = 0.5;
  EXPECT_NE(a, b);
  ScreenDevice d1{ScreenDevice::Kind::ndi, kNFC, std::nullopt}, d2{ScreenDevice::Kind::ndi, kNFD, std::nullopt};
  EXPECT_EQ(d1, d2);
  d2.name.reset();
  EXPECT_NE(d1, d2);
}

TEST(ScreenLayout, WhatIsWrittenReadsBackEqual) {
  // Values such as backdrop false, enabled false and a placement width of 4 differ from their
  // defaults, so losing one of them on the way would bring back the default and break the
  // equality.
  ScreenLayout l = layout(R"({"version":2,"revision":9,
      "canvases":[{"id":"c","name":"Main","size":{"width":3840,"height":1080},"backdrop":false,
                   "background":{"r":0.1,"g":0.2,"b":0.3,"a":0.4},
                   "placement":{"center":[1,2,3],"width":4,"yaw":30},
                   "areas":[{"id":"lt","rect":{"x":1,"y":2,"width":3,"height":4},"content":"excluded",
                             "fit":"stretch","uses":["lowerThird"],
                             "placement":{"center":[0,1,2],"width":2,"height":3,"yaw":1,"pitch":2,"roll":3}}]}],
      "outputs":[{"id":"o","device":{"kind":"deckLink","name":"Duo","port":2},"size":{"width":1280,"height":720},
                  "frameRate":59.94,"enabled":false,
                  "slices":[{"canvas":"c","from":{"x":0,"y":0,"width":1920,"height":1080},"to":{"x":1,"y":2,"width":3,"height":4},"fit":"none"}],
                  "feed":{"leaveOut":["backdrop"],"fillWithVideo":true,"videoFit":"fill"}}],
      "inputs":[{"id":"cam","name":"Camera","device":{"kind":"ndi","name":"HOST Cam"}}]})");
  // Going through text rather than straight from one JSON value to the other also covers how
  // numbers such as 59.94 are printed and parsed.
  auto text = dumpCompact(l.encode());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(ScreenLayout::decode(J(*text)), l);
}

}  // namespace
}  // namespace tarvel
