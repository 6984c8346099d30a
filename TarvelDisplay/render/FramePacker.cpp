/*
 * Runs the compute passes that pack pictures into UYVY and unpack received frames, and works out
 * the layout and rate of a packed frame. A converter's constructor fetches its programs from a
 * process-wide cache, or compiles and stores them, and its encode methods all end in dispatch,
 * which binds source and destination as images and starts enough work groups to cover the
 * destination. Received bytes first become a texture through uploadFrame, and that texture is then
 * the source of an unpack. The GPU's context must be current on the calling thread for all of
 * this.
 */
#include "render/FramePacker.hpp"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvel {

namespace {

constexpr int kLocalSize = 16;  // the kernels' local_size_x and local_size_y
constexpr int kPackTexels = 4;  // packed texels per invocation of pack_uyvy (its kTexels)

// Clamps while still a double, because converting an out-of-range double to an integer is
// undefined.
int32_t clampedInt32(double value) {
  return int32_t(
      std::clamp(value, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

// Compiled programs of one converter class, per GPU identity; entries are never removed (identities
// are never reused, and the programs die with their context).
template <class Programs>
class ProgramCache {
 public:
  // Returns a copy, so nothing in the map is used after the lock is let go.
  std::optional<Programs> find(uint64_t gpu) {
    std::lock_guard guard(lock_);
    if (auto it = map_.find(gpu); it != map_.end()) return it->second;
    return std::nullopt;
  }
  void store(uint64_t gpu, Programs programs) {
    std::lock_guard guard(lock_);
    map_[gpu] = programs;
  }

 private:
  std::mutex lock_;
  std::map<uint64_t, Programs> map_;
};

ProgramCache<unsigned>& packerCache() {
  static ProgramCache<unsigned> cache;
  return cache;
}

ProgramCache<std::pair<unsigned, unsigned>>& unpackerCache() {
  static ProgramCache<std::pair<unsigned, unsigned>> cache;
  return cache;
}

unsigned compileKernel(GPU& gpu, std::string_view stem, const std::string& missing) {
  std::string_view text = embeddedShader(stem);
  // An empty text means no such shader is built in. The throw happens before anything is stored,
  // so a later converter tries again.
  if (text.empty()) throw GPU::Failure::compile(missing);
  return gpu.linkProgram({{GL_COMPUTE_SHADER, text}});
}

unsigned packerProgram(GPU& gpu) {
  // Checked before the cache, so a converter cannot be made off the GPU's thread even when its
  // program is ready. A context is current on one thread at a time, so two threads cannot compile
  // for the same GPU at once.
  if (!gpu.isCurrent()) throw GPU::Failure::noDevice();
  if (auto cached = packerCache().find(gpu.identity())) return *cached;
  unsigned program = compileKernel(gpu, "pack_uyvy", "pack_uyvy is missing");
  packerCache().store(gpu.identity(), program);
  return program;
}

std::pair<unsigned, unsigned> unpackerPrograms(GPU& gpu) {
  if (!gpu.isCurrent()) throw GPU::Failure::noDevice();
  if (auto cached = unpackerCache().find(gpu.identity())) return *cached;
  const std::string missing = "unpack_uyvy or unpack_bgra is missing";
  std::pair<unsigned, unsigned> programs{compileKernel(gpu, "unpack_uyvy", missing),
                                         compileKernel(gpu, "unpack_bgra", missing)};
  unpackerCache().store(gpu.identity(), programs);
  return programs;
}

// One compute pass: source as image 0 (read), destination as image 1 (write), (kr, kb, 0, 0) in
// u_matrix; each invocation covers `columns` neighbouring destination texels of one row.
bool dispatch(GPU& gpu, unsigned program, const GPUTexture& source, GPUTexture& destination, YCbCrMatrix matrix,
              int columns = 1) {
  if (!gpu.isCurrent()) return false;
  glUseProgram(program);
  GLint location = glGetUniformLocation(program, "u_matrix");
  // A location of -1 means the linked program has no active u_matrix, and then there is nothing to
  // set.
  if (location >= 0) glProgramUniform4f(program, location, float(matrix.kr), float(matrix.kb), 0.0f, 0.0f);
  // GL_RGBA8 fits because GPU::makeTexture gives every texture that storage, whatever its byte
  // order outside.
  glBindImageTexture(0, source.id(), 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
  glBindImageTexture(1, destination.id(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
  // Both divisions round up so that the right and bottom edges are covered. A 1920 × 1080 picture
  // packs into 960 texels a row: 960 / 4 = 240 invocations, 15 groups across, and 68 groups down,
  // which reach row 1088.
  const int64_t invocations = (int64_t(destination.width()) + columns - 1) / columns;
  glDispatchCompute(GLuint((invocations + kLocalSize - 1) / kLocalSize),
                    GLuint((destination.height() + kLocalSize - 1) / kLocalSize), 1);
  // Later draws, copies and read-backs of the destination see the written texels.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  return true;
}

}  // namespace

PackedLayout PackedLayout::forOutput(int64_t width, int64_t height) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  PackedLayout layout;
  layout.width = int(std::clamp<int64_t>(width, 1, kMax));
  layout.height = int(std::clamp<int64_t>(height, 1, kMax));
  // One UYVY group holds two pixels, so an odd width has no whole number of groups: 1920 gives
  // uyvy, 1921 gives bgrx. A width of 0 becomes 1 and so gives bgrx as well.
  layout.format = layout.width % 2 == 0 ? Format::uyvy : Format::bgrx;
  return layout;
}

FrameRateRatio::FrameRateRatio(double fps) {
  if (!std::isfinite(fps) || fps <= 0) fps = 60;
  double whole = std::round(fps);
  double error = std::abs(fps - whole);
  // Looks for a rate of the form n / 1.001. For 29.97, g is round(29.99997) = 30 and 30 / 1.001 =
  // 29.97003 is close enough, giving 30000/1001. For 12.5, g is 13 and 12.987 is too far off, so
  // it falls through to thousandths.
  if (error > 0.001) {
    double g = std::round(fps * 1.001);
    if (std::abs(g / 1.001 - fps) < 0.005) {
      numerator = clampedInt32(g * 1000);
      denominator = 1001;
      return;
    }
  }
  if (error < 0.0005) {
    numerator = clampedInt32(whole);
    denominator = 1;
    return;
  }
  numerator = clampedInt32(std::round(fps * 1000));
  denominator = 1000;
}

// Only a reference to the GPU is kept, so the GPU must outlive the packer.
FramePacker::FramePacker(GPU& gpu) : gpu(gpu), pipeline(packerProgram(gpu)) {}

GPUTextureRef FramePacker::makePackedTexture(GPU& gpu, const PackedLayout& layout) {
  return gpu.makeTexture(layout.width / 2, layout.height, GPUTexture::Format::rgba8);
}

bool FramePacker::encode(const GPUTexture& source, GPUTexture& packed, YCbCrMatrix matrix) const {
  return dispatch(gpu, pipeline, source, packed, matrix, kPackTexels);
}

FrameUnpacker::FrameUnpacker(GPU& gpu) : FrameUnpacker(gpu, unpackerPrograms(gpu)) {}

GPUTextureRef FrameUnpacker::uploadFrame(GPU& gpu, PackedLayout::Format format, const uint8_t* bytes, int width,
                                         int height, size_t bytesPerRow) {
  if (!bytes || width <= 0 || height <= 0) return nullptr;
  if (format == PackedLayout::Format::bgrx) {
    if (bytesPerRow < size_t(width) * 4) return nullptr;
    return gpu.texture(bytes, width, height, bytesPerRow, GPUTexture::Format::bgra8);
  }
  size_t rowBytes = size_t(width) * 2;
  if (bytesPerRow < rowBytes) return nullptr;
  int texels = (width + 1) / 2;
  auto texture = gpu.makeTexture(texels, height, GPUTexture::Format::rgba8);
  if (!texture) return nullptr;
  // A stride of whole texels that holds rowBytes also holds every texel: a width of 1919 needs
  // 3838 bytes, and the next multiple of 4 is 3840 = 960 * 4. A stride of 3838 takes the copying
  // path below.
  if (bytesPerRow % 4 == 0) {
    if (!gpu.upload(*texture, bytes, bytesPerRow)) return nullptr;
    return texture;
  }
  // Rows whose length is not whole texels (an odd width without padding) are copied into whole ones.
  size_t paddedRow = size_t(texels) * 4;
  std::vector<uint8_t> padded(paddedRow * size_t(height), 0);
  for (int y = 0; y < height; ++y)
    std::memcpy(padded.data() + size_t(y) * paddedRow, bytes + size_t(y) * bytesPerRow, rowBytes);
  if (!gpu.upload(*texture, padded.data(), paddedRow)) return nullptr;
  return texture;
}

bool FrameUnpacker::encodeUYVY(const GPUTexture& source, GPUTexture& picture, YCbCrMatrix matrix) const {
  return dispatch(gpu, uyvy, source, picture, matrix);
}

// The matrix only fills the parameter; dispatch leaves it out when the program has no u_matrix.
bool FrameUnpacker::encodeBGRA(const GPUTexture& source, GPUTexture& picture) const {
  return dispatch(gpu, bgra, source, picture, YCbCrMatrix{});
}

}  // namespace tarvel
