/*
 * Turns a text's font name and weight into a FontChoice, and a FontChoice into a Pango
 * description. font() tries the name as a face, then as a family, then settles on the system list.
 * The face step lists candidates with fontconfig, builds a choice from each, loads it through
 * Pango and reads the face's own names back with HarfBuzz. newPangoDescription is the shared
 * bridge: both that check and postScriptName load their font through it, so a change there also
 * alters which named faces are accepted. No state is kept here between calls.
 */
#include "render/FontLookup.hpp"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>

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

// Indexed by weightIndex. The value 7 has no entry, so a text weight of 500 gives 6 and 600 gives
// 8.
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
// Takes void* so that one deleter serves both PangoContext and PangoFont, which are GObjects.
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
  // These are the properties the listed patterns will carry. choiceOf reads family, weight, slant
  // and width from them, so one dropped here would be missing there. The list must end with a null
  // pointer.
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(
      FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr));
  if (!objects) return nullptr;
  FontSet set(FcFontList(nullptr, pattern.get(), objects.get()));
  // An empty set becomes null, so callers test the pointer alone and a set they get holds at least
  // one face.
  if (set && set->nfont == 0) return nullptr;
  return set;
}

// Names compare as fontconfig compares them: blanks left out, case folded.
std::string nameKey(std::string_view name) {
  std::string kept;
  for (char c : name)
    if (c != ' ') kept.push_back(c);
  // Folding returns a new string that must go back through g_free. "Inter Bold" and "interbold"
  // both end as "interbold"; only the space character is dropped, not tabs.
  gchar* folded = g_utf8_casefold(kept.data(), static_cast<gssize>(kept.size()));
  std::string out = folded ? folded : kept;
  g_free(folded);
  return out;
}

// The full and PostScript names in a face's name table, in every language it has.
std::vector<std::string> faceNames(hb_face_t* face) {
  std::vector<std::string> names;
  unsigned count = 0;
  const hb_ot_name_entry_t* entries = hb_ot_name_list_names(face, &count);
  for (unsigned i = 0; i < count; ++i) {
    const hb_ot_name_id_t id = entries[i].name_id;
    if (id != HB_OT_NAME_ID_FULL_NAME && id != HB_OT_NAME_ID_POSTSCRIPT_NAME) continue;
    unsigned size = 0;
    // The first call only measures: it returns the length without the closing NUL, hence the + 1.
    // For "Inter" that makes 6; the second call fills the buffer and sets size to 5, and the
    // resize then cuts the NUL off.
    size = hb_ot_name_get_utf8(face, id, entries[i].language, &size, nullptr) + 1;
    std::string text(size, '\0');
    hb_ot_name_get_utf8(face, id, entries[i].language, &size, text.data());
    text.resize(size);
    names.push_back(std::move(text));
  }
  return names;
}

// Runs `use` with the HarfBuzz face of the font Pango loads for `font` on this thread's font map.
template <class Use>
auto withLoadedFace(const FontChoice& font, Use use) -> decltype(use(static_cast<hb_face_t*>(nullptr))) {
  PangoFontMap* map = pango_cairo_font_map_get_default();  // one per thread
  std::unique_ptr<PangoContext, ObjectUnref> context(pango_font_map_create_context(map));
  Description description(newPangoDescription(font));
  std::unique_ptr<PangoFont, ObjectUnref> loaded(pango_font_map_load_font(map, context.get(), description.get()));
  hb_font_t* hb = loaded ? pango_font_get_hb_font(loaded.get()) : nullptr;
  hb_face_t* face = hb ? hb_font_get_face(hb) : nullptr;
  // The empty braces give the result type's empty value: false for the check in namedFace, no name
  // for postScriptName.
  if (!face) return {};
  // The face is borrowed from the loaded font, whose reference is dropped on return, so `use` must
  // copy what it wants and never hand the pointer out.
  return use(face);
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

// Maps a fontconfig width to the index of the nearest named width, which is also Pango's stretch
// number. The search starts at normal (4) and moves only to a strictly closer entry, so a tie
// keeps the one found first: 175 lies 25 from both 150 and 200 and gives 7.
int stretchOf(int fcWidth) {
  constexpr std::array<int, 9> kWidths = {FC_WIDTH_ULTRACONDENSED, FC_WIDTH_EXTRACONDENSED, FC_WIDTH_CONDENSED,
                                          FC_WIDTH_SEMICONDENSED,  FC_WIDTH_NORMAL,         FC_WIDTH_SEMIEXPANDED,
                                          FC_WIDTH_EXPANDED,       FC_WIDTH_EXTRAEXPANDED,  FC_WIDTH_ULTRAEXPANDED};
  int nearest = 4;
  for (int i = 0; i < 9; ++i)
    if (std::abs(kWidths[static_cast<size_t>(i)] - fcWidth) < std::abs(kWidths[static_cast<size_t>(nearest)] - fcWidth))
      nearest = i;
  return nearest;
}

// What Pango needs to find the face fontconfig listed: family, weight, slant and width.
std::optional<FontChoice> choiceOf(FcPattern* face, double size) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(face, FC_FAMILY, 0, &family) != FcResultMatch || !family) return std::nullopt;
  FontChoice choice;
  choice.source = FontChoice::Source::named;
  // The string belongs to the pattern, so it is copied here before the caller frees the font set.
  choice.family = reinterpret_cast<const char*>(family);
  // The getter's result is not looked at: when the face has no single number for the property, the
  // variable keeps its default, here regular. Slant and width below work the same way.
  double weight = FC_WEIGHT_REGULAR;
  FcPatternGetDouble(face, FC_WEIGHT, 0, &weight);
  // fontconfig counts weights on its own scale: its bold, 200, becomes the CSS weight 700.
  choice.weight = std::clamp(static_cast<int>(std::lround(FcWeightToOpenTypeDouble(weight))), 100, 1000);
  int slant = FC_SLANT_ROMAN;
  FcPatternGetInteger(face, FC_SLANT, 0, &slant);
  choice.slant = slant == FC_SLANT_ITALIC    ? FontChoice::Slant::italic
                 : slant == FC_SLANT_OBLIQUE ? FontChoice::Slant::oblique
                                             : FontChoice::Slant::upright;
  int width = FC_WIDTH_NORMAL;
  FcPatternGetInteger(face, FC_WIDTH, 0, &width);
  choice.stretch = stretchOf(width);
  choice.size = size;
  return choice;
}

