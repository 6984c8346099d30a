// Draws a ScreenText into a premultiplied BGRA bitmap with Pango and Cairo: the font lookup
// (FontLookup.hpp), the layout arithmetic (TextLayout.hpp) over real glyph metrics, then the box,
// the shadow, the outline and the letters. The text colour drawn is the text's `color` as given:
// colour steps and a live text's over colour are the caller's business.
//
// No GL here: the media library calls it from its decode queue as well as the render queue.
//
// Thread rules: no shared state; each call works on its arguments and the calling thread's own
// Pango font map, so calls may run on any threads at once, each into its own bitmap.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "model/ScreenText.hpp"
#include "render/Bitmap.hpp"
#include "render/FontLookup.hpp"
#include "render/TextLayout.hpp"

namespace tarvel {

// Glyph metrics of one text's font, tabular figures and letter spacing, from Pango.
class PangoTextMeasurer final : public TextMeasurer {
 public:
  explicit PangoTextMeasurer(const ScreenText& text);
  ~PangoTextMeasurer() override;
  PangoTextMeasurer(const PangoTextMeasurer&) = delete;
  PangoTextMeasurer& operator=(const PangoTextMeasurer&) = delete;

  Metrics metrics(double size) override;
  double width(std::string_view text, double size) override;
  std::vector<std::string_view> breakLines(std::string_view line, double size, double width) override;

  const FontChoice& font() const;

  // The Pango side, which the renderer's drawing shares so lines are drawn as they were measured.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

namespace TextRenderer {

// Draws `text` over what `into` already holds (a picture or transparent pixels). A bitmap that is
// not valid, a content box 4 pixels or less on a side, or a text without lines draws nothing.
void draw(const ScreenText& text, Bitmap& into);

// The same as `lay` and `fit` of TextLayout.hpp over the text's real font.
Laid lay(const ScreenText& text, double size, double width);
Laid fit(const ScreenText& text, double width, double height);

}  // namespace TextRenderer
}  // namespace tarvel
