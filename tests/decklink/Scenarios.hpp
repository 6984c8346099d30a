// Scenario texts for the simulated DeckLink driver.
#pragma once

#include <string>

#include "model/Json.hpp"

namespace tarvel::testing {

// One full-duplex device that plays and captures every mode in both pixel formats; `patch` is
// merged over it (JSON merge patch: null removes a key).
inline Json testDevice(const std::string& patch = "{}") {
  Json device = Json::parse(R"json({
    "model": "DeckLink Test", "name": "Test (1)", "handle": "test-0", "persistentID": 1,
    "subDevice": 0, "subDevices": 1, "duplex": "dxfu", "plays": true, "captures": true,
    "formatDetection": true, "busy": 0, "profiles": ["1dfd"], "profile": "1dfd",
    "output": {"modes": "all"}, "input": {"modes": "all"}
  })json");
  device.merge_patch(Json::parse(patch));
  return device;
}

// A scenario of the given devices with the current driver version.
inline std::string scenarioWith(std::initializer_list<Json> devices, const std::string& extra = "{}") {
  Json scenario = Json::parse(R"({"driver": {"version": "15.3.1", "number": 251855104}})");
  scenario["devices"] = Json::array();
  for (const auto& d : devices) scenario["devices"].push_back(d);
  scenario.merge_patch(Json::parse(extra));
  return scenario.dump();
}

}  // namespace tarvel::testing
