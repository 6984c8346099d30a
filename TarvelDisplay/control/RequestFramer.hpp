// The byte side of the control server's framer: gathers a request head from receives up to its
// empty line, parses it, and later cuts a body of exactly Content-Length bytes off what follows,
// leaving the rest (a pipelined next request) for the next head. Which receives to make, the
// deadlines, the gate, the streaming routes and the size limit of bodies stay with the connection.
//
// A head may grow to its limit (the connection's ControlLimits::headBytes) without its empty
// line; the limit applies only while none
// has been found, so a longer head whose empty line comes within the receive that crosses the
// limit is still parsed. Transfer codings are not decoded: without Content-Length a request has
// no body, and chunk bytes are read as the next request.
//
// Thread rules: plain state with no I/O; one per connection, used on its strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control/ControlLimits.hpp"
#include "control/HTTPMessage.hpp"

namespace tarvel {

class RequestFramer {
 public:
  static constexpr std::size_t kHeadLimit = ControlLimits{}.headBytes;

  explicit RequestFramer(std::size_t headLimit = kHeadLimit) : headLimit_(headLimit) {}

  // Where the bytes of a head stand after a receive.
  enum class HeadStep {
    more,     // no empty line yet: receive more
    tooLong,  // more than the head limit without an empty line: 431
    notHTTP,  // a head that does not parse, or a negative Content-Length: 400
    ready,    // a head: see head(), contentLength() and rest()
  };

  // Starts the next head from bytes already buffered (the leftover of the request before).
  void startHead(std::string buffered);
  // Whether any byte of the next head is buffered.
  bool holdsBytes() const { return !buffer_.empty(); }

  // Adds the bytes of a receive (possibly none) and looks for the end of the head.
  HeadStep addHead(std::string_view bytes);
  // While a head is short of its empty line: whether its first line has come whole and ends as an
  // HTTP/1 request line does ("GET /layout HTTP/1.1"), so the rest is on its way.
  bool holdsRequestLine() const;

  // After `ready`: the parsed head, its Content-Length (nothing when absent) and the bytes that came
  // after the empty line, which the connection may hand to a streaming route instead.
  const HTTPHead& head() const { return *head_; }
  HTTPHead takeHead() { return std::move(*head_); }
  std::optional<int64_t> contentLength() const { return length_; }
  std::size_t bodyLength() const { return length_ && *length_ > 0 ? static_cast<std::size_t>(*length_) : 0; }
  std::string& rest() { return rest_; }

  // A body of `bodyLength` bytes and the bytes after it, once `buffered` holds at least that many.
  struct Cut {
    std::string body;
    std::string leftover;
  };
  static Cut cutBody(std::string buffered, std::size_t bodyLength);

 private:
  std::size_t headLimit_;
  std::string buffer_;
  std::size_t searched_ = 0;  // buffer_ holds no empty line that begins before this
  std::optional<HTTPHead> head_;
  std::optional<int64_t> length_;
  std::string rest_;
};

}  // namespace tarvel
