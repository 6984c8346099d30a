#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/Log.hpp"

namespace tarvel {
namespace {

struct CapturedLine {
  std::string category;
  LogLevel level;
  std::string message;
  bool operator==(const CapturedLine&) const = default;
};

TEST(Log, SinkSeesEveryLoggerWithItsCategoryAndLevel) {
  std::vector<CapturedLine> lines;
  setLogSinkForTesting([&](std::string_view category, LogLevel level, std::string_view message) {
    lines.push_back({std::string(category), level, std::string(message)});
  });
  // Printf directives in a message are text, never formatting.
  Logger::engine().info("engine %s %n %d");
  Logger::render().notice("render");
  Logger::media().error("media");
  Logger::output().fault("output");
  Logger::control().debug("control");
  setLogSinkForTesting({});
  Logger::engine().info("after the sink was removed");

  std::vector<CapturedLine> expected = {
      {"Engine", LogLevel::info, "engine %s %n %d"}, {"Render", LogLevel::notice, "render"},
      {"Media", LogLevel::error, "media"},           {"Output", LogLevel::fault, "output"},
      {"Control", LogLevel::debug, "control"},
  };
  EXPECT_EQ(lines, expected);
}

TEST(Log, StandardErrorMirrorWritesCategoryLevelMessage) {
  if (!logsToStderr()) GTEST_SKIP() << "journald is reachable and TARVEL_LOG is not stderr";
  testing::internal::CaptureStderr();
  Logger::output().error("Output 2 lost its device");
  Logger::control().notice("100% done");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "Output error Output 2 lost its device\nControl notice 100% done\n");
}

}  // namespace
}  // namespace tarvel
