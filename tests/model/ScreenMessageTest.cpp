/*
 * Checks how on-screen messages are cleaned, read, written and compared, from a single message up
 * to the state that lists saved messages and the screens they reach. Most tests decode a small
 * JSON text, look at the fields, and then encode the result and decode it again to see that
 * nothing is lost. Two rules run through several records: how the "clears" value is chosen when it
 * is missing or unknown, and how message text is tidied. Each test builds its own values, so none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenMessage.hpp"

namespace tarvel {
namespace {

using Clears = ScreenMessage::Clears;

TEST(CleanMessageText, CollapsesWhiteSpaceAndCutsByCharacters) {
  const std::string letters250(250, 'x');
  // White space is joined and trimmed first and the cut comes last, so "ab cd" cut to 3 keeps its
  // trailing space. The limit counts user-perceived characters, not bytes: the joined emoji takes
  // 11 bytes yet fits a limit of 1. Some literals are split in two because a hex escape would
  // otherwise swallow a following letter such as b or f.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  Hello \n\n   world  ", 200, "Hello world"},
      {letters250, 200, std::string(200, 'x')},
      {" \t\r\n \t ", 200, ""},
      {"ab cd", 3, "ab "},  // the cut comes after joining
      {"ab cd", 0, ""},
      {"e\xCC\x81"
       "f",
       1, "e\xCC\x81"},  // e + combining acute is one character
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       200, "a b c"},  // line and paragraph separators
      {"a\x01\x02"
       "b",
       200, "a b"},  // control characters become spaces
      {"a\xC2\xA0\xE3\x80\x80"
       "b",
       200, "a b"},  // no-break and ideographic spaces
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB!", 1, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      {"a\xFF"
       "b",
       200,
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(cleanMessageText(c.text, c.limit), c.expected) << c.text;
}

TEST(ScreenMessage, ClearsFallsBackToAtNextItemButDefaultsToByHand) {
  // Absent and null mean that nothing was said and give byHand. A value that is present but names
  // no case, including one with the wrong capitals, gives atNextItem, so an unknown rule does not
  // leave the message waiting to be cleared by hand.
  struct Case {
    const char* json;
    Clears expected;
  } cases[] = {
      {R"({"id":"m"})", Clears::byHand},
      {R"({"id":"m","clears":null})", Clears::byHand},
      {R"({"id":"m","clears":"afterTime"})", Clears::afterTime},
      {R"({"id":"m","clears":"soon"})", Clears::atNextItem},
      {R"({"id":"m","clears":"ByHand"})", Clears::atNextItem},
      {R"({"id":"m","clears":3})", Clears::atNextItem},
  };
  for (const auto& c : cases) {
    auto m = ScreenMessage::decode(J(c.json));
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->clears, c.expected) << c.json;
  }
  // Read by itself, even null is a value that names no case.
  EXPECT_EQ(ScreenMessage::decodeClears(J("null")), Clears::atNextItem);
  EXPECT_EQ(ScreenMessage::decodeClears(J(R"("byHand")")), Clears::byHand);
}

TEST(ScreenMessage, RequiresATextIdAndRoundTrips) {
  for (const char* bad : {R"({})", R"({"id":null})", R"({"id":5})", R"([])", R"("m")"})
    EXPECT_FALSE(ScreenMessage::decode(J(bad))) << bad;

  // Only the id is required to be a text. A number as the text reads as "", and a text as the
  // moment reads as 0.
  auto m = ScreenMessage::decode(J(R"({"id":"m","text":7,"by":"Ann","at":"x","until":12.5})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "");
  EXPECT_EQ(m->by, "Ann");
  EXPECT_EQ(m->at, 0);
  EXPECT_EQ(m->until, 12.5);
  EXPECT_EQ(ScreenMessage::decode(m->encode()), m);

  // An empty optional is left out of the output altogether, not written as null.
  m->until.reset();
  EXPECT_FALSE(m->encode().contains("until"));
}

TEST(ScreenMessageRequest, ClearsDefaultFollowsSeconds) {
  // Without a "clears" key the seconds decide: 30 gives afterTime, while "30" is no number and
  // counts as missing, giving byHand. A present key wins over the seconds, even when its value is
  // unknown, and the seconds are kept either way.
  struct Case {
    const char* json;
    Clears clears;
    std::optional<double> seconds;
  } cases[] = {
      {R"({"seconds":30})", Clears::afterTime, 30},
      {R"({})", Clears::byHand, std::nullopt},
      {R"({"seconds":"30"})", Clears::byHand, std::nullopt},
      {R"({"clears":"byHand","seconds":30})", Clears::byHand, 30},
      {R"({"clears":"later","seconds":30})", Clears::atNextItem, 30},
      {R"({"clears":"later"})", Clears::atNextItem, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ScreenMessageRequest::decode(J(c.json));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->clears, c.clears) << c.json;
    EXPECT_EQ(r->seconds, c.seconds) << c.json;
  }
  EXPECT_FALSE(ScreenMessageRequest::decode(J("[]")));
}

TEST(ScreenSavedMessage, MissingIdGetsAFreshUUIDAndTextIsCleaned) {
  // One body is decoded twice to prove that the id is made anew on each decode and not derived
  // from the content.
  const Json body = J(R"({"text":"   Hello\n\n   world   ","seconds":10})");
  auto a = ScreenSavedMessage::decode(body);
  auto b = ScreenSavedMessage::decode(body);
  ASSERT_TRUE(a && b);
  // This is the version 4 form in capitals: the third group starts with 4 and the fourth with 8,
  // 9, A or B.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(a->id, uuid)) << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->text, "Hello world");
  EXPECT_EQ(a->clears, Clears::afterTime);

  // An empty text is still an id and is kept as it is; only a missing one is replaced.
  auto empty = ScreenSavedMessage::decode(J(R"({"id":""})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "");
  EXPECT_EQ(ScreenSavedMessage::decode(a->encode()), a);
}

TEST(ScreenSavedMessage, EqualityAndHashFollowCanonicalEquivalence) {
  ScreenSavedMessage precomposed{"caf\xC3\xA9", "Caf\xC3\xA9", Clears::afterTime, 5};
  ScreenSavedMessage decomposed{"cafe\xCC\x81", "Cafe\xCC\x81", Clears::afterTime, 5};
  EXPECT_EQ(precomposed, decomposed);
  // The set finds duplicates by hash first, so both spellings must hash alike as well as compare
  // equal. Hashing the raw bytes would leave two entries.
  std::unordered_set<ScreenSavedMessage> set{precomposed, decomposed};
  EXPECT_EQ(set.size(), 1u);
  decomposed.seconds = 6;
  EXPECT_NE(precomposed, decomposed);
}

TEST(ScreenMessageClear, ReadsLeniently) {
  // A wrong type for the id leaves it empty and keeps the record, unlike ScreenMessage, which is
  // refused without its id.
  auto c = ScreenMessageClear::decode(J(R"({"id":3,"by":"Ann"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, std::nullopt);
  EXPECT_EQ(c->by, "Ann");
  EXPECT_FALSE(c->encode().contains("id"));
  EXPECT_FALSE(ScreenMessageClear::decode(J("null")));
}

TEST(ScreenMessageState, ListsDecodeByTheirOwnRules) {
  // Three rules meet here. A message without an id is dropped. The saved list loses the 3 but
  // keeps {}, which gets a fresh 36-character id. One entry that is not a text empties the whole
  // "shownOn" list.
  auto s = ScreenMessageState::decode(
      J(R"({"message":{"text":"no id"},"saved":[{"id":"a"},{},3],"shownOn":["A",1],"notShownOn":["B"]})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->message);
  ASSERT_EQ(s->saved.size(), 2u);
  EXPECT_EQ(s->saved[0].id, "a");
  EXPECT_EQ(s->saved[1].id.size(), 36u);
  EXPECT_TRUE(s->shownOn.empty());
  EXPECT_EQ(s->notShownOn, std::vector<std::string>{"B"});

  auto empty = ScreenMessageState::decode(J(R"({"saved":{"id":"a"}})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->saved.empty());

  s->message = ScreenMessage{"m", "Hi", "Ann", 100, Clears::afterTime, 130};
  EXPECT_EQ(ScreenMessageState::decode(s->encode()), s);
}

TEST(ScreenMessageState, PlacementWarning) {
  // An empty shownOn is decided first, so the general sentence wins even when "Side" is listed as
  // missing. Otherwise the names are joined with commas, and the count picks between "has ... its"
  // and "have ... their".
  struct Case {
    std::vector<std::string> shownOn, notShownOn;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, {}, "No screen on stage has a place for messages now."},
      {{}, {"Side"}, "No screen on stage has a place for messages now."},
      {{"Main"}, {}, std::nullopt},
      {{"Main"}, {"Side"}, "Side has no place for messages in its layout."},
      {{"Main"}, {"Side", "Rear"}, "Side, Rear have no place for messages in their layout."},
  };
  for (const auto& c : cases) {
    ScreenMessageState s;
    s.shownOn = c.shownOn;
    s.notShownOn = c.notShownOn;
    EXPECT_EQ(s.placementWarning(), c.expected);
  }
}

}  // namespace
}  // namespace tarvel
