// The one OpenGL 4.5 context of a display engine: EGL display and context, the layer programs (one
// per content kind, with and without colour effects), the blur and picture programs, the linear clamp-to-edge
// sampler and a 1×1 transparent blank texture. Everything that draws, packs frames or turns
// pictures into textures goes through it.
//
// Orientation: the context runs with glClipControl(GL_UPPER_LEFT, ...), so memory row 0 is the top
// of every texture: uploads, render targets, read-backs and samples agree, and the quad vertex
// shader takes positions in target pixels with the origin at the top left and y downwards.
// Pictures are premultiplied colour in textures with GL_RGBA8 storage; "bgra8" textures take and
// give B, G, R, A bytes, "rgba8" ones (packed frames) R, G, B, A bytes.
//
// Thread rules: a GPU may be made on any thread; the constructor leaves its context current on no
// thread. After that, one thread at a time (the engine's render queue) calls makeCurrent() and then
// every other member; GL calls never happen on any other thread. Textures may be dropped on any
// thread: a texture released where the context is not current is deleted at the owner thread's next
// frame end (or with the context, when the GPU is gone first). identity(), maxTextureSize() and
// the Failure type may be used from any thread. Destroy the GPU on the thread that last used it,
// or after releaseCurrent() there.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/Bitmap.hpp"

namespace tarvel {

// Source text of an embedded shader (render/shaders/<stem>.glsl); empty when there is none.
std::string_view embeddedShader(std::string_view stem);
// The shader text with `defines` placed after its #version line (first, when it has none): one
// shader text built as several variants.
std::string shaderWithDefines(std::string_view text, std::string_view defines);

// Where the GL context is made.
struct GPUDevice {
  enum class Platform {
    surfaceless,  // Mesa's surfaceless EGL platform: offscreen only (tests, command-line modes)
    x11,          // EGL on our own XOpenDisplay connection: window surfaces possible
  };
  Platform platform = Platform::surfaceless;
  std::string x11Display;  // the display name for XOpenDisplay; empty means $DISPLAY

  // X11 when DISPLAY is set, surfaceless otherwise.
  static GPUDevice systemDefault();
};

// The four layer blend states. Colours are premultiplied; alpha is always Sa + Da·(1 − Sa).
enum class GPUBlend {
  normal,    // S + D·(1 − Sa)
  add,       // S + D
  multiply,  // S·D + D·(1 − Sa)
  screen,    // S·(1 − D) + D
};

using Float4 = std::array<float, 4>;
// Four (x, y, u, v) corners in target pixels, drawn as a triangle strip: top left, top right,
// bottom left, bottom right.
using QuadVertices = std::array<Float4, 4>;
// The 27 vec4 slots that layer_fragment reads (see shaders/layer_fragment.glsl for the layout).
using LayerUniforms = std::array<Float4, 27>;

// Whole pixels of a target, origin top left.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

class GPU;
struct GPUCore;

// One single-level 2D texture (GL_RGBA8 storage), with the framebuffer that renders into it made on
// first use. Held by shared_ptr; the GL objects are deleted with the last reference.
class GPUTexture {
 public:
  enum class Format {
    bgra8,  // pictures: bytes in and out are B, G, R, A
    rgba8,  // packed frames: bytes in and out are R, G, B, A (U, Y0, V, Y1 for UYVY)
    // Pictures uploaded from the processor every frame (video): bytes in and out are B, G, R, A,
    // stored in that order and swapped back when sampled, so an upload is a plain copy (a bgra8
    // upload reorders every pixel on the processor, many times slower with llvmpipe). Only
    // sampled: never a pass's target.
    bgraPicture,
  };

  GPUTexture(const GPUTexture&) = delete;
  GPUTexture& operator=(const GPUTexture&) = delete;
  ~GPUTexture();

  unsigned id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }
  Format format() const { return format_; }
  // Names the texture's contents: a number never given out before, renewed by every upload, copy
  // into it and pass that draws into it (render thread). Equal versions mean equal pixels.
  uint64_t version() const { return version_; }
  // Whether every pixel's alpha is known to be 1: set by the upload that filled it (a picture without
  // alpha), false after any other.
  bool opaque() const { return opaque_; }

