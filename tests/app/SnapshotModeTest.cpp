// The snapshot mode as a user runs it: the real program with no display and no sound server, its
// lines and files, the pixels that tell the scenes apart, and nothing left in the temporary folder.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProgramRunner.hpp"
#include "QtFixture.hpp"
#include "app/SnapshotMode.hpp"
#include "app/TestMovie.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using programtest::runProgram;

const char* const kFiles[] = {"sound-playing.png",
                              "sound-missing.png",
                              "sound-none-chosen.png",
                              "output-words-wall.png",
                              "output-words-clean-feed.png",
                              "output-video-black-wall.png",
                              "output-video-black-clean-feed.png",
                              "output-video-blurred-wall.png",
                              "output-video-blurred-clean-feed.png",
                              "output-video-vertical-wall.png",
                              "output-video-vertical-clean-feed.png",
                              "output-between-videos-black-wall.png",
                              "output-between-videos-black-clean-feed.png",
                              "message.png"};

// A run with no display, no sound server, no session (so no runtime folder) and a temporary
// folder of its own.
std::map<std::string, std::string> headless(const QTemporaryDir& temporary) {
  return {{"DISPLAY", ""},
          {"XDG_RUNTIME_DIR", ""},
          {"WAYLAND_DISPLAY", ""},
          {"QT_QPA_PLATFORM", ""},
          {"PULSE_SERVER", "unix:/nonexistent/pulse"},
          {"TMPDIR", temporary.path().toStdString()},
          {"TARVEL_LOG", "stderr"}};
}

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether some pixel of the band of rows y0...y1 between x0 and x1 is nearly white.
bool whiteIn(const QImage& image, int y0, int y1, int x0, int x1) {
  for (int y = y0; y <= y1; y += 2)
    for (int x = x0; x < x1; ++x)
      if (near(image.pixelColor(x, y), Qt::white, 40)) return true;
  return false;
}

TEST(SnapshotMode, WritesTheCardsAndScenesHeadless) {
  QTemporaryDir work, temporary;
  ASSERT_TRUE(work.isValid() && temporary.isValid());
  auto run = runProgram({"--snapshot", "pictures"}, headless(temporary), work.path().toStdString());
  ASSERT_EQ(run.status, 0) << run.err;

  // One line per file, in order, with the absolute path.
  fs::path folder = fs::path(work.path().toStdString()) / "pictures";
  std::vector<std::string> expected;
  for (const char* file : kFiles) expected.push_back("wrote " + (folder / file).string());
  EXPECT_EQ(run.lines(), expected);
  EXPECT_TRUE(fs::is_empty(temporary.path().toStdString())) << "the temporary folder is left behind";

  std::map<std::string, QImage> images;
  for (const char* file : kFiles) {
    QImage image((folder / file).c_str());
    ASSERT_FALSE(image.isNull()) << file;
    images[file] = image.convertToFormat(QImage::Format_RGB32);
    std::string name = file;
    if (name.find("-wall.png") != std::string::npos)
      EXPECT_EQ(image.size(), QSize(2304, 768)) << file;
    else if (name.find("-clean-feed.png") != std::string::npos)
      EXPECT_EQ(image.size(), QSize(1920, 1080)) << file;
    else
      EXPECT_EQ(image.width(), 720) << file;
  }
  // Cards sit on the window colour.
  EXPECT_EQ(images["message.png"].pixelColor(4, 4), QColor(8, 18, 26));
  EXPECT_GT(images["sound-playing.png"].height(), images["message.png"].height());

  // The words are on the wall and left out of the clean feed, which keeps the gradient.
  EXPECT_TRUE(whiteIn(images["output-words-wall.png"], 280, 480, 384, 1920));
  const QImage& clean = images["output-words-clean-feed.png"];
  EXPECT_FALSE(whiteIn(clean, 300, 780, 0, 1920));
  EXPECT_FALSE(near(clean.pixelColor(960, 540), Qt::black, 10));
  // The same scene with the idle map sends the clean feed to black.
  const QImage& black = images["output-between-videos-black-clean-feed.png"];
  for (QPoint p : {QPoint(10, 10), QPoint(960, 540), QPoint(1900, 1000)})
    EXPECT_TRUE(near(black.pixelColor(p), Qt::black, 2)) << p.x() << "," << p.y();
  EXPECT_TRUE(whiteIn(images["output-between-videos-black-wall.png"], 280, 480, 384, 1920));

  // The wide movie fills "main" with its circle in the middle; a black surround, or a blurred and
  // darkened copy of the movie behind the side columns.
  const QImage& videoBlack = images["output-video-black-wall.png"];
  const QImage& blurred = images["output-video-blurred-wall.png"];
  EXPECT_TRUE(near(videoBlack.pixelColor(1152, 384), Qt::white, 40));
  EXPECT_TRUE(near(videoBlack.pixelColor(64, 384), Qt::black, 2));
  EXPECT_FALSE(near(blurred.pixelColor(64, 384), Qt::black, 10));
  EXPECT_TRUE(near(blurred.pixelColor(1152, 384), Qt::white, 40));
  // The tall movie is fitted in the middle of "main", with the blurred copy beside it.
  const QImage& vertical = images["output-video-vertical-wall.png"];
  EXPECT_TRUE(near(vertical.pixelColor(1152, 384), Qt::white, 40));
  EXPECT_FALSE(near(vertical.pixelColor(600, 700), Qt::black, 10));
  EXPECT_FALSE(near(vertical.pixelColor(600, 700), vertical.pixelColor(1152, 80), 10));
}

