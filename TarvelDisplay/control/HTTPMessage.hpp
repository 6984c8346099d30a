// The small, strict HTTP/1.1 of the control API: the request head as parsed from its bytes, a
// request (head and body), and a reply with its fixed set of headers, plus the JSON replies every
// route answers with.
//
// Replies carry exactly Content-Type, Content-Length, "Cache-Control: no-store" and Connection, in
// that order. JSON bodies are compact with keys sorted at every level; a record holding NaN or
// infinity is never written as null: its typed reply is 500 "couldn’t encode the reply".
//
// Thread rules: plain values and pure functions; callable from any connection's strand at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/JsonFwd.hpp"
#include "model/Text.hpp"

namespace tarvel {

struct HTTPHead {
  std::string method;                          // the request line's first word, upper-cased
  std::string path;                            // the second word without its query; never percent-decoded
  std::string version;                         // the third word upper-cased; "HTTP/1.0" for a two-word request line
  std::map<std::string, std::string> headers;  // names lower-cased and trimmed; the last of a name wins

  // The head of a request from its bytes (without the terminating empty line); nothing when the
  // bytes are not UTF-8 or the request line has fewer than two words.
  static std::optional<HTTPHead> parse(std::string_view bytes);

  // The value of a header by its lower-case name; null when absent.
  const std::string* header(std::string_view name) const;
  // "content-length" as an optionally signed decimal that fits 64 bits; nothing otherwise.
  std::optional<int64_t> contentLength() const;
  // Whether the client asks to keep the connection open.
  bool keepAlive() const;
  // The token of an "authorization" header of the bearer scheme.
  std::optional<std::string> bearerToken() const;
};

struct HTTPRequest {
  HTTPHead head;
  std::string body;  // exactly Content-Length bytes; empty without a body
};

struct HTTPResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, the body instead of `body`: bytes many replies send (the facts), held by each and
  // never copied into one.
  std::shared_ptr<const std::string> sharedBody;
  // Runs on the thread that sends the reply, just before its first byte goes out: an answer to a
  // change waits there for the change's files when the quit began after the change was made.
  std::function<void()> beforeSending;
  // Sent as Retry-After when set: when a refused peer may ask again.
  std::optional<int64_t> retryAfterSeconds;

  const std::string& bodyText() const { return sharedBody ? *sharedBody : body; }
  // The reply as it goes on the wire; a head-only reply says Content-Length: 0 and has no body.
  std::string data(bool headOnly, bool keepAlive) const;
  // The same without the body, which follows it on the wire unless the reply is head-only.
  std::string head(bool headOnly, bool keepAlive) const;
  static std::string_view reason(int status);

  // A JSON object reply, compact with sorted keys; "{}" when the value cannot be written.
  static HTTPResponse json(int status, const Json& object);
  // {"error": message} merged over the extra keys of an object.
  static HTTPResponse error(int status, std::string_view message);
  static HTTPResponse error(int status, std::string_view message, const Json& extra);
  // 200 {"ok":true}.
  static const HTTPResponse& ok();
};

// A record's own JSON as a reply: 500 "couldn’t encode the reply" when it holds a number that is
// not finite; extra keys (an object, or null for none) are merged over the record's keys.
HTTPResponse jsonReplyOf(const Json& encoded, int status, const Json* extra);
// A reply of JSON text already written (compact, sorted keys); nothing stands for a value that
// couldn't be written, as for jsonReplyOf().
HTTPResponse jsonTextReply(std::optional<std::string> text, int status = 200);
// A record's JSON for a key of another reply; null when it holds a number that is not finite.
Json jsonObjectOf(const Json& encoded);

template <class R>
HTTPResponse jsonReply(const R& record, int status = 200) {
  return jsonReplyOf(record.encode(), status, nullptr);
}
template <class R>
HTTPResponse jsonReply(const R& record, int status, const Json& extra) {
  return jsonReplyOf(record.encode(), status, &extra);
}
template <class R, class J = Json>  // J: the return type stays dependent, so Json may be incomplete here
J jsonObject(const R& record) {
  return jsonObjectOf(record.encode());
}

// A request body read as JSON: nothing when it is not JSON or nests deeper than kJsonDepthLimit.
// Every route reads its body through this one function.
std::optional<Json> parseBody(std::string_view body);
// Whether text holds more than `limit` JSON values (objects, arrays, keys, strings, numbers,
// literals), counted without building any: a parsed value costs up to ~100 bytes, so a body of
// tiny values would cost far more than its size once parsed. Text that stops being JSON is counted
// up to there.
bool jsonValuesBeyond(std::string_view text, std::size_t limit);

}  // namespace tarvel
