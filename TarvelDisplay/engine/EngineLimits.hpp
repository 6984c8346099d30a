// Every number that bounds what a sender's layout, looks, facts, messages, claims and keep lists
// may cost the engine, in one place: the stores, the layout budget, sampling and health read them
// from here. The defaults are what a show never reaches; past them a sender gets a sentence, and
// the show goes on with what fits.
//
// Thread rules: compile-time constants; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvel {

struct EngineLimits {
  // --- Texts a sender gives: kept and shown cut to these, wherever they are read.

  // --- Stores of what senders send (facts, keep lists, messages).

  // --- The frame path: the layout's budget and sampling.

  // What the canvases, outputs and inputs of a layout may cost together, in pixels a frame: eight
  // 4K canvases and outputs, or thirty-two at 1080p.
  static constexpr int64_t kLayoutPixels = int64_t(1) << 26;
  // The least one canvas, output or input costs of that, whatever its size (512×512): at most 256
  // things in all.
  static constexpr int64_t kLayoutThingPixels = int64_t(1) << 18;

  // Sampling: pixels read back and averaged a sample over all points, and the least each point
  // gets of them however many share it (a disc of radius 16; the budget holds 4,096 such points).
  static constexpr int64_t kSampledPixels = int64_t(1) << 22;
  static constexpr int64_t kSampledPointPixels = 1024;
  // The widest and tallest side of one point's reduced region, and of the picture holding them.
  static constexpr int64_t kSampledCellSide = 2048;

  // How long stop() waits for a GPU still being made before it logs that and stops without it.
  static constexpr double kStopWaitSeconds = 5;
};

}  // namespace tarvel
