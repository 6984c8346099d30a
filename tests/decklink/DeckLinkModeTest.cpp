// The SDI vocabulary: codes and their texts, the mode table, candidates and the choice of an
// output's mode with its sentences.

#include <gtest/gtest.h>

#include <set>

#include "decklink/DeckLinkDriver.hpp"
#include "decklink/DeckLinkMode.hpp"
#include "fixtures/GermanLocale.hpp"

namespace tarvel {
namespace {

// Codes and texts are checked in both directions. Each lookup also gets a code it doesn't know,
// because a driver may report one: texts fall back to the code itself, and the typed lookups
// answer nullopt.
TEST(DeckLinkModeTest, CodesAndTheirTexts) {
  // The first character lands in the highest byte: H is 0x48, p 0x70, 5 0x35 and 9 0x39.
  EXPECT_EQ(fourCharCode("Hp59"), 0x48703539u);
  EXPECT_EQ(fourCharCode("xHp59"), 0x48703539u);  // only the last four bytes remain
  EXPECT_EQ(fourCharCode(""), 0u);
  // One unprintable byte turns the whole code into hex. 0x32767519 ends in a control character and
  // 0x3276757F in DEL, so neither is shown as three letters and a gap.
  const std::pair<uint32_t, const char*> texts[] = {
      {0x32767579, "2vuy"},
      {0, "0x00000000"},
      {0x32767519, "0x32767519"},
      {0x3276757F, "0x3276757F"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(fourCharText(code), text);
  // The last entry has no sentence of its own, so its four characters come back unchanged.
  const std::pair<const char*, const char*> profiles[] = {
      {"1dfd", "one sub-device, full duplex"},   {"1dhd", "one sub-device, half duplex"},
      {"2dfd", "two sub-devices, full duplex"},  {"2dhd", "two sub-devices, half duplex"},
      {"4dhd", "four sub-devices, half duplex"}, {"3dfd", "3dfd"},
  };
  for (const auto& [code, name] : profiles) EXPECT_EQ(profileName(fourCharCode(code)), name);
  // None of these four bytes is printable, so the fallback for an unknown profile is hex here too.
  EXPECT_EQ(profileName(0x01020304), "0x01020304");
  EXPECT_EQ(deckLinkDuplex(fourCharCode("dxfu")), DeckLinkDuplex::full);
  EXPECT_EQ(deckLinkDuplex(fourCharCode("dxha")), DeckLinkDuplex::half);
  EXPECT_EQ(deckLinkDuplex(fourCharCode("dxsp")), DeckLinkDuplex::simplex);
  EXPECT_EQ(deckLinkDuplex(fourCharCode("dxin")), DeckLinkDuplex::inactive);
  EXPECT_EQ(deckLinkDuplex(fourCharCode("dxxx")), std::nullopt);
  EXPECT_EQ(deckLinkPixelFormat(0x32767579), DeckLinkPixelFormat::yuv8);
  EXPECT_EQ(deckLinkPixelFormat(fourCharCode("BGRA")), DeckLinkPixelFormat::bgra8);
  EXPECT_EQ(deckLinkPixelFormat(fourCharCode("v210")), std::nullopt);
}

TEST(DeckLinkModeTest, RatesAndLists) {
  // A rate very close to a whole number loses its decimals, and any other gets exactly two.
  // 50.0004 reads "50" but 50.002 already reads "50.00", so the tolerance lies between those
  // distances. 24000/1001 is 23.976 and rounds to "23.98".
  const std::pair<double, const char*> rates[] = {
      {59.94005994, "59.94"},    {50.0004, "50"},           {50.002, "50.00"}, {24, "24"},
      {24000.0 / 1001, "23.98"}, {30000.0 / 1001, "29.97"}, {-2.0, "-2"},
  };
  for (const auto& [rate, text] : rates) EXPECT_EQ(rateText(rate), text) << rate;
  EXPECT_EQ(joinedWithOr({}), "");
  EXPECT_EQ(joinedWithOr({"a"}), "a");
  EXPECT_EQ(joinedWithOr({"1080p50", "1080i50"}), "1080p50 or 1080i50");
  EXPECT_EQ(joinedWithOr({"a", "b", "c"}), "a, b or c");
}

TEST(DeckLinkModeTest, TheTable) {
  const auto& all = DeckLinkMode::all();
  // This must be an ASSERT, because front() and back() below are undefined on an empty table.
  ASSERT_EQ(all.size(), 14u);
  std::set<uint32_t> codes;
  for (const auto& m : all) codes.insert(m.code);
  // A code used twice would make the set smaller than the table, and a lookup by code could then
  // reach only one of the two modes.
  EXPECT_EQ(codes.size(), 14u);
  EXPECT_EQ(all.front().name, "1080p23.98");
  EXPECT_EQ(all.back().name, "720p60");
  auto i50 = DeckLinkMode::find(fourCharCode("Hi50"));
  ASSERT_TRUE(i50);
  EXPECT_EQ(i50->name, "1080i50");
  EXPECT_TRUE(i50->interlaced);
  // The name of an interlaced mode counts fields while frameRate() counts frames. Two fields make
  // a frame, so 1080i50 runs at 25.
  EXPECT_DOUBLE_EQ(i50->frameRate(), 25);
  EXPECT_EQ(DeckLinkMode::findNamed("1080p59.94")->code, fourCharCode("Hp59"));
  // Names match by exact case, so a capital P finds nothing.
  EXPECT_EQ(DeckLinkMode::findNamed("1080P59.94"), std::nullopt);
  EXPECT_EQ(DeckLinkMode::find(fourCharCode("ntsc")), std::nullopt);
}

// The order of the names matters as well as their presence: progressive comes before interlaced,
// and choose() prefers the earlier one. An interlaced mode matches by its field rate, so 50 finds
// 1080i50, while 29.97 doesn't find 1080i59.94. The match allows a small error: 50.005 still
// counts as 50, 50.02 doesn't.
TEST(DeckLinkModeTest, Candidates) {
  struct Case {
    int64_t width, height;
    double fps;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {1920, 1080, 50, {"1080p50", "1080i50"}},
      {1920, 1080, 59.94, {"1080p59.94", "1080i59.94"}},
      {1920, 1080, 29.97, {"1080p29.97"}},
      {1920, 1080, 23.976, {"1080p23.98"}},
      {1280, 720, 50, {"720p50"}},
      {1920, 1080, 60, {"1080p60", "1080i60"}},
      {1920, 1080, 50.005, {"1080p50", "1080i50"}},
      {1920, 1080, 50.02, {}},
      {1920, 1200, 50, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& m : DeckLinkMode::candidates(c.width, c.height, c.fps)) names.push_back(m.name);
    EXPECT_EQ(names, c.names) << c.width << "×" << c.height << " at " << c.fps;
  }
}

// An opened output whose connector takes the listed modes in one pixel format.
class Connector final : public DeckLinkPlaying {
 public:
  Connector(std::set<std::string> modes, DeckLinkPixelFormat format) : modes_(std::move(modes)), format_(format) {}
  bool supports(const DeckLinkMode& mode, DeckLinkPixelFormat format) override {
    // The question is noted before it is answered, so refused modes are listed too.
    asked.push_back(mode.name);
    return format == format_ && modes_.count(mode.name);
  }
  // The overrides from here to stop() only make the class complete enough to construct. These
  // tests choose modes and start no playback.
  Started start(uint32_t, uint32_t, int32_t, int32_t, int32_t, Done) override { return {}; }
  uint8_t* frameBytes(int32_t) override { return nullptr; }
  void endFrameAccess(int32_t) override {}
  int32_t schedule(int32_t, int64_t, int64_t, int64_t) override { return 4; }
  int32_t startPlayback(int64_t, int64_t) override { return 4; }
  std::optional<int64_t> streamTime(int64_t) override { return std::nullopt; }
  void stop() override {}
  std::vector<std::string> asked;

 private:
  std::set<std::string> modes_;
  DeckLinkPixelFormat format_;
};

TEST(DeckLinkModeTest, ChoosingAnOutputMode) {
  using Choice = DeckLinkMode::Choice;
  // The optional is dereferenced unchecked, so the name must be in the table.
  auto mode = [](const char* name) { return *DeckLinkMode::findNamed(name); };
  const std::set<std::string> everything = [] {
    std::set<std::string> names;
    for (const auto& m : DeckLinkMode::all()) names.insert(m.name);
    return names;
  }();
  struct Case {
    int64_t width, height;
    double fps;
    std::set<std::string> accepted;
    Choice expected;
  };
  // The second case shows the fallback: 1080p50 is asked first and refused, 1080i50 is accepted,
  // and the choice carries a note saying why. The refusals differ by cause: a connector that takes
  // no candidate, a size SDI lacks, or a rate the size doesn't have.
  const Case cases[] = {
      {1920, 1080, 50, everything, Choice::chosen(mode("1080p50"))},
      {1920,
       1080,
       50,
       {"1080i50"},
       Choice::chosen(mode("1080i50"), "1080i50, because this connector can’t send 1080p50")},
      {1920, 1080, 50, {}, Choice::unsupported("This connector can’t send 1080p50 or 1080i50, Desktop Video says.")},
      {1280, 720, 59.94, {}, Choice::unsupported("This connector can’t send 720p59.94, Desktop Video says.")},
      {3840, 2160, 25, everything,
       Choice::unsupported("SDI doesn’t carry 3840×2160. A DeckLink output takes 1920×1080 or 1280×720.")},
      {1920, 1080, 45, everything,
       Choice::unsupported(
           "A DeckLink can’t send 1080p at 45 fps. It takes 23.98, 24, 25, 29.97, 30, 50, 59.94 or 60.")},
      {1280, 720, 25, everything,
       Choice::unsupported("A DeckLink can’t send 720p at 25 fps. It takes 50, 59.94 or 60.")},
  };
  for (const auto& c : cases) {
    Connector connector(c.accepted, DeckLinkPixelFormat::yuv8);
    Choice choice = DeckLinkMode::choose(c.width, c.height, c.fps, connector, DeckLinkPixelFormat::yuv8);
    // On failure this prints the mode's name if there is one, so two choices that differ only in
    // their note look alike in the message.
    EXPECT_TRUE(choice == c.expected) << c.width << "×" << c.height << " at " << c.fps << ": "
                                      << (choice.mode ? choice.mode->name : choice.text);
  }
  // The connector is asked in the format the output sends, and never about a size SDI lacks.
  Connector bgraOnly(everything, DeckLinkPixelFormat::bgra8);
  EXPECT_EQ(DeckLinkMode::choose(1920, 1080, 25, bgraOnly, DeckLinkPixelFormat::yuv8).kind, Choice::Kind::unsupported);
  EXPECT_EQ(DeckLinkMode::choose(1920, 1080, 25, bgraOnly, DeckLinkPixelFormat::bgra8),
            Choice::chosen(mode("1080p25")));
  Connector untouched(everything, DeckLinkPixelFormat::yuv8);
  DeckLinkMode::choose(1920, 1200, 50, untouched, DeckLinkPixelFormat::yuv8);
  // 1920×1200 has no candidates, so the refusal comes before any question to the connector.
  EXPECT_TRUE(untouched.asked.empty());
  // Notes take part in equality.
  EXPECT_FALSE(Choice::chosen(mode("1080i50")) == Choice::chosen(mode("1080i50"), "why"));
}

TEST(DeckLinkModeTest, SignalNames) {
  // A known code gives the table's name, so Hi50 reads 1080i50 although 25000/1000 is 25. For an
  // unknown code the rate is the fifth value over the fourth: 30000/1001 is 29.97. With a zero
  // fourth value there is no rate to divide out, and only the size is told.
  const std::pair<DeckLinkSignal, const char*> cases[] = {
      {{fourCharCode("Hi50"), 1920, 1080, 1000, 25000, false}, "1080i50"},
      {{fourCharCode("zzzz"), 1920, 1080, 1001, 30000, false}, "1920×1080 at 29.97"},
      {{fourCharCode("zzzz"), 2048, 1080, 1000, 24000, false}, "2048×1080 at 24"},
      {{fourCharCode("zzzz"), 1920, 1080, 0, 30000, false}, "1920×1080"},
  };
  for (const auto& [signal, text] : cases) EXPECT_EQ(signal.text(), text);
}

// The sentences reach health and the status window as they are: the German LC_NUMERIC that the
// application's toolkit takes from the environment changes none of their numbers.
TEST(DeckLinkModeTest, SentencesKeepAFullStopUnderAGermanLocale) {
  fixtures::GermanLocale german;
  // Without an active German locale the checks would pass without proving anything, so the test is
  // skipped instead.
  if (!german.active()) GTEST_SKIP() << german.why();
  std::set<std::string> everything;
  for (const auto& m : DeckLinkMode::all()) everything.insert(m.name);
  Connector connector(everything, DeckLinkPixelFormat::yuv8);
  // 29.5 matches no mode and isn't whole, so its two decimals are formatted here. A
  // locale-dependent format would write 29,50.
  EXPECT_EQ(DeckLinkMode::choose(1920, 1080, 29.5, connector, DeckLinkPixelFormat::yuv8).text,
            "A DeckLink can’t send 1080p at 29.50 fps. It takes 23.98, 24, 25, 29.97, 30, 50, 59.94 or 60.");
  Connector none({}, DeckLinkPixelFormat::yuv8);
  EXPECT_EQ(DeckLinkMode::choose(1280, 720, 59.94, none, DeckLinkPixelFormat::yuv8).text,
            "This connector can’t send 720p59.94, Desktop Video says.");
  // The unknown code forces the rate to be computed and formatted rather than taken from a mode's
  // name.
  EXPECT_EQ((DeckLinkSignal{fourCharCode("zzzz"), 1920, 1080, 1001, 30000, false}).text(), "1920×1080 at 29.97");
}

}  // namespace
}  // namespace tarvel
