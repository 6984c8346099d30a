/*
 * Owns one OpenGL 4.5 context, made through EGL for an X display or with no display, and uses it
 * to make textures, draw quads into textures or windows and read pixels back. The constructor
 * compiles the programs and leaves the context current nowhere, so makeCurrent comes first.
 * beginPass or beginWindowPass then sets the size and orientation that the draws rely on, and
 * finishFrame waits for the GPU. Textures, surfaces and read-backs share a GPUCore, which queues
 * GL objects dropped away from the context until a later makeCurrent or finishFrame deletes them.
 */
#include "render/GPU.hpp"

#include <dlfcn.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/Log.hpp"

// Xlib last: it defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace tarvel {

namespace {

// makeTexture refuses longer sides even where the driver allows them. The largest read-back is
// then 16384 * 16384 * 4 = 1,073,741,824 bytes, which still fits the 32-bit size that queueRead
// passes to GL.
constexpr int kTextureSideLimit = 16384;

// Only counts up, so an identity is not handed out twice and tables keyed by it, like the
// converters' program caches, cannot mix up two GPUs.
std::atomic<uint64_t> nextIdentity{1};
std::atomic<uint64_t> nextVersion{1};

// EGL hands out one EGLDisplay per native display, shared by every GPU on it; it is terminated
// when the last GPU on it goes, never under another GPU's feet.
std::mutex displayUsersLock;
std::map<EGLDisplay, int>& displayUsers() {
  static std::map<EGLDisplay, int> users;
  return users;
}

// Replaces Xlib's default handler, which would end the process on a failed request. Here the
// failure is logged and the program goes on.
int onXError(::Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  Logger::render().error(std::string("An X request failed: ") + text + " (request " +
                         std::to_string(event->request_code) + ").");
  return 0;
}

// The client extension works before any display exists, whatever EGL version the library has.
EGLDisplay platformDisplay(EGLenum platform, void* native) {
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base")) return EGL_NO_DISPLAY;
  return eglGetPlatformDisplayEXT(platform, native, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer only: keeps the GL driver that eglInitialize loaded mapped after eglTerminate
// unloads it, so that LeakSanitizer, which looks at the end of the process, can still name the
// driver's own allocations (and its suppressions for the driver match them) instead of reporting
// frames in an unknown module.
void keepDriverMappedForLeakChecks() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        if ((path.find("/dri/") != std::string_view::npos && path.ends_with("_dri.so")) ||
            path.find("libgallium") != std::string_view::npos)
          static_cast<std::vector<std::string>*>(found)->emplace_back(path);
        return 0;
      },
      &drivers);
  // Outside the loader's list lock: dlopen takes the loader's locks itself.
  for (const std::string& path : drivers) (void)dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}
#endif

// The layer program a draw's uniforms ask for: content by the mode slot (as the shader's int()
// reads it: 0 texture, 1 colour, anything else gradient), effects when the count slot is 1 or more.
// Whether the quad lays the whole texture upright on whole pixels, one texel per pixel.
bool oneToOne(const QuadVertices& v, const GPUTexture& texture) {
  // Corners: top left, top right, bottom left, bottom right, each (x, y, u, v).
  const Float4 &tl = v[0], &tr = v[1], &bl = v[2], &br = v[3];
  // The texture corners must sit on the matching quad corners, so a mirrored, turned or cropped
  // quad fails. With a 100 × 50 texture, a quad from (10, 20) to (110, 70) passes; moved to x =
  // 10.5 it does not.
  const bool whole = tl[2] == 0 && tl[3] == 0 && tr[2] == 1 && tr[3] == 0 && bl[2] == 0 && bl[3] == 1 && br[2] == 1 &&
                     br[3] == 1;
  const bool upright = tl[1] == tr[1] && bl[1] == br[1] && tl[0] == bl[0] && tr[0] == br[0];
  return whole && upright && tl[0] == std::floor(tl[0]) && tl[1] == std::floor(tl[1]) &&
         tr[0] - tl[0] == float(texture.width()) && bl[1] - tl[1] == float(texture.height());
}

// Tests ranges instead of converting to int, which is undefined for NaN and huge values. A mode of
// -0.5 or 0.9 gives texture, 1.9 gives colour, and -1, 2 or NaN gives gradient; a NaN count means
// no effects.
std::pair<int, int> layerVariant(const LayerUniforms& uniforms) {
  const float mode = uniforms[25][2], count = uniforms[26][2];
  const int content = mode > -1 && mode < 1 ? 0 : mode >= 1 && mode < 2 ? 1 : 2;
  return {content, count >= 1 ? 1 : 0};
}

GLenum externalFormat(GPUTexture::Format format) {
  // A bgraPicture also answers GL_RGBA: its bytes go into storage in the order they come, and the
  // swizzle set in makeTexture swaps red and blue when it is sampled. Reading it back with the
  // same format returns the same bytes.
  return format == GPUTexture::Format::bgra8 ? GL_BGRA : GL_RGBA;
}

