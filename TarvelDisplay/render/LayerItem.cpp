#include "render/LayerItem.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numbers>

#include "model/Text.hpp"
#include "render/Compositor.hpp"
#include "render/PixelAreas.hpp"

namespace tarvel {

namespace {

constexpr size_t kEffectSlots = 8;
constexpr size_t kGradientStops = 8;
constexpr double kDegrees = std::numbers::pi / 180.0;

GPUBlend gpuBlend(ScreenLayer::Blend blend) {
  switch (blend) {
    case ScreenLayer::Blend::normal:
      return GPUBlend::normal;
    case ScreenLayer::Blend::add:
      return GPUBlend::add;
    case ScreenLayer::Blend::multiply:
      return GPUBlend::multiply;
    case ScreenLayer::Blend::screen:
      return GPUBlend::screen;
  }
  return GPUBlend::normal;
}

// A double as a float; numbers beyond the float range (a sender may send 1e300) become the largest
// float instead of an undefined conversion.
float toFloat(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  return float(std::clamp(value, -kLargest, kLargest));
}

Float4 float4(const ScreenColor& c) {
  return {toFloat(c.r), toFloat(c.g), toFloat(c.b), toFloat(c.a)};
}

// Where the beat is: 0 on the beat, rising to just under 1 before the next. Without a positive
// tempo (or with a phase too large to tell) the beat stands still at 0.
double beatPhase(const ScreenTempo& tempo, double time, const std::optional<double>& beats) {
  double b = beats.value_or(1);
  if (!(b >= 0.0625)) b = 0.0625;
  if (!(tempo.bpm > 0)) return 0;
  const double phase = tempo.bpm * (time - tempo.beatAt) / 60.0 / b;
  if (!std::isfinite(phase)) return 0;
  return phase - std::floor(phase);
}

}  // namespace

ScreenRect placeRect(ScreenFit fit, double cw, double ch, const ScreenRect& rect) {
  const double W = rect.width, H = rect.height;
  if (!(cw > 0) || !(ch > 0) || !(W > 0) || !(H > 0)) return rect;
  double w = 0, h = 0;
  switch (fit) {
    case ScreenFit::fit: {
      const double k = std::min(W / cw, H / ch);
      w = cw * k;
      h = ch * k;
      break;
    }
    case ScreenFit::fill: {
      const double k = std::max(W / cw, H / ch);
      w = cw * k;
      h = ch * k;
      break;
    }
    case ScreenFit::stretch:
      return rect;
    case ScreenFit::none:
      w = cw;
      h = ch;
      break;
  }
  return {rect.x + W / 2 - w / 2, rect.y + H / 2 - h / 2, w, h};
}

std::optional<PixelRect> pixelRect(double targetWidth, double targetHeight, const ScreenRect& rect) {
  // Every bound is limited in doubles first, so floor and ceiling of any sent number convert safely.
  const double maxWidth = std::min(targetWidth, double(INT_MAX));
  const double maxHeight = std::min(targetHeight, double(INT_MAX));
  const double left = std::max(std::floor(rect.x), 0.0);
  const double top = std::max(std::floor(rect.y), 0.0);
  const double right = std::min(std::ceil(rect.x + rect.width), maxWidth);
  const double bottom = std::min(std::ceil(rect.y + rect.height), maxHeight);
  if (!(left < right) || !(top < bottom)) return std::nullopt;
  return PixelRect{int(left), int(top), int(right - left), int(bottom - top)};
}

QuadVertices Compositor::quadVertices(const std::array<std::array<double, 2>, 4>& positions,
                                      const std::array<std::array<double, 2>, 4>& coordinates) {
  QuadVertices vertices{};
  for (size_t i = 0; i < 4; ++i)
    vertices[i] = {toFloat(positions[i][0]), toFloat(positions[i][1]), toFloat(coordinates[i][0]),
                   toFloat(coordinates[i][1])};
  return vertices;
}

std::optional<Compositor::Item> Compositor::makeItem(const ResolvedLayer& resolved, const ScreenCanvas& canvas,
                                                     const Context& context, bool applyFade) {
  const ScreenLayer& layer = resolved.layer;
  const ScreenMedia& media = layer.media;
  const double t = context.time;

  double opacity = layer.opacity;
  if (layer.window) opacity *= layer.window->opacity(t);
  if (!(opacity > 0)) return std::nullopt;

  ScreenRect rect{0, 0, double(canvas.size.width), double(canvas.size.height)};
  if (layer.area) {
    const ScreenArea* area = canvas.area(*layer.area);
    if (!area) return std::nullopt;
    rect = area->rect;
  }
  auto scissor = pixelRect(double(canvas.size.width), double(canvas.size.height), rect);
  if (!scissor) return std::nullopt;

  Item item;
  LayerUniforms& u = item.uniforms;
  float mode = 0, angle = 0, stops = 0;
  double contentWidth = rect.width, contentHeight = rect.height;
  if (media.kind == ScreenMedia::Kind::canvas) {
    if (!media.canvas || textEqual(*media.canvas, canvas.id)) return std::nullopt;
    item.texture = context.drawnTexture(*media.canvas);
    if (!item.texture) return std::nullopt;
    contentWidth = item.texture->width();
    contentHeight = item.texture->height();
  } else {
    if (!context.media) return std::nullopt;
    static const std::vector<ScreenCanvas> kNoCanvases;
    static const std::vector<ScreenInput> kNoInputs;
    const auto& canvases = context.layout ? context.layout->canvases : kNoCanvases;
    const auto& inputs = context.layout ? context.layout->inputs : kNoInputs;
    auto content = context.media->texture(resolved, canvas.id, canvases, inputs, rect, context.facts, t);
    if (!content) return std::nullopt;
    if (auto* texture = std::get_if<LayerTexture>(&*content)) {
      if (!texture->texture) return std::nullopt;
      item.texture = texture->texture;
      contentWidth = texture->width;
      contentHeight = texture->height;
    } else if (auto* color = std::get_if<ScreenColor>(&*content)) {
      mode = 1;
      u[0] = float4(*color);
    } else if (auto* gradient = std::get_if<LayerGradient>(&*content)) {
      mode = 2;
      const size_t count = std::min(gradient->colors.size(), kGradientStops);
      for (size_t i = 0; i < count; ++i) u[1 + i] = float4(gradient->colors[i]);
      angle = toFloat(gradient->angle * kDegrees);
      stops = float(count);
    }
  }

  const ScreenTransform transform = layer.transform.value_or(ScreenTransform{});
  const bool picture = media.kind == ScreenMedia::Kind::image || media.kind == ScreenMedia::Kind::video ||
                       media.kind == ScreenMedia::Kind::input;
  const ScreenTransform::Crops crops = transform.clampedCrops(picture ? 0.1 : 0);
  const double visibleWidth = std::max(1 - crops.left - crops.right, 0.0001);
  const double visibleHeight = std::max(1 - crops.top - crops.bottom, 0.0001);
  const ScreenRect placed = placeRect(layer.fit, visibleWidth * contentWidth, visibleHeight * contentHeight, rect);

  const double scale = std::isfinite(transform.scale) ? transform.scale : 1;
  const double theta = std::isfinite(transform.rotation) ? transform.rotation * kDegrees : 0;
  const double cx = placed.x + placed.width / 2 + transform.offsetX;
  const double cy = placed.y + placed.height / 2 + transform.offsetY;
  const double hw = placed.width * 0.5 * scale, hh = placed.height * 0.5 * scale;
  const double cosine = std::cos(theta), sine = std::sin(theta);
  std::array<std::array<double, 2>, 4> corners{};
  const std::array<std::array<double, 2>, 4> offsets{{{-hw, -hh}, {hw, -hh}, {-hw, hh}, {hw, hh}}};
  for (size_t i = 0; i < 4; ++i) {
    const double dx = offsets[i][0], dy = offsets[i][1];
    corners[i] = {cx + dx * cosine - dy * sine, cy + dx * sine + dy * cosine};
  }
  item.vertices = quadVertices(corners, {{{crops.left, crops.top},
                                          {1 - crops.right, crops.top},
                                          {crops.left, 1 - crops.bottom},
                                          {1 - crops.right, 1 - crops.bottom}}});

  size_t slots = 0;
  double blur = 0;
  for (const ScreenEffect& effect : layer.effects) {
    if (effect.kind == ScreenEffect::Kind::blur) {
      blur += std::max(effect.amount, 0.0);
      continue;
    }
    if (slots >= kEffectSlots) continue;
    const double A = std::clamp(effect.amount, 0.0, 1.0);
    double value = 0;
    switch (effect.kind) {
      case ScreenEffect::Kind::hue:
        value = effect.amount;
        break;
      case ScreenEffect::Kind::saturation:
      case ScreenEffect::Kind::brightness:
        value = std::clamp(effect.amount, -1.0, 1.0);
        break;
      case ScreenEffect::Kind::tint:
        value = A;
        u[17 + slots] = float4(effect.color.value_or(ScreenColor{1, 1, 1, 1}));
        break;
      case ScreenEffect::Kind::beatPulse:
      case ScreenEffect::Kind::beatFlash: {
        if (!context.tempo) continue;
        const double rest = 1 - beatPhase(*context.tempo, t, effect.beats);
        value = effect.kind == ScreenEffect::Kind::beatPulse ? 1 - A * rest * rest : A * std::pow(rest, 4);
        break;
      }
      case ScreenEffect::Kind::blur:
        break;
    }
    u[9 + slots] = {float(static_cast<int>(effect.kind)), toFloat(value), 0, 0};
    ++slots;
  }

  double fade = 1;
  if (applyFade && media.kind == ScreenMedia::Kind::video && context.media)
    fade = context.media->videoFade(resolved, t);

  u[25] = {toFloat(opacity * fade), angle, mode, stops};
  u[26] = {toFloat(contentWidth), toFloat(contentHeight), float(slots), 0};
  item.blend = layer.blend;
  item.scissor = *scissor;
  item.blur = blur;
  return item;
}

void Compositor::drawQuad(const QuadVertices& vertices, const LayerUniforms& uniforms, const GPUTexture* texture,
                          ScreenLayer::Blend blend, PixelRect scissor, int targetWidth, int targetHeight) {
  const int x = std::min(std::max(scissor.x, 0), targetWidth);
  const int y = std::min(std::max(scissor.y, 0), targetHeight);
  const int width = std::min(targetWidth - x, scissor.width);
  const int height = std::min(targetHeight - y, scissor.height);
  if (width < 1 || height < 1) return;
  gpu_.drawLayer(vertices, uniforms, texture, gpuBlend(blend), PixelRect{x, y, width, height});
}

void Compositor::drawItem(const Item& item, int targetWidth, int targetHeight) {
  drawQuad(item.vertices, item.uniforms, item.texture.get(), item.blend, item.scissor, targetWidth, targetHeight);
}

void Compositor::drawBlurred(const Item& item, GPUTexture& target, Pool& pool) {
  const PixelRect& s = item.scissor;
  // The blurred picture lies in the item's scissor; it is laid over the target at the item's
  // opacity, pixel for pixel.
  auto lay = [&](const GPUTexture& picture, PixelRect at) {
    if (!gpu_.beginPass(target)) return;
    LayerUniforms uniforms{};
    uniforms[25] = {item.uniforms[25][0], 0, 0, 0};
    const double x = at.x, y = at.y, w = at.width, h = at.height, left = s.x, top = s.y;
    const double u0 = x / picture.width(), v0 = y / picture.height();
    const double u1 = (x + w) / picture.width(), v1 = (y + h) / picture.height();
    drawQuad(quadVertices({{{left, top}, {left + w, top}, {left, top + h}, {left + w, top + h}}},
                          {{{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}}}),
             uniforms, &picture, item.blend, s, target.width(), target.height());
  };
  Item solid = item;
  solid.uniforms[25][0] = 1;
  std::string key;
  appendKey(key, solid);
  appendBytes(key, pool.width);
  appendBytes(key, pool.height);
  for (KeptBlur& kept : keptBlurs_) {
    if (kept.key != key || kept.texture->version() != kept.version) continue;
    kept.frame = frame_;
    lay(*kept.texture, PixelRect{0, 0, s.width, s.height});
    return;
  }

  // Wider radii widen the stride rather than add taps: at most 12 taps a side.
  // Blur amounts add up, so two huge ones reach infinity; the largest double keeps the stride,
  // taps and sigma finite (such a radius spreads the layer towards its edge pixels).
  const double radius = std::min(item.blur, std::numeric_limits<double>::max());
  const double stride = std::max(radius / 12, 1.0);
  const double taps = std::min(std::ceil(radius / stride), 24.0);
  const double sigma = radius * 0.5 / stride;
  // Only pixels that reach the laid-down result are blurred: the across pass covers the item's
  // columns and the rows the down pass reads, the down pass the item's own pixels. Each pass's
  // source is clear wherever it reads outside what was drawn into it (the reach of the taps, and a
  // pixel's ring for the filter), so the picture is the same as blurring all of a cleared scratch.
  // Beyond the pool's size the reach changes nothing; limiting it first keeps the conversion
  // defined for any radius.
  const double span = std::ceil(stride * taps) + 1;
  const int reach = int(std::min(span, double(pool.height)));
  const int reachAcross = int(std::min(span, double(pool.width)));
  const int top = std::max(s.y - reach, 0);
  const int bottom = int(std::min(int64_t(s.y) + s.height + reach, int64_t(pool.height)));
  // The scratch holds only the band of rows the passes touch (with the filter's ring), across the
  // pool's whole width: a canvas-sized pair would be two new full-size textures for one text.
  const int needTop = std::max(top - 1, 0), needBottom = std::min(bottom + 1, pool.height);
  auto scratch = pool.blurTextures(*this, needBottom - needTop);
  if (!scratch) return;
  GPUTexture& t0 = *(*scratch)[0];
  GPUTexture& t1 = *(*scratch)[1];
  // A pair taller than the rows needed covers more of the canvas's rows, and ends at the canvas's
  // edge wherever those rows do, so reads past an edge clamp there as on a canvas-sized pair.
  const int bandTop = std::clamp(needTop, 0, pool.height - t0.height());
  const Float4 transparent{0, 0, 0, 0};
  // Scratch rows count from the band's top.
  for (Float4& corner : solid.vertices) corner[1] -= float(bandTop);
  solid.scissor.y -= bandTop;
  const PixelRect band{s.x, s.y - bandTop, s.width, s.height};
  const PixelRect rows{s.x, top - bandTop, s.width, bottom - top};

  auto whole = [](const GPUTexture& t) {
    return quadVertices(
        {{{0, 0}, {double(t.width()), 0}, {0, double(t.height())}, {double(t.width()), double(t.height())}}},
        {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}});
  };
  auto grown = [](PixelRect r, int across, int down, const GPUTexture& t) {
    const int64_t left = std::max<int64_t>(int64_t(r.x) - across, 0), up = std::max<int64_t>(int64_t(r.y) - down, 0);
    const int64_t right = std::min<int64_t>(int64_t(r.x) + r.width + across, t.width());
    const int64_t low = std::min<int64_t>(int64_t(r.y) + r.height + down, t.height());
    return PixelRect{int(left), int(up), int(std::max<int64_t>(right - left, 0)), int(std::max<int64_t>(low - up, 0))};
  };

