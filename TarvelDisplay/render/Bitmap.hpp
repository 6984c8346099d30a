// A picture on the processor's side: premultiplied B, G, R, A bytes, row 0 at the top, rows packed
// without padding (width × 4 bytes each). Read-backs from the GPU, colour samples around sample
// points and encoded PNG/JPEG files all go through it.
//
// Thread rules: a plain value; a Bitmap that is no longer changed may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvel {

// A colour read from a bitmap, each component byte / 255 (premultiplied, as stored).
struct BitmapColor {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const BitmapColor&) const = default;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // width × height × 4
  // Every alpha byte is 255, as the bitmap's maker knows (a decoded picture without alpha), so that
  // a layer showing it hides what lies under it. False says nothing.
  bool opaque = false;

  // A transparent bitmap of the size (no pixels when either side is 0 or less).
  static Bitmap blank(int width, int height);

  // The mean r, g, b of the pixels whose centres lie in the disc (alpha is always 1), visiting only
  // the square around it. When no pixel centre lies in it: the pixel under the centre. A negative
  // or not-a-number radius counts as 0; centres far outside the bitmap are clamped before any
  // conversion to an integer. The bitmap must have at least one pixel.
  BitmapColor averageColor(double x, double y, double radius) const;

  // One pixel's r, g, b, a with the position clamped into the bitmap (at least one pixel).
  BitmapColor color(int64_t x, int64_t y) const;

  // The bytes of a PNG ("public.png") or JPEG ("public.jpeg", quality 0 to 1) file; nothing for
  // an empty bitmap, a byte count that does not match the size, or another type.
  std::optional<std::vector<uint8_t>> encodedImage(std::string_view type, double quality) const;

  bool isValid() const {
    return width > 0 && height > 0 && bytes.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  }
  // The same pixels (whether they are known to be opaque is no part of them).
  bool operator==(const Bitmap& other) const {
    return width == other.width && height == other.height && bytes == other.bytes;
  }
};

}  // namespace tarvel
