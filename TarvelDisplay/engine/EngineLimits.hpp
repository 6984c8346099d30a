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

  // Names people read (of canvases, areas, outputs, inputs and their devices, the claim's host, a
  // stage message's sender): cut where the engine takes them to this many user-perceived
  // characters, at most this many bytes (the "…" included), each character at most this many code points (so no
  // character hides a run of combining marks); "…" marks the cut. Health and the status window
  // show them, so their length is ours to bound, not the sender's.
  static constexpr std::size_t kNameCharacters = 200;
  static constexpr std::size_t kNameBytes = 1'024;
  static constexpr std::size_t kCodePointsPerCharacter = 16;
  // Ids and keys (of canvases, areas, outputs, inputs, sample points, facts and their senders) are
  // matched against each other, so they are never cut (two ids cut alike would be one): a longer
  // one is refused with a sentence.
  static constexpr std::size_t kIdBytes = 1'024;

  // --- Stores of what senders send (facts, keep lists, messages).

  // Facts: per sender, at most this many facts of at most this many bytes (keys and texts)
  // together, and at most this many senders (those with facts or a stage message from a fact).
  static constexpr std::size_t kMaxFacts = 4096;
  static constexpr std::size_t kMaxFactBytes = std::size_t(1) << 20;
  static constexpr std::size_t kMaxFactSenders = 64;
  // Keep lists: at most this many sources have one that keeps something; a list from a further
  // source is refused. An empty list holds no place.
  static constexpr std::size_t kMaxKeepSources = 64;
  // And a list keeps at most this many hashes (the valid ones, each once: repeats and strings that
  // are no hash keep nothing): one that would keep more is refused whole, since keeping part of it
  // would let the rest be pruned.
  static constexpr std::size_t kMaxKeepListHashes = 100'000;

  // --- The frame path: the layout's budget and sampling.

  // What the canvases, outputs and inputs of a layout may cost together, in pixels a frame: eight
  // 4K canvases and outputs, or thirty-two at 1080p.
  static constexpr int64_t kLayoutPixels = int64_t(1) << 26;
  // The least one canvas, output or input costs of that, whatever its size (512×512): at most 256
  // things in all.
  static constexpr int64_t kLayoutThingPixels = int64_t(1) << 18;
  // An NDI input costs one picture of the size it receives now, like a canvas of that size (the
  // floor above until its first picture); what its pictures hold in memory is bounded apart, for
  // all NDI inputs together (NDILimits::queuedPictureBytes).

  // An NDI input past the budget for its pictures comes back this long after the first of its
  // pictures that fit what is left, when every picture since fit too, whether or not one comes
  // after it (a source that sends only on change): a source that flips size picture by picture (an
  // encoder's output, a second sender under the same name) stays past behind its card instead of
  // flickering on air.
  static constexpr double kInputFitSeconds = 1;
  // An input that keeps going past the budget and back is told once per this interval, with a
  // count, besides the first time each way in it.
  static constexpr double kInputFlapLogSeconds = 60;

  // Sampling: pixels read back and averaged a sample over all points, and the least each point
  // gets of them however many share it (a disc of radius 16; the budget holds 4,096 such points).
  static constexpr int64_t kSampledPixels = int64_t(1) << 22;
  static constexpr int64_t kSampledPointPixels = 1024;
  // The widest and tallest side of one point's reduced region, and of the picture holding them.
  static constexpr int64_t kSampledCellSide = 2048;
  // Sample points one request may set: as many as the budget gives their least each.
  static constexpr std::size_t kMaxSamplePoints = kSampledPixels / kSampledPointPixels;

  // How long stop() waits for a GPU still being made before it logs that and stops without it.
  static constexpr double kStopWaitSeconds = 5;
};

}  // namespace tarvel
