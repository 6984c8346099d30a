// NDI source names: the split, the forgiving but never guessing match, and the report's JSON.
#include <gtest/gtest.h>

#include "model/Json.hpp"
#include "ndi/NDISource.hpp"

namespace tarvel {
namespace {

using namespace NDISourceName;

// A name splits only if a space stands before the bracket and both halves have text; otherwise the
// whole trimmed name is the source and the machine is absent.
TEST(NDISourceName, Split) {
  struct Case {
    const char* name;
    std::optional<std::string> machine;
    std::string source;
  };
  // The first " (" and the last ")" decide, so "A (B) (C)" gives "A" and "B) (C". " (X)" is
  // trimmed first and then has nothing before its bracket. The last row shows that a no-break
  // space is trimmed too.
  const Case cases[] = {
      {"STUDIO (Camera 1)", "STUDIO", "Camera 1"},
      {"  STUDIO  ( Camera 1 )  ", "STUDIO", "Camera 1"},
      {"A (B) (C)", "A", "B) (C"},
      {"Camera", std::nullopt, "Camera"},
      {"A ()", std::nullopt, "A ()"},
      {" (X)", std::nullopt, "(X)"},
      {"STUDIO(Camera 1)", std::nullopt, "STUDIO(Camera 1)"},
      {"\u00a0Bühne (Kamera)\n", "Bühne", "Kamera"},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.name), (Split{c.machine, c.source})) << c.name;
}

TEST(NDISourceName, Match) {
  const NDISource studio{"STUDIO (Camera 1)", "sim://1"};
  const NDISource a{"A (Camera 1)", std::nullopt};
  const NDISource b{"B (Camera 1)", std::nullopt};
  const NDISource lower{"studio (camera 1)", std::nullopt};
  struct Case {
    const char* wanted;
    std::vector<NDISource> sources;
    Match expected;
  };
  // Whole names are compared first; only a wanted name without a machine is then held against the
  // source halves. Several hits there are reported as Ambiguous in name order, a before b although
  // the list has b first. "STUDIO(Camera 1)" has no machine for lack of a space, so it can match
  // only a source half spelled that way.
  const Case cases[] = {
      {"", {studio}, None{}},
      {"  \t", {studio}, None{}},
      {"studio (camera 1)", {studio}, Found{studio}},
      {"  STUDIO (CAMERA 1) ", {studio, lower}, Found{studio}},  // whole names: the first in list order
      {"Camera 1", {b, a}, Ambiguous{{a, b}}},
      {"Camera 1", {b}, Found{b}},
      {"camera 1", {studio}, Found{studio}},
      {"X (Camera 1)", {a}, None{}},  // a full wanted name is never reduced to its source half
      {"a ( camera 1 )", {a}, Found{a}},
      {"STUDIO(Camera 1)", {studio}, None{}},
      {"STUDIO(Camera 1)", {{"M (studio(camera 1))", std::nullopt}}, Found{{"M (studio(camera 1))", std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.wanted, c.sources), c.expected) << c.wanted;
}

TEST(NDISourceList, JsonLeavesOutAbsentFieldsAndDecodesStrictly) {
  NDISourceList list;
  list.status = "ready";
  list.looking = true;
  list.sources = {{"SIMHOST (Stage)", "SIMHOST", "Stage", true}, {"Camera", std::nullopt, "Camera", false}};
  // Keys come out in alphabetical order, and the unset detail, runtime and second machine don't
  // appear at all, not even as null.
  const std::string expected =
      "{\"looking\":true,\"settled\":false,\"sources\":[{\"machine\":\"SIMHOST\",\"name\":\"SIMHOST (Stage)\","
      "\"ours\":true,\"source\":\"Stage\"},{\"name\":\"Camera\",\"ours\":false,\"source\":\"Camera\"}],"
      "\"status\":\"ready\"}";
  EXPECT_EQ(dumpCompact(list.encode()).value_or(""), expected);
  EXPECT_EQ(NDISourceList::decode(list.encode()), list);

  list.detail = "why";
  list.runtime = "6.0, from NDI_RUNTIME_DIR_V6";
  EXPECT_EQ(NDISourceList::decode(list.encode()), list);

  // The encoder never writes these nulls, but the decoder takes a null optional field as an absent
  // one.
  Json nulls = list.encode();
  nulls["detail"] = nullptr;
  nulls["runtime"] = nullptr;
  nulls["sources"][0]["machine"] = nullptr;
  auto decoded = NDISourceList::decode(nulls);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->detail || decoded->runtime || decoded->sources[0].machine);

  // Each round encodes afresh, so exactly one required key is missing at a time.
  for (const char* key : {"status", "looking", "settled", "sources"}) {
    Json missing = list.encode();
    missing.erase(key);
    EXPECT_FALSE(NDISourceList::decode(missing)) << key;
  }
  Json wrongType = list.encode();
  wrongType["settled"] = "yes";
  EXPECT_FALSE(NDISourceList::decode(wrongType));
  // One incomplete entry fails the whole list; it isn't skipped.
  for (const char* key : {"name", "source", "ours"}) {
    Json entry = list.encode();
    entry["sources"][1].erase(key);
    EXPECT_FALSE(NDISourceList::decode(entry)) << key;
  }
}

}  // namespace
}  // namespace tarvel