// Clears the bound pass's whole framebuffer: glClear obeys the scissor and the colour mask.
void clearWholePass(const Float4& color) {
  // The scissor test stays off afterwards; applyState turns it on again for the next draw.
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(color[0], color[1], color[2], color[3]);
  glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace

// State shared by the GPU and every texture and read-back made from it, so that objects dropped
// after the GPU, or on a thread where its context is not current, are handled safely.
struct GPUCore {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLConfig config = nullptr;  // the config windows are made with (x11)
  ::Display* x11 = nullptr;
  bool debugOutput = false;

  // One layer program per content kind (texture, colour, gradient) without and with effects.
  struct LayerProgram {
    GLuint program = 0;
    GLint quad = -1, target = -1, uniforms = -1;
  };
  // Indexed [content][effects], in the order of the pair that layerVariant returns.
  LayerProgram layerPrograms[3][2];
  LayerProgram underProgram;  // a texture without effects with a picture laid over it (LAYER_OVER)
  GLint blurQuad = -1, blurTarget = -1, blurParams = -1;
  GLint pictureQuad = -1, pictureTarget = -1, pictureOpacity = -1;

  // True from the moment the constructor has made the context current until shutDown. Once it is
  // false, the GL names still held by textures and buffers mean nothing.
  std::atomic<bool> alive{false};
  // onDebugMessage takes this lock too, and runs inside GL calls when debug output is synchronous.
  // Holding it across a GL call could therefore lock the thread against itself.
  std::mutex lock;  // guards the lists below
  std::vector<GLuint> deadTextures;
  std::vector<GLuint> deadFramebuffers;
  std::vector<GLuint> deadBuffers;
  std::vector<std::string> debugErrors;

  // Pixel-pack buffers kept for reuse (render thread only): on llvmpipe making a frame-sized
  // buffer costs tens of milliseconds, far more than the read itself.
  struct PackBuffer {
    GLuint id;
    size_t size;
  };
  static constexpr size_t kSpareBuffers = 16;
  std::vector<PackBuffer> spareBuffers;

  // Looks for a spare of exactly this size, newest first, since the storage is immutable and
  // cannot be resized. Otherwise it makes a new one; 0 means that failed. The context must be
  // current.
  GLuint takeBuffer(size_t size) {
    for (auto it = spareBuffers.rbegin(); it != spareBuffers.rend(); ++it) {
      if (it->size == size) {
        GLuint id = it->id;
        // A reverse iterator's base points one element further on, so it is stepped once to erase
        // the element just matched.
        spareBuffers.erase(std::next(it).base());
        return id;
      }
    }
    GLuint id = 0;
    glCreateBuffers(1, &id);
    if (id) glNamedBufferStorage(id, GLsizeiptr(size), nullptr, GL_MAP_READ_BIT | GL_CLIENT_STORAGE_BIT);
    return id;
  }

  // Keeps a buffer for the next read of its size, or releases it where the context is not current.
  void returnBuffer(GLuint id, size_t size) {
    if (!currentHere()) {
      release(0, 0, id);
      return;
    }
    spareBuffers.push_back({id, size});
    // The seventeenth spare pushes out the oldest, so sizes that are no longer read do not pile
    // up.
    if (spareBuffers.size() > kSpareBuffers) {
      glDeleteBuffers(1, &spareBuffers.front().id);
      spareBuffers.erase(spareBuffers.begin());
    }
  }

  // Asks EGL which context this thread has, so the answer can differ between threads at the same
  // moment.
  bool currentHere() const { return alive && context != EGL_NO_CONTEXT && eglGetCurrentContext() == context; }

  void release(GLuint texture, GLuint framebuffer, GLuint buffer) {
    if (!alive) return;  // the context and everything in it are gone
    // Here the names can be deleted at once. Elsewhere they are queued below, because a GL delete
    // acts on whatever context the calling thread has. A name of 0 stands for nothing to release.
    if (currentHere()) {
      if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
      if (texture) glDeleteTextures(1, &texture);
      if (buffer) glDeleteBuffers(1, &buffer);
      return;
    }
    std::lock_guard guard(lock);
    if (framebuffer) deadFramebuffers.push_back(framebuffer);
    if (texture) deadTextures.push_back(texture);
    if (buffer) deadBuffers.push_back(buffer);
  }

  // Deletes what was dropped elsewhere; the context must be current here.
  void collect() {
    // The lists are swapped out under the lock and deleted after it is released, so no GL call
    // runs while the lock is held.
    std::vector<GLuint> textures, framebuffers, buffers;
    {
      std::lock_guard guard(lock);
      textures.swap(deadTextures);
      framebuffers.swap(deadFramebuffers);
      buffers.swap(deadBuffers);
    }
    if (!framebuffers.empty()) glDeleteFramebuffers(GLsizei(framebuffers.size()), framebuffers.data());
    if (!textures.empty()) glDeleteTextures(GLsizei(textures.size()), textures.data());
    if (!buffers.empty()) glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
  }

  // Ends EGL use: context, display (when the last user), X connection.
  void shutDown() {
    // Cleared first, so that textures and read-backs dropped from now on leave GL alone.
    alive = false;
    if (display != EGL_NO_DISPLAY) {
      // A context that is still current is only marked for destruction, so it is unbound before
      // eglDestroyContext.
      if (eglGetCurrentContext() == context && context != EGL_NO_CONTEXT)
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
      context = EGL_NO_CONTEXT;
      bool last = false;
      {
        std::lock_guard guard(displayUsersLock);
        auto it = displayUsers().find(display);
        // Two surfaceless GPUs share one display with a count of 2: the first shutdown leaves 1,
        // the second reaches 0 and terminates it.
        if (it != displayUsers().end() && --it->second == 0) {
          displayUsers().erase(it);
          last = true;
        }
      }
      if (last) eglTerminate(display);
      display = EGL_NO_DISPLAY;
    }
    // Closed last, because the EGL display was opened on this connection.
    if (x11) {
      XCloseDisplay(x11);
      x11 = nullptr;
    }
  }
};

namespace {

void GLAPIENTRY onDebugMessage(GLenum, GLenum type, GLuint, GLenum severity, GLsizei length, const GLchar* message,
                               const void* user) {
  auto* core = static_cast<GPUCore*>(const_cast<void*>(user));
  // A negative length means the message ends with a NUL.
  std::string text(message, length >= 0 ? size_t(length) : std::strlen(message));
  // Errors are logged and also kept for takeDebugErrors. Other messages are logged only at high
  // severity, and the rest are dropped.
  if (type == GL_DEBUG_TYPE_ERROR) {
    Logger::render().error("OpenGL error: " + text);
    std::lock_guard guard(core->lock);
    core->debugErrors.push_back(std::move(text));
  } else if (severity == GL_DEBUG_SEVERITY_HIGH) {
    Logger::render().notice("OpenGL: " + text);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GPUDevice GPUDevice::systemDefault() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset and gives a GPU without windows.
  if (display && *display) return GPUDevice{Platform::x11, {}};
  return GPUDevice{Platform::surfaceless, {}};
}

GPU::Failure::Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  // Reads text_ rather than the parameter, which has been moved from by now.
  description_ =
      kind_ == Kind::compile ? "The shaders didn\u2019t compile: " + text_ : "This computer has no OpenGL GPU.";
}

bool GPU::Options::defaultDebugOutput() {
#ifndef NDEBUG
  return true;
#else
  // Without assertions, debug output is on only when the variable is exactly "1".
  const char* flag = std::getenv("TARVEL_GL_DEBUG");
  return flag && std::string_view(flag) == "1";
#endif
}

// GLSL wants #version ahead of everything but comments and blanks, so the defines go on the line
// right after it. A text without #version gets them at the front. Applied twice, the later defines
// end up above the earlier ones.
std::string shaderWithDefines(std::string_view text, std::string_view defines) {
  const size_t version = text.find("#version");
  if (version == std::string_view::npos) return std::string(defines) + std::string(text);
  const size_t lineEnd = text.find('\n', version);
  if (lineEnd == std::string_view::npos) return std::string(text) + "\n" + std::string(defines);
  return std::string(text.substr(0, lineEnd + 1)) + std::string(defines) + std::string(text.substr(lineEnd + 1));
}

void GPUTexture::touch() {
  // One counter serves all textures, so two touches never give the same version, even on different
  // textures. Relaxed order is enough for uniqueness.
  version_ = nextVersion.fetch_add(1, std::memory_order_relaxed);
  opaque_ = false;
}

GPUTexture::~GPUTexture() {
  // The shared core outlives the GPU object if need be, so this works in either order of
  // destruction.
  if (core_) core_->release(id_, framebuffer_, 0);
}

GPUReadback::~GPUReadback() {
  // Only a read that was never taken still has its buffer here; the take methods set it to 0.
  if (core_ && buffer_) core_->returnBuffer(buffer_, size_t(width_) * size_t(height_) * 4);
}

std::optional<std::vector<uint8_t>> GPUReadback::takeBytes() {
  if (!core_ || !buffer_ || !core_->currentHere()) return std::nullopt;
  size_t size = size_t(width_) * size_t(height_) * 4;
  std::optional<std::vector<uint8_t>> result;
  if (const void* data = glMapNamedBufferRange(buffer_, 0, GLsizeiptr(size), GL_MAP_READ_BIT)) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    result.emplace(bytes, bytes + size);
    glUnmapNamedBuffer(buffer_);
  }
  core_->returnBuffer(buffer_, size);
  // Without this the destructor would return the buffer a second time, and two later reads could
  // be given the same one. It also makes the read single-use: another call gives nothing.
  buffer_ = 0;
  return result;
}

bool GPUReadback::takeInto(uint8_t* destination, size_t bytesPerRow) {
  const size_t rowBytes = size_t(width_) * 4;
  // A refusal here leaves the read intact, so the caller can try again with a proper destination.
  // Past this point the read is used up, even when mapping fails.
  if (!core_ || !buffer_ || !core_->currentHere() || !destination || bytesPerRow < rowBytes) return false;
  size_t size = rowBytes * size_t(height_);
  bool copied = false;
  if (const void* data = glMapNamedBufferRange(buffer_, 0, GLsizeiptr(size), GL_MAP_READ_BIT)) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Tight rows go in one copy. With a wider stride each row is placed on its own and the bytes
    // between rows are left as they were.
    if (bytesPerRow == rowBytes) {
      std::memcpy(destination, bytes, size);
    } else {
      for (int row = 0; row < height_; ++row)
        std::memcpy(destination + size_t(row) * bytesPerRow, bytes + size_t(row) * rowBytes, rowBytes);
    }
    glUnmapNamedBuffer(buffer_);
    copied = true;
  }
  core_->returnBuffer(buffer_, size);
  buffer_ = 0;
  return copied;
}

