// The HTTP head parser and what the framer and the gate read from a head: the length, keep-alive,
// the bearer token and the WebSocket upgrade.
#include "control/EventStream.hpp"
#include "control/HTTPMessage.hpp"
#include "fuzz/FuzzSupport.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  // As the framer cuts it: the head ends at the first empty line.
  const std::size_t end = bytes.find("\r\n\r\n");
  std::optional<HTTPHead> head = HTTPHead::parse(bytes.substr(0, end));
  if (!head) return 0;
  (void)head->contentLength();
  (void)head->keepAlive();
  (void)head->bearerToken();
  (void)head->header("host");
  if (isWebSocketUpgrade(*head))
    if (const std::string* key = head->header("sec-websocket-key")) (void)webSocketAccept(*key);
  return 0;
}
