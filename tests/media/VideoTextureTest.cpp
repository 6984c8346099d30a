// The video sources' textures through the real GPU (llvmpipe): the newest picture is uploaded
// when it changed, the texture is reused while nobody else holds it, and what the GPU holds is
// the picture, row 0 at the top.
#include <set>

#include "../render/GLFixture.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/ExactVideo.hpp"
#include "media/LoopingVideo.hpp"
#include "media/VideoDecoder.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

using gltest::GLTest;

class VideoTexture : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    path_ = folder_.file("counting.mp4");
    fixtures::CountingClip clip;
    clip.width = 16;
    clip.height = 8;
    if (!fixtures::makeCountingClip(path_, clip)) GTEST_SKIP() << "ffmpeg could not make the test video";
  }
  int indexIn(const GPUTexture& texture) {
    Bitmap b = read(texture);
    return fixtures::frameIndexOf(&b.bytes[(size_t(b.height / 2) * b.width + b.width / 2) * 4]);
  }
  fixtures::TempFolder folder_;
  std::string path_;
};

TEST_F(VideoTexture, NewestPictureIsUploadedIntoOneReusedTexture) {
  auto clock = std::make_shared<ManualClock>();
  auto video = LoopingVideo::make(path_, &gpu(), std::nullopt, VideoRuntime{clock, true});
  EXPECT_EQ(video->texture(0), nullptr);
  video->pump();
  auto first = video->texture(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 16);
  EXPECT_EQ(first->height(), 8);
  EXPECT_EQ(indexIn(*first), 0);
  const unsigned id = first->id();
  first.reset();  // nobody else holds it: the next picture goes into the same texture
  clock->advance(0.3);
  video->pump();
  auto later = video->texture(0);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->id(), id);
  EXPECT_EQ(indexIn(*later), 3);
  // Held elsewhere (still being drawn), a texture keeps its picture; the next one gets a new texture.
  clock->advance(0.1);
  video->pump();
  auto next = video->texture(0);
  EXPECT_NE(next->id(), later->id());
  EXPECT_EQ(indexIn(*later), 3);
  EXPECT_EQ(indexIn(*next), 4);
  // No new picture: the same texture, nothing uploaded.
  EXPECT_EQ(video->texture(0), next);
  video->stop();
}

// A source that shows whatever picture it is given.
struct GivenFrames : VideoFrames {
  explicit GivenFrames(GPU* gpu) : VideoFrames(gpu) {}
  std::shared_ptr<const VideoPicture> given;
  std::shared_ptr<const VideoPicture> picture(double) override { return given; }
  std::optional<double> remaining(double) override { return std::nullopt; }
  double fade(double) override { return 1; }
  void stop() override {}
};

TEST_F(VideoTexture, UploadKeepsRowZeroAtTheTop) {
  auto picture = std::make_shared<VideoPicture>(gltest::solidBitmap(4, 6, {0, 0, 200, 255}));
  gltest::setPixel(*picture, 0, 0, {255, 0, 0, 255});
  gltest::setPixel(*picture, 3, 5, {0, 255, 0, 128});
  GivenFrames frames(&gpu());
  frames.given = picture;
  auto texture = frames.texture(0);
  ASSERT_TRUE(texture);
  EXPECT_EQ(read(*texture), *picture);
}

// The decoder draws a picture again only once every other holder has let it go, so a held picture
// never changes (a rotated file's upright pictures too); pictures of a file without alpha say they
// are opaque, and so do their textures.
TEST_F(VideoTexture, DecodedPicturesAreReusedOnlyOnceLetGoAndAreOpaque) {
  fixtures::CountingClip rotated;
  rotated.width = 16;
  rotated.height = 8;
  rotated.rotation = 90;
  const std::string turned = folder_.file("turned.mp4");
  ASSERT_TRUE(fixtures::makeCountingClip(turned, rotated));
  struct Case {
    std::string path;
    int width, height;  // upright
  };
  const Case cases[] = {{turned, 8, 16}, {path_, 16, 8}};
  std::unique_ptr<VideoDecoder> decoder;
  auto nextPicture = [&]() -> std::shared_ptr<VideoPicture> {
    for (;;) {
      const auto got = decoder->next();
      if (got == VideoDecoder::Got::picture) return decoder->convertPicture();
      if (got != VideoDecoder::Got::sound) return nullptr;
    }
  };
  auto index = [](const VideoPicture& p) {
    return fixtures::frameIndexOf(&p.bytes[(size_t(p.height / 2) * p.width + p.width / 2) * 4]);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string problem;
    decoder = VideoDecoder::open(c.path, false, &problem);
    ASSERT_TRUE(decoder) << problem;
    std::vector<std::shared_ptr<VideoPicture>> held;
    std::set<const VideoPicture*> seen;
    for (int i = 0; i < 12; ++i) {
      held.push_back(nextPicture());
      ASSERT_TRUE(held.back());
      EXPECT_TRUE(held.back()->opaque);
      EXPECT_EQ(held.back()->width, c.width);
      EXPECT_EQ(held.back()->height, c.height);
      EXPECT_TRUE(seen.insert(held.back().get()).second) << "picture " << i << " is one still held";
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(index(*held[size_t(i)]), i) << "held pictures keep their frame";
    held.clear();
    for (int i = 12; i < 16; ++i) {
      auto again = nextPicture();
      ASSERT_TRUE(again);
      EXPECT_TRUE(seen.count(again.get())) << "picture " << i << " reuses one let go";
      EXPECT_EQ(index(*again), i);
    }
  }

  GivenFrames frames(&gpu());
  frames.given = nextPicture();
  auto texture = frames.texture(0);
  ASSERT_TRUE(texture);
  EXPECT_TRUE(texture->opaque());
  EXPECT_EQ(texture->format(), GPUTexture::Format::bgraPicture);
  EXPECT_EQ(index(read(*texture)), 16);
}

TEST_F(VideoTexture, ExactPictureOfARotatedFileIsUpright) {
  fixtures::CountingClip clip;
  clip.width = 16;
  clip.height = 8;
  clip.rotation = 90;
  const std::string turned = folder_.file("turned.mp4");
  ASSERT_TRUE(fixtures::makeCountingClip(turned, clip));
  ExactVideo video(turned, &gpu(), ScreenMedia::Playback::loop, std::nullopt);
  video.prepare(1.25);
  auto texture = video.texture(1.25);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->width(), 8);
  EXPECT_EQ(texture->height(), 16);
  EXPECT_EQ(indexIn(*texture), 12);
}

}  // namespace
}  // namespace tarvel
