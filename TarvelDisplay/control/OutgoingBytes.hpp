// One message a connection writes: bytes of its own, then a tail that other messages may share (an
// event every listener gets, the facts every reader gets), held rather than copied; and how much
// of the two the socket has taken so far.
//
// Thread rules: a plain value, the writing connection's.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel {

struct OutgoingBytes {
  std::string own;
  std::shared_ptr<const std::string> tail;  // may be null: nothing after `own`
  std::size_t sent = 0;                     // of `own` then `tail`

  std::size_t size() const { return own.size() + (tail ? tail->size() : 0); }
  bool done() const { return sent >= size(); }

  // What is left to write, in order; either piece may be empty.
  std::array<std::string_view, 2> unsent() const {
    const std::string_view tailText = tail ? std::string_view(*tail) : std::string_view();
    if (sent < own.size()) return {std::string_view(own).substr(sent), tailText};
    return {tailText.substr(std::min(sent - own.size(), tailText.size())), std::string_view()};
  }
};

}  // namespace tarvel
