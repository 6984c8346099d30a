/*
 * Builds, samples and encodes premultiplied pictures held in memory. Bitmap::blank makes the
 * zeroed buffer, color and averageColor read from it, and encodedImage checks that the byte count
 * fits the size before it hands the picture to one of the two encoders, which index the bytes by
 * width and height without a check of their own. Sampling takes arbitrary coordinates and brings
 * them into range before they become indexes. The encoders answer nothing when their C library
 * reports a failure.
 */
#include "render/Bitmap.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

namespace tarvel {

namespace {

// A centre coordinate as a whole pixel index, clamped in double before any conversion so that a
// sender's 1e300 or NaN never reaches an integer conversion. NaN counts as 0.
int64_t clampedIndex(double value, int64_t size) {
  // Tested first because std::clamp compares with <, which is false for NaN, and would hand the
  // NaN on to the conversion.
  if (std::isnan(value)) return 0;
  // With size 10, 12.7 becomes 9 and -3 becomes 0. The size must be at least 1, or the upper bound
  // falls below the lower one.
  return int64_t(std::clamp(std::trunc(value), 0.0, double(size - 1)));
}

// libpng calls this for each piece of output; the io pointer is the vector that writePNG
// registered with png_set_write_fn.
void appendPNGBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  sink->insert(sink->end(), data, data + length);
}

// libpng reports errors by longjmp; nothing here lives past the jump but the two structs.
bool writePNG(int width, int height, png_bytepp rows, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Gives 0 when first set and nonzero when a later libpng call fails, so it has to stand before
  // those calls. After a failure the output may hold part of a file, which encodePNG drops.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPNGBytes, nullptr);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::optional<std::vector<uint8_t>> encodePNG(const Bitmap& bitmap) {
  // PNG keeps straight alpha: undo the premultiplication, rounding to the nearest byte.
  std::vector<uint8_t> rgba(bitmap.bytes.size());
  for (size_t i = 0; i < bitmap.bytes.size(); i += 4) {
    unsigned a = bitmap.bytes[i + 3];
    // Colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. The minimum catches a colour above
    // its alpha: 200 at alpha 100 would give 510.
    auto straight = [a](unsigned c) -> uint8_t {
      if (a == 0) return 0;
      return uint8_t(std::min(255u, (c * 255 + a / 2) / a));
    };
    rgba[i] = straight(bitmap.bytes[i + 2]);
    rgba[i + 1] = straight(bitmap.bytes[i + 1]);
    rgba[i + 2] = straight(bitmap.bytes[i]);
    rgba[i + 3] = uint8_t(a);
  }

  // libpng reads through these pointers into rgba, so both vectors must live until writePNG
  // returns.
  std::vector<png_bytep> rows(size_t(bitmap.height));
  for (int y = 0; y < bitmap.height; ++y) rows[size_t(y)] = rgba.data() + size_t(y) * size_t(bitmap.width) * 4;
  std::vector<uint8_t> out;
  if (!writePNG(bitmap.width, bitmap.height, rows.data(), &out)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> encodeJPEG(const Bitmap& bitmap, double quality) {
  // JPEG has no alpha: the premultiplied colour is the picture over black.
  if (!std::isfinite(quality)) quality = 1.0;
  int level = int(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
  level = std::clamp(level, 1, 100);
  tjhandle handle = tjInitCompress();
  if (!handle) return std::nullopt;
  // A null buffer makes the library allocate the output itself, which is why tjFree and not free
  // releases it.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int failed = tjCompress2(handle, bitmap.bytes.data(), bitmap.width, bitmap.width * 4, bitmap.height, TJPF_BGRX,
                           &buffer, &size, TJSAMP_420, level, 0);
  std::optional<std::vector<uint8_t>> result;
  if (!failed && buffer) result.emplace(buffer, buffer + size);
  if (buffer) tjFree(buffer);
  tjDestroy(handle);
  return result;
}

}  // namespace

Bitmap Bitmap::blank(int width, int height) {
  Bitmap bitmap;
  if (width <= 0 || height <= 0) return bitmap;
  bitmap.width = width;
  bitmap.height = height;
  // Widened before multiplying: 40000 × 40000 × 4 is 6.4 billion, more than an int holds.
  bitmap.bytes.assign(size_t(width) * size_t(height) * 4, 0);
  return bitmap;
}

BitmapColor Bitmap::color(int64_t x, int64_t y) const {
  if (!isValid()) return BitmapColor{0, 0, 0, 0};
  x = std::clamp<int64_t>(x, 0, width - 1);
  y = std::clamp<int64_t>(y, 0, height - 1);
  const uint8_t* p = bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
  return BitmapColor{p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, p[3] / 255.0};
}

BitmapColor Bitmap::averageColor(double x, double y, double radius) const {
  if (!isValid()) return BitmapColor{0, 0, 0, 1};
  double r = std::isnan(radius) ? 0.0 : std::max(radius, 0.0);
  if (!std::isnan(x) && !std::isnan(y)) {
    // The square's bounds, clamped in double: a first index past the end leaves the range empty.
    // An infinite centre with an infinite radius has no bounds (∞ − ∞): no pixel counts.
    auto bound = [](double value, double low, double high, double otherwise) {
      return std::isnan(value) ? int64_t(otherwise) : int64_t(std::clamp(value, low, high));
    };
    // Both ends are inclusive. With x = 3, r = 1 and width 10 the columns are 2 to 4; column 4,
    // whose centre 4.5 is 1.5 away, then fails the disc test.
    int64_t c0 = bound(std::floor(x - r), 0.0, double(width), double(width));
    int64_t c1 = bound(std::ceil(x + r), -1.0, double(width - 1), -1.0);
    int64_t r0 = bound(std::floor(y - r), 0.0, double(height), double(height));
    int64_t r1 = bound(std::ceil(y + r), -1.0, double(height - 1), -1.0);
    uint64_t red = 0, green = 0, blue = 0, count = 0;
    double limit = r * r;
    for (int64_t i = r0; i <= r1; ++i) {
      const uint8_t* row = bytes.data() + size_t(i) * size_t(width) * 4;
      double dy = double(i) + 0.5 - y;
      for (int64_t j = c0; j <= c1; ++j) {
        double dx = double(j) + 0.5 - x;
        if (dx * dx + dy * dy <= limit) {
          const uint8_t* p = row + size_t(j) * 4;
          blue += p[0];
          green += p[1];
          red += p[2];
          ++count;
        }
      }
    }
    if (count > 0) {
      double n = double(count);
      return BitmapColor{double(red) / n / 255.0, double(green) / n / 255.0, double(blue) / n / 255.0, 1};
    }
  }
  // Reached for a NaN coordinate or a disc that misses every pixel centre: at (3, 3) with radius
  // 0.1 the nearest centre is about 0.7 away, so pixel (3, 3) answers.
  BitmapColor c = color(clampedIndex(x, width), clampedIndex(y, height));
  return BitmapColor{c.r, c.g, c.b, 1};
}

std::optional<std::vector<uint8_t>> Bitmap::encodedImage(std::string_view type, double quality) const {
  if (width <= 0 || height <= 0 || !isValid()) return std::nullopt;
  if (type == "public.png") return encodePNG(*this);
  if (type == "public.jpeg") return encodeJPEG(*this, quality);
  return std::nullopt;
}

}  // namespace tarvel
