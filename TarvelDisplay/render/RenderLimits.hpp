// Every number that bounds what the compositor keeps on the GPU besides the pictures the layout's
// budget pays for (each canvas's and output's own texture), in one place: kept looks, the scratch
// of crossfades, groups, blurs and held previews, kept blurred pictures, and the preview work of a
// frame. Past a cap nothing is refused to a sender: the compositor draws the same pictures with
// less kept (more work each frame), and counts what it let go.
//
// Thread rules: compile-time constants; safe from any thread.
#pragma once

#include <cstdint>

namespace tarvel {

struct RenderLimits {
  // The least a texture costs, however small: a driver gives each at least a page, plus its
  // object. A layout of thousands of tiny canvases pays this for every texture it keeps.
  static constexpr int64_t kTextureFloorBytes = 4096;

  // Kept looks (Crossfade::looks) over all pools, at 4 bytes a pixel; a look that would pass it is
  // drawn as any crossfade is, not kept.
  static constexpr int64_t kKeptLookBytes = int64_t(256) << 20;

  // Scratch over all pools and previews, each texture at least kTextureFloorBytes: crossfade entry
  // textures, kept bases, group, blur and over textures, kept looks and the frame copies that
  // previews are drawn from. Past it a base, an over texture, a look or a held frame is not kept,
  // and a pool's scratch goes once its drawing is done (made again when next needed), so scratch
  // stays within the cap plus what the one pool being drawn needs.
  static constexpr int64_t kScratchBytes = int64_t(256) << 20;

  // Blurred pictures kept from frame to frame: at most this many, of at most this many pixels in
  // all; one unused for kKeptBlurFrames frames goes.
  static constexpr int kKeptBlurs = 16;
  static constexpr int64_t kKeptBlurPixels = int64_t(1) << 25;
  static constexpr uint64_t kKeptBlurFrames = 120;

  // A frame's share of preview work, in texels read by the scaling passes (a 1920x1080 frame's
  // preview reads about 16 million, a 3840x2160 frame's about 57 million).
  static constexpr int64_t kPreviewShare = int64_t(1) << 23;

  // The bytes a texture of width × height counts for against the caps above.
  static constexpr int64_t textureBytes(int64_t width, int64_t height) {
    const int64_t bytes = width * height * 4;
    return bytes > kTextureFloorBytes ? bytes : kTextureFloorBytes;
  }
};

}  // namespace tarvel
