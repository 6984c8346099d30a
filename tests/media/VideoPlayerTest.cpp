#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

extern "C" {
#include <libavutil/log.h>
}

#include "fixtures/GermanLocale.hpp"
#include "fixtures/LogCapture.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/FFmpegLog.hpp"
#include "media/LoopingVideo.hpp"
#include "media/VideoPlayer.hpp"
#include "media/VideoWorkers.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

using fixtures::CountingClip;

// Files shared by the tests of this file, made once.
class VideoFiles {
 public:
  static VideoFiles& get() {
    static VideoFiles files;
    return files;
  }
  std::string counting;  // 4 s at 10 fps, 32x18, key frame every 10, B-frames
  std::string rotated;   // the same, to be shown turned 90 degrees clockwise
  std::string noise;
  std::string truncated;
  std::string cutAfterIndex;  // the index first, then only part of the pictures
  bool ok = false;

 private:
  VideoFiles() {
    counting = folder.file("counting.mp4");
    rotated = folder.file("rotated.mp4");
    noise = folder.file("noise.mp4");
    truncated = folder.file("truncated.mp4");
    cutAfterIndex = folder.file("cut.mp4");
    CountingClip rot;
    rot.rotation = 90;
    CountingClip fast;
    fast.fastStart = true;
    const std::string whole = folder.file("faststart.mp4");
    ok = fixtures::makeCountingClip(counting, {}) && fixtures::makeCountingClip(rotated, rot) &&
         fixtures::writeNoise(noise, 20000) && fixtures::truncateCopy(counting, truncated, 0.5) &&
         fixtures::makeCountingClip(whole, fast) && fixtures::truncateCopy(whole, cutAfterIndex, 0.6);
  }
  fixtures::TempFolder folder;
};

#define REQUIRE_FILES() \
  if (!VideoFiles::get().ok) GTEST_SKIP() << "ffmpeg could not make the test videos"

int indexOf(const VideoPlayerFrame& f) {
  const auto& p = *f.picture;
  return fixtures::frameIndexOf(&p.bytes[(size_t(p.height / 2) * p.width + p.width / 2) * 4]);
}

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<VideoPlayer> player;
  int shown = -1;

  explicit Rig(const std::string& path, std::optional<VideoPlayer::LoopSpan> loop = {}) {
    VideoPlayer::Options o;
    o.path = path;
    o.clock = clock;
    o.manualPump = true;
    o.loop = loop;
    player = std::make_unique<VideoPlayer>(std::move(o));
  }
  // Pumps and takes the newest due picture, as a render loop would.
  std::optional<VideoPlayerFrame> fetch() {
    player->pump();
    auto f = player->copyFrame(player->currentItemTime());
    if (f) shown = indexOf(*f);
    return f;
  }
  void advance(double seconds) {
    clock->advance(seconds);
    fetch();
  }
};

TEST(VideoDecoderProbe, ReadsDurationSizeRateAndRotation) {
  REQUIRE_FILES();
  std::string problem;
  auto plain = probeVideoFile(VideoFiles::get().counting, &problem);
  ASSERT_TRUE(plain) << problem;
  ASSERT_TRUE(plain->duration);
  EXPECT_NEAR(*plain->duration, 4.0, 0.01);
  EXPECT_EQ(plain->naturalWidth, 32);
  EXPECT_EQ(plain->naturalHeight, 18);
  EXPECT_NEAR(plain->frameDuration, 0.1, 1e-9);
  EXPECT_EQ(plain->rotationDegrees, 0);
  EXPECT_FALSE(plain->hasAudio);

  auto turned = probeVideoFile(VideoFiles::get().rotated, &problem);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->rotationDegrees, 90);
  EXPECT_EQ(turned->uprightWidth(), 18);
  EXPECT_EQ(turned->uprightHeight(), 32);
}

TEST(VideoDecoderProbe, DamagedFilesGiveASentence) {
  REQUIRE_FILES();
  for (const std::string& path :
       {VideoFiles::get().noise, VideoFiles::get().truncated, std::string("/nonexistent.mp4"),
        // Found by fuzzing: a moov whose chunk offset table runs past the end of the file.
        std::string(TARVEL_SOURCE_DIR "/tests/media/fixtures/fuzz/mp4-corrupt-chunk-offsets.mp4")}) {
    std::string problem;
    EXPECT_FALSE(probeVideoFile(path, &problem)) << path;
    EXPECT_FALSE(problem.empty()) << path;
    EXPECT_EQ(problem.back(), '.') << problem;
  }
}