 private:
  friend class GPU;
  GPUTexture(std::shared_ptr<GPUCore> core, unsigned id, int width, int height, Format format)
      : core_(std::move(core)), id_(id), width_(width), height_(height), format_(format) {
    touch();
  }
  void touch();

  std::shared_ptr<GPUCore> core_;
  unsigned id_ = 0;
  unsigned framebuffer_ = 0;  // render thread only
  int width_ = 0;
  int height_ = 0;
  Format format_ = Format::bgra8;
  uint64_t version_ = 0;
  bool opaque_ = false;
};

using GPUTextureRef = std::shared_ptr<GPUTexture>;

// A read of a texture region into a pixel-pack buffer, queued in the frame's GL work and taken
// after the frame's fence (GPU::finishFrame) without stalling the pipeline in between.
class GPUReadback {
 public:
  GPUReadback(const GPUReadback&) = delete;
  GPUReadback& operator=(const GPUReadback&) = delete;
  ~GPUReadback();

  int width() const { return width_; }
  int height() const { return height_; }
  // The bytes (4 per pixel, rows packed, row 0 at the top) in the texture's format. Render thread,
  // after the frame's fence; nothing when mapping fails. The buffer is released after the first take.
  std::optional<std::vector<uint8_t>> takeBytes();
  // The same as a Bitmap (meant for bgra8 textures), read into `reuse`'s memory when it has room:
  // for reads that come again and again (previews), where fresh pages cost more than the copy.
  std::optional<Bitmap> takeBitmap(Bitmap reuse = {});
  // Copies the bytes into caller-owned memory, rows `bytesPerRow` apart (at least width × 4), with
  // no allocation: for sinks that send every frame. Same thread and release rules as takeBytes().
  bool takeInto(uint8_t* destination, size_t bytesPerRow);

 private:
  friend class GPU;
  GPUReadback(std::shared_ptr<GPUCore> core, unsigned buffer, int width, int height)
      : core_(std::move(core)), buffer_(buffer), width_(width), height_(height) {}
  std::shared_ptr<GPUCore> core_;
  unsigned buffer_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// An EGL window surface on an X11 window, for outputs shown in windows. Only a GPU on the x11
// platform makes them. Made, drawn, presented and destroyed on the render thread, before the window
// itself is closed.
class GPUWindowSurface {
 public:
  GPUWindowSurface(const GPUWindowSurface&) = delete;
  GPUWindowSurface& operator=(const GPUWindowSurface&) = delete;
  ~GPUWindowSurface();

  unsigned long window() const { return window_; }

