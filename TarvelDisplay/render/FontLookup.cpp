#include "render/FontLookup.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace tarvel::TextRenderer {

namespace {

// Inter first: it carries all nine weights. fontconfig's sans-serif answers when it is missing.
constexpr const char* kSystemFamilies = "Inter,sans-serif";

constexpr std::array<int, 9> kFontManagerWeights = {2, 3, 4, 5, 6, 8, 9, 10, 11};

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
struct DescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};

using Pattern = std::unique_ptr<FcPattern, PatternFree>;
using FontSet = std::unique_ptr<FcFontSet, FontSetFree>;
using Description = std::unique_ptr<PangoFontDescription, DescriptionFree>;

// The faces whose `element` (FC_FULLNAME, FC_POSTSCRIPT_NAME or FC_FAMILY) is `name`, as fontconfig
// lists them: no substitution, so a name that no face carries lists nothing.
FontSet listFaces(const char* element, const std::string& name) {
  Pattern pattern(FcPatternCreate());
  if (!pattern) return nullptr;
  FcPatternAddString(pattern.get(), element, reinterpret_cast<const FcChar8*>(name.c_str()));
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(
      FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_FILE, FC_INDEX, FC_VARIABLE, nullptr));
  if (!objects) return nullptr;
  FontSet set(FcFontList(nullptr, pattern.get(), objects.get()));
  if (set && set->nfont == 0) return nullptr;
  return set;
}

struct FaceId {
  std::string file;
  int index = 0;
  bool operator==(const FaceId&) const = default;
};

std::optional<FaceId> faceId(FcPattern* pattern) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  int index = 0;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  return FaceId{reinterpret_cast<const char*>(file), index};
}

// The face Pango loads for `font` on this thread's font map.
std::optional<FaceId> loadedFace(const FontChoice& font) {
  PangoFontMap* map = pango_cairo_font_map_get_default();  // one per thread
  std::unique_ptr<PangoContext, ObjectUnref> context(pango_font_map_create_context(map));
  Description description(newPangoDescription(font));
  std::unique_ptr<PangoFont, ObjectUnref> loaded(pango_font_map_load_font(map, context.get(), description.get()));
  if (!loaded || !PANGO_IS_FC_FONT(loaded.get())) return std::nullopt;
  FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(loaded.get()));
  if (!pattern) return std::nullopt;
  return faceId(pattern);
}

FontChoice::Slant slantOf(PangoStyle style) {
  switch (style) {
    case PANGO_STYLE_ITALIC:
      return FontChoice::Slant::italic;
    case PANGO_STYLE_OBLIQUE:
      return FontChoice::Slant::oblique;
    default:
      return FontChoice::Slant::upright;
  }
}

PangoStyle styleOf(FontChoice::Slant slant) {
  switch (slant) {
    case FontChoice::Slant::italic:
      return PANGO_STYLE_ITALIC;
    case FontChoice::Slant::oblique:
      return PANGO_STYLE_OBLIQUE;
    case FontChoice::Slant::upright:
      break;
  }
  return PANGO_STYLE_NORMAL;
}

// The face whose full name, else PostScript name, is `name`, when Pango really draws that face.
std::optional<FontChoice> namedFace(const std::string& name, double size) {
  for (const char* element : {FC_FULLNAME, FC_POSTSCRIPT_NAME}) {
    FontSet faces = listFaces(element, name);
    if (!faces) continue;
    std::vector<FaceId> candidates;
    for (int i = 0; i < faces->nfont; ++i)
      if (auto id = faceId(faces->fonts[i])) candidates.push_back(*id);
    for (int i = 0; i < faces->nfont; ++i) {
      Description description(pango_fc_font_description_from_pattern(faces->fonts[i], FALSE));
      if (!description) continue;
      const char* family = pango_font_description_get_family(description.get());
      if (!family) continue;
      FontChoice choice;
      choice.source = FontChoice::Source::named;
      choice.family = family;
      choice.weight = static_cast<int>(pango_font_description_get_weight(description.get()));
      choice.slant = slantOf(pango_font_description_get_style(description.get()));
      choice.stretch = static_cast<int>(pango_font_description_get_stretch(description.get()));
      choice.size = size;
      // Family, weight, slant and width must lead Pango back to this very face; a family with two
      // faces alike in all four would draw the other one.
      auto loaded = loadedFace(choice);
      if (loaded && std::find(candidates.begin(), candidates.end(), *loaded) != candidates.end()) return choice;
    }
  }
  return std::nullopt;
}

int weightIndex(double weight) {
  const double index = std::round(weight / 100) - 1;  // halves away from zero
  if (!(index >= 0)) return 0;
  return index > 8 ? 8 : static_cast<int>(index);
}

}  // namespace

PangoFontDescription* newPangoDescription(const FontChoice& font) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.family.c_str());
  pango_font_description_set_weight(description, static_cast<PangoWeight>(std::clamp(font.weight, 100, 1000)));
  pango_font_description_set_style(description, styleOf(font.slant));
  pango_font_description_set_stretch(description, static_cast<PangoStretch>(std::clamp(font.stretch, 0, 8)));
  const double units = std::clamp(font.size, 1.0 / PANGO_SCALE, 1.0e5) * PANGO_SCALE;
  pango_font_description_set_absolute_size(description, std::isfinite(units) ? units : PANGO_SCALE);
  return description;
}

int fontManagerWeight(double weight) {
  return kFontManagerWeights[static_cast<size_t>(weightIndex(weight))];
}

int familyWeight(double weight) {
  // Font-manager weights 2...11 stand for thin...black: the nine CSS weights 100...900 in order.
  return (weightIndex(weight) + 1) * 100;
}

SystemWeight systemWeight(double weight) {
  constexpr std::array<std::pair<double, SystemWeight>, 8> kBelow = {{{150, SystemWeight::ultraLight},
                                                                      {250, SystemWeight::thin},
                                                                      {350, SystemWeight::light},
                                                                      {450, SystemWeight::regular},
                                                                      {550, SystemWeight::medium},
                                                                      {650, SystemWeight::semibold},
                                                                      {750, SystemWeight::bold},
                                                                      {850, SystemWeight::heavy}}};
  for (const auto& [limit, result] : kBelow)
    if (weight < limit) return result;
  return SystemWeight::black;
}

int cssWeight(SystemWeight weight) {
  // ultraLight is CSS 100 (Pango's "thin") and thin is CSS 200 (Pango's "ultralight").
  return (static_cast<int>(weight) + 1) * 100;
}

FontChoice font(const ScreenText& text, double size) {
  if (text.font && !text.font->empty()) {
    if (auto named = namedFace(*text.font, size)) return *named;
    if (listFaces(FC_FAMILY, *text.font)) {
      FontChoice choice;
      choice.source = FontChoice::Source::family;
      choice.family = *text.font;
      choice.weight = familyWeight(text.weight);
      choice.size = size;
      return choice;
    }
  }
  FontChoice choice;
  choice.source = FontChoice::Source::system;
  choice.family = kSystemFamilies;
  choice.weight = cssWeight(systemWeight(text.weight));
  choice.size = size;
  return choice;
}

FontChoice tabular(FontChoice font) {
  font.tabularFigures = true;
  return font;
}

std::optional<std::string> fontFile(const FontChoice& font) {
  auto face = loadedFace(font);
  if (!face) return std::nullopt;
  return face->file;
}

}  // namespace tarvel::TextRenderer