TEST(VideoDecoderProbe, PlaylistsNamingOtherFilesAreNotOpened) {
  REQUIRE_FILES();
  // An upload is only bytes; a playlist among them must never make the decoder read the files it names.
  fixtures::TempFolder folder;
  const std::string playlist = folder.file("list.mp4");
  {
    std::ofstream out(playlist);
    out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nfile:" << VideoFiles::get().counting
        << "\n#EXT-X-ENDLIST\n";
  }
  std::string problem;
  EXPECT_FALSE(probeVideoFile(playlist, &problem));
  EXPECT_FALSE(problem.empty());
}

TEST(VideoDecoderTicks, AnyDoubleBecomesATickCountWithoutOverflow) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds, secondsPerTick;
    int64_t ticks;
  } cases[] = {
      {1.0, 0.001, 1000},
      {-1.0, 0.001, -1000},
      {0.0015, 0.001, 1},
      {kNaN, 0.001, 0},
      {kInf, 0.001, 10'000'000'000},
      {-kInf, 0.001, -10'000'000'000},
      {1e308, 1e-6, 10'000'000'000'000},
      {-1e308, 1e-6, -10'000'000'000'000},
      {1e308, 1e-30, 9'000'000'000'000'000'000},  // still within 64 bits
      {1.0, 0, 0},
      {1.0, -0.001, 0},
      {1.0, kNaN, 0},
      {1.0, kInf, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(secondsToTicks(c.seconds, c.secondsPerTick), c.ticks) << c.seconds;
}

// The threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Whether the process holds the file open.
bool holdsOpen(const std::string& path) {
  const auto wanted = std::filesystem::canonical(path);
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target == wanted) return true;
  }
  return false;
}

TEST(VideoWorkersJoin, StoppedWorkersAreJoinedOffTheCallerAndLetGoOfTheirFiles) {
  REQUIRE_FILES();
  VideoWorkers::shared().waitForAll();
  ASSERT_EQ(threadsNamed("tarvel-video"), 0);
  const std::string& path = VideoFiles::get().counting;
  {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    VideoPlayer::Options o;
    o.path = path;
    auto player = std::make_unique<VideoPlayer>(std::move(o));
    player->setOnReady([&](const VideoFileInfo&) {
      std::lock_guard l(m);
      ready = true;
      cv.notify_all();
    });
    player->play();
    {
      std::unique_lock l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return ready; }));
    }
    EXPECT_TRUE(holdsOpen(path));
    EXPECT_EQ(threadsNamed("tarvel-video"), 1);
    // Stopping twice: the second stop leaves the decoder to the worker that may still be using it.
    player->stop();
    player->stop();
  }
  // Looping sources: one stopped during its set-up, one let go without a stop.
  auto stopped = LoopingVideo::make(path, nullptr, std::nullopt);
  auto dropped = LoopingVideo::make(path, nullptr, std::nullopt);
  stopped->stop();
  dropped.reset();
  stopped.reset();

  VideoWorkers::shared().waitForAll();
  EXPECT_EQ(VideoWorkers::shared().waiting(), 0u);
  EXPECT_EQ(threadsNamed("tarvel-video"), 0);
  EXPECT_FALSE(holdsOpen(path));
}