std::optional<Bitmap> GPUReadback::takeBitmap(Bitmap reuse) {
  // With no storage to reuse, takeBytes builds the vector straight from the mapped bytes, where
  // the resize below would first fill it with zeros.
  if (reuse.bytes.capacity() == 0) {
    int width = width_, height = height_;
    auto bytes = takeBytes();
    if (!bytes) return std::nullopt;
    return Bitmap{width, height, std::move(*bytes)};
  }
  reuse.width = width_;
  reuse.height = height_;
  // The reused bitmap may still say opaque from its earlier picture, and nothing here has looked
  // at the new alpha.
  reuse.opaque = false;
  reuse.bytes.resize(size_t(width_) * size_t(height_) * 4);
  if (!takeInto(reuse.bytes.data(), size_t(width_) * 4)) return std::nullopt;
  return reuse;
}

// ---------------------------------------------------------------------------------------------

GPU::GPU(std::optional<GPUDevice> device) : GPU(std::move(device), Options{}) {}

// Any failure throws, and ~GPU does not run for an object whose constructor threw, so the catch
// block at the end takes down whatever was set up by then.
GPU::GPU(std::optional<GPUDevice> device, Options options) : core_(std::make_shared<GPUCore>()) {
  if (!device) throw Failure::noDevice();
  device_ = *device;
  identity_ = nextIdentity++;
  core_->debugOutput = options.debugOutput;

  try {
    EGLDisplay display = EGL_NO_DISPLAY;
    if (device_.platform == GPUDevice::Platform::x11) {
      static std::once_flag xSetUp;
      // Both calls are process-wide. XInitThreads has to come before other Xlib use, so it runs
      // ahead of the first XOpenDisplay here.
      std::call_once(xSetUp, [] {
        XInitThreads();
        XSetErrorHandler(onXError);
      });
      // An empty name passes null, and Xlib then reads DISPLAY.
      core_->x11 = XOpenDisplay(device_.x11Display.empty() ? nullptr : device_.x11Display.c_str());
      if (!core_->x11) throw Failure::noDevice();
      display = platformDisplay(EGL_PLATFORM_X11_KHR, core_->x11);
    } else {
      if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) throw Failure::noDevice();
      display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
    }
    if (display == EGL_NO_DISPLAY) throw Failure::noDevice();
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) throw Failure::noDevice();
#if defined(__SANITIZE_ADDRESS__)
    keepDriverMappedForLeakChecks();
