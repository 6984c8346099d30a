// Still decoding: pixels come out premultiplied and upright, large pictures are scaled down,
// oversize headers are refused before decoding, and what is not a picture says so.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/VideoFixtures.hpp"
#include "media/StillDecoder.hpp"
#include "render/Bitmap.hpp"

namespace tarvel {
namespace {

using Bytes = std::vector<uint8_t>;
using BGRA = std::array<int, 4>;

// Binary mode keeps the bytes exactly as given; a text stream may translate line endings on some
// platforms, and the PNG signature holds both \r and \n.
void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Rows are read as tightly packed, four bytes a pixel in the order B, G, R, A. In a bitmap 3 wide,
// (1, 1) is pixel 4 and starts at byte 16. The coordinates are not checked, so callers confirm the
// size first or pass points they know to be inside.
BGRA pixel(const Bitmap& bitmap, int x, int y) {
  const uint8_t* p = bitmap.bytes.data() + (size_t(y) * size_t(bitmap.width) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(BGRA actual, BGRA expected, int tolerance) {
  // Alpha is compared like the colours, and a difference equal to the tolerance still passes. The
  // first channel beyond it ends the comparison, with both pixels printed whole in BGRA order.
  for (size_t c = 0; c < 4; ++c)
    if (std::abs(actual[c] - expected[c]) > tolerance)
      return ::testing::AssertionFailure()
             << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", " << actual[3] << ") vs ("
             << expected[0] << ", " << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
  return ::testing::AssertionSuccess();
}

// Left half red, right half blue: a picture whose orientation shows.
Bitmap halves(int width, int height) {
  Bitmap bitmap = Bitmap::blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = bitmap.bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      // An odd width gives its middle column to the right half: with 3, only x = 0 is red. Every
      // pixel is opaque, so straight and premultiplied values are the same here.
      bool left = x < width / 2;
      p[0] = left ? 0 : 255;
      p[1] = 0;
      p[2] = left ? 255 : 0;
      p[3] = 255;
    }
  return bitmap;
}

// The CRC-32 that PNG puts at the end of each chunk, worked out bit by bit, low bit first, without
// a table. It starts from all ones and is inverted at the end; a reader that checks CRCs would
// reject the chunk if either step were missing.
uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from 0 gives all ones when it is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(Bytes& out, uint32_t v) {
  // Highest byte first, as PNG stores its integers: 20000 is 0x4e20 and goes out as 00 00 4e 20.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void pngChunk(Bytes& out, const char* type, const Bytes& body) {
  put32(out, uint32_t(body.size()));
  // Taken after the length is written, because the CRC covers the type and the body but not the
  // length.
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  // The CRC is computed before put32 runs, so the pointer into `out` is no longer needed when the
  // appended bytes make the vector reallocate.
  put32(out, crc32(out.data() + start, out.size() - start));
}

// A PNG whose header announces width × height, followed by a few bytes of pixel data.
Bytes pngHeaderOnly(uint32_t width, uint32_t height) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Eight bits a channel, colour type 6 (RGBA), then the standard compression and filter methods
  // and no interlacing. The header is valid in itself, so the announced size is what stands out.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", {0x78, 0x9c, 0x63, 0x00, 0x00});
  pngChunk(out, "IEND", {});
  return out;
}

// A JPEG frame header announcing width × height, with nothing decodable after it.
Bytes jpegHeaderOnly(uint16_t width, uint16_t height) {
  // The height comes before the width in a JPEG frame header, both high byte first: 60000 is
  // 0xea60 and becomes ea 60. The segment length 0x11 is 17, counting its own two bytes and the
  // three components of three bytes each.
  return {0xff,
          0xd8,
          0xff,
          0xc0,
          0x00,
          0x11,
          0x08,
          uint8_t(height >> 8),
          uint8_t(height),
          uint8_t(width >> 8),
          uint8_t(width),
          0x03,
          0x01,
          0x22,
          0x00,
          0x02,
          0x11,
          0x01,
          0x03,
          0x11,
          0x01,
          0xff,
          0xd9};
}

// The JPEG with an EXIF segment carrying `orientation` right after its start marker.
Bytes withExifOrientation(const Bytes& jpeg, uint16_t orientation) {
  // The length 0x22 is 34: the whole segment of 36 bytes less its marker. "MM" makes the TIFF part
  // big-endian, and its directory holds a single entry, tag 0x0112. That value is a 16-bit number,
  // so it fills the first two bytes of a four-byte field and zeros pad the rest. Adding an entry
  // means changing both the length and the entry count.
  Bytes app1{0xff,
             0xe1,
             0x00,
             0x22,
             'E',
             'x',
             'i',
             'f',
             0,
             0,
             'M',
             'M',
             0x00,
             0x2a,
             0,
             0,
             0,
             8,
             0x00,
             0x01,
             0x01,
             0x12,
             0x00,
             0x03,
             0,
             0,
             0,
             1,
             uint8_t(orientation >> 8),
             uint8_t(orientation),
             0,
             0,
             0,
             0,
             0,
             0};
  Bytes out;
  out.reserve(jpeg.size() + app1.size());
  for (size_t i = 0; i < jpeg.size(); ++i) {
    out.push_back(jpeg[i]);
    // Index 1 is the second byte of the two-byte start marker, so the segment lands between that
    // marker and whatever the encoder wrote next.
    if (i == 1) out.insert(out.end(), app1.begin(), app1.end());
  }
  return out;
}

class StillDecoderTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so names such as real.png can be used again in
  // another test.
  fixtures::TempFolder folder;
};

TEST_F(StillDecoderTest, PNGComesOutPremultipliedWithItsPixelsInPlace) {
  Bitmap picture = Bitmap::blank(3, 2);
  // Straight colours as the file holds them, premultiplied in the bitmap we encode from.
  const std::vector<BGRA> pixels{{0, 0, 255, 255}, {0, 255, 0, 255},  {255, 0, 0, 255},
                                 {0, 0, 128, 128}, {20, 40, 60, 255}, {0, 0, 0, 0}};
  for (size_t i = 0; i < pixels.size(); ++i)
    for (size_t c = 0; c < 4; ++c) picture.bytes[i * 4 + c] = uint8_t(pixels[i][c]);
  auto png = picture.encodedImage("public.png", 1);
  ASSERT_TRUE(png);
  writeFile(folder.file("p.png"), *png);

  StillDecode decoded = decodeStill(folder.file("p.png"));
  ASSERT_EQ(decoded.problem, StillDecode::Problem::none);
  ASSERT_TRUE(decoded.bitmap);
  ASSERT_EQ(decoded.bitmap->width, 3);
  ASSERT_EQ(decoded.bitmap->height, 2);
  // Index i runs along the rows: 4 is x = 1, y = 1. Pixel 3 shows the premultiplying, since
  // half-transparent red must come back as 128 and would be 255 if left straight. The tolerance of
  // 1 allows for rounding on the way to straight colours and back.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(near(pixel(*decoded.bitmap, i % 3, i / 3), pixels[size_t(i)], 1)) << i;
}

TEST_F(StillDecoderTest, TheBytesDecideTheFormatNotTheName) {
  auto png = halves(8, 4).encodedImage("public.png", 1);
  auto jpeg = halves(8, 4).encodedImage("public.jpeg", 1);
  ASSERT_TRUE(png && jpeg);
  writeFile(folder.file("png.jpg"), *png);
  writeFile(folder.file("jpeg.png"), *jpeg);
  // An extension that names neither format, so the name gives no hint at all.
  writeFile(folder.file("png.img"), *png);
  for (const char* name : {"png.jpg", "jpeg.png", "png.img"}) {
    StillDecode decoded = decodeStill(folder.file(name));
    ASSERT_TRUE(decoded.bitmap) << name;
    EXPECT_EQ(decoded.bitmap->width, 8) << name;
  }
}

TEST_F(StillDecoderTest, JPEGIsTurnedUprightByItsExifOrientation) {
  auto jpeg = halves(32, 16).encodedImage("public.jpeg", 1);
  ASSERT_TRUE(jpeg);
  const BGRA red{0, 0, 255, 255}, blue{255, 0, 0, 255};
  struct Case {
    uint16_t orientation;
    int width, height;
    BGRA first, second;  // centre of the top (or left) half, then of the other half
    bool vertical;       // the halves are top and bottom
  };
  // The halves look the same from top to bottom, so 3 and 2 expect the same picture, as do 6 and
  // 5. Telling those apart would need a source that also differs vertically.
  const Case cases[] = {
      {1, 32, 16, red, blue, false},  // as stored
      {3, 32, 16, blue, red, false},  // half a turn
      {2, 32, 16, blue, red, false},  // mirrored
      {6, 16, 32, red, blue, true},   // a quarter turn clockwise to show: the left edge goes on top
      {8, 16, 32, blue, red, true},   // a quarter turn anticlockwise: the left edge goes to the bottom
      {5, 16, 32, red, blue, true},   // transposed
  };
  for (const Case& c : cases) {
    std::string path = folder.file("o" + std::to_string(c.orientation) + ".jpg");
    writeFile(path, withExifOrientation(*jpeg, c.orientation));
    StillDecode decoded = decodeStill(path);
    ASSERT_TRUE(decoded.bitmap) << c.orientation;
    EXPECT_EQ(decoded.bitmap->width, c.width) << c.orientation;
    EXPECT_EQ(decoded.bitmap->height, c.height) << c.orientation;
    if (c.vertical) {
      // The points are the centres of the two 16x16 halves, well away from the seam, where JPEG
      // compression can mix red and blue. The tolerance of 12 covers its loss elsewhere.
      EXPECT_TRUE(near(pixel(*decoded.bitmap, 8, 8), c.first, 12)) << c.orientation;
      EXPECT_TRUE(near(pixel(*decoded.bitmap, 8, 24), c.second, 12)) << c.orientation;
    } else {
      EXPECT_TRUE(near(pixel(*decoded.bitmap, 8, 8), c.first, 12)) << c.orientation;
      EXPECT_TRUE(near(pixel(*decoded.bitmap, 24, 8), c.second, 12)) << c.orientation;
    }
  }
}

TEST_F(StillDecoderTest, LargerPicturesAreScaledDownToTheLongestSide) {
  auto png = halves(64, 16).encodedImage("public.png", 1);
  ASSERT_TRUE(png);
  writeFile(folder.file("wide.png"), *png);
  // A longest side of 16 divides 64x16 by four, giving 16x4. The pixel limit of 1048576 is far
  // above the 1024 pixels of the source, so the picture is shrunk and not refused.
  StillDecode decoded = decodeStill(folder.file("wide.png"), StillLimits{16, 1 << 20});
  ASSERT_TRUE(decoded.bitmap);
  EXPECT_EQ(decoded.bitmap->width, 16);
  EXPECT_EQ(decoded.bitmap->height, 4);
  // The seam falls at x = 8 after scaling; 2 and 13 keep clear of the pixels that may blend both
  // colours.
  EXPECT_TRUE(near(pixel(*decoded.bitmap, 2, 2), {0, 0, 255, 255}, 2));
  EXPECT_TRUE(near(pixel(*decoded.bitmap, 13, 2), {255, 0, 0, 255}, 2));
}

TEST_F(StillDecoderTest, OversizeHeadersAreRefusedBeforeDecoding) {
  // Headers only: decoding any of them would fail differently, so tooLarge shows the refusal came
  // from the announced size.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The tall picture is only one pixel wide, so its height alone makes it too large. The GIF
  // announces 0xffff, or 65535, for each side.
  const Case cases[] = {
      {"huge.png", pngHeaderOnly(20000, 20000)},
      {"tall.png", pngHeaderOnly(1, 70'000'000)},
      {"huge.jpg", jpegHeaderOnly(60000, 60000)},
      {"huge.gif", {'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x3b}},
  };
  for (const Case& c : cases) {
    writeFile(folder.file(c.name), c.bytes);
    StillDecode decoded = decodeStill(folder.file(c.name));
    EXPECT_FALSE(decoded.bitmap) << c.name;
    EXPECT_EQ(decoded.problem, StillDecode::Problem::tooLarge) << c.name;
  }
  // Found by fuzzing: sides near 2^32 each, whose product overflows 64 bits.
  for (uint32_t side : {0xffffff08u, 0x89504e47u}) {
    // With 0xffffff08 the product is about 9.9e18, past the signed 64-bit maximum of about 9.2e18.
    // The other side gives about 5.3e18, which still fits until it is multiplied by four bytes a
    // pixel.
    writeFile(folder.file("wide.png"), pngHeaderOnly(side, 0x89504e47u));
    EXPECT_EQ(decodeStill(folder.file("wide.png")).problem, StillDecode::Problem::tooLarge) << side;
  }
  EXPECT_EQ(decodeStill(TARVEL_SOURCE_DIR "/tests/media/fixtures/fuzz/png-sides-near-2-32.png").problem,
            StillDecode::Problem::tooLarge);

  // A real picture over a lower limit is refused the same way.
  auto png = halves(32, 32).encodedImage("public.png", 1);
  ASSERT_TRUE(png);
  writeFile(folder.file("real.png"), *png);
  // 32x32 is 1024 pixels: just over 1000 and well under 4096, while both sides stay far below
  // 8192. Only the pixel limit can decide between these two calls.
  EXPECT_EQ(decodeStill(folder.file("real.png"), StillLimits{8192, 1000}).problem, StillDecode::Problem::tooLarge);
  EXPECT_EQ(decodeStill(folder.file("real.png"), StillLimits{8192, 4096}).problem, StillDecode::Problem::none);

  // A format whose header we do not read is stopped by the decoder's own pixel limit.
  Bytes ppm{'P', '6', '\n', '6', '4', ' ', '6', '4', '\n', '2', '5', '5', '\n'};
  // Three bytes for each of the 64x64 pixels complete the file, so it decodes under the default
  // limits. Its 4096 pixels then exceed the limit of 1000.
  ppm.resize(ppm.size() + 64 * 64 * 3, 0x80);
  writeFile(folder.file("grey.ppm"), ppm);
  EXPECT_TRUE(decodeStill(folder.file("grey.ppm")).bitmap);
  EXPECT_FALSE(decodeStill(folder.file("grey.ppm"), StillLimits{8192, 1000}).bitmap);
}

TEST_F(StillDecoderTest, WhatIsNotAPictureGivesNothing) {
  ASSERT_TRUE(fixtures::writeNoise(folder.file("noise.png"), 4096));
  auto png = halves(32, 32).encodedImage("public.png", 1);
  ASSERT_TRUE(png);
  // The first half keeps the header and its size intact but loses the end of the file, so a partly
  // decoded picture must not be returned.
  writeFile(folder.file("cut.png"), Bytes(png->begin(), png->begin() + long(png->size() / 2)));

  // A list that points at a real picture is not followed.
  writeFile(folder.file("real.png"), *png);
  // The named file exists and is a whole picture, so following the list could yield a bitmap,
  // which the loop below would catch.
  std::string list = "ffconcat version 1.0\nfile '" + folder.file("real.png") + "'\n";
  writeFile(folder.file("list.png"), Bytes(list.begin(), list.end()));
  for (const char* name : {"noise.png", "absent.png", "cut.png", "list.png"}) {
    StillDecode decoded = decodeStill(folder.file(name));
    EXPECT_FALSE(decoded.bitmap) << name;
    EXPECT_NE(decoded.problem, StillDecode::Problem::none) << name;
  }

  if (fixtures::ffmpegAvailable()) {
    // A video's first frame is not a still.
    ASSERT_TRUE(fixtures::makeCountingClip(folder.file("clip.mp4"), {}));
    // The exact problem is checked here, unlike in the loop above, where any problem will do.
    EXPECT_EQ(decodeStill(folder.file("clip.mp4")).problem, StillDecode::Problem::notAnImage);
  }
}

TEST_F(StillDecoderTest, HEIFDecodesThroughLibheif) {
  heif_encoder* encoder = nullptr;
  heif_context* context = heif_context_alloc();
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    // GTEST_SKIP returns from the test, so the context has to be freed before it.
    heif_context_free(context);
    GTEST_SKIP() << "no HEVC encoder in this libheif";
  }
  heif_image* image = nullptr;
  ASSERT_EQ(heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, 64, 32, 8).code, heif_error_Ok);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      // Rows are stepped by the stride libheif reports, which may be more than the 192 bytes that
      // 64 RGB pixels need.
      uint8_t* p = plane + y * stride + x * 3;
      bool left = x < 32;
      p[0] = left ? 230 : 20;  // R
      p[1] = 40;
      p[2] = left ? 20 : 230;  // B
    }
  heif_encoder_set_lossy_quality(encoder, 95);
  ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
  std::string path = folder.file("picture.heic");
  ASSERT_EQ(heif_context_write_to_file(context, path.c_str()).code, heif_error_Ok);
  heif_encoder_release(encoder);
  heif_image_release(image);
  heif_context_free(context);

  StillDecode decoded = decodeStill(path);
  ASSERT_TRUE(decoded.bitmap);
  EXPECT_EQ(decoded.bitmap->width, 64);
  EXPECT_EQ(decoded.bitmap->height, 32);
  // The plane was filled as R, G, B and the bitmap is read as B, G, R, so 230, 40, 20 is expected
  // as 20, 40, 230. The wide tolerance covers the lossy encoding.
  EXPECT_TRUE(near(pixel(*decoded.bitmap, 8, 16), {20, 40, 230, 255}, 16));
  EXPECT_TRUE(near(pixel(*decoded.bitmap, 56, 16), {230, 40, 20, 255}, 16));
  // 64x32 is 2048 pixels, so the limit of 1000 must refuse HEIF with the same problem as the other
  // formats.
  EXPECT_EQ(decodeStill(path, StillLimits{8192, 1000}).problem, StillDecode::Problem::tooLarge);
}

}  // namespace
}  // namespace tarvel
