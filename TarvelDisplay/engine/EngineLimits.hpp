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
};

}  // namespace tarvel