TEST(FFmpegLogRoute, FFmpegsLinesGoToTheMediaLoggerWholeAndAtOurLevels) {
  REQUIRE_FILES();
  fixtures::LogCapture log;
  // Opening a file sets the route up; a file of noise makes FFmpeg speak of its own accord.
  std::string problem;
  EXPECT_FALSE(probeVideoFile(VideoFiles::get().noise, &problem));
  auto fromFFmpeg = [&] {
    std::vector<fixtures::LogCapture::Line> out;
    for (auto& line : log.lines())
      if (line.message.rfind("FFmpeg", 0) == 0) out.push_back(line);
    return out;
  };
  ASSERT_FALSE(fromFFmpeg().empty());
  for (const auto& line : fromFFmpeg()) EXPECT_EQ(line.category, "Media") << line.message;

  const size_t before = fromFFmpeg().size();
  av_log(nullptr, AV_LOG_FATAL, "a line %s", "written");
  av_log(nullptr, AV_LOG_FATAL, " in two pieces\n");
  av_log(nullptr, AV_LOG_ERROR, "a damaged packet\n");
  // The same line again and again, as for a still tried at every frame: counted, then told.
  for (int i = 0; i < 3; ++i) av_log(nullptr, AV_LOG_ERROR, "a damaged packet\n");
  av_log(nullptr, AV_LOG_WARNING, "bytes \x1b[31m quoted\n");
  av_log(nullptr, AV_LOG_VERBOSE, "too chatty to keep\n");
  auto lines = fromFFmpeg();
  ASSERT_EQ(lines.size(), before + 3);
  EXPECT_EQ(lines[before].message, "FFmpeg: a line written in two pieces");
  EXPECT_EQ(lines[before].level, LogLevel::error);
  EXPECT_EQ(lines[before + 1].message, "FFmpeg: a damaged packet");
  EXPECT_EQ(lines[before + 1].level, LogLevel::notice);
  EXPECT_EQ(lines[before + 2].message, "FFmpeg: bytes ?[31m quoted (the line before came 3 more times)");
  EXPECT_EQ(lines[before + 2].level, LogLevel::info);

  struct Case {
    int ffmpeg;
    std::optional<LogLevel> ours;
  } cases[] = {{AV_LOG_PANIC, LogLevel::error},  {AV_LOG_FATAL, LogLevel::error}, {AV_LOG_ERROR, LogLevel::notice},
               {AV_LOG_WARNING, LogLevel::info}, {AV_LOG_INFO, LogLevel::debug},  {AV_LOG_VERBOSE, std::nullopt},
               {AV_LOG_DEBUG, std::nullopt},     {AV_LOG_TRACE, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ffmpegLogLevel(c.ffmpeg), c.ours) << c.ffmpeg;
}

// FFmpeg formats its own numbers into the lines it logs: under the German LC_NUMERIC the
// application's toolkit sets, they keep their full stop.
TEST(FFmpegLogRoute, NumbersInFFmpegsLinesKeepAFullStopUnderAGermanLocale) {
  REQUIRE_FILES();
  std::string problem;
  EXPECT_FALSE(probeVideoFile(VideoFiles::get().noise, &problem));  // sets the route up
  fixtures::GermanLocale german;
  if (!german.active()) GTEST_SKIP() << german.why();
  fixtures::LogCapture log;
  av_log(nullptr, AV_LOG_ERROR, "stream at %.2f fps\n", 29.97);
  bool seen = false;
  for (const auto& line : log.lines()) seen = seen || line.message == "FFmpeg: stream at 29.97 fps";
  EXPECT_TRUE(seen);
}

TEST(VideoPictures, RotationTurnsClockwise) {
  // 2x1: left red, right green. Turned 90 clockwise it is 1x2 with red on top.
  VideoPicture p{2, 1, {0, 0, 255, 255, 0, 255, 0, 255}};
  VideoPicture cw = rotatePicture(p, 90);
  ASSERT_EQ(cw.width, 1);
  ASSERT_EQ(cw.height, 2);
  EXPECT_EQ(cw.bytes[2], 255);  // top: red
  EXPECT_EQ(cw.bytes[5], 255);  // bottom: green
  VideoPicture ccw = rotatePicture(p, 270);
  EXPECT_EQ(ccw.bytes[1], 255);  // top: green
  VideoPicture half = rotatePicture(p, 180);
  EXPECT_EQ(half.bytes[1], 255);  // left: green
}

TEST(VideoPlayerCore, RotatedFileComesOutUpright) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().rotated);
  rig.player->play();
  auto f = rig.fetch();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->picture->width, 18);
  EXPECT_EQ(f->picture->height, 32);
  EXPECT_EQ(indexOf(*f), 0);
}

TEST(VideoPlayerCore, ShowsThePictureDueAtEachClockTime) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().counting);
  rig.player->play();
  rig.fetch();
  ASSERT_EQ(rig.player->status(), VideoPlayer::Status::readyToPlay);
  EXPECT_EQ(rig.shown, 0);
  // Step like a 25 Hz render loop; every picture shown is the one due, in order.
  int last = 0;
  for (int i = 1; i <= 110; ++i) {
    rig.advance(0.04);
    const double t = rig.player->currentItemTime();
    const int due = std::min(39, int(std::floor(t * 10 + 1e-6)));
    ASSERT_EQ(rig.shown, due) << "at " << t;
    ASSERT_GE(rig.shown, last);
    last = rig.shown;
  }
  // The clock stops at the end of the item, holding the last picture.
  EXPECT_NEAR(rig.player->currentItemTime(), 4.0, 1e-6);
  EXPECT_FALSE(rig.player->clockRunning());
  EXPECT_EQ(rig.shown, 39);
}

