// The framer's byte side on its own: a stream of pipelined requests cut at every place gives the
// same requests, and the head limit, bad heads and chunked bodies end the way the connection
// answers them. (The receives, deadlines and replies around it are in ControlServerTest.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/RequestFramer.hpp"

namespace tarvel {
namespace {

// Frames `stream` in receives of at most `size` bytes (then receives of nothing, the stream having
// ended): "METHOD path body" per request, then how it stopped.
std::vector<std::string> frame(const std::string& stream, std::size_t size) {
  std::vector<std::string> out;
  std::size_t at = 0;
  auto receive = [&] {
    std::string bytes = stream.substr(std::min(at, stream.size()), size);
    at += bytes.size();
    return bytes;
  };
  RequestFramer framer;
  std::string leftover;
  while (true) {
    framer.startHead(std::move(leftover));
    RequestFramer::HeadStep step = framer.addHead({});
    for (std::string bytes; step == RequestFramer::HeadStep::more && !(bytes = receive()).empty();)
      step = framer.addHead(bytes);
    if (step == RequestFramer::HeadStep::more) {
      out.push_back(framer.holdsBytes() ? "cut off in a head" : "end");
      return out;
    }
    if (step == RequestFramer::HeadStep::tooLong) return out.push_back("431"), out;
    if (step == RequestFramer::HeadStep::notHTTP) return out.push_back("400"), out;
    std::string buffered = std::move(framer.rest());
    for (std::string bytes; buffered.size() < framer.bodyLength() && !(bytes = receive()).empty();) buffered += bytes;
    if (buffered.size() < framer.bodyLength()) return out.push_back("cut off in a body"), out;
    RequestFramer::Cut cut = RequestFramer::cutBody(std::move(buffered), framer.bodyLength());
    out.push_back(framer.head().method + " " + framer.head().path + " " + cut.body);
    leftover = std::move(cut.leftover);
  }
}

TEST(RequestFramerTest, PipelinedRequestsSplitTheSameAtEveryCut) {
  const std::string stream =
      "PUT /look HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"a\":\"\r\n\"}\r\n"  // a body holding CR LF
      "GET /health HTTP/1.1\r\n\r\n"
      "POST /message HTTP/1.1\r\ncontent-length: 0\r\n\r\n"
      "PUT /info HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
      "DELETE /message HTTP/1.1\r\nContent-Length: 3\r\n\r\nab";  // one byte short
  const std::vector<std::string> expected = {"PUT /look {\"a\":\"\r\n\"}\r\n", "GET /health ", "POST /message ",
                                             "PUT /info {}", "cut off in a body"};
  for (std::size_t size = 1; size <= stream.size(); ++size) EXPECT_EQ(frame(stream, size), expected) << size;
}

TEST(RequestFramerTest, HeadsEndAsTheConnectionAnswersThem) {
  const std::string line = "GET /x HTTP/1.1\r\nX-Pad: ";
  const auto padded = [&](std::size_t total) { return line + std::string(total - line.size(), 'p'); };
  struct Case {
    const char* what;
    std::string stream;
    std::size_t receive;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"exactly the limit without an empty line waits", padded(65'536), 65'536, {"cut off in a head"}},
      {"one byte more is too long", padded(65'537), 65'536, {"431"}},
      {"the empty line in the receive that crosses the limit still counts",
       padded(65'540) + "\r\n\r\n",
       70'000,
       {"GET /x ", "end"}},
      {"a negative length", "PUT /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 64, {"400"}},
      {"a request line of one word", "GET\r\n\r\n", 64, {"400"}},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", 64, {"400"}},
      // Transfer codings are not decoded: the chunk is read as the next head.
      {"a chunked body",
       "PUT /look HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       7,
       {"PUT /look ", "400"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frame(c.stream, c.receive), c.expected) << c.what;
}

// A head begun whose request line is whole is on its way (the door gives it a moment for the rest).
TEST(RequestFramerTest, AHeadBegunHoldsARequestLineOnceItsFirstLineEndsAsOne) {
  struct Case {
    std::string bytes;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"GET /layout HTTP/1.1\r\n", true},
      {"GET /layout HTTP/1.1\r\nHost: x\r\n", true},
      {"PUT /media/abc HTTP/1.0\r\nContent-Le", true},
      {"GET /layout HTTP/1.1", false},
      {"G", false},
      {"\r\n", false},
      {"GET\r\n", false},
      {"HTTP/1.1\r\n", false},
      {" HTTP/1.1\r\n", false},
      {"GET / HTTP/2\r\n", false},
  };
  for (const Case& c : cases) {
    RequestFramer framer;
    framer.startHead({});
    ASSERT_EQ(framer.addHead(c.bytes), RequestFramer::HeadStep::more) << c.bytes;
    EXPECT_EQ(framer.holdsRequestLine(), c.holds) << c.bytes;
  }
}

}  // namespace
}  // namespace tarvel
