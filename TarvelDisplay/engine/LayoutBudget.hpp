// The pixel budget of a layout: the canvases and outputs the display draws, and what it leaves out.
//
// Every canvas and output costs its pixels, every frame, in textures the compositor keeps, and each
// canvas, output and input costs at least kThingPixels whatever its size: a thing's draws, pools,
// sink and bookkeeping cost the same for 8×8 as for 512×512, so many tiny things are counted as
// what they cost, not as their pixels. An NDI input costs one picture of the size it receives now,
// as a canvas of that size would (the floor until its first picture). What the audience sees is taken
// first: the canvases that an enabled output shows (through its slices, or inside such a canvas through a canvas
// layer of a look), the enabled outputs and the inputs that a look shows on such a canvas; then what nobody sees (the
// other canvases, the outputs turned off and the inputs on no shown canvas), so an output on air never goes dark for
// a canvas nobody sees. Within each, in layout order, canvases first, then outputs, then inputs, each one is drawn
// (or opened) while what is taken so far and its own cost stay within kLayoutPixels; one that would pass it is left
// out (a smaller one after it may still fit). What is left out gets no texture, no sink, no frame and no open input,
// and health says so in a sentence. The budget lets a show have eight 4K canvases and outputs together, thirty-two
// at 1080p, or 256 things in all; past it a layout is a mistake, not a show. Since the looks say what is shown, the
// budget is taken again whenever a look or the layout changes. An input whose pictures change size mid-show is
// counted again (recount): what is drawn stays drawn, and that input goes past when it no longer fits what is left;
// later counts of the same layout take it after every other input of its pass, so it stays the one past while the
// others need the room. An input past the budget for its pictures' size stays open to be measured (inputsMeasured),
// so it is drawn again once its pictures fit (EngineState waits until they have fit a while).
//
// Thread rules: plain values; of() is a pure function and recount() changes only its own budget.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineLimits.hpp"
#include "model/ScreenLayout.hpp"
#include "render/SourceMix.hpp"

namespace tarvel {

struct LayoutBudget {
  static constexpr int64_t kLayoutPixels = EngineLimits::kLayoutPixels;
  static constexpr int64_t kThingPixels = EngineLimits::kLayoutThingPixels;

  // The size of an input's pictures as frames draw them. `grewPast`: they grew past what was left,
  // so the input is counted after every other one.
  struct InputPicture {
    ScreenSize size;
    bool grewPast = false;
  };
  using InputPictures = std::map<std::string, InputPicture>;  // by input id

  ScreenLayout drawn;                      // the layout less what is left out
  std::set<std::string> outputsPast;       // ids of the outputs left out
  int64_t canvasesPast = 0;                // how many canvases are left out
  std::vector<ScreenInput> inputsLeftOut;  // the inputs left out, in layout order
  // Ids of the inputs left out whose pictures cost more than a thing's floor: they stay open, their
  // pictures only measured (never copied or drawn), since smaller ones may fit again (those are kept
  // while the input waits to be drawn again, EngineState::countInputPicture).
  std::set<std::string> inputsMeasured;
  int64_t pixels = 0;                      // what the whole layout asks for
  int64_t taken = 0;                       // what is drawn costs
  std::optional<std::string> sentence;     // for health, when anything is left out

  // What is past, for people: outputs and inputs by name (the id when unnamed), in layout order.
  struct Past {
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    int64_t canvases = 0;
    int64_t pixels = 0;  // what the whole layout asks for
    // Something the audience would see isn't drawn: an enabled output, a canvas one shows, or an
    // input on such a canvas. Without it, what is past is only what nobody looks at.
    bool seen = false;
    bool operator==(const Past&) const = default;
  };
  // What is past of `layout` (the layout this budget counted); none when nothing is. What the
  // audience sees is judged from `looks` as they are when asked, not as they were at the count: a
  // look that comes while the layout fits takes no new count, yet it may put an input on the wall
  // that later goes past, and a fade that ended no longer shows what it faded out.
  std::optional<Past> past(const ScreenLayout& layout, const std::map<ScreenSource, SourceMix>& looks = {}) const;
  // Whether `input`, not drawn, would be drawn with pictures of `picture`: it fits what is left.
  bool fitsWhatIsLeft(const ScreenInput& input, const InputPicture& picture) const;

  // `looks` are the senders' mixes: what their looks (and the looks fading out) put on canvases.
  // `pictures`: the sizes NDI inputs draw now.
  static LayoutBudget of(const ScreenLayout& layout, const std::map<ScreenSource, SourceMix>& looks = {},
                         const InputPictures& pictures = {});
  // Counts the inputs with id `id` again at their pictures in `pictures` (`before`: as they were
  // counted). What is drawn stays drawn; that input goes past when it no longer fits what is left,
  // and inputs past the budget that fit what is left now are drawn again (in the order of(), so the
  // one whose pictures grew past comes last). True when what is drawn changed; inputsMeasured follows
  // the pictures either way.
  bool recount(const ScreenLayout& layout, const InputPictures& pictures, const std::string& id,
               const std::optional<InputPicture>& before);
  // The sentence that tells what is past, each number written by `number` (health's sentence
  // writes plain digits; the window groups them as the user's locale does).
  static std::string sentenceFor(int64_t pixels, int64_t canvasesPast, int64_t outputsPast, int64_t inputsPast,
                                 const std::function<std::string(int64_t)>& number);
  // The detail of an output left out.
  static std::string outputDetail();
  // The detail of an input left out, on the card that stands in for its picture.
  static std::string inputDetail();
};

}  // namespace tarvel
