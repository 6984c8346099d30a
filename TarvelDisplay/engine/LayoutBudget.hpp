// The pixel budget of a layout: the canvases and outputs the display draws, and what it leaves out.
//
// Every canvas and output costs its pixels (a canvas at least one), every frame, in textures the
// compositor keeps. Taken in layout order, canvases first and then outputs, each one is drawn while
// the pixels taken so far and its own stay within kLayoutPixels; one that would pass it is left out
// (a smaller one after it may still fit). What is left out gets no texture, no sink and no frame,
// and health says so in a sentence. The budget lets a show have eight 4K canvases and outputs
// together, or thirty-two at 1080p; past it a layout is a mistake, not a show.
//
// Thread rules: plain values and a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "model/ScreenLayout.hpp"

namespace tarvel {

struct LayoutBudget {
  static constexpr int64_t kLayoutPixels = int64_t(1) << 26;

  ScreenLayout drawn;                   // the layout less what is left out
  std::set<std::string> outputsPast;    // ids of the outputs left out
  int64_t canvasesPast = 0;             // how many canvases are left out
  int64_t pixels = 0;                   // what the whole layout asks for
  std::optional<std::string> sentence;  // for health, when anything is left out

  static LayoutBudget of(const ScreenLayout& layout);
  // The detail of an output left out.
  static std::string outputDetail();
};

}  // namespace tarvel