TEST(VideoPlayerCore, PausedClockStandsStill) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().counting);
  rig.player->play();
  rig.fetch();
  rig.advance(1.05);
  rig.player->pause();
  rig.advance(2.0);
  EXPECT_NEAR(rig.player->currentItemTime(), 1.05, 1e-9);
  EXPECT_EQ(rig.shown, 10);
  rig.player->play();
  rig.advance(0.1);
  EXPECT_NEAR(rig.player->currentItemTime(), 1.15, 1e-9);
  EXPECT_EQ(rig.shown, 11);
}

TEST(VideoPlayerCore, SeeksAreFrameExact) {
  REQUIRE_FILES();
  struct Case {
    double target;
    int frame;
  } cases[] = {{0.0005, 0}, {1.0005, 10}, {2.3505, 23}, {2.9995, 29}, {3.9505, 39}, {0.0995, 0}, {3.3005, 33}};
  Rig rig(VideoFiles::get().counting);
  rig.fetch();
  for (const auto& c : cases) {
    bool finished = false;
    rig.player->seek(c.target, [&](bool done) { finished = done; });
    // Until the picture is there, the clock holds at the target.
    EXPECT_NEAR(rig.player->currentItemTime(), c.target, 1e-9);
    rig.fetch();
    EXPECT_TRUE(finished) << c.target;
    EXPECT_EQ(rig.shown, c.frame) << c.target;
  }
}

TEST(VideoPlayerCore, ANewerSeekTakesOver) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().counting);
  rig.fetch();
  std::vector<std::pair<int, bool>> done;
  rig.player->seek(1.0, [&](bool f) { done.push_back({1, f}); });
  rig.player->seek(3.0, [&](bool f) { done.push_back({2, f}); });
  rig.fetch();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], std::make_pair(1, false));
  EXPECT_EQ(done[1], std::make_pair(2, true));
  EXPECT_EQ(rig.shown, 30);
}

TEST(VideoPlayerCore, EndTimeEndsTheItemOnceAndPauses) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().counting);
  int ends = 0;
  rig.player->setOnEnd([&] { ++ends; });
  rig.player->setEndTime(2.0 - 0.0005);
  rig.player->play();
  rig.fetch();
  for (int i = 0; i < 30; ++i) rig.advance(0.1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(rig.shown, 19);
  EXPECT_FALSE(rig.player->wantsToPlay());
  EXPECT_NEAR(rig.player->currentItemTime(), 1.9995, 1e-9);
  // A seek back clears the end; playing again reaches it again.
  rig.player->seek(1.5);
  rig.player->play();
  for (int i = 0; i < 10; ++i) rig.advance(0.1);
  EXPECT_EQ(ends, 2);
}

TEST(VideoPlayerCore, LoopSpanIsGaplessWithoutRepeats) {
  REQUIRE_FILES();
  // Span 1.0 ... 2.0: frames 10 to 19, again and again.
  Rig rig(VideoFiles::get().counting, VideoPlayer::LoopSpan{1.0, 2.0});
  rig.player->play();
  std::vector<int> seen;
  std::vector<double> fileTimes;
  for (int i = 0; i < 35; ++i) {
    rig.player->pump();
    auto f = rig.player->copyFrame(rig.player->currentItemTime());
    if (f) {
      seen.push_back(indexOf(*f));
      fileTimes.push_back(f->fileTime);
    }
    rig.clock->advance(0.1);
  }
  ASSERT_EQ(seen.size(), 35u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], 10 + int(i % 10)) << i;
    EXPECT_GE(fileTimes[i], 1.0 - 0.001);
    EXPECT_LT(fileTimes[i], 2.0);
  }
  EXPECT_EQ(rig.player->droppedFrames(), 0u);
}

TEST(VideoPlayerCore, QueueStaysBoundedAndLateReadersDropOlderPictures) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().counting);
  rig.player->play();
  rig.player->pump();
  EXPECT_LE(rig.player->queuedFrames(), 3u);
  rig.clock->advance(0.25);  // frames 0, 1 and 2 are due: only 2 is shown
  auto f = rig.player->copyFrame(rig.player->currentItemTime());
  ASSERT_TRUE(f);
  EXPECT_EQ(indexOf(*f), 2);
  EXPECT_EQ(rig.player->droppedFrames(), 2u);
  EXPECT_FALSE(rig.player->hasNewFrame(rig.player->currentItemTime()));
}

TEST(VideoPlayerCore, DamagedFilesFailWithASentenceAndNeverHang) {
  REQUIRE_FILES();
  for (const std::string& path : {VideoFiles::get().noise, VideoFiles::get().truncated}) {
    Rig rig(path);
    std::string told;
    rig.player->setOnFailure([&](const std::string& s) { told = s; });
    rig.player->play();
    rig.fetch();
    EXPECT_EQ(rig.player->status(), VideoPlayer::Status::failed) << path;
    EXPECT_FALSE(rig.player->problem().empty());
    EXPECT_EQ(told, rig.player->problem());
    EXPECT_EQ(rig.player->pump(), 0);
  }
}

