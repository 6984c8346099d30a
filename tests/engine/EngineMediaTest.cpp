// Keeping the media folder in bounds: keep lists, the prune's grace and its wait for keep lists,
// files in use never removed, single deletes with their reasons, presence checks and the summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "engine/EngineLimits.hpp"
#include "engine/EngineState.hpp"
#include "media/MediaStore.hpp"

namespace tarvel {
namespace {

using namespace enginetest;
using DeleteKind = DisplayEngine::DeleteOutcome::Kind;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

class EngineMediaTest : public ::testing::Test {
 protected:
  void TearDown() override { settle(engine); }
  void SetUp() override {
    for (const std::string& hash : {kA, kB, kC}) {
      std::filesystem::create_directories(folder / "Media");
      std::ofstream(folder / ("Media/" + hash + ".png")) << "four";
    }
    auto options = engineOptions(folder);
    options.mediaGrace = 3600;
    clock = std::static_pointer_cast<ManualClock>(options.clock);
    engine = DisplayEngine::make(options, sharedGPU());
  }

  void show(ScreenSource source, std::vector<std::string> hashes, double fade = 0) {
    ScreenLook look;
    look.source = source;
    look.fade = fade;
    for (const std::string& hash : hashes) {
      ScreenLayer layer;
      layer.id = hash.substr(0, 4);
      layer.canvas = "c";
      layer.media.kind = ScreenMedia::Kind::image;
      layer.media.asset = hash;
      look.layers.push_back(layer);
    }
    engine->applyLook(look);
  }

