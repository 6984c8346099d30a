// What a connection has left to write of a message whose tail may be shared or absent, as the
// socket takes it piece by piece.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/OutgoingBytes.hpp"

namespace tarvel {
namespace {

TEST(OutgoingBytesTest, WhatIsLeftAsTheSocketTakesIt) {
  struct Case {
    std::string name;
    std::string own;
    const char* tail;  // null: none
    std::size_t sent;
    std::string first, second;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", nullptr, 0, "", ""},
      {"an empty tail", "", "", 0, "", ""},
      {"own bytes alone, half taken", "head", nullptr, 2, "ad", ""},
      {"own bytes alone, all taken", "head", nullptr, 4, "", ""},
      {"a tail alone", "", "tail", 1, "ail", ""},
      {"both, none taken", "head", "tail", 0, "head", "tail"},
      {"both, into the tail", "head", "tail", 6, "il", ""},
      {"both, all taken", "head", "tail", 8, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingBytes bytes{c.own, c.tail ? std::make_shared<const std::string>(c.tail) : nullptr, c.sent};
    const auto left = bytes.unsent();
    EXPECT_EQ(left[0], c.first);
    EXPECT_EQ(left[1], c.second);
    EXPECT_EQ(bytes.done(), c.first.empty() && c.second.empty());
  }
}

}  // namespace
}  // namespace tarvel
