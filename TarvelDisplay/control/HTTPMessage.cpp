/*
 * Turns the text of an HTTP request head into an HTTPHead and an HTTPResponse back into bytes,
 * with JSON helpers for the bodies on both sides. HTTPHead::parse checks the encoding, splits the
 * text and stores header names in lower case; the accessors for length, connection and token then
 * read that stored map, so they depend on its form. The JSON reply builders fill in a status and a
 * body, and data() puts the head in front of that body when it is sent.
 */
#include "control/HTTPMessage.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "model/Json.hpp"

namespace tarvel {

namespace {

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes and
// the smallest code point that length may carry. Stray continuation bytes and leads of 0xF8 or
// more match no case and fail. Empty text is valid.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads text[i + extra]. A two-byte lead as the last byte has
    // n - i = 1, so 1 <= 1 refuses it.
    if (n - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for example,
    // decodes to 0x2F, below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns at least one piece, even for empty text, which is why parse may call lines.front()
// unchecked. Adjacent separators give empty pieces. The separator must not be empty, or start
// would never advance. The pieces are views into the text and live no longer than it does.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

std::optional<HTTPHead> HTTPHead::parse(std::string_view bytes) {
  if (!validUtf8(bytes)) return std::nullopt;
  std::vector<std::string_view> lines = split(bytes, "\r\n");
  std::vector<std::string_view> words = split(lines.front(), " ");
  if (words.size() < 2) return std::nullopt;
  HTTPHead head;
  head.method = upper(words[0]);
  std::string_view target = words[1];
  head.path = std::string(target);
  // The path is the first non-empty piece around "?": "/a?b=1" gives "/a" and "?x" gives "x". A
  // target of just "?" has no such piece and keeps the whole target set above.
  for (std::string_view piece : split(target, "?")) {
    if (!piece.empty()) {
      head.path = std::string(piece);
      break;
    }
  }
  // A request line of two words carries no version and counts as HTTP/1.0, which makes keepAlive()
  // default to closing.
  head.version = words.size() == 2 ? "HTTP/1.0" : upper(words[2]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // Also passes over the empty lines that the blank line ending a head leaves after the split.
    if (colon == std::string_view::npos) continue;
    // Splits at the first colon, so a value such as "host:80" keeps its own. A repeated name
    // replaces the earlier value.
    head.headers[lower(trimBlanks(line.substr(0, colon)))] = std::string(trimBlanks(line.substr(colon + 1)));
  }
  return head;
}

// The name is looked up exactly as given, so callers must pass it in lower case. The pointer
// refers into the map and is valid while that entry stays.
const std::string* HTTPHead::header(std::string_view name) const {
  auto found = headers.find(std::string(name));
  return found == headers.end() ? nullptr : &found->second;
}

// Gives nothing for a missing, empty, non-numeric or overflowing value. One leading sign is
// accepted, and a negative number is returned as such, so callers must handle values below zero.
std::optional<int64_t> HTTPHead::contentLength() const {
  const std::string* value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so INT64_MIN fits.
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. For digit 8 the bound is
    // -922337203685477580, which still reaches INT64_MIN exactly; for digit 9 it is one closer to
    // zero.
    if (result < (INT64_MIN + digit) / 10) return std::nullopt;
    result = result * 10 - digit;
  }
  if (negative) return result;
  // 9223372036854775808 without a minus sign ends here: it fits as a negative but has no positive
  // int64_t.
  if (result == INT64_MIN) return std::nullopt;
  return -result;
}

// HTTP/1.1 stays open unless the header mentions "close"; other versions close unless it mentions
// "keep-alive". Searching within the value lets lists such as "keep-alive, Upgrade" match.
bool HTTPHead::keepAlive() const {
  const std::string* value = header("connection");
  std::string connection = value ? lower(*value) : std::string();
  if (version == "HTTP/1.1") return connection.find("close") == std::string::npos;
  return connection.find("keep-alive") != std::string::npos;
}

// The scheme is compared without regard to case, while the token is returned untouched, as
// everything after the first space.
std::optional<std::string> HTTPHead::bearerToken() const {
  const std::string* value = header("authorization");
  if (!value) return std::nullopt;
  std::size_t space = value->find(' ');
  if (space == std::string::npos) return std::nullopt;
  if (lower(std::string_view(*value).substr(0, space)) != "bearer") return std::nullopt;
  return value->substr(space + 1);
}

std::string HTTPResponse::data(bool headOnly, bool keepAlive) const {
  std::string out = head(headOnly, keepAlive);
  if (!headOnly) out += bodyText();
  return out;
}

std::string HTTPResponse::head(bool headOnly, bool keepAlive) const {
  std::string out;
  // Reserves room for the body too, so that data() can usually append it without reallocating. A
  // shared body is left out of this estimate.
  out.reserve(160 + (headOnly || sharedBody ? 0 : body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nContent-Length: ";
  out += std::to_string(headOnly ? 0 : bodyText().size());
  if (retryAfterSeconds) {
    out += "\r\nRetry-After: ";
    out += std::to_string(*retryAfterSeconds);
  }
  out += "\r\nCache-Control: no-store\r\nConnection: ";
  out += keepAlive ? "keep-alive" : "close";
  out += "\r\n\r\n";
  return out;
}

std::string_view HTTPResponse::reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

HTTPResponse HTTPResponse::json(int status, const Json& object) {
  HTTPResponse response;
  response.status = status;
  response.body = dumpCompact(object).value_or("{}");
  return response;
}

HTTPResponse HTTPResponse::error(int status, std::string_view message) {
  return json(status, Json{{"error", std::string(message)}});
}

// The message is written last, so it wins over an "error" key in extra. An extra that is not an
// object is dropped.
HTTPResponse HTTPResponse::error(int status, std::string_view message, const Json& extra) {
  Json object = extra.is_object() ? extra : Json::object();
  object["error"] = std::string(message);
  return json(status, object);
}

// Built once on first use and then shared by reference; a caller that needs changes must copy it.
const HTTPResponse& HTTPResponse::ok() {
  static const HTTPResponse shared = json(200, Json{{"ok", true}});
  return shared;
}

// Missing text means encoding failed: the given status is then ignored and a 500 goes out.
HTTPResponse jsonTextReply(std::optional<std::string> text, int status) {
  if (!text) return HTTPResponse::error(500, "couldn’t encode the reply");
  HTTPResponse response;
  response.status = status;
  response.body = std::move(*text);
  return response;
}

HTTPResponse jsonReplyOf(const Json& encoded, int status, const Json* extra) {
  std::optional<std::string> bytes = dumpCompact(encoded);
  if (!bytes) return jsonTextReply(std::nullopt);
  HTTPResponse response = jsonTextReply(std::move(bytes), status);
  if (extra && extra->is_object() && !extra->empty() && encoded.is_object()) {
    Json merged = encoded;
    for (const auto& [key, value] : extra->items()) merged[key] = value;
    // If the merged object cannot be encoded, the reply keeps the body already encoded without the
    // extra keys. On a key in both, the extra value wins.
    if (auto withExtra = dumpCompact(merged)) response.body = std::move(*withExtra);
  }
  return response;
}

// Yields a JSON null when jsonIsFinite refuses the value, so callers can test for null.
Json jsonObjectOf(const Json& encoded) {
  if (!jsonIsFinite(encoded)) return nullptr;
  return encoded;
}

std::optional<Json> parseBody(std::string_view body) {
  // The shared reader refuses deep nesting before any value is built.
  return parseJson(body);
}

namespace {

// Counts values and stops the parse (returning false) past the limit.
struct ValueCounter : nlohmann::json_sax<Json> {
  std::size_t limit;
  std::size_t count = 0;
  explicit ValueCounter(std::size_t limit) : limit(limit) {}
  // Returning false makes the parser stop, so count ends at most one past the limit however long
  // the text is.
  bool one() { return ++count <= limit; }
  bool null() override { return one(); }
  bool boolean(bool) override { return one(); }
  bool number_integer(number_integer_t) override { return one(); }
  bool number_unsigned(number_unsigned_t) override { return one(); }
  bool number_float(number_float_t, const string_t&) override { return one(); }
  bool string(string_t&) override { return one(); }
  bool binary(binary_t&) override { return one(); }
  bool start_object(std::size_t) override { return one(); }
  bool key(string_t&) override { return one(); }
  // Closing events are not counted, so a container counts once, at its start.
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return one(); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

// Keys count as well as values: {"a":[1,2]} makes 5 (object, key, array, two numbers), so a limit
// of 4 gives true and 5 gives false. Malformed text ends the count where the error is met, and the
// answer rests on what was counted until then. Nothing is built as a document, which keeps the
// check cheap in memory.
bool jsonValuesBeyond(std::string_view text, std::size_t limit) {
  ValueCounter counter(limit);
  Json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json, /*strict=*/false);
  return counter.count > limit;
}

}  // namespace tarvel
