// Look records: lenient looks and layers around a strict media, the idle map, fallbacks of the
// enumerations, claims, and layer equality as the crossfade uses it.
#include <gtest/gtest.h>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {
namespace {

// A layer on canvas "c" with `extra` members added to a plain colour layer.
std::optional<ScreenLayer> layerWith(std::string_view extra, std::string_view media = R"({"kind":"color"})") {
  // `extra` is bare JSON members without braces or a leading comma; the comma is added here only
  // when there is something to join. Passing `"opacity":2` gives
  // {"id":"l","canvas":"c","media":{"kind":"color"},"opacity":2}. The optional is handed back
  // unchecked, so a test can also use this helper to see a layer refused.
  return ScreenLayer::decode(J(std::string(R"({"id":"l","canvas":"c","media":)") + std::string(media) +
                               (extra.empty() ? "" : ",") + std::string(extra) + "}"));
}

TEST(ScreenLook, EmptyObjectIsAnEmptyContentLook) {
  auto look = ScreenLook::decode(J("{}"));
  ASSERT_TRUE(look.has_value());
  EXPECT_EQ(look->source, ScreenSource::content);
  EXPECT_FALSE(look->name.has_value());
  EXPECT_EQ(look->fade, 0);
  EXPECT_TRUE(look->layers.empty());
  EXPECT_FALSE(look->idle.has_value());
  // Leniency is about the members, not the record itself: an object with nothing in it is a look,
  // while an array is refused outright.
  EXPECT_FALSE(ScreenLook::decode(J("[]")).has_value());
}

TEST(ScreenLook, OnlyTheExactTextLightsIsTheLightsSender) {
  // The source strings carry their own JSON quotes, so that a number and null can stand in the
  // same table as texts. "Lights" must read as content, which pins the comparison as case
  // sensitive.
  struct Case {
    const char* source;
    ScreenSource expected;
  } cases[] = {{"\"lights\"", ScreenSource::lights},
               {"\"Lights\"", ScreenSource::content},
               {"\"content\"", ScreenSource::content},
               {"5", ScreenSource::content},
               {"null", ScreenSource::content}};
  for (const auto& c : cases) {
    // The same value goes through two decoders, a look's "source" and a claim's "app", so their
    // fallbacks have to stay the same. The claim also gets a host because it is refused without
    // one.
    EXPECT_EQ(ScreenLook::decode(J(std::string(R"({"source":)") + c.source + "}"))->source, c.expected) << c.source;
    EXPECT_EQ(DisplayClaim::decode(J(std::string(R"({"host":"h","app":)") + c.source + "}"))->app, c.expected)
        << c.source;
  }
}

TEST(ScreenLook, FadeIsNeverNegative) {
  EXPECT_EQ(ScreenLook::decode(J(R"({"fade":-2})"))->fade, 0);
  EXPECT_EQ(ScreenLook::decode(J(R"({"fade":"slow"})"))->fade, 0);
  // Only negative and non-numeric values turn into 0. A fade as long as 1e6 passes through
  // unchanged.
  EXPECT_EQ(ScreenLook::decode(J(R"({"fade":1e6})"))->fade, 1e6);
}

TEST(ScreenLook, IdleMapKeepsBackdropAndBlackOrIsAbsent) {
  using Map = std::map<std::string, ScreenIdle>;
  // Entries are judged one by one: "grey" is dropped and "a" stays. When no entry survives, the
  // result is nullopt and not an empty map, so {} and {"b":"grey"} compare equal to a look that
  // never had the key.
  struct Case {
    const char* idle;
    std::optional<Map> expected;
  } cases[] = {
      {R"({"a":"black","b":"grey"})", Map{{"a", ScreenIdle::black}}},
      {R"({"a":"black","b":"backdrop"})", Map{{"a", ScreenIdle::black}, {"b", ScreenIdle::backdrop}}},
      {R"({"b":"grey"})", std::nullopt},
      {R"({"a":"black","b":1})", std::nullopt},
      {R"({"a":"Black"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["black"])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenLook::decode(J(std::string(R"({"idle":)") + c.idle + "}"))->idle, c.expected) << c.idle;
}

TEST(ScreenLook, LayersThatFailAreDroppedAndTheRestKeepTheirOrder) {
  // Of seven entries only the first and last survive. The five between them lack an id, a canvas
  // or a media, name an unknown kind, or give the angle as text. The null angle of "z" counts as
  // absent, so it does not cost the layer its media.
  auto look = ScreenLook::decode(J(R"({"layers":[
      {"id":"a","canvas":"c","media":{"kind":"color"}},
      {"canvas":"c","media":{"kind":"color"}},
      {"id":"b","media":{"kind":"color"}},
      {"id":"b","canvas":"c"},
      {"id":"b","canvas":"c","media":{"kind":"hologram"}},
      {"id":"b","canvas":"c","media":{"kind":"gradient","angle":"90"}},
      {"id":"z","canvas":"c","media":{"kind":"gradient","angle":null}}]})"));
  ASSERT_EQ(look->layers.size(), 2u);
  EXPECT_EQ(look->layers[0].id, "a");
  EXPECT_EQ(look->layers[1].id, "z");
  EXPECT_FALSE(look->layers[1].media.angle.has_value());
}

TEST(ScreenLook, MediaIsStrictAboutEveryPresentKey) {
  // Strictness reaches one level down. A present key of the wrong JSON type refuses the whole
  // media, and null counts as absent. Inside a nested object the lenient rules return, so
  // {"play":{"token":5}} decodes while {"play":"t1"} does not. A single bad element in "colors"
  // refuses the media too, unlike the layer list, which just drops the element.
  struct Case {
    const char* media;
    bool decodes;
  } cases[] = {
      {R"({"kind":"video","asset":"ab12","playback":"holdLast","play":{"token":"t"},"trim":{"start":1}})", true},
      {R"({"kind":"color","color":null,"colors":null,"asset":null,"play":null,"text":null})", true},
      {R"({"kind":"color","color":{}})", true},  // nested records stay lenient
      {R"({"kind":"text","text":{"lines":[1]}})", true},
      {R"({"kind":"video","play":{"token":5}})", true},
      {R"({})", false},
      {R"({"kind":"Video"})", false},
      {R"({"kind":3})", false},
      {R"({"kind":"color","color":"red"})", false},
      {R"({"kind":"gradient","colors":{"r":1}})", false},
      {R"({"kind":"gradient","colors":[{"r":1},5]})", false},
      {R"({"kind":"image","asset":5})", false},
      {R"({"kind":"video","play":"t1"})", false},
      {R"({"kind":"video","trim":[0,1]})", false},
      {R"({"kind":"input","input":7})", false},
      {R"({"kind":"text","text":"hello"})", false},
      {R"({"kind":"canvas","canvas":{}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenMedia::decode(J(c.media)).has_value(), c.decodes) << c.media;
    // A layer cannot exist without its media, so a refused media has to refuse the layer as well.
    // Checking both with one table keeps the two decoders in step.
    EXPECT_EQ(layerWith("", c.media).has_value(), c.decodes) << c.media;
  }
}

TEST(ScreenLook, PlaybackFallsBackToLoop) {
  // Playback is the exception to the strict media keys: an unknown name or even a number reads as
  // loop and the media survives. Null leaves the field empty, which is a different value from
  // loop.
  struct Case {
    const char* playback;
    std::optional<ScreenMedia::Playback> expected;
  } cases[] = {{"\"once\"", ScreenMedia::Playback::once},
               {"\"holdLast\"", ScreenMedia::Playback::holdLast},
               {"\"bounce\"", ScreenMedia::Playback::loop},
               {"4", ScreenMedia::Playback::loop},
               {"null", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(ScreenMedia::decode(J(std::string(R"({"kind":"video","playback":)") + c.playback + "}"))->playback,
              c.expected)
        << c.playback;
}

TEST(ScreenLook, LayerFieldsReadLeniently) {
  // Fit has two different fallbacks. A missing or null key gives fill, but a present value that
  // names no case, such as "zoom" or 4, gives fit. Opacity is held to 0 through 1, so 2 becomes 1
  // and -0.5 becomes 0, while a text reads as the default 1.
  struct Case {
    const char* extra;
    double opacity;
    ScreenLayer::Blend blend;
    ScreenFit fit;
  } cases[] = {
      {"", 1, ScreenLayer::Blend::normal, ScreenFit::fill},
      {R"("opacity":2,"fit":null)", 1, ScreenLayer::Blend::normal, ScreenFit::fill},
      {R"("opacity":-0.5,"fit":"zoom","blend":"overlay")", 0, ScreenLayer::Blend::normal, ScreenFit::fit},
      {R"("opacity":"half","fit":4,"blend":2)", 1, ScreenLayer::Blend::normal, ScreenFit::fit},
      {R"("opacity":0.25,"fit":"stretch","blend":"screen")", 0.25, ScreenLayer::Blend::screen, ScreenFit::stretch},
  };
  for (const auto& c : cases) {
    auto l = layerWith(c.extra);
    ASSERT_TRUE(l.has_value()) << c.extra;
    EXPECT_EQ(l->opacity, c.opacity) << c.extra;
    EXPECT_EQ(l->blend, c.blend) << c.extra;
    EXPECT_EQ(l->fit, c.fit) << c.extra;
  }
}

TEST(ScreenLook, LayerOptionalRecordsAndRole) {
  // Each of these keys has the wrong type or an unknown name, and each is dropped on its own while
  // the layer stays. Only a bad media, id or canvas costs the whole layer.
  auto l = layerWith(R"("area":5,"transform":"x","window":7,"role":"boss")");
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->area.has_value());
  EXPECT_FALSE(l->transform.has_value());
  EXPECT_FALSE(l->window.has_value());
  EXPECT_FALSE(l->role.has_value());
  auto m = layerWith(R"("area":"lt","transform":{"scale":2},"window":{"from":5},"role":"surround")");
  EXPECT_EQ(m->area, "lt");
  // The third value is the scale from the JSON; the members that were not sent read as 0.
  EXPECT_EQ(m->transform, (ScreenTransform{0, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m->window->from, 5);
  EXPECT_EQ(m->role, ScreenLayer::Role::surround);
}

TEST(ScreenLook, EffectsOfUnknownKindsAreDropped) {
  // An effect needs a kind that is known: "glow" and the entry with no kind at all go, and the
  // rest close up in their order. A bad amount is no reason to drop an effect, it reads as 0.
  auto l = layerWith(R"("effects":[{"kind":"glow"},{"kind":"blur","amount":3},{"amount":1},
      {"kind":"tint","amount":"lots","color":{"r":1},"beats":2}])");
  ASSERT_EQ(l->effects.size(), 2u);
  EXPECT_EQ(l->effects[0].kind, ScreenEffect::Kind::blur);
  EXPECT_EQ(l->effects[0].amount, 3);
  EXPECT_EQ(l->effects[1].kind, ScreenEffect::Kind::tint);
  EXPECT_EQ(l->effects[1].amount, 0);
  // Missing colour channels read as 0 but missing alpha reads as 1, so {"r":1} is opaque red.
  EXPECT_EQ(l->effects[1].color, (ScreenColor{1, 0, 0, 1}));
  EXPECT_EQ(l->effects[1].beats, 2);
  // A lone object is not taken as a list of one. The effects come out empty and the layer still
  // decodes.
  EXPECT_TRUE(layerWith(R"("effects":{"kind":"blur"})")->effects.empty());
}

TEST(ScreenLook, SmallRecordsDefaultsAndRequiredKeys) {
  EXPECT_EQ(ScreenTempo::decode(J("{}")), (ScreenTempo{120, 0}));
  auto point = ScreenSamplePoint::decode(J(R"({"id":"p","canvas":"c","x":4})"));
  // The missing y reads as 0 and the last field falls back to 8. The id and the canvas have no
  // fallback, and leaving out either refuses the point.
  EXPECT_EQ(point, (ScreenSamplePoint{"p", "c", 4, 0, 8}));
  EXPECT_FALSE(ScreenSamplePoint::decode(J(R"({"id":"p"})")));
  EXPECT_FALSE(ScreenSamplePoint::decode(J(R"({"canvas":"c"})")));
  // A sample's colour is lenient where a media's is strict: "red" gives opaque black here, but
  // refuses the whole record in ScreenMedia.
  EXPECT_EQ(ScreenSample::decode(J(R"({"id":"p","color":"red"})")), (ScreenSample{"p", {0, 0, 0, 1}}));
  EXPECT_FALSE(ScreenSample::decode(J(R"({"color":{}})")));
}

TEST(ScreenLook, ClaimNeedsTheAppKeyAndATextHost) {
  // The "app" key must be present, but its value may be anything: null is enough and reads as
  // content. The host is stricter and must be a text, so 5 is refused like a missing host.
  struct Case {
    const char* claim;
    std::optional<DisplayClaim> expected;
  } cases[] = {
      {R"({"app":"lights","host":"desk"})", DisplayClaim{ScreenSource::lights, "desk"}},
      {R"({"app":null,"host":"desk"})", DisplayClaim{ScreenSource::content, "desk"}},
      {R"({"host":"desk"})", std::nullopt},
      {R"({"app":"lights"})", std::nullopt},
      {R"({"app":"lights","host":5})", std::nullopt},
      {R"(["lights","desk"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayClaim::decode(J(c.claim)), c.expected) << c.claim;
}

TEST(ScreenLook, LayerEqualityCoversTheWholeMediaAndComparesTextsCanonically) {
  const char* media = R"({"kind":"text","text":{"lines":["Caf\u00e9"],"size":80}})";
  auto a = layerWith(R"("area":"caf\u00e9")", media);
  auto b = layerWith(R"("area":"cafe\u0301")", R"({"kind":"text","text":{"lines":["Cafe\u0301"],"size":80}})");
  EXPECT_EQ(a, b);
  auto c = layerWith(R"("area":"caf\u00e9")", R"({"kind":"text","text":{"lines":["Caf\u00e9"],"size":81}})");
  EXPECT_NE(a, c);
  // An explicit false for "tabular" is not the same as leaving it out. Folding the two together in
  // the decoder or in the comparison would make this layer equal to `a`.
  auto d =
      layerWith(R"("area":"caf\u00e9")", R"({"kind":"text","text":{"lines":["Caf\u00e9"],"size":80,"tabular":false}})");
  EXPECT_NE(a, d);

  // The keys of the idle map follow canonical equality too, so comparing the two maps byte by byte
  // would fail here. The change of one value afterwards shows that the values still count.
  ScreenLook x = *ScreenLook::decode(J(R"({"idle":{"caf\u00e9":"black"}})"));
  ScreenLook y = *ScreenLook::decode(J(R"({"idle":{"cafe\u0301":"black"}})"));
  EXPECT_EQ(x, y);
  y.idle->begin()->second = ScreenIdle::backdrop;
  EXPECT_NE(x, y);
}

TEST(ScreenLook, WhatIsWrittenReadsBackEqual) {
  // The look covers five media kinds with their own members, and sets most optional layer records
  // at least once, so a member the encoder forgets shows up as a difference after the round trip.
  auto look = ScreenLook::decode(J(R"({"source":"lights","name":"Walk-in","fade":1.5,
      "idle":{"side":"black","main":"backdrop"},
      "layers":[
        {"id":"bg","canvas":"c","media":{"kind":"gradient","colors":[{"r":1},{"b":1,"a":0.5}],"angle":45},
         "opacity":0.5,"blend":"add","fit":"none","transform":{"offsetX":1,"offsetY":2,"scale":3,"rotation":4,
         "cropLeft":0.1,"cropTop":0.2,"cropRight":0.3,"cropBottom":0.4},
         "effects":[{"kind":"beatPulse","amount":0.5,"beats":2},{"kind":"tint","amount":1,"color":{"g":1}}],
         "role":"surround","window":{"from":10,"until":20,"fade":2}},
        {"id":"v","canvas":"c","area":"a","media":{"kind":"video","asset":"ff00","playback":"once",
         "play":{"token":"t1","paused":true,"sound":{"level":-6,"alongside":true}},
         "trim":{"start":1,"end":5,"fadeIn":0.5,"fadeOut":0.25}}},
        {"id":"t","canvas":"c","media":{"kind":"text","text":{"lines":["Hi"],"steps":[{"at":5,"color":{"r":1}}]}}},
        {"id":"i","canvas":"c","media":{"kind":"input","input":"cam"}},
        {"id":"k","canvas":"c","media":{"kind":"canvas","canvas":"other"}}]})"));
  ASSERT_TRUE(look.has_value());
  // This count has to come before the round trip. A layer dropped by the first decode would be
  // missing on both sides, and the comparison would still succeed.
  ASSERT_EQ(look->layers.size(), 5u);
  // The look travels through real JSON text, which also exercises the number and string output.
  // The single layer afterwards skips the text and decodes straight from the encoded Json value.
  auto text = dumpCompact(look->encode());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(ScreenLook::decode(J(*text)), look);
  EXPECT_EQ(ScreenLayer::decode(look->layers[1].encode()), look->layers[1]);
}

}  // namespace
}  // namespace tarvel