  TempFolder folder;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<DisplayEngine> engine;
};

TEST_F(EngineMediaTest, AKeepListKeepsValidHashesOnceAndReportsTheMissing) {
  LogCapture logs;
  const std::string absent(64, 'd');
  auto outcome = engine->applyKeepList("content", {kA, absent, kA, std::string(64, 'A'), "short", kB});
  EXPECT_EQ(outcome.kept, (std::vector<std::string>{kA, absent, kB}));
  EXPECT_EQ(outcome.missing, std::vector<std::string>{absent});
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Media: content keeps 3 media files"), lines.end());

  // Hashes that leave a list are named at the time of the new list.
  clock->advance(100);
  engine->applyKeepList("content", {});
  EXPECT_EQ(engine->keeper().lastNamed[kB], clock->now());
  EXPECT_EQ(engine->mediaSummary().keepLists, (std::map<std::string, int64_t>{{"content", 0}}));
}

TEST_F(EngineMediaTest, APruneWaitsForTheKeepListsOfSendersShowingLooks) {
  show(ScreenSource::lights, {});
  clock->advance(10'000);
  auto outcome = engine->prune("asked");
  EXPECT_TRUE(outcome.removed.empty());
  EXPECT_EQ(outcome.waitingFor, std::vector<std::string>{"lights"});
  EXPECT_FALSE(engine->keeper().lastPrune);
  EXPECT_EQ(engine->mediaSummary().waitingFor, std::vector<std::string>{"lights"});
  EXPECT_TRUE(engine->store().has(kA));
}

TEST_F(EngineMediaTest, APruneRemovesOnlyFilesUnnamedForTheGraceAndUnused) {
  engine->applyKeepList("lights", {kB});
  show(ScreenSource::content, {kC});
  clock->advance(3599);
  EXPECT_TRUE(engine->prune("asked").removed.empty());  // a second short of the grace
  clock->advance(1);
  // The content look goes on to show nothing, but kC is still fading out.
  show(ScreenSource::content, {}, 60);
  clock->advance(1);
  engine->applyKeepList("content", {});
  auto outcome = engine->prune("window");
  EXPECT_EQ(outcome.removed, std::vector<std::string>{kA});
  EXPECT_EQ(outcome.bytes, 4);
  EXPECT_FALSE(engine->store().has(kA));
  EXPECT_TRUE(engine->store().has(kB));
  EXPECT_TRUE(engine->store().has(kC));
  auto keeper = engine->keeper();
  ASSERT_TRUE(keeper.lastPrune);
  EXPECT_EQ(keeper.lastPrune->by, "window");
  EXPECT_EQ(keeper.lastPrune->files, std::vector<std::string>{kA});
  EXPECT_EQ(keeper.lastNamed.count(kA), 0u);
}

TEST_F(EngineMediaTest, ADeleteNamesWhatStillUsesTheFile) {
  show(ScreenSource::lights, {kA});
  engine->applyKeepList("content", {kA});
  auto inUse = engine->deleteMedia(kA);
  EXPECT_EQ(inUse.kind, DeleteKind::inUse);
  EXPECT_EQ(inUse.namedBy, (std::vector<std::string>{"look:lights", "keep:content"}));

  EXPECT_EQ(engine->deleteMedia("not a hash").kind, DeleteKind::notFound);
  EXPECT_EQ(engine->deleteMedia(std::string(64, 'e')).kind, DeleteKind::notFound);
  auto upload = engine->store().beginUpload(kB, "image/png");
  EXPECT_EQ(engine->deleteMedia(kB).kind, DeleteKind::busy);
  upload->abort();
  auto removed = engine->deleteMedia(kB);
  EXPECT_EQ(removed.kind, DeleteKind::removed);
  EXPECT_EQ(removed.bytes, 4);
}

TEST_F(EngineMediaTest, APresenceCheckRestartsTheGraceOfAStoredFile) {
  clock->advance(50);
  EXPECT_TRUE(engine->hasMedia(kA));
  EXPECT_EQ(engine->keeper().lastNamed[kA], clock->now());
  EXPECT_FALSE(engine->hasMedia(std::string(64, 'f')));
  EXPECT_EQ(engine->keeper().lastNamed.count(std::string(64, 'f')), 0u);
  auto summary = engine->mediaSummary();
  EXPECT_EQ(summary.files, 3);
  EXPECT_EQ(summary.bytes, 12);
  EXPECT_EQ(summary.graceHours, 1);
  EXPECT_FALSE(summary.autoPrune);
}

TEST_F(EngineMediaTest, AFileNamedAgesAgoIsPrunedWithASaneAgeInItsLogLine) {
  // A "media.json" written elsewhere may hold any time at all.
  settle(engine);
  engine.reset();
  std::ofstream(folder / "state/media.json") << R"({"keep": {}, "lastNamed": {")" << kA << R"(": -1e300}})";
  auto options = engineOptions(folder);
  options.mediaGrace = 3600;
  options.clock = clock;
  engine = DisplayEngine::make(options, sharedGPU());
  LogCapture logs;
  EXPECT_EQ(engine->prune("asked").removed, std::vector<std::string>{kA});
  const std::string pruned = "Media: pruned " + kA + " (4 bytes): nothing named it for ";
  auto lines = logs.lines();
  auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(pruned); });
  ASSERT_NE(line, lines.end());
  const std::string hours = line->substr(pruned.size());
  EXPECT_TRUE(hours.ends_with(" h")) << hours;
  EXPECT_EQ(hours.find('-'), std::string::npos) << hours;
}

// A keep list is bounded by what it keeps (valid hashes, each once) and refused whole past it,
// with a sentence that says the bound and what the list would keep; one at the bound is kept in
// full however many repeats and strings that are no hash it also holds, and the hashes that leave
// a list are named as they go.
TEST_F(EngineMediaTest, AKeepListPastItsBoundIsRefusedWhole) {
  // Hashes 1 to count, with a repeat of every tenth and, when asked, strings that are no hash.
  auto hashes = [](std::size_t count, std::size_t repeats, std::size_t invalid) {
    std::vector<std::string> out;
    char hash[65];
    for (std::size_t i = 0; i < count; ++i) {
      std::snprintf(hash, sizeof hash, "%064zx", i + 1);
      out.push_back(hash);
      if (i % 10 == 0 && i / 10 < repeats) out.push_back(hash);
    }
    for (std::size_t i = 0; i < invalid; ++i) out.push_back(i % 2 ? std::string(64, 'G') : "short");
    return out;
  };
  const std::size_t bound = EngineLimits::kMaxKeepListHashes;
  struct Case {
    std::string name;
    std::vector<std::string> list;
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"the bound", hashes(bound, 0, 0), std::nullopt},
      {"the bound and a repeat", hashes(bound, 1, 0), std::nullopt},
      {"the bound and many repeats", hashes(bound, bound / 10, 0), std::nullopt},
      {"the bound and strings that are no hash", hashes(bound, 0, 4), std::nullopt},
      {"one past", hashes(bound + 1, 0, 0), "A keep list holds at most 100,000 hashes; this one has 100,001."},
      {"one past, with repeats and strings that are no hash", hashes(bound + 1, 50, 4),
       "A keep list holds at most 100,000 hashes; this one has 100,001."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(engine->applyKeepList("content", {kA}).refused);
    clock->advance(10);
    auto outcome = engine->applyKeepList("content", c.list);
    EXPECT_EQ(outcome.refused, c.refused);
    if (c.refused) {
      // The list before stays whole.
      EXPECT_TRUE(outcome.kept.empty());
      EXPECT_EQ(engine->keeper().keep.at("content").hashes, std::vector<std::string>{kA});
      continue;
    }
    EXPECT_EQ(outcome.kept.size(), bound);
    EXPECT_EQ(outcome.missing.size(), bound);
    EXPECT_EQ(engine->keeper().lastNamed.at(kA), clock->now());
    EXPECT_EQ(engine->keeper().lastNamed.at(outcome.kept.back()), clock->now());
    EXPECT_EQ(engine->mediaSummary().keepLists.at("content"), int64_t(bound));
  }
}

// Only a list that keeps something holds one of the places, so a source that empties its list
// gives its place back, here and after a restart (earlier runs kept empty lists and their places
// for good, and a new sender was refused from then on).
TEST_F(EngineMediaTest, AnEmptyKeepListGivesItsPlaceBackAlsoAcrossARestart) {
  for (std::size_t i = 0; i < EngineLimits::kMaxKeepSources; ++i)
    ASSERT_FALSE(engine->applyKeepList("source " + std::to_string(i), {kA}).refused) << i;
  EXPECT_TRUE(engine->applyKeepList("new", {kA}).refused);
  EXPECT_FALSE(engine->applyKeepList("new", {}).refused);  // an empty list needs no place

  EXPECT_FALSE(engine->applyKeepList("source 0", {}).refused);
  EXPECT_EQ(engine->keeper().keep.count("source 0"), 0u);
  EXPECT_FALSE(engine->applyKeepList("new", {kA}).refused);
  EXPECT_TRUE(engine->applyKeepList("source 0", {kA}).refused);
  // An app's empty list stays as its answer to a prune, without a place.
  EXPECT_FALSE(engine->applyKeepList("lights", {}).refused);
  EXPECT_EQ(engine->keeper().keep.count("lights"), 1u);

  // What an earlier run saved: every place held by an empty list, and a name past the name bounds.
  MediaKeeper saved;
  for (std::size_t i = 0; i < EngineLimits::kMaxKeepSources; ++i) saved.keep["old " + std::to_string(i)] = {{}, 5};
  saved.keep[std::string(EngineLimits::kNameBytes + 1, 'n')] = {{kB}, 5};
  saved.keep["content"] = {{}, 5};
  settle(engine);
  engine.reset();
  std::ofstream(folder / "state/media.json") << saved.encode().dump();
  engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  const MediaKeeper restored = engine->keeper();
  EXPECT_EQ(restored.keep.size(), 1u);
  EXPECT_EQ(restored.keep.count("content"), 1u);
  EXPECT_FALSE(engine->applyKeepList("fresh", {kA}).refused);
}

// The state decides a removal under its lock and the file goes after it is released; a look or
// keep list that names the file in between is told it is missing, so its sender sends it again,
// and the date it was named by survives the removal.
TEST(EngineStateMediaTest, AFileBeingRemovedCountsAsMissingToWhatNamesItMeanwhile) {
  EngineState state(nullptr);
  const std::set<std::string> nothingPlaying;
  state.noteStored({kA, kB}, 100);
  EXPECT_TRUE(state.claimForDelete(kA, nothingPlaying).empty());
  ASSERT_EQ(state.claimForPrune(kB, nothingPlaying, 200, 50), std::optional<double>(100));

  ScreenLook look;
  look.source = ScreenSource::content;
  ScreenLayer layer;
  layer.id = "a";
  layer.canvas = "c";
  layer.media.kind = ScreenMedia::Kind::image;
  layer.media.asset = kA;
  look.layers = {layer};
  EXPECT_EQ(state.applyLook(look, 300, 300).going, std::set<std::string>{kA});
  EXPECT_EQ(state.applyKeepList("content", {kA, kB}, 300), (std::set<std::string>{kA, kB}));

  state.finishRemoval(kA, true, std::nullopt);
  state.finishRemoval(kB, true, 100.0);
  EXPECT_EQ(state.keeper().lastNamed.count(kA), 0u);
  EXPECT_EQ(state.keeper().lastNamed.at(kB), 300);  // named again while it went
  EXPECT_EQ(state.applyKeepList("content", {kA, kB}, 400), std::set<std::string>{});
  // Named by the look and the keep list now, it is not removed again.
  EXPECT_EQ(state.claimForDelete(kA, nothingPlaying), (std::vector<std::string>{"look:content", "keep:content"}));
}

}  // namespace
}  // namespace tarvel
