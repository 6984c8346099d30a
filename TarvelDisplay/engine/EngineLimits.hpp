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
  // characters, at most this many bytes, each character at most this many code points (so no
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
  // Keep lists: at most this many sources have one; a list from a further source is refused.
  static constexpr std::size_t kMaxKeepSources = 64;

  // --- The frame path: the layout's budget and sampling.
};

}  // namespace tarvel
