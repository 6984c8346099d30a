/*
 * Gathers bytes in one buffer until an empty line ends the head, then splits it into the parsed
 * head and the bytes behind it; startHead() resets all of that for the next request.
 */
#include "control/RequestFramer.hpp"

namespace tarvel {

void RequestFramer::startHead(std::string buffered) {
  buffer_ = std::move(buffered);
  // The leftover may already hold a whole head, which addHead() with no bytes then finds.
  searched_ = 0;
  head_.reset();
  length_.reset();
  rest_.clear();
}

RequestFramer::HeadStep RequestFramer::addHead(std::string_view bytes) {
  buffer_.append(bytes);
  const std::size_t end = buffer_.find("\r\n\r\n", searched_);
  if (end == std::string::npos) {
    // The next search starts where an empty line could still begin: a slow sender is not searched
    // over and over.
    searched_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    return buffer_.size() > headLimit_ ? HeadStep::tooLong : HeadStep::more;
  }
  // Copied out before the clear below drops it.
  rest_ = buffer_.substr(end + 4);
  head_ = HTTPHead::parse(std::string_view(buffer_).substr(0, end));
  buffer_.clear();
  length_ = head_ ? head_->contentLength() : std::nullopt;
  if (!head_ || (length_ && *length_ < 0)) return HeadStep::notHTTP;
  return HeadStep::ready;
}

bool RequestFramer::holdsRequestLine() const {
  const std::size_t end = buffer_.find("\r\n");
  if (end == std::string::npos) return false;
  const std::string_view line = std::string_view(buffer_).substr(0, end);
  constexpr std::string_view kVersion = " HTTP/1.";
  // The size test keeps the subtractions from wrapping. "GET / HTTP/1.1" has 14 bytes: the version
  // begins at 5, past the first space at 3; "GET HTTP/1.1" fails, both being 3.
  return line.size() > kVersion.size() + 1 && line.find(' ') < line.size() - kVersion.size() - 1 &&
         line.substr(line.size() - kVersion.size() - 1, kVersion.size()) == kVersion;
}

RequestFramer::Cut RequestFramer::cutBody(std::string buffered, std::size_t bodyLength) {
  Cut out;
  // Taken before the resize cuts it off; substr throws if `buffered` is shorter than `bodyLength`.
  out.leftover = buffered.substr(bodyLength);
  buffered.resize(bodyLength);
  out.body = std::move(buffered);
  return out;
}

}  // namespace tarvel