 private:
  friend class GPU;
  GPUWindowSurface(std::shared_ptr<GPUCore> core, void* surface, unsigned long window)
      : core_(std::move(core)), surface_(surface), window_(window) {}
  std::shared_ptr<GPUCore> core_;
  void* surface_ = nullptr;  // EGLSurface
  unsigned long window_ = 0;
  bool swapIntervalSet_ = false;
};

class GPU {
 public:
  // Why a GPU could not be made. description() is the text shown to people.
  class Failure : public std::exception {
   public:
    enum class Kind { compile, noDevice };
    static Failure compile(std::string text) { return Failure(Kind::compile, std::move(text)); }
    static Failure noDevice() { return Failure(Kind::noDevice, {}); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Failure(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string description_;
  };

  struct Options {
    // Turn on the KHR_debug callback: GL errors are logged and counted (tests, debug builds).
    bool debugOutput = defaultDebugOutput();
    // Replaces embedded shader texts by stem; lets tests exercise the compile failure.
    std::map<std::string, std::string> shaderOverrides;

    // True in debug builds and when TARVEL_GL_DEBUG=1.
    static bool defaultDebugOutput();
  };

  // Makes the context and every program; throws Failure (noDevice without a device or when EGL or
  // GL 4.5 core is missing; compile with the compiler's or linker's log). Nothing is left behind
  // on failure.
  explicit GPU(std::optional<GPUDevice> device);
  GPU(std::optional<GPUDevice> device, Options options);
  ~GPU();
  GPU(const GPU&) = delete;
  GPU& operator=(const GPU&) = delete;

  // Makes the context current on the calling thread (a no-op when it already is); false when EGL
  // refuses, for example because another thread holds it.
  bool makeCurrent();
  // Leaves the context current on no thread (before handing the GPU to another thread).
  void releaseCurrent();
  bool isCurrent() const;

  // A number that identifies this GPU for the life of the process (never reused).
  uint64_t identity() const { return identity_; }
  // The largest side a texture may have: min(GL_MAX_TEXTURE_SIZE, 16384).
  int maxTextureSize() const { return maxTextureSize_; }
  const GPUDevice& device() const { return device_; }
  // The 1×1 transparent texture drawn by layers with no texture of their own.
  const GPUTextureRef& blank() const { return blank_; }
  // KHR_debug messages of type error seen so far (with Options::debugOutput); tests check it.
  std::vector<std::string> takeDebugErrors();

  // --- Textures (render thread). Nothing when a side is 0 or less or above maxTextureSize(), or
  // GL refuses; no allocation happens for a refused size.
  GPUTextureRef makeTexture(int width, int height, GPUTexture::Format format = GPUTexture::Format::bgra8);
  // A new bgra8 texture holding a copy of the bitmap (premultiplied BGRA, row 0 top), opaque when
  // the bitmap is.
  GPUTextureRef texture(const Bitmap& bitmap);
  // A new texture holding rows of 4-byte pixels in the given format (for example a Cairo ARGB32
  // surface, whose memory is premultiplied B, G, R, A), bytesPerRow ≥ width × 4 and a multiple of 4.
  GPUTextureRef texture(const uint8_t* pixels, int width, int height, size_t bytesPerRow,
                        GPUTexture::Format format = GPUTexture::Format::bgra8);
  // Replaces the whole contents of a texture with rows of 4-byte pixels in its format; `opaque`:
  // every alpha byte is 255.
  bool upload(GPUTexture& texture, const uint8_t* pixels, size_t bytesPerRow, bool opaque = false);

  // --- Drawing (render thread). A pass makes `target` the draw target with a full viewport; with
  // a clear colour (premultiplied r, g, b, a) the whole target is cleared first, scissor or not.
  bool beginPass(GPUTexture& target, std::optional<Float4> clearColor = std::nullopt);
  // Clears only `region` of the current pass's target to `color` (premultiplied r, g, b, a).
  void clear(PixelRect region, Float4 color);
  // Draws one quad with layer_fragment. `blend` picks the layer state; nothing draws with blending
  // off (the copy state). `texture` null means the blank texture. Only pixels inside `scissor` change.
  void drawLayer(const QuadVertices& vertices, const LayerUniforms& uniforms, const GPUTexture* texture,
                 std::optional<GPUBlend> blend, PixelRect scissor);
  // The same for a texture layer without effects, with `over` (a premultiplied picture of the
  // pass's target size) laid over it normally in the same pass: what drawing the layer and then
  // `over` as a full-target quad would give, within rounding, at the cost of one pass.
  void drawLayerUnder(const QuadVertices& vertices, const LayerUniforms& uniforms, const GPUTexture& texture,
                      const GPUTexture& over, std::optional<GPUBlend> blend, PixelRect scissor);
  // One direction of the Gaussian blur, blending off: params are (step u, step v, taps, sigma).
  void drawBlur(const QuadVertices& vertices, Float4 params, const GPUTexture& source, PixelRect scissor);
  // Lays a texture of the pass's target size over the target pixel for pixel at `opacity`, texels
  // read unfiltered, with a layer blend (or none); only pixels inside `scissor` change. False
  // (nothing drawn) for another size or a window pass.
  bool drawPicture(const GPUTexture& source, float opacity, std::optional<GPUBlend> blend, PixelRect scissor);
  // Copies a whole texture, or the region of it (clamped to it), into another of the same size and
  // format at the same place; false when they differ.
  bool copyTexture(const GPUTexture& from, GPUTexture& to, std::optional<PixelRect> region = std::nullopt);
  // Copies `region` of one texture (which must lie inside it) to (x, y) of another of the same
  // format, where it must fit; false otherwise.
  bool copyRegion(const GPUTexture& from, PixelRect region, GPUTexture& to, int x, int y);

  // --- Frame timing and end, read-back (render thread).
  // Hands the GL work issued so far to the driver's threads without waiting, so that it runs while
  // the render thread prepares the next frame (uploads into textures this frame does not read).
  void flush();
  // Marks the start of a frame's GL work for frameGPUSeconds().
  void beginFrame();
  // Queues a read of `region` (clamped to the texture; the whole texture when absent) into a
  // pixel-pack buffer; take it after finishFrame(). Nothing for an empty region.
  std::unique_ptr<GPUReadback> queueRead(const GPUTexture& texture, std::optional<PixelRect> region = std::nullopt);
  // Ends the frame: one fence and a wait for it. False when the wait fails or times out. Deletes
  // GL objects that were released on other threads.
  bool finishFrame(double timeoutSeconds = 5.0);
  // The GPU time from beginFrame() to the last finishFrame(); 0 when that frame was not begun or
  // the time is unknown.
  double frameGPUSeconds() const { return frameGPUSeconds_; }
  // queueRead + finishFrame + takeBitmap, for one-off reads (tests, snapshots).
  std::optional<Bitmap> readBitmap(const GPUTexture& texture, std::optional<PixelRect> region = std::nullopt);

  // --- Window presentation (render thread, x11 GPUs).
  // A surface on the X11 window; nothing on a surfaceless GPU or when EGL refuses the window.
  std::unique_ptr<GPUWindowSurface> makeWindowSurface(unsigned long window);
  // Makes the window the draw target, sized as the window is now. Draws take the same top-left
  // pixel positions and scissors as texture targets: the window's bottom-up framebuffer is flipped
  // for the pass. A clear covers the whole window.
  bool beginWindowPass(GPUWindowSurface& surface, std::optional<Float4> clearColor = std::nullopt);
  // Shows what the window pass drew (swap interval 0) and waits until the X server has it.
  bool present(GPUWindowSurface& surface);
  // The size of the window as of the last window pass.
  int passWidth() const { return passWidth_; }
  int passHeight() const { return passHeight_; }

  // --- For the other GL users of this library (frame packers, preview scaling).
  // Binds a texture to a texture unit with the GPU's sampler.
  void bindTexture(unsigned unit, const GPUTexture& texture);
  // Compiles and links a program from shader stages (GL shader type → source text); throws
  // Failure::compile with the log. The program lives as long as the context.
  unsigned linkProgram(const std::vector<std::pair<unsigned, std::string_view>>& stages);

 private:
  void applyState(unsigned program, std::optional<GPUBlend> blend, PixelRect scissor);
  void setScissor(PixelRect scissor);
  void setQuad(unsigned program, const QuadVertices& vertices);

  std::shared_ptr<GPUCore> core_;
  GPUDevice device_;
  uint64_t identity_ = 0;
  int maxTextureSize_ = 0;
  unsigned blurProgram_ = 0;
  unsigned pictureProgram_ = 0;
  unsigned sampler_ = 0;
  unsigned pixelSampler_ = 0;  // no filtering, for quads that lay one texel on each pixel
  unsigned vertexArray_ = 0;
  GPUTextureRef blank_;
  int passWidth_ = 1;  // the current pass's target size, for quad_vertex
  int passHeight_ = 1;
  bool windowPass_ = false;  // the current pass draws into a window (bottom-up framebuffer)
  unsigned timeQueries_[2] = {0, 0};  // start and end timestamps of a frame
  bool frameBegun_ = false;
  double frameGPUSeconds_ = 0;
};

}  // namespace tarvel
