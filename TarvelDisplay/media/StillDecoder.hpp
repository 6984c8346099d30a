// Decodes the first picture of a still-image file into an upright, premultiplied BGRA bitmap of
// at most 8192 pixels on its longest side: HEIC/HEIF (and AVIF) through libheif, every other
// format through FFmpeg's image decoders. The EXIF orientation of JPEG and WebP files is applied;
// libheif applies a HEIF file's own rotation and mirroring.
//
// Files come from senders on the network, so the decoders see hostile input: a picture whose
// header announces more than maxPixels pixels in all is refused before its pixels are decoded
// (FFmpeg's max_pixels check sits before the frame allocation; libheif's size comes from the
// header), so no huge buffer is ever allocated for it.
//
// Thread rules: pure functions with no shared state; the media library calls them on its decode
// queue (and, for one-off renders, on the render queue).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "render/Bitmap.hpp"

namespace tarvel {

struct StillDecode {
  enum class Problem {
    none,
    notAnImage,   // no decoder recognises the file
    tooLarge,     // the header announces more pixels than allowed
    undecodable,  // recognised, but the picture does not decode
  };
  std::optional<Bitmap> bitmap;  // present exactly when problem is none
  Problem problem = Problem::none;
};

struct StillLimits {
  int maxSide = 8192;                        // the longest side of the result; larger pictures are scaled down
  int64_t maxPixels = int64_t(8192) * 8192;  // pixels a header may announce before the file is refused
};

StillDecode decodeStill(const std::filesystem::path& path, StillLimits limits = {});

// The pieces decodeStill is made of.
namespace still {

// Turns the picture upright by its EXIF orientation (1 to 8); other values leave it unchanged.
Bitmap orient(const Bitmap& bitmap, int exifOrientation);

// Multiplies colour by alpha in place, rounding to nearest.
void premultiply(Bitmap& bitmap);

// The size that fits width × height within maxSide on the longest side, keeping the aspect ratio
// (each side at least 1).
std::pair<int, int> fittedSize(int width, int height, int maxSide);

}  // namespace still
}  // namespace tarvel