// A worker runs from the player's constructor, so it may open the file, or fail to, before the
// maker has set its handlers; pump() stands for that worker here, going first. The outcome is still
// told, once, at the next step after the handler is set: a play that missed it would never learn
// that its video has sound, nor that it failed.
TEST(VideoPlayerCore, AnOpenThatCameBeforeItsHandlersIsToldOnceTheyAreSet) {
  REQUIRE_FILES();
  {
    Rig rig(VideoFiles::get().counting);
    rig.player->pump();
    ASSERT_EQ(rig.player->status(), VideoPlayer::Status::readyToPlay);
    int ready = 0;
    std::optional<double> duration;
    rig.player->setOnReady([&](const VideoFileInfo& info) {
      ++ready;
      duration = info.duration;
    });
    rig.player->pump();
    EXPECT_EQ(ready, 1);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 4.0, 0.01);
    rig.player->play();
    for (int i = 0; i < 5; ++i) rig.advance(0.1);
    EXPECT_EQ(ready, 1);
  }
  {
    Rig rig(VideoFiles::get().noise);
    rig.player->pump();
    ASSERT_EQ(rig.player->status(), VideoPlayer::Status::failed);
    std::vector<std::string> told;
    rig.player->setOnFailure([&](const std::string& s) { told.push_back(s); });
    rig.player->pump();
    rig.player->pump();
    EXPECT_EQ(told, std::vector<std::string>{rig.player->problem()});
  }
}

TEST(VideoDecoderProbe, PicturesWiderThanAnyTextureAreRefused) {
  REQUIRE_FILES();
  fixtures::TempFolder folder;
  const std::string path = folder.file("wide.mkv");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -y -f lavfi -i color=c=red:s=16400x8:r=1:d=1 -c:v ffv1 '" + path +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string problem;
  EXPECT_FALSE(probeVideoFile(path, &problem));
  EXPECT_EQ(problem, "The video’s pictures are too large to show.");
}

TEST(VideoPlayerCore, CutOffFilePlaysWhatItHoldsThenEnds) {
  REQUIRE_FILES();
  Rig rig(VideoFiles::get().cutAfterIndex);
  int ends = 0;
  rig.player->setOnEnd([&] { ++ends; });
  rig.player->play();
  rig.fetch();
  int last = 0;
  for (int i = 0; i < 60; ++i) {
    rig.advance(0.1);
    last = std::max(last, rig.shown);
  }
  EXPECT_EQ(ends, 1);
  EXPECT_NE(rig.player->status(), VideoPlayer::Status::failed);
  EXPECT_GT(last, 5);
  EXPECT_LT(last, 39);
  // Looped, it goes round what it holds.
  Rig loop(VideoFiles::get().cutAfterIndex, VideoPlayer::LoopSpan{0, 4});
  loop.player->play();
  std::vector<int> seen;
  for (int i = 0; i < 80; ++i) {
    loop.advance(0.1);
    seen.push_back(loop.shown);
  }
  EXPECT_NE(std::find(seen.begin() + 40, seen.end(), 1), seen.end());
}

TEST(VideoPlayerCore, ColoursFollowEachFilesMatrixAndRange) {
  REQUIRE_FILES();
  fixtures::TempFolder folder;
  struct Case {
    const char* matrix;
    const char* range;
  } cases[] = {{"bt709", "tv"}, {"bt601", "tv"}, {"bt709", "pc"}};
  const int r = 200, g = 60, b = 30;
  for (const auto& c : cases) {
    const std::string path = folder.file(std::string(c.matrix) + c.range + ".mp4");
    ASSERT_TRUE(fixtures::makeSolidClip(path, r, g, b, c.matrix, c.range));
    Rig rig(path);
    auto f = rig.fetch();
    ASSERT_TRUE(f) << c.matrix << c.range;
    const uint8_t* px = &f->picture->bytes[(9 * 32 + 16) * 4];
    EXPECT_NEAR(px[2], r, 3) << c.matrix << c.range;
    EXPECT_NEAR(px[1], g, 3) << c.matrix << c.range;
    EXPECT_NEAR(px[0], b, 3) << c.matrix << c.range;
    EXPECT_EQ(px[3], 255);
  }
}

}  // namespace
}  // namespace tarvel
