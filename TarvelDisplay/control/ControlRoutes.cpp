#include "control/ControlRoutes.hpp"

#include <arpa/inet.h>

#include <utility>

#include "control/ControlConnection.hpp"
#include "control/ControlPairing.hpp"
#include "engine/DisplayEngine.hpp"
#include "media/SpaceTrim.hpp"
#include "model/Json.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host of a "host" header value, without its port; nothing when the value is malformed.
std::optional<std::string> hostOf(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = value.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && allDigits(after.substr(1)))) return std::nullopt;
    return lower(value.substr(0, close + 1));
  }
  std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    if (!allDigits(value.substr(colon + 1))) return std::nullopt;
    value = value.substr(0, colon);
  }
  return lower(value);
}

bool isLoopbackIPv4(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

constexpr const char* kOpenPaths[] = {"/health", "/pair/request", "/pair"};

}  // namespace

ControlRoutes::ControlRoutes(Setup setup) : setup_(std::move(setup)) {}

bool ControlRoutes::trustedLocal(const HTTPHead& head, bool local) const {
  if (!local || head.header("origin")) return false;
  const std::string* value = head.header("host");
  if (!value) return true;
  std::optional<std::string> host = hostOf(*value);
  if (!host) return false;
  return *host == "localhost" || *host == "[::1]" || isLoopbackIPv4(*host) ||
         (!setup_.hostName.empty() && *host == lower(setup_.hostName));
}

std::optional<HTTPResponse> ControlRoutes::gate(const HTTPHead& head, bool local) const {
  if (!head.header("x-tarvel-display-control"))
    return HTTPResponse::error(403, "missing the x-tarvel-display-control header");
  for (const char* open : kOpenPaths)
    if (head.path == open) return std::nullopt;
  if (trustedLocal(head, local)) return std::nullopt;
  std::optional<std::string> token = head.bearerToken();
  if (setup_.pairing->authorize(token, setup_.clock->now())) return std::nullopt;
  return HTTPResponse::error(
      401,
      token ? "Not paired any more. Pair with Tarvel Display again." : "Not paired. Pair with Tarvel Display first.",
      Json{{"needsPairing", true}});
}

HTTPResponse ControlRoutes::route(const HTTPRequest& request, const ControlConnection& connection) const {
  const bool local = connection.local();
  if (auto refusal = gate(request.head, local)) return *refusal;
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  if (method == "GET" && path == "/health") return health(request, local);
  if (method == "POST" && path == "/pair/request") return requestPairingCode(request);
  if (method == "POST" && path == "/pair") return pair(request);
  return HTTPResponse::error(404, "no route for " + method + " " + path);
}

HTTPResponse ControlRoutes::health(const HTTPRequest& request, bool local) const {
  DisplayEngine& engine = *setup_.engine;
  const bool authorized =
      trustedLocal(request.head, local) || setup_.pairing->authorize(request.head.bearerToken(), setup_.clock->now());
  Json extra = {
      {"authorized", authorized}, {"local", local}, {"pairing", true}, {"clock", engine.options().clock->now()}};
  if (authorized) {
    extra["media"] = jsonObject(engine.mediaSummary());
    engine.tickMessages();
    extra["messages"] = jsonObject(engine.messageState());
  }
  return jsonReply(engine.health(), 200, extra);
}

HTTPResponse ControlRoutes::requestPairingCode(const HTTPRequest& request) const {
  std::string name;
  if (auto body = parseBody(request.body); body && body->is_object())
    if (auto given = JsonObject::of(*body)->string("name")) name = std::string(trimSpacesAndTabs(*given));
  name = name.empty() ? "Another Mac" : firstCharacters(name, 60);
  setup_.pairing->requestCode(name, setup_.clock->now());
  return HTTPResponse::json(200, Json{{"ok", true}, {"seconds", 120}, {"showing", true}});
}

HTTPResponse ControlRoutes::pair(const HTTPRequest& request) const {
  std::optional<Json> body = parseBody(request.body);
  std::optional<JsonObject> object = body ? JsonObject::of(*body) : std::nullopt;
  std::optional<std::string> code = object ? object->string("code") : std::nullopt;
  std::optional<std::string> id = object ? object->string("id") : std::nullopt;
  if (!code || !id) return HTTPResponse::error(400, R"(expected {"code", "id", "name"})");
  std::optional<std::string> given = object->string("name");
  const std::string name = given ? firstCharacters(*given, 60) : "Another Mac";
  ControlPairing::PairOutcome outcome = setup_.pairing->pair(*code, *id, name, setup_.clock->now());
  switch (outcome.kind) {
    case ControlPairing::PairOutcome::Kind::paired:
      return HTTPResponse::json(200, Json{{"ok", true}, {"token", outcome.token}});
    case ControlPairing::PairOutcome::Kind::noCode:
      return HTTPResponse::error(409, "No pairing code is showing on Tarvel Display. Ask for one again.");
    case ControlPairing::PairOutcome::Kind::wrongCode:
      return HTTPResponse::error(401, "That isn’t the code showing on Tarvel Display.");
    case ControlPairing::PairOutcome::Kind::ranOut:
      return HTTPResponse::error(401, "That code ran out. Ask for a new one.");
  }
  return HTTPResponse::error(500, "couldn’t pair");
}

}  // namespace tarvel
