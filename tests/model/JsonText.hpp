// The JSON of a test case written as text. A case whose text is not JSON fails the test that holds
// it, instead of stopping the whole run.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "model/Json.hpp"

namespace tarvel {

inline Json J(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

}  // namespace tarvel
