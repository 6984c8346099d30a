#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/ControlFixture.hpp"
#include "control/ControlPairing.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

using controltest::FixedRandom;
using controltest::TempFolder;
using Kind = ControlPairing::PairOutcome::Kind;
using Request = ControlPairing::RequestOutcome::Kind;

constexpr double kNow = 1'700'000'000;

TEST(ControlPairingTest, CodesAreDrawnWithoutBias) {
  // x = 0 lands in the rejected sliver (the low half of 0 × 900,000 is below 2^64 mod 900,000),
  // so a second value is drawn; x = 2^64 - 1 gives the top of the range.
  FixedRandom random{{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  EXPECT_EQ(ControlPairing::drawCode(random.source()), "999999");
  EXPECT_EQ(random.at, 16u);
  FixedRandom ones{{1, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(ControlPairing::drawCode(ones.source()), "100000");
  EXPECT_FALSE(ControlPairing::drawCode([](uint8_t*, std::size_t) { return false; }));

  auto token = ControlPairing::makeToken(ControlPairing::systemRandom());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_of("+/="), std::string::npos);
  FixedRandom allOnes{{0xfb}};  // Base64 of 0xfb 0xfb 0xfb is "+/v7": both replaced
  EXPECT_EQ(ControlPairing::makeToken(allOnes.source())->substr(0, 4), "-_v7");
}

TEST(ControlPairingTest, EntriesKeepOnlyTheirNumbers) {
  EXPECT_EQ(ControlPairing::numbersOf("12 34-56"), "123456");
  EXPECT_EQ(ControlPairing::numbersOf("a1b2"), "12");
  EXPECT_EQ(ControlPairing::numbersOf("123456½"), "123456½");  // "½" is a number, so this never pairs
  EXPECT_EQ(ControlPairing::numbersOf("١٢"), "١٢");
}

TEST(ControlPairingTest, CodeLifecycle) {
  ControlPairing pairing(std::nullopt);
  EXPECT_EQ(pairing.pair("123456", "id", "Mac", kNow).kind, Kind::noCode);

  pairing.requestCode("First", kNow);
  auto code = pairing.currentCode(kNow);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.size(), 6u);
  EXPECT_EQ(pairing.pair("000000", "id", "Mac", kNow + 1).kind, Kind::wrongCode);
  pairing.requestCode("Second", kNow + 100);
  auto again = pairing.currentCode(kNow + 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, code->code);
  EXPECT_EQ(again->failures, 1);
  EXPECT_EQ(again->expiresAt, kNow + 220);
  EXPECT_EQ(again->requestedBy, "Second");

  // Expired 120 s after the last request: ran out, then gone.
  EXPECT_EQ(pairing.pair(code->code, "id", "Mac", kNow + 220).kind, Kind::ranOut);
  EXPECT_EQ(pairing.pair(code->code, "id", "Mac", kNow + 221).kind, Kind::noCode);

  // The fifth wrong entry ends the code.
  pairing.requestCode(std::nullopt, kNow + 300);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 301).kind, Kind::wrongCode);
    EXPECT_TRUE(pairing.currentCode(kNow + 301));
  }
  EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 301).kind, Kind::wrongCode);
  EXPECT_FALSE(pairing.currentCode(kNow + 301));
  EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 301).kind, Kind::noCode);
}

TEST(ControlPairingTest, AtMostTenWrongEntriesInTenMinutesPerPeer) {
  ControlPairing pairing(std::nullopt);
  const ControlPairing::Peer stranger{"10.0.0.9", false}, sibling{"10.0.0.2", false}, here{"::1", true};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(pairing.requestCode(std::nullopt, kNow + round, stranger).kind, Request::showing);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + round, stranger).kind, Kind::wrongCode);
  }
  // Ten wrong entries: that peer is refused with the time left, and no code shows for it.
  auto refused = pairing.requestCode("Third", kNow + 10, stranger);
  EXPECT_EQ(refused.kind, Request::lockedOut);
  EXPECT_EQ(refused.waitSeconds, 590);
  EXPECT_FALSE(pairing.currentCode(kNow + 10));
  auto entry = pairing.pair("123456", "id", "Mac", kNow + 10, stranger);
  EXPECT_EQ(entry.kind, Kind::lockedOut);
  EXPECT_EQ(entry.waitSeconds, 590);
  EXPECT_EQ(pairing.requestCode("Later", kNow + 599, stranger).kind, Request::lockedOut);
  // Another peer pairs meanwhile; this computer's own wrong entries never lock it out.
  ASSERT_EQ(pairing.requestCode("Owner", kNow + 20, sibling).kind, Request::showing);
  EXPECT_EQ(pairing.pair(pairing.currentCode(kNow + 20)->code, "mac-2", "Two", kNow + 20, sibling).kind, Kind::paired);
  for (int i = 0; i < 12; ++i) {
    pairing.requestCode("Owner", kNow + 21, here);
    EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 21, here).kind, Kind::wrongCode);
  }
  EXPECT_EQ(pairing.requestCode("Owner", kNow + 21, here).kind, Request::showing);
  EXPECT_EQ(pairing.pair(pairing.currentCode(kNow + 21)->code, "id", "Mac", kNow + 21, here).kind, Kind::paired);
  // The window has passed for the first five.
  ASSERT_EQ(pairing.requestCode("Later", kNow + 600, stranger).kind, Request::showing);
  auto code = pairing.currentCode(kNow + 600);
  ASSERT_TRUE(code);
  EXPECT_EQ(pairing.pair(code->code, "id", "Mac", kNow + 601, stranger).kind, Kind::paired);
}

