#include "render/TextRenderer.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>

namespace tarvel {

namespace {

// Pango counts in integer units of 1/1024 pixel. Text larger than this is laid out at this size and
// scaled, so sizes sent from outside never overflow those units or the glyph caches.
constexpr double kLargestLaidSize = 2048;
// A shadow blurred wider than this looks the same (faint and even) and would only cost memory.
constexpr double kLargestShadowSigma = 256;

struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct DescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct AttrListUnref {
  void operator()(PangoAttrList* a) const { pango_attr_list_unref(a); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Layout = std::unique_ptr<PangoLayout, ObjectUnref>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using Cairo = std::unique_ptr<cairo_t, CairoDestroy>;

int pangoUnits(double pixels) {
  const double units = pixels * PANGO_SCALE;
  if (!(units > INT_MIN / 2)) return INT_MIN / 2;
  return units < INT_MAX / 2 ? static_cast<int>(std::lround(units)) : INT_MAX / 2;
}

double clamp01(double v) {
  return v >= 0 ? (v <= 1 ? v : 1) : 0;
}

void setColor(cairo_t* cr, const ScreenColor& color) {
  cairo_set_source_rgba(cr, clamp01(color.r), clamp01(color.g), clamp01(color.b), clamp01(color.a));
}

bool isHardBreak(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A line set on its own is one line: hard breaks inside it are left out rather than starting new
// lines (or showing as symbols).
std::string withoutHardBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* next = g_utf8_find_next_char(p, end);
    if (!next) next = end;
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(next - p));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !isHardBreak(c)) out.append(p, next);
    p = next;
  }
  return out;
}

// Rows of the bitmap count down from its top; the layout's y counts up from its bottom. This is the
// one place the two meet.
double pixelRow(double yUp, double heightPixels) {
  return heightPixels - yUp;
}

}  // namespace

struct PangoTextMeasurer::Impl {
  FontChoice font;
  double letterSpacing = 0;  // a fraction of the size
  std::unique_ptr<PangoContext, ObjectUnref> context;

  // The size text is really laid out at, and the factor that scales its measures to `size`.
  struct Scaled {
    double layoutSize = 0;
    double scale = 1;
  };
  static Scaled scaled(double size) {
    if (size > kLargestLaidSize) return {kLargestLaidSize, size / kLargestLaidSize};
    if (!(size > 0)) return {1.0 / PANGO_SCALE, 1};
    return {size, 1};
  }

  // One line of `text` at `layoutSize`, or lines broken at `wrapWidth` pixels when given.
  Layout layout(std::string_view text, double layoutSize, std::optional<double> wrapWidth) const {
    Layout made(pango_layout_new(context.get()));
    FontChoice sized = font;
    sized.size = layoutSize;
    std::unique_ptr<PangoFontDescription, DescriptionFree> description(TextRenderer::newPangoDescription(sized));
    pango_layout_set_font_description(made.get(), description.get());
    if (wrapWidth) {
      pango_layout_set_text(made.get(), text.data(), static_cast<int>(std::min<size_t>(text.size(), INT_MAX)));
      pango_layout_set_width(made.get(), std::max(0, pangoUnits(*wrapWidth)));
      pango_layout_set_wrap(made.get(), PANGO_WRAP_WORD_CHAR);
    } else {
      const std::string single = withoutHardBreaks(text);
      pango_layout_set_text(made.get(), single.data(), static_cast<int>(std::min<size_t>(single.size(), INT_MAX)));
    }

    std::unique_ptr<PangoAttrList, AttrListUnref> attributes(pango_attr_list_new());
    std::string features;
    if (font.tabularFigures) features = "tnum=1";
    const double tracking = letterSpacing * layoutSize;
    if (tracking != 0 && std::isfinite(tracking)) {
      // Pango spaces letters apart but leaves both ends of a line bare, so no space follows the last
      // letter. Ligatures would hide the spacing inside them.
      pango_attr_list_insert(attributes.get(), pango_attr_letter_spacing_new(pangoUnits(tracking)));
      features += features.empty() ? "liga=0,clig=0" : ",liga=0,clig=0";
    }
    if (!features.empty()) pango_attr_list_insert(attributes.get(), pango_attr_font_features_new(features.c_str()));
    pango_layout_set_attributes(made.get(), attributes.get());
    return made;
  }
};

