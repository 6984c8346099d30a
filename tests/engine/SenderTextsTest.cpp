#include <gtest/gtest.h>

#include <string>

#include "engine/EngineLimits.hpp"
#include "engine/SenderTexts.hpp"

namespace tarvel {
namespace {

// A cut name keeps its "…" within the byte bound that health and the window rely on.
TEST(SenderTexts, ACutNameStaysWithinItsBytes) {
  const std::string acute = "\xcc\x81";
  std::string marked = "e";  // one character of the most code points a character keeps
  for (std::size_t i = 1; i < EngineLimits::kCodePointsPerCharacter; ++i) marked += acute;
  std::string manyMarked;
  for (int i = 0; i < 40; ++i) manyMarked += marked;  // 40 characters, 1,240 bytes
  std::string flood = "e";
  for (int i = 0; i < 1'000'000; ++i) flood += acute;
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"bytes", manyMarked},
      {"one byte past", manyMarked.substr(0, marked.size() * 33) + "ab"},
      {"characters", std::string(EngineLimits::kNameCharacters + 1, 'a')},
      {"one character's marks", flood},
      {"four-byte characters",
       [] {
         std::string text;
         for (int i = 0; i < 300; ++i) text += "\U0001F3A4";
         return text;
       }()},
  };
  for (const Case& c : cases) {
    const std::string name = boundedName(c.text);
    EXPECT_LE(name.size(), EngineLimits::kNameBytes) << c.what;
    EXPECT_TRUE(name.ends_with("\u2026")) << c.what;
  }
  EXPECT_EQ(boundedName(flood), marked + "\u2026");
  const std::string whole = manyMarked.substr(0, marked.size() * 33) + "a";  // exactly the bytes
  ASSERT_EQ(whole.size(), EngineLimits::kNameBytes);
  EXPECT_EQ(boundedName(whole), whole);
  EXPECT_EQ(boundedName("Stage Mac"), "Stage Mac");
}

}  // namespace
}  // namespace tarvel
