// Which font a text is drawn in: a face by its full or PostScript name, else a family at the
// text's weight, else the system font at the weight. Lookups go through fontconfig, which always
// answers with some font, so a lookup by name or family counts only when fontconfig really holds
// that face or family.
//
// The system font is Inter when it is installed (it has every weight from thin to black, so a
// semibold text is not drawn as regular or bold), otherwise fontconfig's default sans-serif face.
//
// Thread rules: pure functions of their arguments over fontconfig (thread-safe) and the calling
// thread's own Pango font map; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "model/ScreenText.hpp"

struct _PangoFontDescription;  // Pango's PangoFontDescription

namespace tarvel {

// A resolved font: enough to ask Pango for exactly that face at a size.
struct FontChoice {
  enum class Source { named, family, system };
  enum class Slant { upright, italic, oblique };

  Source source = Source::system;
  std::string family;  // a family name, or a fontconfig family list for the system font
  int weight = 400;    // CSS weight, 100 to 1000
  Slant slant = Slant::upright;
  int stretch = 4;  // Pango stretch, 0 (ultra-condensed) to 8 (ultra-expanded); 4 is normal
  double size = 0;  // text size in pixels
  bool tabularFigures = false;

  bool operator==(const FontChoice&) const = default;
};

// The system font's weights, from the lightest.
enum class SystemWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

namespace TextRenderer {

// The font-manager weight (2 to 11) that a family lookup asks for at a text weight.
int fontManagerWeight(double weight);
// The CSS weight a family lookup asks fontconfig for at a text weight.
int familyWeight(double weight);
// The system font's weight at a text weight, and its CSS weight.
SystemWeight systemWeight(double weight);
int cssWeight(SystemWeight weight);

// The font of `text` at `size`: its `font` as a face name, then as a family, then the system font.
FontChoice font(const ScreenText& text, double size);
// The same font with figures of equal width.
FontChoice tabular(FontChoice font);

// A new Pango description of `font` at its size (the caller frees it with
// pango_font_description_free). Sizes are kept within what Pango's integer units hold.
_PangoFontDescription* newPangoDescription(const FontChoice& font);

// The PostScript name of the face Pango draws for `font`, or nothing when it loads none.
std::optional<std::string> postScriptName(const FontChoice& font);

}  // namespace TextRenderer
}  // namespace tarvel
