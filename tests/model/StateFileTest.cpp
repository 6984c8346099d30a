/*
 * Checks writing and reading JSON state files in a real folder, one for each test. A write answers
 * nothing on success and an error text on failure; a read answers nothing on failure and can put
 * the reason in a string passed to it. The tests put files in place with the function under test
 * or with a plain stream, then compare the bytes, the parsed value and what else lies in the
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "model/Json.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps tests apart, and the process id keeps two runs at the same time from
    // deleting each other's files.
    folder_ = fs::temp_directory_path() /
              ("tarvel-statefile-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
    // Process ids come round again, so a run that was cut short may have left this very folder,
    // and its files would count as strays.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Everything in the folder but the named files: leftovers of a write.
  std::vector<std::string> strayFiles(std::initializer_list<std::string> expected) const {
    // Looks at the top level only, where folders count as entries too. An expected name that is
    // missing goes unnoticed, so tests check for that themselves.
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
    }
    return stray;
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller's next line.
  static void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path folder_;
};

TEST_F(StateFileTest, WritesPrettySortedJsonAndReplacesTheOldFile) {
  fs::path path = folder_ / "state.json";
  writeText(path, "old");
  // The keys are out of order at both levels, so the text below shows that nested objects are
  // sorted as well.
  Json value = {{"zeta", 1}, {"alpha", {{"b", 2.5}, {"a", "x"}}}};
  EXPECT_EQ(writeStateFile(path, value), std::nullopt);
  auto text = readFileText(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": 2.5\n  },\n  \"zeta\": 1\n}\n");
  EXPECT_EQ(readStateFile(path), value);
  EXPECT_TRUE(strayFiles({"state.json"}).empty());
}

TEST_F(StateFileTest, ModeIsTheNewFilesPermissions) {
  fs::path path = folder_ / "pairing.json";
  ASSERT_EQ(writeStateFile(path, Json::object(), 0600), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also holds the file type, which the mask takes off before the comparison.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, FailedWritesReportAnErrorAndKeepTheOldFile) {
  fs::path path = folder_ / "state.json";
  writeText(path, "{\"kept\": true}");
  // The child lets the check at the end tell an untouched folder from one removed and made anew.
  fs::create_directories(folder_ / "occupied" / "child");

  // JSON has no way to write NaN or infinity, so such a value couldn't be read back as the number
  // it was.
  Json notFinite = {{"level", std::numeric_limits<double>::quiet_NaN()}};
  Json infinite = {{"list", {1.0, std::numeric_limits<double>::infinity()}}};
  struct Case {
    const char* name;
    fs::path path;
    Json value;
  } cases[] = {
      {"NaN is refused", path, notFinite},
      {"infinity deep inside is refused", path, infinite},
      {"folder missing", folder_ / "missing" / "state.json", Json::object()},
      {"a folder stands at the path", folder_ / "occupied", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = writeStateFile(c.path, c.value);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.path.string()), std::string::npos) << *error;
  }
  // Two of the failed writes aimed at this path, so the old text must have outlived both.
  EXPECT_EQ(readFileText(path), "{\"kept\": true}");
  EXPECT_TRUE(fs::is_directory(folder_ / "occupied" / "child"));
  EXPECT_TRUE(strayFiles({"state.json", "occupied"}).empty());
}

TEST_F(StateFileTest, ReaderGivesNothingForWhatItCannotUse) {
  writeText(folder_ / "broken.json", "{\"a\": ");
  writeText(folder_ / "empty.json", "");
  // "." is the test's folder itself: something that exists but can't be read as a file.
  for (const char* name : {"missing.json", "broken.json", "empty.json", "."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readStateFile(folder_ / name), std::nullopt);
  }
  // An empty file is readable text but not JSON, so the two readers differ on it. Only the missing
  // file gives nothing from both.
  EXPECT_EQ(readFileText(folder_ / "empty.json"), "");
  EXPECT_EQ(readFileText(folder_ / "missing.json"), std::nullopt);
}

// A state or input file over the limit is refused with one line before it is read, instead of
// ending the program for want of memory; a file of nested brackets is refused likewise.
TEST_F(StateFileTest, FilesOverTheSizeLimitOrTheNestingLimitAreRefusedWithOneLine) {
  fs::path big = folder_ / "big.json";
  {
    // The inner block closes the stream, so the bracket is written before the file is resized.
    std::ofstream out(big);
    out << "[";
  }
  // One byte over is the smallest size that must be refused.
  fs::resize_file(big, kJsonFileByteLimit + 1);  // sparse: no disk used
  std::string whyNot;
  EXPECT_EQ(readFileText(big, &whyNot), std::nullopt);
  EXPECT_EQ(whyNot, "it is larger than 16 MB, the most read from a JSON file");
  // Cleared so that the sentence from the first call can't pass for one from the second.
  whyNot.clear();
  EXPECT_EQ(readStateFile(big, &whyNot), std::nullopt);
  EXPECT_EQ(whyNot, "it is larger than 16 MB, the most read from a JSON file");
  // The limit itself is still allowed: with it raised by one byte, the same file is read.
  EXPECT_TRUE(readFileText(big, nullptr, kJsonFileByteLimit + 1));

  // Only 120,000 bytes, far below the size limit, so nothing but the nesting can refuse it.
  writeText(folder_ / "deep.json", std::string(60'000, '[') + std::string(60'000, ']'));
  EXPECT_EQ(readStateFile(folder_ / "deep.json", &whyNot), std::nullopt);
  EXPECT_EQ(whyNot, "it nests deeper than 100 levels, more than JSON read here may");
  EXPECT_EQ(readStateFile(folder_, &whyNot), std::nullopt);
  // This reason is the system's own text for the error, unlike the two sentences above.
  EXPECT_EQ(whyNot, "Is a directory");
}

}  // namespace
}  // namespace tarvel