TEST(ControlPairingTest, PairingRepairingAndTheFile) {
  TempFolder folder;
  const auto file = folder / "pairing.json";
  std::string oldToken;
  {
    ControlPairing pairing(file);
    pairing.requestCode(std::nullopt, kNow);
    auto first =
        pairing.pair(pairing.currentCode(kNow)->code.substr(0, 2) + " " + pairing.currentCode(kNow)->code.substr(2, 2) +
                         "-" + pairing.currentCode(kNow)->code.substr(4),
                     "mac-1", "", kNow);
    ASSERT_EQ(first.kind, Kind::paired);
    oldToken = first.token;
    pairing.requestCode(std::nullopt, kNow + 1);
    ASSERT_EQ(pairing.pair(pairing.currentCode(kNow + 1)->code, "mac-2", "Two", kNow + 1).kind, Kind::paired);
    pairing.requestCode(std::nullopt, kNow + 2);
    auto again = pairing.pair(pairing.currentCode(kNow + 2)->code, "mac-1", "One", kNow + 2);
    ASSERT_EQ(again.kind, Kind::paired);
    EXPECT_FALSE(pairing.authorize(oldToken, kNow + 3));
    EXPECT_TRUE(pairing.authorize(again.token, kNow + 3));
    auto clients = pairing.clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].id, "mac-2");
    EXPECT_EQ(clients[1].id, "mac-1");
    EXPECT_EQ(clients[1].name, "One");
    oldToken = again.token;
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Json saved = readStateFile(file).value();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["pairedAt"], kNow + 2 - ControlPairing::kFileEpoch);
  EXPECT_EQ(saved[1]["tokenHash"], ControlPairing::tokenHash(oldToken));
  EXPECT_EQ(saved[1]["tokenHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(saved[1].size(), 5u);

  // Reloaded at start; a token seen 200 s ago writes nothing, one seen 301 s ago writes the file.
  ControlPairing reloaded(file);
  ASSERT_EQ(reloaded.clients().size(), 2u);
  EXPECT_EQ(reloaded.clients()[1].lastSeen, kNow + 2);
  EXPECT_TRUE(reloaded.authorize(oldToken, kNow + 202));
  EXPECT_EQ(readStateFile(file).value()[1]["lastSeen"], kNow + 2 - ControlPairing::kFileEpoch);
  EXPECT_TRUE(reloaded.authorize(oldToken, kNow + 503));
  EXPECT_EQ(readStateFile(file).value()[1]["lastSeen"], kNow + 503 - ControlPairing::kFileEpoch);
  EXPECT_FALSE(reloaded.authorize(std::string(), kNow));
  EXPECT_FALSE(reloaded.authorize(std::nullopt, kNow));

  reloaded.forget("mac-1");
  EXPECT_FALSE(reloaded.authorize(oldToken, kNow + 600));
  EXPECT_EQ(readStateFile(file).value().size(), 1u);
}

TEST(ControlPairingTest, AFileThatDoesNotDecodeStartsEmpty) {
  TempFolder folder;
  const auto file = folder / "pairing.json";
  const char* bad[] = {"not json", R"({"id":"x"})", R"([{"id":"a","name":"b","tokenHash":"c","pairedAt":"soon"}])",
                       R"([{"id":"a","name":"b","tokenHash":"c","pairedAt":1,"lastSeen":"x"}])"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(writeFileAtomically(file, text));
    EXPECT_TRUE(ControlPairing(file).clients().empty());
  }
  ASSERT_FALSE(writeFileAtomically(file, R"([{"id":"a","name":"b","tokenHash":"c","pairedAt":1}])"));
  auto clients = ControlPairing(file).clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].pairedAt, 1 + ControlPairing::kFileEpoch);
  EXPECT_FALSE(clients[0].lastSeen);
}

}  // namespace
}  // namespace tarvel
