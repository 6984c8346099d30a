// The request framer over a byte stream as a connection meets it: heads gathered receive by
// receive, bodies cut by Content-Length, pipelined requests split. The first two bytes pick the
// receive sizes; the rest is the stream. The same stream framed in one receive and in the picked
// receives must give the same requests (unless a head ran over the limit in one of them, which
// depends on where the receives end), and every body must be exactly its Content-Length. With the
// second byte's two top bits set, a header line of nearly the head limit goes in after the first line.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/ControlLimits.hpp"
#include "control/RequestFramer.hpp"
#include "fuzz/FuzzSupport.hpp"

using namespace tarvel;

namespace {

constexpr int64_t kBodyLimit = ControlLimits{}.bodyBytes;  // the connection's: larger bodies get 413

struct Framed {
  std::vector<std::string> requests;  // method, path and body of each
  std::string end;                    // how the stream ended
  bool tooLong = false;
};

// Receives of the sizes from `sizes` in turn (0 for the whole rest at once); then receives of
// nothing, as when the peer ended its stream.
Framed frame(std::string_view stream, const std::vector<std::size_t>& sizes) {
  Framed out;
  std::size_t at = 0, turn = 0;
  auto receive = [&]() -> std::string_view {
    std::size_t size = sizes.empty() ? 0 : sizes[turn++ % sizes.size()];
    if (size == 0) size = stream.size() - at;
    std::string_view bytes = stream.substr(at, size);
    at += bytes.size();
    return bytes;
  };
  RequestFramer framer;
  std::string leftover;
  for (int requests = 0; requests < 10'000; ++requests) {
    framer.startHead(std::move(leftover));
    RequestFramer::HeadStep step;
    bool ended = false;
    while (true) {
      const std::string_view bytes = receive();
      step = framer.addHead(bytes);
      if (step != RequestFramer::HeadStep::more || ended) break;
      ended = bytes.empty();  // one more look at what is buffered, then the stream has ended
    }
    if (step == RequestFramer::HeadStep::more) {
      out.end = "ended";
      return out;
    }
    if (step == RequestFramer::HeadStep::tooLong) {
      out.tooLong = true;
      out.end = "431";
      return out;
    }
    if (step == RequestFramer::HeadStep::notHTTP) {
      out.end = "400";
      return out;
    }
    const HTTPHead& head = framer.head();
    if (framer.contentLength().value_or(0) > kBodyLimit) {
      out.end = "413";
      return out;
    }
    const std::size_t bodyLength = framer.bodyLength();
    std::string buffered = std::move(framer.rest());
    while (buffered.size() < bodyLength) {
      const std::string_view bytes = receive();
      if (bytes.empty()) {
        out.end = "body cut off";
        return out;
      }
      buffered.append(bytes);
    }
    RequestFramer::Cut cut = RequestFramer::cutBody(std::move(buffered), bodyLength);
    if (cut.body.size() != bodyLength) std::abort();
    out.requests.push_back(head.method + " " + head.path + " " + cut.body);
    leftover = std::move(cut.leftover);
  }
  out.end = "many";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string stream(fuzz::text(data + 2, size - 2));
  // Inputs stay far below the head limit; now and then a long header line brings the stream to it.
  if ((data[1] & 0xc0) == 0xc0) {
    const std::size_t line = std::min(stream.size(), stream.find("\r\n"));
    stream.insert(line, "\r\nX-Pad: " + std::string(RequestFramer::kHeadLimit - 48 + data[0] % 64, 'p'));
  }
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) sizes.push_back(std::size_t(data[i] % 64) + 1);
  sizes.push_back(std::size_t(data[0]) * 300 + 1);  // now and then a receive across the head limit
  const Framed whole = frame(stream, {});
  const Framed pieces = frame(stream, sizes);
  if (!whole.tooLong && !pieces.tooLong && (whole.requests != pieces.requests || whole.end != pieces.end)) std::abort();
  return 0;
}
