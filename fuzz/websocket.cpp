// The WebSocket frame parser over a stream of client bytes, and the codec's own frames read back.
#include <cstdlib>

#include "control/EventStream.hpp"
#include "fuzz/FuzzSupport.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::text(data, size);
  while (auto frame = parseWebSocketFrame(bytes)) {
    if (frame->length == 0 || frame->length > bytes.size()) std::abort();  // must consume what it read
    bytes.remove_prefix(frame->length);
  }
  // What the server sends reads back as the same payload.
  const std::string_view payload = fuzz::text(data, size);
  std::string sent = webSocketFrame(payload, WebSocketOpcode::text);
  // Server frames are unmasked; the parser reads client frames, so mask with a zero key.
  sent[1] = char(uint8_t(sent[1]) | 0x80);
  const std::size_t lengthEnd = 2 + (payload.size() < 126 ? 0 : payload.size() < 65536 ? 2 : 8);
  sent.insert(lengthEnd, std::string(4, '\0'));
  auto frame = parseWebSocketFrame(sent);
  if (!frame || frame->payload != payload || frame->length != sent.size()) std::abort();
  return 0;
}
