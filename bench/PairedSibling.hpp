// A sibling paired before the benchmark starts the application: its client is written to the
// pairing file in the application's data folder, as a real pairing leaves it, and its token kept.
//
// Thread rules: call from one thread, before the application starts (it reads the file at start).
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include "control/ControlPairing.hpp"

namespace tarvel::bench {

// The sibling's token; empty when the pairing failed.
inline std::string pairSiblingBeforeStart(const std::filesystem::path& folder, const std::string& id) {
  ControlPairing pairing(folder / "pairing.json");
  const double now = double(std::time(nullptr));
  pairing.requestCode(std::string("Lights Mac"), now);
  auto code = pairing.currentCode(now);
  auto outcome = code ? pairing.pair(code->code, id, "Lights Mac", now) : ControlPairing::PairOutcome{};
  return outcome.kind == ControlPairing::PairOutcome::Kind::paired ? outcome.token : std::string{};
}

}  // namespace tarvel::bench
