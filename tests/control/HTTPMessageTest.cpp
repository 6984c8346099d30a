/*
 * Pins down what a request head turns into, which bytes a reply is written as, and which bodies
 * reach the JSON parser. Heads go through HTTPHead::parse first, and the length, keep-alive and
 * token accessors then work on its result, so the trimming done while parsing shapes their
 * answers. Replies are checked both as a whole message with its framing and as a JSON body alone.
 * Most head tests run a table of cases and put the input in the failure trace.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/HTTPMessage.hpp"
#include "model/DisplayHealth.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

TEST(HTTPHeadTest, ParsesRequestLinesAndHeaders) {
  struct Case {
    std::string bytes;
    // Empty in all three for a head that must be refused; the loop decides by `method` alone.
    std::optional<std::string> method, path, version;
  };
  const Case cases[] = {
      {"get /health http/1.1", "GET", "/health", "HTTP/1.1"},
      {"GET /info?a=1&b=2 HTTP/1.1", "GET", "/info", "HTTP/1.1"},
      {"GET /a??b HTTP/1.1", "GET", "/a", "HTTP/1.1"},
      {"GET ?/x?y HTTP/1.1", "GET", "/x", "HTTP/1.1"},
      {"GET ??? HTTP/1.1", "GET", "???", "HTTP/1.1"},
      {"GET /Mixed/Case HTTP/1.1", "GET", "/Mixed/Case", "HTTP/1.1"},
      {"GET /two-words", "GET", "/two-words", "HTTP/1.0"},
      {"GET /x HTTP/1.1 extra words", "GET", "/x", "HTTP/1.1"},
      {"GET  /double-space HTTP/1.1", "GET", "", "/DOUBLE-SPACE"},  // two spaces give an empty word
      {"GET /%20 HTTP/1.1", "GET", "/%20", "HTTP/1.1"},             // never percent-decoded
      {"GET", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"GET /\xff HTTP/1.1", std::nullopt, std::nullopt, std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto head = HTTPHead::parse(c.bytes);
    ASSERT_EQ(head.has_value(), c.method.has_value());
    // A refused head has no expected fields, so going on would dereference empty optionals.
    if (!head) continue;
    EXPECT_EQ(head->method, *c.method);
    EXPECT_EQ(head->path, *c.path);
    EXPECT_EQ(head->version, *c.version);
  }
}

TEST(HTTPHeadTest, HeaderNamesValuesAndDuplicates) {
  // Names are trimmed and lowercased, values trimmed. Both Content-Length lines therefore land on
  // one key, where 9 replaces 7.
  auto head = HTTPHead::parse(
      "GET / HTTP/1.1\r\n  Content-LENGTH \t:  7 \t\r\nno colon here\r\nX-Empty:\r\ncontent-length: 9\r\n"
      "Host: a:b:c\r\nBare\nLine: x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.at("content-length"), "9");  // the later line wins
  EXPECT_EQ(head->headers.at("x-empty"), "");
  EXPECT_EQ(head->headers.at("host"), "a:b:c");  // split at the first colon only
  // A lone LF does not split lines: "Bare\nLine" is one header name.
  EXPECT_EQ(head->headers.count("bare\nline"), 1u);
  // A line without a colon is skipped and does not fail the head.
  EXPECT_EQ(head->headers.count("no colon here"), 0u);
}

// The whole value must be one signed decimal that fits 64 bits; one past INT64_MAX gives nothing
// and is not clamped. Negative numbers do come back, so having a value does not mean having a
// usable length.
TEST(HTTPHeadTest, ContentLengthForms) {
  struct Case {
    std::string value;
    std::optional<int64_t> length;
  };
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"5 bytes", std::nullopt},
      {"0x5", std::nullopt},
      {"1.5", std::nullopt},
      {"1 5", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto head = HTTPHead::parse("PUT / HTTP/1.1\r\nContent-Length: " + c.value);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->contentLength(), c.length);
  }
  // A missing header gives the same empty result as a malformed one.
  EXPECT_EQ(HTTPHead::parse("PUT / HTTP/1.1")->contentLength(), std::nullopt);
}

// HTTP/1.1 stays open unless Connection lists "close", even beside "keep-alive". The other
// versions here, HTTP/2 included, close unless it lists "keep-alive". Tokens are compared without
// regard to case.
TEST(HTTPHeadTest, KeepAliveRules) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", true},
      {"GET / HTTP/1.1\r\nConnection: Close", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, CLOSE", false},
      {"GET / http/1.1\r\nConnection: upgrade", true},
      {"GET / HTTP/1.0", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive", true},
      {"GET /", false},
      {"GET /\r\nConnection: keep-alive", true},
      {"GET / HTTP/2\r\nConnection: nothing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(HTTPHead::parse(c.head)->keepAlive(), c.keepAlive);
  }
}

// The scheme matches in any case and exactly one space ends it; what follows is the token as it
// stands, so a second space becomes part of it.
TEST(HTTPHeadTest, BearerForms) {
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},     {"bEaReR abc def", "abc def"}, {"Bearer  abc", " abc"},
      {"Bearer ", std::nullopt},  // the value is trimmed, so the scheme stands alone
      {"Bearer", std::nullopt},  {"Basic abc", std::nullopt},   {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    std::string text = "GET / HTTP/1.1";
    if (c.authorization) text += "\r\nAuthorization: " + *c.authorization;
    EXPECT_EQ(HTTPHead::parse(text)->bearerToken(), c.token);
  }
}

TEST(HTTPResponseTest, WritesExactlyItsHeadersInOrder) {
  HTTPResponse response = HTTPResponse::error(404, "no route for GET /x");
  // 31 is the byte count of the body. Without the body the header stays but says 0.
  EXPECT_EQ(response.data(false, true),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 31\r\n"
            "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n{\"error\":\"no route for GET /x\"}");
  EXPECT_EQ(response.data(true, false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  // Codes without a phrase of their own fall back to "Error", and 500 is among them.
  for (auto [status, reason] : std::vector<std::pair<int, std::string>>{{100, "Continue"},
                                                                        {201, "Created"},
                                                                        {426, "Upgrade Required"},
                                                                        {431, "Request Header Fields Too Large"},
                                                                        {500, "Error"},
                                                                        {418, "Error"},
                                                                        {503, "Service Unavailable"}})
    EXPECT_EQ(HTTPResponse::reason(status), reason);
}

TEST(HTTPResponseTest, JsonRepliesAreCompactSortedAndNeverNull) {
  // Keys are sorted at each level, and non-ASCII text goes out as plain UTF-8, not as escapes.
  EXPECT_EQ(HTTPResponse::json(200, Json{{"b", 1}, {"a", Json{{"z", true}, {"c", "é"}}}}).body,
            R"({"a":{"c":"é","z":true},"b":1})");
  EXPECT_EQ(HTTPResponse::ok().body, R"({"ok":true})");
  // The message wins over an "error" among the extra keys, the reverse of jsonReply below, where
  // extras win.
  EXPECT_EQ(HTTPResponse::error(409, "msg", Json{{"error", "x"}, {"code", "another"}}).body,
            R"({"code":"another","error":"msg"})");
  // A dictionary that cannot be written keeps its status with an empty object.
  HTTPResponse bad = HTTPResponse::json(202, Json{{"x", std::nan("")}});
  EXPECT_EQ(bad.status, 202);
  EXPECT_EQ(bad.body, "{}");

  DisplayHealth health;
  health.app = "Tarvel Display";
  HTTPResponse typed = jsonReply(health, 200, Json{{"missingMedia", Json::array({"ab"})}, {"app", "over"}});
  Json parsed = parseJson(typed.body).value();
  EXPECT_EQ(parsed["missingMedia"], Json::array({"ab"}));
  EXPECT_EQ(parsed["app"], "over");  // an extra key replaces the record's
  EXPECT_EQ(parsed["layoutRevision"], 0);

  // Infinity has no JSON form. Here the requested 201 gives way to a 500 with an error body,
  // unlike HTTPResponse::json, which kept its 202.
  health.outputs.push_back(
      {"main", DisplayHealth::Output::State::running, std::nullopt, std::numeric_limits<double>::infinity()});
  HTTPResponse failed = jsonReply(health, 201);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"couldn’t encode the reply"})");
  EXPECT_TRUE(jsonObject(health).is_null());
}

// The bound is inclusive: exactly kJsonDepthLimit levels pass and one more fails. The bracket runs
// are balanced, so depth alone refuses them. The string case ends in an escaped quote, which must
// not be taken for the end of the string.
TEST(HTTPBodyTest, DeepNestingIsRefusedBeforeParsing) {
  std::string deep(10'000, '[');
  EXPECT_FALSE(parseBody(deep + std::string(10'000, ']')));
  std::string fine = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
  EXPECT_TRUE(parseBody(fine));
  EXPECT_FALSE(parseBody("[" + fine + "]"));
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(parseBody("{\"a\":\"" + std::string(10'000, '[') + "\\\"\"}"));
  // Shallow but malformed text fails with the same empty result as text nested too deep.
  EXPECT_FALSE(parseBody("not json"));
}

}  // namespace
}  // namespace tarvel