#endif
    // Stored only after eglInitialize succeeds and together with the count, so shutDown lowers the
    // count only for a display that was counted.
    core_->display = display;
    {
      std::lock_guard guard(displayUsersLock);
      ++displayUsers()[display];
    }
    if (!eglBindAPI(EGL_OPENGL_API)) throw Failure::noDevice();

    // Window surfaces need a config whose visual the windows can use; offscreen any GL config works.
    bool windows = device_.platform == GPUDevice::Platform::x11;
    // The surface type is given even offscreen: left out, EGL would ask for window support by
    // default, while 0 accepts any config.
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_BIT,
                                       EGL_SURFACE_TYPE,
                                       windows ? EGL_WINDOW_BIT : 0,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_NONE};
    EGLConfig configs[64];
    EGLint count = 0;
    EGLConfig config = nullptr;
    if (eglChooseConfig(display, configAttributes, configs, 64, &count) && count > 0) {
      config = configs[0];
      // An opaque window visual, so the desktop never shows through an output window.
      for (EGLint i = 0; windows && i < count; ++i) {
        EGLint alpha = 0;
        eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &alpha);
        // The first config without alpha wins; if there is none, the first of the list stays
        // chosen.
        if (alpha == 0) {
          config = configs[i];
          break;
        }
      }
    } else if (windows || !epoxy_has_egl_extension(display, "EGL_KHR_no_config_context")) {
      // Only an offscreen GPU can go on without a config, and only where EGL can make a context
      // with none. config is then null, and makeWindowSurface refuses to work.
      throw Failure::noDevice();
    }

    // Version 4.5 is needed for glClipControl and for the calls used throughout that name an
    // object directly instead of binding it.
    std::vector<EGLint> contextAttributes = {EGL_CONTEXT_MAJOR_VERSION,       4,
                                             EGL_CONTEXT_MINOR_VERSION,       5,
                                             EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT};
    if (options.debugOutput) contextAttributes.insert(contextAttributes.end(), {EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE});
    contextAttributes.push_back(EGL_NONE);
    core_->config = config;
    core_->context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes.data());
    if (core_->context == EGL_NO_CONTEXT) throw Failure::noDevice();
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, core_->context)) throw Failure::noDevice();
    // Must come before the first texture below, because makeTexture goes through isCurrent, which
    // is false until this is set.
    core_->alive = true;
    if (epoxy_gl_version() < 45) throw Failure::noDevice();

    if (options.debugOutput) {
      glEnable(GL_DEBUG_OUTPUT);
      // Messages then arrive on the calling thread, inside the GL call that caused them.
      glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
      glDebugMessageCallback(onDebugMessage, core_.get());
    }

    // Puts y = 0 at the first row of a texture, so pictures are stored top row first.
    // beginWindowPass changes this and beginPass sets it back.
    glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    glDisable(GL_DITHER);
    // Shader output is stored as it is, with no conversion to sRGB on the way.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    maxTextureSize_ = std::min(int(maxSize), kTextureSideLimit);

    auto source = [&](const std::string& stem) -> std::string_view {
      // An override replaces the built-in shader of the same stem, and an empty one is reported as
      // missing. The view points into options, which lives until the constructor ends.
      if (auto it = options.shaderOverrides.find(stem); it != options.shaderOverrides.end()) return it->second;
      return embeddedShader(stem);
    };
    auto required = [&](const std::string& stem) {
      auto text = source(stem);
      if (text.empty()) throw Failure::compile(stem + " is missing");
      return text;
    };
    auto vertex = required("quad_vertex");
    const std::string layer(required("layer_fragment"));
    // Six programs are built up front, one for each pair that layerVariant can return, so a draw
    // only has to pick one.
    for (int content = 0; content < 3; ++content)
      for (int effects = 0; effects < 2; ++effects) {
        const std::string text = shaderWithDefines(layer, "#define LAYER_CONTENT " + std::to_string(content) +
                                                        "\n#define LAYER_EFFECTS " + std::to_string(effects) + "\n");
        auto& made = core_->layerPrograms[content][effects];
        // A colour with effects, and a gradient's position, are worked out per corner, in the layer
        // shader's own vertex stage.
        const bool own = (content == 1 && effects == 1) || content == 2;
        // Kept in a variable of its own because linkProgram receives only a view of it.
        const std::string ownVertex = own ? shaderWithDefines(text, "#define LAYER_VERTEX 1\n") : std::string();
        made.program =
            linkProgram({{GL_VERTEX_SHADER, own ? std::string_view(ownVertex) : vertex}, {GL_FRAGMENT_SHADER, text}});
        made.quad = glGetUniformLocation(made.program, "u_quad");
        made.target = glGetUniformLocation(made.program, "u_target");
        made.uniforms = glGetUniformLocation(made.program, "u_layer");
      }
    {
      const std::string text =
          shaderWithDefines(layer, "#define LAYER_CONTENT 0\n#define LAYER_EFFECTS 0\n#define LAYER_OVER 1\n");
      const std::string ownVertex = shaderWithDefines(text, "#define LAYER_VERTEX 1\n");
      auto& made = core_->underProgram;
      made.program = linkProgram({{GL_VERTEX_SHADER, ownVertex}, {GL_FRAGMENT_SHADER, text}});
      made.quad = glGetUniformLocation(made.program, "u_quad");
      made.target = glGetUniformLocation(made.program, "u_target");
      made.uniforms = glGetUniformLocation(made.program, "u_layer");
    }
    blurProgram_ = linkProgram({{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, required("blur_fragment")}});
    core_->blurQuad = glGetUniformLocation(blurProgram_, "u_quad");
    core_->blurTarget = glGetUniformLocation(blurProgram_, "u_target");
    core_->blurParams = glGetUniformLocation(blurProgram_, "u_blur");
    pictureProgram_ = linkProgram({{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, required("picture_fragment")}});
    core_->pictureQuad = glGetUniformLocation(pictureProgram_, "u_quad");
    core_->pictureTarget = glGetUniformLocation(pictureProgram_, "u_target");
    core_->pictureOpacity = glGetUniformLocation(pictureProgram_, "u_opacity");

    // A bound sampler takes the place of the texture's own filter and wrap settings, which
    // makeTexture leaves alone. Clamping to the edge keeps the linear filter from mixing in the
    // opposite side at a border.
    glCreateSamplers(1, &sampler_);
    if (!sampler_) throw Failure::noDevice();
    glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glCreateSamplers(1, &pixelSampler_);
    if (!pixelSampler_) throw Failure::noDevice();
    glSamplerParameteri(pixelSampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(pixelSampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glSamplerParameteri(pixelSampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(pixelSampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    // Core profile draws need a vertex array even though the quad shader reads no attributes.
    glCreateVertexArrays(1, &vertexArray_);

    // One transparent pixel that drawLayer binds when a layer brings no texture.
    const uint8_t transparent[4] = {0, 0, 0, 0};
    blank_ = texture(transparent, 1, 1, 4);
    if (!blank_) throw Failure::noDevice();
    finishFrame();
  } catch (...) {
    // Dropped while the context still exists, so the texture is really deleted and not just
    // forgotten.
    blank_.reset();
    core_->shutDown();
    throw;
  }
  // The context is left unbound so that whichever thread calls makeCurrent first can take it.
  eglMakeCurrent(core_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

GPU::~GPU() {
  // Deleting the context frees every GL object in it; textures still held elsewhere see it gone.
  if (makeCurrent()) {
    // makeCurrent skips this when the context was already current, so it is done here in any case.
    core_->collect();
    glFinish();
  }
  blank_.reset();
  core_->shutDown();
}

bool GPU::makeCurrent() {
  if (!core_->alive) return false;
  // Returning early keeps a window surface bound, but it also skips collect; objects dropped
  // elsewhere then wait for finishFrame.
  if (isCurrent()) return true;
  // Fails while another thread has the context current; that thread must call releaseCurrent
  // first.
  if (!eglMakeCurrent(core_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, core_->context)) return false;
  core_->collect();
  return true;
}

void GPU::releaseCurrent() {
  if (isCurrent()) eglMakeCurrent(core_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GPU::isCurrent() const {
  return core_->currentHere();
}

std::vector<std::string> GPU::takeDebugErrors() {
  std::lock_guard guard(core_->lock);
  // Hands the errors over and leaves the list empty, so each one is reported once.
  return std::exchange(core_->debugErrors, {});
}

namespace {
// The compiler's or linker's message for a shader or program object.
template <class GetParameter, class GetLog>
std::string infoLog(GLuint object, GetParameter getParameter, GetLog getLog) {
  GLint logLength = 0;
  getParameter(object, GL_INFO_LOG_LENGTH, &logLength);
  // GL's length counts the closing NUL and can be 0 when there is no log. At least one byte is
  // kept, and the resize below cuts the text at the NUL.
  std::string log(size_t(std::max(logLength, 1)), '\0');
  getLog(object, GLsizei(log.size()), nullptr, log.data());
  log.resize(std::strlen(log.c_str()));
  return log;
}
}  // namespace

// Compiles each stage, links them and returns a program that the caller owns. The context must be
// current. On any failure the objects made so far are deleted and the log travels in the
// exception.
unsigned GPU::linkProgram(const std::vector<std::pair<unsigned, std::string_view>>& stages) {
  std::vector<GLuint> shaders;
  auto cleanUp = [&] {
    for (GLuint s : shaders) glDeleteShader(s);
  };
  for (const auto& [type, text] : stages) {
    GLuint shader = glCreateShader(type);
    if (!shader) {
      cleanUp();
      throw Failure::compile("a shader object could not be made");
    }
    shaders.push_back(shader);
    const GLchar* pointer = text.data();
    // The length is passed along, so a view needs no closing NUL and can be part of a longer text.
    GLint length = GLint(text.size());
    glShaderSource(shader, 1, &pointer, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      std::string log = infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
      cleanUp();
      throw Failure::compile(log);
    }
  }
  GLuint program = glCreateProgram();
  for (GLuint s : shaders) glAttachShader(program, s);
  glLinkProgram(program);
  // The shaders are still attached, so GL only marks them and frees them together with the
  // program.
  cleanUp();
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string log = infoLog(program, glGetProgramiv, glGetProgramInfoLog);
    glDeleteProgram(program);
    throw Failure::compile(log);
  }
  return program;
}

// --- Textures --------------------------------------------------------------------------------

GPUTextureRef GPU::makeTexture(int width, int height, GPUTexture::Format format) {
  if (width <= 0 || height <= 0 || width > maxTextureSize_ || height > maxTextureSize_) return nullptr;
  if (!isCurrent()) return nullptr;
  // Clears errors left by earlier calls, so the check below sees only what making this texture
  // caused.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint id = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &id);
  if (!id) return nullptr;
  // All formats share RGBA8 storage with a single level. The format only decides the byte order at
  // upload and read-back, and the swizzle.
  glTextureStorage2D(id, 1, GL_RGBA8, width, height);
  if (format == GPUTexture::Format::bgraPicture) {
    glTextureParameteri(id, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    glTextureParameteri(id, GL_TEXTURE_SWIZZLE_B, GL_RED);
  }
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &id);
    return nullptr;
  }
  return GPUTextureRef(new GPUTexture(core_, id, width, height, format));
}

GPUTextureRef GPU::texture(const Bitmap& bitmap) {
  if (!bitmap.isValid()) return nullptr;
  auto made = makeTexture(bitmap.width, bitmap.height);
  // The bitmap's opaque flag is passed on, since upload would otherwise mark the texture as not
  // opaque.
  if (!made || !upload(*made, bitmap.bytes.data(), size_t(bitmap.width) * 4, bitmap.opaque)) return nullptr;
  return made;
}

GPUTextureRef GPU::texture(const uint8_t* pixels, int width, int height, size_t bytesPerRow,
                           GPUTexture::Format format) {
  if (!pixels) return nullptr;
  auto made = makeTexture(width, height, format);
  if (!made || !upload(*made, pixels, bytesPerRow)) return nullptr;
  return made;
}

bool GPU::upload(GPUTexture& texture, const uint8_t* pixels, size_t bytesPerRow, bool opaque) {
  // GL takes the row length in pixels, so the stride must be whole pixels. A 100-pixel row with a
  // stride of 416 bytes becomes a row length of 104. The caller must supply that stride for every
  // row but the last.
  if (!pixels || !isCurrent() || bytesPerRow % 4 != 0 || bytesPerRow < size_t(texture.width()) * 4) return false;
  if (bytesPerRow / 4 > size_t(INT32_MAX)) return false;
  // With a buffer bound here, GL would read the pixel pointer as an offset into that buffer.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow / 4));
  glTextureSubImage2D(texture.id(), 0, 0, 0, texture.width(), texture.height(), externalFormat(texture.format()),
                      GL_UNSIGNED_BYTE, pixels);
  texture.touch();
  // Must follow touch, which resets the flag.
  texture.opaque_ = opaque;
  // Row length is context state and would skew the next upload that expects tight rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  return true;
}

void GPU::flush() {
  if (isCurrent()) glFlush();
}

void GPU::bindTexture(unsigned unit, const GPUTexture& texture) {
  glBindTextureUnit(unit, texture.id());
  // Sets the filtering sampler; a draw that wants single texels binds pixelSampler_ over it
  // afterwards.
  glBindSampler(unit, sampler_);
}

// --- Drawing ---------------------------------------------------------------------------------

bool GPU::beginPass(GPUTexture& target, std::optional<Float4> clearColor) {
  // A bgraPicture is refused because its swizzle works only when sampling: drawn pixels would be
  // stored with red and blue the other way round.
  if (!isCurrent() || target.format() == GPUTexture::Format::bgraPicture) return false;
  // The framebuffer is made on first use and kept in the texture, which releases it with itself.
  if (!target.framebuffer_) {
    GLuint framebuffer = 0;
    glCreateFramebuffers(1, &framebuffer);
    if (!framebuffer) return false;
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target.id(), 0);
    if (glCheckNamedFramebufferStatus(framebuffer, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      glDeleteFramebuffers(1, &framebuffer);
      return false;
    }
    target.framebuffer_ = framebuffer;
  }
  // A window pass turned the vertical direction round, so it is turned back before drawing into a
  // texture.
  if (windowPass_) {
    glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    windowPass_ = false;
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.framebuffer_);
  glViewport(0, 0, target.width(), target.height());
  // The version moves on and opaque is cleared even if nothing is drawn afterwards. Without a
  // clear colour the old pixels stay.
  target.touch();
  passWidth_ = target.width();
  passHeight_ = target.height();
  if (clearColor) clearWholePass(*clearColor);
  return true;
}

void GPU::clear(PixelRect region, Float4 color) {
  if (!isCurrent() || region.width <= 0 || region.height <= 0) return;
  // Here the scissor is what limits glClear to the region. It stays set, and the next draw
  // replaces it with its own.
  glEnable(GL_SCISSOR_TEST);
  setScissor(region);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(color[0], color[1], color[2], color[3]);
  glClear(GL_COLOR_BUFFER_BIT);
}

void GPU::setScissor(PixelRect scissor) {
  // GL rejects negative sizes, so these become empty. In a window 1080 high, a region at y = 100
  // with height 200 turns into y = 780; the sum is done in 64 bits so extreme values cannot
  // overflow.
  int width = std::max(scissor.width, 0), height = std::max(scissor.height, 0);
  // A window's framebuffer counts rows from the bottom.
  int y = windowPass_ ? int(std::clamp<int64_t>(int64_t(passHeight_) - scissor.y - height, INT32_MIN, INT32_MAX))
                      : scissor.y;
  glScissor(scissor.x, y, width, height);
}

void GPU::applyState(unsigned program, std::optional<GPUBlend> blend, PixelRect scissor) {
  glUseProgram(program);
  if (blend) {
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // Colours are taken as already multiplied by alpha. For an opaque source of 0.5 over 0.4,
    // normal gives 0.5, add 0.9, multiply 0.5 * 0.4 = 0.2 and screen 0.5 * 0.6 + 0.4 = 0.7.
    GLenum source = GL_ONE, destination = GL_ONE_MINUS_SRC_ALPHA;
    switch (*blend) {
      case GPUBlend::normal:
        break;
      case GPUBlend::add:
        destination = GL_ONE;
        break;
      case GPUBlend::multiply:
        source = GL_DST_COLOR;
        break;
      case GPUBlend::screen:
        source = GL_ONE_MINUS_DST_COLOR;
        destination = GL_ONE;
        break;
    }
    // Alpha uses the normal rule in every mode, so a blend mode changes colour but not how
    // coverage adds up.
    glBlendFuncSeparate(source, destination, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    // No blend mode means the source replaces the target's pixels, alpha included.
    glDisable(GL_BLEND);
  }
  glEnable(GL_SCISSOR_TEST);
  setScissor(scissor);
  glBindVertexArray(vertexArray_);
}

void GPU::drawLayer(const QuadVertices& vertices, const LayerUniforms& uniforms, const GPUTexture* texture,
                    std::optional<GPUBlend> blend, PixelRect scissor) {
  if (!isCurrent()) return;
  const auto [content, effects] = layerVariant(uniforms);
  const auto& layer = core_->layerPrograms[content][effects];
  applyState(layer.program, blend, scissor);
  // Reads 16 floats on from the first corner, so QuadVertices must be contiguous; the same holds
  // for the 27 vectors of LayerUniforms below. Setting the values on the program itself does not
  // depend on which one is bound.
  glProgramUniform4fv(layer.program, layer.quad, 4, vertices[0].data());
  glProgramUniform4f(layer.program, layer.target, float(passWidth_), float(passHeight_), 0, 0);
  glProgramUniform4fv(layer.program, layer.uniforms, 27, uniforms[0].data());
  const GPUTexture& sampled = texture ? *texture : *blank_;
  bindTexture(0, sampled);
  // Every pixel centre falls on a texel centre: the filter would weigh one texel alone, and a
  // sampler without filtering costs far less per pixel on software rasterisers.
  if (content == 0 && oneToOne(vertices, sampled)) glBindSampler(0, pixelSampler_);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void GPU::drawLayerUnder(const QuadVertices& vertices, const LayerUniforms& uniforms, const GPUTexture& texture,
                         const GPUTexture& over, std::optional<GPUBlend> blend, PixelRect scissor) {
  if (!isCurrent()) return;
  const auto& layer = core_->underProgram;
  // There is one program for this case and it has no effects, so the mode and count slots do not
  // choose a variant as they do in drawLayer.
  applyState(layer.program, blend, scissor);
  glProgramUniform4fv(layer.program, layer.quad, 4, vertices[0].data());
  glProgramUniform4f(layer.program, layer.target, float(passWidth_), float(passHeight_), 0, 0);
  glProgramUniform4fv(layer.program, layer.uniforms, 27, uniforms[0].data());
  bindTexture(0, texture);
  if (oneToOne(vertices, texture)) glBindSampler(0, pixelSampler_);
  bindTexture(1, over);
  // Pixel centres are the over picture's texel centres when it has the target's size.
  if (over.width() == passWidth_ && over.height() == passHeight_) glBindSampler(1, pixelSampler_);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void GPU::drawBlur(const QuadVertices& vertices, Float4 params, const GPUTexture& source, PixelRect scissor) {
  if (!isCurrent()) return;
  // Blending is off, so the blurred pixels overwrite what lies inside the scissor.
  applyState(blurProgram_, std::nullopt, scissor);
  glProgramUniform4fv(blurProgram_, core_->blurQuad, 4, vertices[0].data());
  glProgramUniform4f(blurProgram_, core_->blurTarget, float(passWidth_), float(passHeight_), 0, 0);
  glProgramUniform4fv(blurProgram_, core_->blurParams, 1, params.data());
  bindTexture(0, source);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

bool GPU::drawPicture(const GPUTexture& source, float opacity, std::optional<GPUBlend> blend, PixelRect scissor) {
  // Works only for a texture pass and a source of exactly the pass's size. On false nothing has
  // been drawn and the caller must take another way.
  if (!isCurrent() || windowPass_ || source.width() != passWidth_ || source.height() != passHeight_) return false;
  applyState(pictureProgram_, blend, scissor);
  const float w = float(passWidth_), h = float(passHeight_);
  // Corners in strip order: top left, top right, bottom left, bottom right, each as x, y, u, v.
  const float quad[16] = {0, 0, 0, 0, w, 0, 1, 0, 0, h, 0, 1, w, h, 1, 1};
  glProgramUniform4fv(pictureProgram_, core_->pictureQuad, 4, quad);
  glProgramUniform4f(pictureProgram_, core_->pictureTarget, w, h, 0, 0);
  glProgramUniform1f(pictureProgram_, core_->pictureOpacity, opacity);
  bindTexture(0, source);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  return true;
}

bool GPU::copyTexture(const GPUTexture& from, GPUTexture& to, std::optional<PixelRect> region) {
  if (!isCurrent() || from.width() != to.width() || from.height() != to.height() || from.format() != to.format())
    return false;
  const PixelRect r = region.value_or(PixelRect{0, 0, from.width(), from.height()});
  // The region is cut to the texture: x = -10 with width 30 copies columns 0 to 19. The sums use
  // 64 bits, and right and bottom cannot fall below left and top.
  const int left = std::clamp(r.x, 0, from.width()), top = std::clamp(r.y, 0, from.height());
  const int right = int(std::clamp<int64_t>(int64_t(r.x) + std::max(r.width, 0), left, from.width()));
  const int bottom = int(std::clamp<int64_t>(int64_t(r.y) + std::max(r.height, 0), top, from.height()));
  // Runs even when the cut region is empty, and the call still returns true.
  to.touch();
  if (right > left && bottom > top)
    glCopyImageSubData(from.id(), GL_TEXTURE_2D, 0, left, top, 0, to.id(), GL_TEXTURE_2D, 0, left, top, 0, right - left,
                       bottom - top, 1);
  return true;
}

bool GPU::copyRegion(const GPUTexture& from, PixelRect region, GPUTexture& to, int x, int y) {
  // Unlike copyTexture, nothing is cut to fit: a region that is empty or sticks out of either
  // texture is refused whole, before the target is touched. 64 bits keep the sum from wrapping.
  auto inside = [](int64_t at, int64_t length, int64_t size) { return at >= 0 && length > 0 && at + length <= size; };
  if (!isCurrent() || from.format() != to.format() || !inside(region.x, region.width, from.width()) ||
      !inside(region.y, region.height, from.height()) || !inside(x, region.width, to.width()) ||
      !inside(y, region.height, to.height()))
    return false;
  to.touch();
  glCopyImageSubData(from.id(), GL_TEXTURE_2D, 0, region.x, region.y, 0, to.id(), GL_TEXTURE_2D, 0, x, y, 0,
                     region.width, region.height, 1);
  return true;
}

// --- Windows -----------------------------------------------------------------------------------

GPUWindowSurface::~GPUWindowSurface() {
  // Once the core is shut down, its display and context are no longer usable, so there is nothing
  // left to destroy.
  if (!core_ || !core_->alive || !surface_) return;
  // If this thread still draws to the surface, the context is bound again without one, so it stays
  // current and the surface can really go.
  if (eglGetCurrentSurface(EGL_DRAW) == surface_)
    eglMakeCurrent(core_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, core_->context);
  eglDestroySurface(core_->display, surface_);
}

std::unique_ptr<GPUWindowSurface> GPU::makeWindowSurface(unsigned long window) {
  // Offscreen GPUs have no window surfaces. The result owns only the EGL surface; the X window
  // stays the caller's and must have a visual that suits the config.
  if (device_.platform != GPUDevice::Platform::x11 || !core_->config || !window || !isCurrent()) return nullptr;
  EGLNativeWindowType native = window;
  EGLSurface surface = eglCreateWindowSurface(core_->display, core_->config, native, nullptr);
  if (surface == EGL_NO_SURFACE) {
    Logger::render().error("A window surface could not be made (EGL error " + std::to_string(eglGetError()) + ").");
    return nullptr;
  }
  return std::unique_ptr<GPUWindowSurface>(new GPUWindowSurface(core_, surface, window));
}

bool GPU::beginWindowPass(GPUWindowSurface& surface, std::optional<Float4> clearColor) {
  if (!isCurrent() || surface.core_ != core_) return false;
  if (!eglMakeCurrent(core_->display, surface.surface_, surface.surface_, core_->context)) return false;
  // The interval applies to the surface that is current, so it is set after binding, once per
  // surface. With 0, eglSwapBuffers does not wait for the display's refresh.
  if (!surface.swapIntervalSet_) {
    eglSwapInterval(core_->display, 0);
    surface.swapIntervalSet_ = true;
  }
  // Asked anew on every pass, because a window can change size between frames.
  EGLint width = 0, height = 0;
  eglQuerySurface(core_->display, surface.surface_, EGL_WIDTH, &width);
  eglQuerySurface(core_->display, surface.surface_, EGL_HEIGHT, &height);
  if (width <= 0 || height <= 0) return false;
  // Lower-left clip control turns quad_vertex's top-down positions right way up in a window.
  glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
  // While this is set, setScissor flips its rows and drawPicture refuses to run; beginPass clears
  // it.
  windowPass_ = true;
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glViewport(0, 0, width, height);
  passWidth_ = width;
  passHeight_ = height;
  if (clearColor) clearWholePass(*clearColor);
  return true;
}

bool GPU::present(GPUWindowSurface& surface) {
  if (!isCurrent() || surface.core_ != core_) return false;
  bool shown = eglSwapBuffers(core_->display, surface.surface_);
  // Waits until the X server has handled everything sent so far, so errors from those requests
  // reach onXError by now. False keeps waiting events in the queue.
  if (core_->x11) XSync(core_->x11, False);
  return shown;
}

// --- Frame end and read-back -----------------------------------------------------------------

std::unique_ptr<GPUReadback> GPU::queueRead(const GPUTexture& texture, std::optional<PixelRect> region) {
  if (!isCurrent()) return nullptr;
  PixelRect r = region.value_or(PixelRect{0, 0, texture.width(), texture.height()});
  int left = std::clamp(r.x, 0, texture.width());
  int top = std::clamp(r.y, 0, texture.height());
  // The region is cut to the texture: x = 1900 with width 100 on a 1920-wide texture reads 20
  // columns. One that lies wholly outside ends with a size of 0 or less and gives no read.
  int right = int(std::clamp<int64_t>(int64_t(r.x) + std::max(r.width, 0), 0, texture.width()));
  int bottom = int(std::clamp<int64_t>(int64_t(r.y) + std::max(r.height, 0), 0, texture.height()));
  int width = right - left, height = bottom - top;
  if (width <= 0 || height <= 0) return nullptr;

  GLsizeiptr size = GLsizeiptr(width) * height * 4;
  GLuint buffer = core_->takeBuffer(size_t(size));
  if (!buffer) return nullptr;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // With a pack buffer bound, the null pointer is offset 0 in that buffer. GL copies into it on
  // its own time, so the call need not wait for the pixels.
  glGetTextureSubImage(texture.id(), 0, left, top, 0, width, height, 1, externalFormat(texture.format()),
                       GL_UNSIGNED_BYTE, GLsizei(size), nullptr);
  // Unbound so that a later read into ordinary memory is not taken as an offset into this buffer.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return std::unique_ptr<GPUReadback>(new GPUReadback(core_, buffer, width, height));
}

void GPU::beginFrame() {
  if (!isCurrent()) return;
  // The two queries are made once and used again for every frame: the first marks the start, the
  // second the end.
  if (!timeQueries_[0]) glCreateQueries(GL_TIMESTAMP, 2, timeQueries_);
  glQueryCounter(timeQueries_[0], GL_TIMESTAMP);
  frameBegun_ = true;
}

bool GPU::finishFrame(double timeoutSeconds) {
  if (!isCurrent()) return false;
  if (frameBegun_) glQueryCounter(timeQueries_[1], GL_TIMESTAMP);
  // Signals once all commands issued before it are complete, so a read queued earlier can be taken
  // without waiting when this returns true.
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (!fence) return false;
  double nanoseconds = std::clamp(timeoutSeconds, 0.0, 3600.0) * 1e9;
  // The flush bit sends the fence to the GPU; an unsent fence might not signal before the time
  // runs out.
  GLenum result = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64(nanoseconds));
  glDeleteSync(fence);
  core_->collect();
  bool done = result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
  // Stays 0 when beginFrame was not called, the wait timed out or the second time is not ready
  // yet.
  frameGPUSeconds_ = 0;
  if (frameBegun_) {
    frameBegun_ = false;
    GLint available = 0;
    // Asked only after the fence has passed, and the times are fetched only if ready, so a
    // timed-out frame does not block here.
    if (done) glGetQueryObjectiv(timeQueries_[1], GL_QUERY_RESULT_AVAILABLE, &available);
    if (available) {
      GLuint64 start = 0, end = 0;
      glGetQueryObjectui64v(timeQueries_[0], GL_QUERY_RESULT, &start);
      glGetQueryObjectui64v(timeQueries_[1], GL_QUERY_RESULT, &end);
      // Timestamps are in nanoseconds: a difference of 4,000,000 gives 0.004 seconds.
      if (end > start) frameGPUSeconds_ = double(end - start) / 1e9;
    }
  }
  return done;
}

std::optional<Bitmap> GPU::readBitmap(const GPUTexture& texture, std::optional<PixelRect> region) {
  auto read = queueRead(texture, region);
  // Waits for the GPU and also ends a timing begun with beginFrame, so reading in mid-frame cuts
  // the measured time short. On failure the read's destructor gives its buffer back.
  if (!read || !finishFrame()) return std::nullopt;
  return read->takeBitmap();
}

}  // namespace tarvel