PangoTextMeasurer::PangoTextMeasurer(const ScreenText& text) : impl_(std::make_unique<Impl>()) {
  impl_->font = TextRenderer::font(text, text.size);
  if (text.tabular.value_or(false)) impl_->font = TextRenderer::tabular(impl_->font);
  impl_->letterSpacing = text.letterSpacing.value_or(0);
  impl_->context.reset(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  // Unhinted outlines at fractional positions: widths then scale with the size, as shrinking
  // expects, and nothing snaps differently between sizes.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(impl_->context.get(), options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(impl_->context.get(), FALSE);
}

PangoTextMeasurer::~PangoTextMeasurer() = default;

const FontChoice& PangoTextMeasurer::font() const {
  return impl_->font;
}

TextMeasurer::Metrics PangoTextMeasurer::metrics(double size) {
  const Impl::Scaled s = Impl::scaled(size);
  FontChoice sized = impl_->font;
  sized.size = s.layoutSize;
  std::unique_ptr<PangoFontDescription, DescriptionFree> description(TextRenderer::newPangoDescription(sized));
  std::unique_ptr<PangoFont, ObjectUnref> loaded(pango_context_load_font(impl_->context.get(), description.get()));
  if (!loaded) return {};
  PangoFontMetrics* m = pango_font_get_metrics(loaded.get(), nullptr);
  if (!m) return {};
  Metrics out;
  out.ascent = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE) * s.scale;
  out.descent = pango_font_metrics_get_descent(m) / double(PANGO_SCALE) * s.scale;
  pango_font_metrics_unref(m);
  return out;
}

double PangoTextMeasurer::width(std::string_view text, double size) {
  const Impl::Scaled s = Impl::scaled(size);
  Layout layout = impl_->layout(text, s.layoutSize, std::nullopt);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  return logical.width / double(PANGO_SCALE) * s.scale;
}

std::vector<std::string_view> PangoTextMeasurer::breakLines(std::string_view line, double size, double width) {
  const Impl::Scaled s = Impl::scaled(size);
  Layout layout = impl_->layout(line, s.layoutSize, width / s.scale);
  std::vector<std::string_view> pieces;
  for (GSList* it = pango_layout_get_lines_readonly(layout.get()); it; it = it->next) {
    const auto* l = static_cast<const PangoLayoutLine*>(it->data);
    const size_t start = std::min(static_cast<size_t>(std::max(l->start_index, 0)), line.size());
    pieces.push_back(line.substr(start, static_cast<size_t>(std::max(l->length, 0))));
  }
  return pieces;
}

