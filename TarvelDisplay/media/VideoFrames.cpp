/*
 * Works out which stretch of a file plays, and keeps one GPU texture in step with the newest
 * picture, uploading only when that picture changes.
 */
#include "media/VideoFrames.hpp"

#include <algorithm>
#include <cmath>

namespace tarvel {

std::optional<VideoWindow> videoWindow(const ScreenVideoTrim& trim, double duration) {
  if (!std::isfinite(duration) || duration <= 0) return std::nullopt;
  const double end = std::min(trim.end.value_or(duration), duration);
  // In a file of 10 s, a start of 12 becomes 9.9; with an end of 0.05 the start is at most 0.
  const double start = std::min(trim.start, std::max(end - 0.1, 0.0));
  if (!(end > start)) return std::nullopt;
  return VideoWindow{start, end};
}

GPUTextureRef VideoFrames::texture(double elapsed) {
  auto pic = picture(elapsed);
  if (!pic || !gpu_ || !pic->isValid()) return pic ? texture_ : nullptr;
  // uploaded_ holds its picture, which keeps the decoder from drawing into it again, so the same
  // pointer means the same content.
  if (pic == uploaded_ && texture_) return texture_;
  const size_t bytesPerRow = size_t(pic->width) * 4;
  // Reuse the texture when nobody else holds it (a texture still drawn elsewhere keeps its picture).
  if (texture_ && texture_.use_count() == 1 && texture_->width() == pic->width && texture_->height() == pic->height) {
    if (gpu_->upload(*texture_, pic->bytes.data(), bytesPerRow, pic->opaque)) {
      uploaded_ = pic;
      return texture_;
    }
  }
  auto made = gpu_->makeTexture(pic->width, pic->height, GPUTexture::Format::bgraPicture);
  if (made && gpu_->upload(*made, pic->bytes.data(), bytesPerRow, pic->opaque)) {
    texture_ = std::move(made);
    uploaded_ = pic;
  }
  return texture_;
}

}  // namespace tarvel