  // Colour effects apply once, at full strength, clipped to the item's scissor.
  if (!gpu_.beginPass(t0)) return;
  gpu_.clear(grown(rows, reachAcross, 0, t0), transparent);
  drawItem(solid, t0.width(), t0.height());

  if (gpu_.beginPass(t1)) {
    gpu_.clear(grown(rows, 1, 1, t1), transparent);
    gpu_.drawBlur(whole(t1), Float4{toFloat(stride / t0.width()), 0, float(taps), toFloat(sigma)}, t0, rows);
  }
  if (gpu_.beginPass(t0)) {
    gpu_.clear(grown(band, 1, 1, t0), transparent);
    gpu_.drawBlur(whole(t0), Float4{0, toFloat(stride / t0.height()), float(taps), toFloat(sigma)}, t1, band);
  }

  lay(t0, band);
  keep(std::move(key), t0, band);
}

void Compositor::keep(std::string key, const GPUTexture& blurred, PixelRect scissor) {
  if (scissor.width <= 0 || scissor.height <= 0) return;
  KeptBlur* slot = nullptr;
  int64_t pixels = int64_t(scissor.width) * scissor.height;
  for (KeptBlur& kept : keptBlurs_) {
    pixels += int64_t(kept.texture->width()) * kept.texture->height();
    if (kept.key == key || (kept.frame != frame_ && kept.texture->width() == scissor.width &&
                            kept.texture->height() == scissor.height && !slot))
      slot = &kept;
  }
  if (!slot) {
    if (keptBlurs_.size() >= size_t(RenderLimits::kKeptBlurs) || pixels > RenderLimits::kKeptBlurPixels) return;
    auto texture = makeTarget(gpu_, scissor.width, scissor.height);
    if (!texture) return;
    keptBlurs_.push_back({{}, std::move(texture), 0, 0});
    slot = &keptBlurs_.back();
  }
  if (!gpu_.copyRegion(blurred, scissor, *slot->texture, 0, 0)) {
    slot->key.clear();
    return;
  }
  slot->key = std::move(key);
  slot->version = slot->texture->version();
  slot->frame = frame_;
}

}  // namespace tarvel
