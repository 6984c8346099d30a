// The runtime search: its places in order, what each failure adds to the reason, and the library
// wrapper's one-time start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "NDISimFixture.hpp"
#include "fixtures/GermanLocale.hpp"
#include "fixtures/LogCapture.hpp"

namespace tarvel::nditest {
namespace {

using Candidate = NDIRuntime::Candidate;

// Each row hands candidates() an environment and an optional program folder and compares the whole
// list, so the order, the paths and the label of each place all count. Nothing is loaded here; the
// paths need not exist.
TEST(NDIRuntimeCandidates, PlacesInSearchOrderWithoutRepeats) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> program;
    std::vector<Candidate> expected;
  };
  const Candidate local{"/usr/local/lib/libndi.so.6", "installed in /usr/local/lib"};
  const Candidate searched{"libndi.so.6", "through the system loader"};  // always last
  // An empty variable counts as unset, so it adds no "/libndi.so.6". A trailing slash isn't
  // doubled: "/srv/ndi/" becomes "/srv/ndi/libndi.so.6". In the last row the variable, the fixed
  // place and the program folder all come to /usr/local/lib/libndi.so.6; one entry stays, under
  // the label of the place searched first.
  const Case cases[] = {
      {"no variable", {}, "/opt/tarvel", {local, {"/opt/tarvel/libndi.so.6", "bundled with Tarvel Display"}, searched}},
      {"empty variable", {{"NDI_RUNTIME_DIR_V6", ""}}, std::nullopt, {local, searched}},
      {"variable first, trailing slash",
       {{"NDI_RUNTIME_DIR_V6", "/srv/ndi/"}},
       "/opt/tarvel",
       {{"/srv/ndi/libndi.so.6", "from NDI_RUNTIME_DIR_V6"},
        local,
        {"/opt/tarvel/libndi.so.6", "bundled with Tarvel Display"},
        searched}},
      {"variable naming /usr/local/lib",
       {{"NDI_RUNTIME_DIR_V6", "/usr/local/lib"}},
       "/usr/local/lib",
       {{"/usr/local/lib/libndi.so.6", "from NDI_RUNTIME_DIR_V6"}, searched}},
  };
  for (const Case& c : cases) EXPECT_EQ(NDIRuntime::candidates(c.environment, c.program), c.expected) << c.name;
}

// Adds a text file bearing the runtime's file name, so that a test has a candidate that exists and
// still can't be loaded, as opposed to a path where nothing is.
class NDIRuntimeLoad : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The process id keeps test processes that run side by side from removing each other's folder
    // in TearDown.
    folder_ = std::filesystem::temp_directory_path() / ("tarvel-ndi-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // The unnamed stream closes at the end of this statement, so the text is on disk before a test
    // loads the path.
    std::ofstream(plain()) << "not a library";
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    SimTest::TearDown();
  }
  std::string plain() const { return (folder_ / "libndi.so.6").string(); }
  std::filesystem::path folder_;
};

// Of the four candidates the first doesn't exist and is passed over without a log line, the second
// exists and fails with one, the third loads, and the fourth must not be reached.
TEST_F(NDIRuntimeLoad, FirstLoadingCandidateWinsAndEarlierFailuresAreLogged) {
  fixtures::LogCapture log;
  auto [status, backend] = NDIRuntime::load({{"/nowhere/libndi.so.6", "missing"},
                                             {plain(), "from NDI_RUNTIME_DIR_V6"},
                                             {simPath(), "installed in /usr/local/lib"},
                                             {fixtureFolder("noentry") + "/libndi.so.6", "never tried"}});
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(status.kind, NDIStatus::Kind::ready);
  EXPECT_EQ(status.from, "installed in /usr/local/lib");
  // Shows that the simulated library answered and not a real runtime installed on the machine.
  EXPECT_NE(status.version.find("SIMULATED"), std::string::npos);
  EXPECT_EQ(backend->version(), status.version);
  std::vector<std::string> searchLines;
  for (const auto& line : log.lines()) {
    // rfind with position 0 can match at the start only, so this is a prefix test; lines about
    // anything else are left out of the count.
    if (line.message.rfind("NDI runtime: ", 0) != 0) continue;
    searchLines.push_back(line.message);
    EXPECT_EQ(line.level, LogLevel::error);  // a runtime that is there and won't load is a fault
  }
  ASSERT_EQ(searchLines.size(), 1u);
  // Checked only as far as the path, because the words after it come from the system loader.
  EXPECT_EQ(searchLines[0].rfind("NDI runtime: from NDI_RUNTIME_DIR_V6: " + plain(), 0), 0u) << searchLines[0];
  EXPECT_EQ(searchLines[0].find("never tried"), std::string::npos);
}