TEST(SnapshotMode, AFolderThatCannotBeMadeWritesNothing) {
  QTemporaryDir work, temporary;
  ASSERT_TRUE(work.isValid() && temporary.isValid());
  fs::path blocker = fs::path(work.path().toStdString()) / "file";
  std::ofstream(blocker) << "not a folder";
  auto run = runProgram({"--snapshot", (blocker / "pictures").string()}, headless(temporary));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(fs::is_empty(temporary.path().toStdString()));
}

// Without an engine (no GPU) only the four cards are written.
TEST(SnapshotMode, WithoutAnEngineOnlyTheCards) {
  TARVEL_NEED_QT(qttest::Platform::offscreen);
  QTemporaryDir work, temporary;
  ASSERT_TRUE(work.isValid() && temporary.isValid());
  setenv("TMPDIR", temporary.path().toUtf8().constData(), 1);
  std::ostringstream out;
  fs::path folder = fs::path(work.path().toStdString()) / "cards";
  EXPECT_EQ(snapshotCommand(folder.string(), out, [](const fs::path&) { return nullptr; }), 0);
  unsetenv("TMPDIR");
  std::string expected;
  for (const char* file : {"sound-playing.png", "sound-missing.png", "sound-none-chosen.png", "message.png"})
    expected += "wrote " + (folder / file).string() + "\n";
  EXPECT_EQ(out.str(), expected);
  EXPECT_TRUE(fs::is_empty(temporary.path().toStdString()));
}

TEST(SnapshotMode, TestMovieColours) {
  struct {
    double hue, saturation, brightness;
    QColor color;
  } cases[] = {{0, 1, 1, QColor(255, 0, 0)},
               {1.0 / 6, 1, 1, QColor(255, 255, 0)},
               {2.0 / 6, 1, 1, QColor(0, 255, 0)},
               {3.0 / 6, 1, 1, QColor(0, 255, 255)},
               {4.0 / 6, 1, 1, QColor(0, 0, 255)},
               {5.0 / 6, 1, 1, QColor(255, 0, 255)},
               {0.25, 0.5, 0.8, QColor(153, 204, 102)},
               {0.7, 0, 0.2, QColor(51, 51, 51)}};
  for (const auto& c : cases) {
    QColor color = testMovieColor(c.hue, c.saturation, c.brightness);
    EXPECT_TRUE(near(color, c.color, 1)) << c.hue << " gives " << color.name().toStdString();
    EXPECT_EQ(color.alpha(), 255);
  }
}

}  // namespace
}  // namespace tarvel