namespace TextRenderer {

namespace {

struct PixelRect {  // row 0 at the top
  double x = 0, y = 0, width = 0, height = 0;
};

constexpr double kPi = std::numbers::pi;

void roundedRectangle(cairo_t* cr, const PixelRect& r, double radius) {
  if (radius <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  const double right = r.x + r.width, bottom = r.y + r.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - radius, r.y + radius, radius, -kPi / 2, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, kPi / 2);
  cairo_arc(cr, r.x + radius, bottom - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void drawBox(cairo_t* cr, const ScreenText& text, const Laid& laid, const std::vector<Placed>& placed,
             double widthPixels, double heightPixels) {
  if (!text.box || !(text.box->a > 0)) return;
  std::optional<TextRect> all;
  for (const Placed& p : placed) {
    if (!(p.width > 0)) continue;
    const TextRect r{p.x, p.baseline - laid.descent, p.width, laid.ascent + laid.descent};
    if (!all) {
      all = r;
      continue;
    }
    const double left = std::min(all->x, r.x), bottom = std::min(all->y, r.y);
    const double right = std::max(all->x + all->width, r.x + r.width);
    const double top = std::max(all->y + all->height, r.y + r.height);
    all = TextRect{left, bottom, right - left, top - bottom};
  }
  if (!all) return;

  double grow = text.boxPadding ? *text.boxPadding : text.padding / 2;
  if (!(grow > 0)) grow = 0;
  const double left = std::max(all->x - grow, 0.0);
  const double bottom = std::max(all->y - grow, 0.0);
  const double right = std::min(all->x + all->width + grow, widthPixels);
  const double top = std::min(all->y + all->height + grow, heightPixels);
  if (!(right > left) || !(top > bottom)) return;
  const TextRect box{left, bottom, right - left, top - bottom};

  const double half = std::min(box.width / 2, box.height / 2);
  double radius = text.boxCorner ? std::min({*text.boxCorner, box.width / 2, box.height / 2})
                                 : std::min({text.padding / 2, 12.0, half});
  if (!(radius >= 0)) radius = 0;

  roundedRectangle(cr, PixelRect{box.x, pixelRow(box.y + box.height, heightPixels), box.width, box.height}, radius);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  setColor(cr, *text.box);
  cairo_fill(cr);
}

// The outlines of every line, then every line's letters, each at its placed position.
void drawLetters(cairo_t* cr, const ScreenText& text, const Laid& laid, const std::vector<Placed>& placed,
                 double heightPixels, PangoTextMeasurer& measurer) {
  const PangoTextMeasurer::Impl::Scaled s = PangoTextMeasurer::Impl::scaled(laid.size);
  std::vector<Layout> layouts;
  layouts.reserve(placed.size());
  for (const Placed& p : placed) {
    const std::string& line = laid.lines[p.line].text;
    layouts.push_back(line.empty() ? Layout{} : measurer.impl().layout(line, s.layoutSize, std::nullopt));
  }
  auto atLine = [&](size_t i) {
    cairo_save(cr);
    cairo_translate(cr, placed[i].x, pixelRow(placed[i].baseline, heightPixels));
    cairo_move_to(cr, 0, 0);
    return pango_layout_get_line_readonly(layouts[i].get(), 0);
  };
  // The line's outlines as the current path, in a user space scaled by `s.scale`. They are made at
  // the laid-out size and scaled as a path: asked for glyphs of the full size, cairo's FreeType
  // fonts fail at very large sizes, and lose the memory of the font they were making each time.
  auto linePath = [&](PangoLayoutLine* line) {
    pango_cairo_layout_line_path(cr, line);
    if (s.scale == 1) return;
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_new_path(cr);
    cairo_scale(cr, s.scale, s.scale);
    cairo_append_path(cr, path);
    cairo_path_destroy(path);
  };

  if (laid.outlined && text.outline) {
    for (size_t i = 0; i < placed.size(); ++i) {
      if (!layouts[i]) continue;
      PangoLayoutLine* line = atLine(i);
      if (line) {
        linePath(line);
        // A stroke of width × 2 of the size, centred on the glyph edges.
        cairo_set_line_width(cr, 2 * text.outline->width * s.layoutSize);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        setColor(cr, text.outline->color);
        cairo_stroke(cr);
      }
      cairo_restore(cr);
    }
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    if (!layouts[i]) continue;
    PangoLayoutLine* line = atLine(i);
    if (line) {
      setColor(cr, text.color);
      if (s.scale == 1) {
        pango_cairo_show_layout_line(cr, line);
      } else {
        // Scaled-up glyphs are filled as paths: a glyph cache entry that size would be huge.
        linePath(line);
        cairo_fill(cr);
      }
    }
    cairo_restore(cr);
  }
}

// Box widths whose three passes approximate a Gaussian of deviation sigma.
std::array<int, 3> boxRadii(double sigma) {
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double mIdeal = (12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4);
  const long m = std::lround(mIdeal);
  std::array<int, 3> radii{};
  for (int i = 0; i < 3; ++i) radii[static_cast<size_t>(i)] = ((i < m ? lower : upper) - 1) / 2;
  return radii;
}

// One box pass of radius r along `count` samples spaced `stride` apart, zero beyond the ends.
void boxPass(float* data, int count, int stride, int r, std::vector<float>& scratch) {
  scratch.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) scratch[static_cast<size_t>(i)] = data[static_cast<ptrdiff_t>(i) * stride];
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  double sum = 0;
  for (int i = 0; i <= std::min(r, count - 1); ++i) sum += scratch[static_cast<size_t>(i)];
  for (int i = 0; i < count; ++i) {
    data[static_cast<ptrdiff_t>(i) * stride] = static_cast<float>(sum) * scale;
    const int in = i + r + 1, out = i - r;
    if (in < count) sum += scratch[static_cast<size_t>(in)];
    if (out >= 0) sum -= scratch[static_cast<size_t>(out)];
  }
}

// The bounds of every pixel of `ink` that is not transparent: x0, y0 inclusive, x1, y1 exclusive.
struct InkBounds {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0; }
};

InkBounds inkBounds(cairo_surface_t* ink) {
  const int w = cairo_image_surface_get_width(ink), h = cairo_image_surface_get_height(ink);
  const int stride = cairo_image_surface_get_stride(ink);
  const unsigned char* pixels = cairo_image_surface_get_data(ink);
  InkBounds b{w, h, 0, 0};
  if (!pixels) return {};
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      if (row[x] >> 24) {
        b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x + 1);
        b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y + 1);
      }
    }
  }
  return b.x1 > b.x0 ? b : InkBounds{};
}