// When no candidate loads, the reasons are joined with "; " in search order, each led by its
// candidate's label. Candidates that are merely absent give the one "isn't installed" text
// instead.
TEST_F(NDIRuntimeLoad, EveryFailureIsInTheReason) {
  auto [status, backend] = NDIRuntime::load(
      {{fixtureFolder("noentry") + "/libndi.so.6", "first"}, {fixtureFolder("incomplete") + "/libndi.so.6", "second"}});
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(status, NDIStatus::unavailable("first: it isn’t an NDI 6 runtime (no NDIlib_v6_load); "
                                           "second: it’s an NDI runtime this build can’t use (no recv_capture_v3)"));

  // A name the system loader doesn't find counts as a file that isn't there.
  auto [none, nothing] =
      NDIRuntime::load({{"/nowhere/libndi.so.6", "missing"}, {"libtarvel-no-such-runtime.so.6", "searched"}});
  EXPECT_EQ(none, NDIStatus::notInstalled("it isn’t installed. Get NDI Tools or the NDI runtime from " +
                                          std::string(NDIRuntime::kDownloadPage)));
  // This is the first load's status: libraries that were found and couldn't be used don't count as
  // an absent runtime.
  EXPECT_FALSE(status.absent);
}

// The loader words its reasons in the user's language; whether a runtime is there must not depend
// on them, and a refusal is handed on in the loader's own (untranslated) words.
TEST_F(NDIRuntimeLoad, AMissingRuntimeIsMissingUnderAGermanLocale) {
  // Must stand before the load, since the loader words its message when it fails. Where the locale
  // can't be had the test is skipped, as it would otherwise pass without having tried a translated
  // message.
  fixtures::GermanLocale german;
  if (!german.active()) GTEST_SKIP() << german.why();
  auto [none, nothing] = NDIRuntime::load({{"libtarvel-no-such-runtime.so.6", "through the system loader"}});
  EXPECT_EQ(nothing, nullptr);
  EXPECT_EQ(none, NDIStatus::notInstalled("it isn’t installed. Get NDI Tools or the NDI runtime from " +
                                          std::string(NDIRuntime::kDownloadPage)));
  // A library the loader finds and that is no runtime stays a failure.
  auto [refused, none2] = NDIRuntime::load({{"libc.so.6", "through the system loader"}});
  // libc.so.6 does load and only lacks the entry function, so the answer is a refusal and not "not
  // installed".
  EXPECT_FALSE(refused.absent);
  EXPECT_EQ(none2, nullptr);
}

// A bare library name says nothing about which file was loaded, so the reason adds ", at " and the
// full path to the label. The folder differs between systems, so only the text before and after it
// is compared.
TEST_F(NDIRuntimeLoad, WhatTheLoaderFindsIsReportedWithItsPath) {
  // The C library is always where the loader looks, and is no runtime.
  auto [status, backend] = NDIRuntime::load({{"libc.so.6", "through the system loader"}});
  EXPECT_EQ(backend, nullptr);
  const std::string prefix = "through the system loader, at /";
  const std::string suffix = "/libc.so.6: it isn’t an NDI 6 runtime (no NDIlib_v6_load)";
  ASSERT_EQ(status.kind, NDIStatus::Kind::unavailable);
  EXPECT_EQ(status.reason.rfind(prefix, 0), 0u) << status.reason;
  // Without this stop a shorter reason would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(status.reason.size(), suffix.size());
  EXPECT_EQ(status.reason.substr(status.reason.size() - suffix.size()), suffix) << status.reason;
}

// The backend loads although the runtime will refuse to start; the refusal shows as null from each
// of the three makers. The first one asks, the other two go by the remembered answer, hence one
// call and one log line.
TEST_F(NDIRuntimeLoad, InitializeIsAskedOnceAndARefusalStands) {
  fixtures::LogCapture log;
  sim().set("initializeFails", 1);
  std::shared_ptr<NDIBackend> backend = simBackend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->makeSender("A"), nullptr);
  EXPECT_EQ(backend->makeFinder(), nullptr);
  EXPECT_EQ(backend->makeReceiver({"SIMHOST (A)", std::nullopt}, "r"), nullptr);
  EXPECT_EQ(sim().get("initializeCalls"), 1);
  EXPECT_EQ(log.count("NDI didn't start: this CPU isn't supported"), 1);
}

TEST_F(NDIRuntimeLoad, SenderNamesAndFinderListsAsTheRuntimeGivesThem) {
  std::shared_ptr<NDIBackend> backend = simBackend();
  ASSERT_NE(backend, nullptr);
  auto named = backend->makeSender("Stage");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->sourceName(), "SIMHOST (Stage)");
  // With its name hidden a sender is still made, and its name reads as an empty string, not as a
  // failure.
  sim().set("hideSenderName", 1);
  auto unnamed = backend->makeSender("Wall");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->sourceName(), "");

  sim().addSource("OTHER (Camera)", nullptr);
  sim().addSource("OTHER (Empty URL)", "");
  sim().set("nullNameAt", 2);  // the second entry has no name
  auto finder = backend->makeFinder();
  ASSERT_NE(finder, nullptr);
  std::vector<NDISource> sources = finder->sources();
  // Two senders and two added sources make four entries; the one without a name is left out and
  // the others keep their order.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].name, "SIMHOST (Stage)");
  // A null address becomes an absent one while an empty address stays an empty string, so the two
  // remain distinguishable.
  EXPECT_EQ(sources[1], (NDISource{"OTHER (Camera)", std::nullopt}));
  EXPECT_EQ(sources[2], (NDISource{"OTHER (Empty URL)", std::string()}));
}

}  // namespace
}  // namespace tarvel::nditest
