// The fuzz targets as plain functions, for the replay driver: each target's entry point under a
// name of its own (the build renames them), listed by target name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::fuzz {

struct ReplayTarget {
  std::string name;
  int (*run)(const uint8_t* data, size_t size);
};

const std::vector<ReplayTarget>& replayTargets();

}  // namespace tarvel::fuzz