// Paints the shadow of `ink` (the letters drawn alone, the bitmap's size, non-empty within
// `bounds`) into `cr`: its alpha blurred with deviation sigma, tinted with `color` and moved down
// by `drop` pixels.
void drawShadow(cairo_t* cr, cairo_surface_t* ink, const InkBounds& bounds, const ScreenColor& color, double sigma,
                double drop) {
  const int w = cairo_image_surface_get_width(ink), h = cairo_image_surface_get_height(ink);
  const int stride = cairo_image_surface_get_stride(ink);
  const unsigned char* pixels = cairo_image_surface_get_data(ink);
  if (!pixels || bounds.empty() || !(drop < h)) return;
  const int x0 = bounds.x0, y0 = bounds.y0, x1 = bounds.x1 - 1, y1 = bounds.y1 - 1;

  sigma = std::min(sigma, kLargestShadowSigma);
  const bool blurred = sigma >= 0.3;
  const std::array<int, 3> radii = blurred ? boxRadii(sigma) : std::array<int, 3>{};
  const int margin = radii[0] + radii[1] + radii[2];
  // Sideways the bitmap's edges bound the region (no ink lies beyond them); up and down the whole
  // spread is kept, since the drop brings what lies above the top into view.
  const int left = std::max(0, x0 - margin), right = std::min(w, x1 + 1 + margin);
  const int top = y0 - margin, bottom = y1 + 1 + margin;
  const int rw = right - left, rh = bottom - top;

  std::vector<float> plane(static_cast<size_t>(rw) * static_cast<size_t>(rh), 0.0f);
  for (int y = std::max(top, 0); y < std::min(bottom, h); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride);
    float* out = plane.data() + static_cast<ptrdiff_t>(y - top) * rw;
    for (int x = left; x < right; ++x) out[x - left] = static_cast<float>(row[x] >> 24) / 255.0f;
  }
  if (blurred) {
    std::vector<float> scratch;
    for (int r : radii) {
      if (r <= 0) continue;
      for (int y = 0; y < rh; ++y) boxPass(plane.data() + static_cast<ptrdiff_t>(y) * rw, rw, 1, r, scratch);
      for (int x = 0; x < rw; ++x) boxPass(plane.data() + x, rh, rw, r, scratch);
    }
  }

  Surface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, rw, rh));
  if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_surface_flush(mask.get());
  unsigned char* maskBytes = cairo_image_surface_get_data(mask.get());
  const int maskStride = cairo_image_surface_get_stride(mask.get());
  for (int y = 0; y < rh; ++y)
    for (int x = 0; x < rw; ++x)
      maskBytes[static_cast<ptrdiff_t>(y) * maskStride + x] = static_cast<unsigned char>(std::lround(
          std::clamp(plane[static_cast<size_t>(y) * static_cast<size_t>(rw) + static_cast<size_t>(x)], 0.0f, 1.0f) *
          255.0f));
  cairo_surface_mark_dirty(mask.get());

  setColor(cr, color);
  cairo_mask_surface(cr, mask.get(), left, top + drop);
}

}  // namespace

Laid lay(const ScreenText& text, double size, double width) {
  PangoTextMeasurer measurer(text);
  return lay(text, size, width, measurer);
}

Laid fit(const ScreenText& text, double width, double height) {
  PangoTextMeasurer measurer(text);
  return fit(text, width, height, measurer);
}

void draw(const ScreenText& text, Bitmap& into) {
  if (!into.isValid() || text.lines.empty()) return;
  const double widthPixels = into.width, heightPixels = into.height;
  const double insetX = std::min(widthPixels / 2 - 1, text.padding);
  const double insetY = std::min(heightPixels / 2 - 1, text.padding);
  const TextRect content{insetX, insetY, widthPixels - 2 * insetX, heightPixels - 2 * insetY};
  if (!(content.width > 4) || !(content.height > 4)) return;

  PangoTextMeasurer measurer(text);
  const Laid laid = fit(text, content.width, content.height, measurer);
  const std::vector<Placed> placed = place(laid, text, content);

  Surface surface(cairo_image_surface_create_for_data(into.bytes.data(), CAIRO_FORMAT_ARGB32, into.width, into.height,
                                                      into.width * 4));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  Cairo cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return;

  drawBox(cr.get(), text, laid, placed, widthPixels, heightPixels);

  const ScreenTextShadow style = text.shadowStyle.value_or(ScreenTextShadow{});
  if (!text.shadow || !(style.color.a > 0)) {
    drawLetters(cr.get(), text, laid, placed, heightPixels, measurer);
  } else {
    // Outline and letters are drawn alone first so that together they cast one shadow, which goes
    // under them and over the box.
    Surface ink(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, into.width, into.height));
    if (cairo_surface_status(ink.get()) != CAIRO_STATUS_SUCCESS) return;
    {
      Cairo inkCr(cairo_create(ink.get()));
      drawLetters(inkCr.get(), text, laid, placed, heightPixels, measurer);
    }
    cairo_surface_flush(ink.get());
    const InkBounds bounds = inkBounds(ink.get());
    if (bounds.empty()) return;
    // Blur radius blur × size, taken as a Gaussian of half that deviation; the offset is downwards.
    drawShadow(cr.get(), ink.get(), bounds, style.color, style.blur * laid.size / 2, style.distance * laid.size);
    cairo_rectangle(cr.get(), bounds.x0, bounds.y0, bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
    cairo_set_source_surface(cr.get(), ink.get(), 0, 0);
    cairo_fill(cr.get());
  }
  cairo_surface_flush(surface.get());
}

}  // namespace TextRenderer
}  // namespace tarvel