// The face whose full name, else PostScript name, is `name`, when Pango really draws a face of that
// name: family, weight, slant and width may lead it to another face of the family.
std::optional<FontChoice> namedFace(const std::string& name, double size) {
  const std::string wanted = nameKey(name);
  // A full name that lists nothing, or lists only faces that fail the check below, still leaves
  // the PostScript name to be tried. The first face that passes wins.
  for (const char* element : {FC_FULLNAME, FC_POSTSCRIPT_NAME}) {
    FontSet faces = listFaces(element, name);
    if (!faces) continue;
    for (int i = 0; i < faces->nfont; ++i) {
      auto choice = choiceOf(faces->fonts[i], size);
      if (!choice) continue;
      // Loads the candidate as postScriptName would and compares with every full and PostScript
      // name it carries, so a match in any language is enough.
      const bool same = withLoadedFace(*choice, [&](hb_face_t* face) {
        for (const std::string& n : faceNames(face))
          if (nameKey(n) == wanted) return true;
        return false;
      });
      if (same) return choice;
    }
  }
  return std::nullopt;
}

// Rounds a weight to one of nine steps, 0 to 8: 400 gives 3, and 450 gives round(4.5) - 1 = 4.
// Weights off either end take the nearest step.
int weightIndex(double weight) {
  const double index = std::round(weight / 100) - 1;  // halves away from zero
  // Written as a negated test so that NaN, which fails every comparison, also lands on 0 and never
  // reaches the integer cast.
  if (!(index >= 0)) return 0;
  return index > 8 ? 8 : static_cast<int>(index);
}

}  // namespace

PangoFontDescription* newPangoDescription(const FontChoice& font) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.family.c_str());
  // FontChoice is a plain struct that anyone can fill in, so weight and stretch are brought into
  // range again before the casts.
  pango_font_description_set_weight(description, static_cast<PangoWeight>(std::clamp(font.weight, 100, 1000)));
  pango_font_description_set_style(description, styleOf(font.slant));
  pango_font_description_set_stretch(description, static_cast<PangoStretch>(std::clamp(font.stretch, 0, 8)));
  // The upper limit gives 1.0e5 * 1024 = 102,400,000 units, well inside a 32-bit integer; the
  // lower one is a single unit.
  const double units = std::clamp(font.size, 1.0 / PANGO_SCALE, 1.0e5) * PANGO_SCALE;
  // NaN passes through the clamp unchanged, so it is caught here and becomes a size of one pixel.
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
  // Each limit is exclusive: 449 is regular and 450 is already medium. From 850 up, no entry
  // matches and the result is black.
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

// Relies on SystemWeight listing its values from the lightest with no gaps: semibold is number 5
// and gives 600.
int cssWeight(SystemWeight weight) {
  // ultraLight is CSS 100 (Pango's "thin") and thin is CSS 200 (Pango's "ultralight").
  return (static_cast<int>(weight) + 1) * 100;
}

FontChoice font(const ScreenText& text, double size) {
  if (text.font && !text.font->empty()) {
    if (auto named = namedFace(*text.font, size)) return *named;
    // Only the existence of the family matters here. The choice keeps upright slant and normal
    // stretch and takes its weight from the text.
    if (listFaces(FC_FAMILY, *text.font)) {
      FontChoice choice;
      choice.source = FontChoice::Source::family;
      choice.family = *text.font;
      choice.weight = familyWeight(text.weight);
      choice.size = size;
      return choice;
    }
  }
  // Reached when the text names no font, an empty one, or one that neither lookup finds. The
  // weight goes through the nine system steps, so 430 becomes 400.
  FontChoice choice;
  choice.source = FontChoice::Source::system;
  choice.family = kSystemFamilies;
  choice.weight = cssWeight(systemWeight(text.weight));
  choice.size = size;
  return choice;
}

FontChoice tabular(FontChoice font) {
  // newPangoDescription does not read this flag, so the description comes out the same with or
  // without it.
  font.tabularFigures = true;
  return font;
}

std::optional<std::string> postScriptName(const FontChoice& font) {
  return withLoadedFace(font, [](hb_face_t* face) -> std::optional<std::string> {
    // A face without a PostScript name measures 0, which makes size 1 and gives nothing. With no
    // language given, HarfBuzz looks for the English entry.
    unsigned size = hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, nullptr, nullptr) + 1;
    if (size <= 1) return std::nullopt;
    std::string text(size, '\0');
    hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, text.data());
    text.resize(size);
    return text;
  });
}

}  // namespace tarvel::TextRenderer
