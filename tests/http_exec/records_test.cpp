/*
 * Checks how HTTP request records and header lists are read from JSON and how responses are
 * written as JSON. Input reaches the readers as a parsed nlohmann value, as raw text, or as
 * content captured first and read afterwards, and these routes differ on duplicate keys, key
 * order, overlong arrays and error positions. Thin wrappers give each route the same Result shape,
 * outcome() reduces that to "ok" or the error sentence, and tables compare the sentences route by
 * route. The writer tests compare whole strings, which pins member order, escaping and the
 * presence of optional members.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_exec/http_exec.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvantis::http_exec {
namespace {

// nlohmann builds the whole value before the reader runs, so repeated keys have already collapsed
// and no text position is left to report. Malformed JSON would throw out of parse() instead of
// coming back as a failed Result, so the inputs here must be well formed.
Result<HttpRequest> from_value(std::string_view text) {
  return json::from_value<HttpRequest>(nlohmann::json::parse(text), read_http_request);
}
// Reads straight from the text, so the reader meets members in written order, notices a repeated
// key and can add the position to its error.
Result<HttpRequest> from_text(std::string_view text) { return json::from_text<HttpRequest>(text, read_http_request); }

// Captures the object without interpreting it, then lets the request reader pick its members out
// of the captured list. If the caller passes `left`, it receives the keys nobody claimed, in their
// original order.
Result<HttpRequest> flattened(std::string_view text, std::vector<std::string>* left = nullptr) {
  auto content = json::from_text<json::Content>(text, [](json::Reader& in) { return in.capture(); });
  EXPECT_TRUE(content.ok());
  auto members = std::move(content->map);
  auto request = read_http_request_flattened(members);
  // The reader removes what it takes from `members`, so the remaining keys can be collected only
  // after it has run.
  if (left)
    for (auto& [key, value] : members) left->push_back(key);
  return request;
}

Result<std::vector<HttpHeader>> headers_from_value(std::string_view text) {
  return json::from_value<std::vector<HttpHeader>>(nlohmann::json::parse(text), read_header_list);
}
Result<std::vector<HttpHeader>> headers_from_text(std::string_view text) {
  return json::from_text<std::vector<HttpHeader>>(text, read_header_list);
}
// The buffered route keeps repeated keys and written order as the text route does, but its errors
// carry no position.
Result<std::vector<HttpHeader>> headers_from_content(std::string_view text) {
  auto content = json::from_text<json::Content>(text, [](json::Reader& in) { return in.capture(); });
  EXPECT_TRUE(content.ok());
  return json::from_content<std::vector<HttpHeader>>(*content, read_header_list);
}

// Success is reduced to a bare "ok", so a table row that passes says nothing about the values
// read; separate tests compare those.
std::string outcome(const Result<HttpRequest>& r) { return r.ok() ? "ok" : r.error(); }
std::string outcome(const Result<std::vector<HttpHeader>>& r) { return r.ok() ? "ok" : r.error(); }

// The rows whose columns differ matter most. For [{"value":null,"name":5}] the parsed value visits
// keys sorted, so `name` comes first and the integer 5 is reported, while the other two routes
// keep written order and report the null. A three-element pair fails on all routes, each with its
// own wording. A repeated `name` is an error wherever both copies are still visible.
TEST(ReadHeaderList, FormsAndFailuresInEveryKind) {
  struct Case {
    const char* json;
    const char* value;    // parsed value
    const char* text;     // JSON text (position suffix checked by prefix)
    const char* content;  // buffered content
  } cases[] = {
      {R"([{"name":"X-A","value":"1"}])", "ok", "ok", "ok"},
      {R"([{"value":"1","name":"X-A"}])", "ok", "ok", "ok"},
      {R"([["X-A","1"]])", "ok", "ok", "ok"},
      {R"([{"name":"X-A","value":"1","flag":true,"n":5,"o":{"a":[]}}])", "ok", "ok", "ok"},
      {R"([])", "ok", "ok", "ok"},
      {R"([{"Name":"X","Value":"1"}])", "missing field `name`", "missing field `name`", "missing field `name`"},
      {R"([{"name":"X"}])", "missing field `value`", "missing field `value`", "missing field `value`"},
      {R"([{}])", "missing field `name`", "missing field `name`", "missing field `name`"},
      {R"([{"name":"X","value":null}])", "invalid type: null, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"([{"value":null,"name":5}])", "invalid type: integer `5`, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"([{"name":"a","name":"b","value":"1"}])", "ok", "duplicate field `name`", "duplicate field `name`"},
      {R"([[]])", "invalid length 0, expected struct HttpHeader with 2 elements",
       "invalid length 0, expected struct HttpHeader with 2 elements",
       "invalid length 0, expected struct HttpHeader with 2 elements"},
      {R"([["X"]])", "invalid length 1, expected struct HttpHeader with 2 elements",
       "invalid length 1, expected struct HttpHeader with 2 elements",
       "invalid length 1, expected struct HttpHeader with 2 elements"},
      {R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {R"([{"name":"a","value":"1"},7])", "invalid type: integer `7`, expected struct HttpHeader",
       "invalid type: integer `7`, expected struct HttpHeader",
       "invalid type: integer `7`, expected struct HttpHeader"},
      {R"(null)", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {R"({"name":"a","value":"1"})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(outcome(headers_from_value(c.json)), c.value);
    auto text = outcome(headers_from_text(c.json));
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    // Only failures carry a position. The inputs in this table have no line breaks, so the line is
    // 1 throughout; the column is left open.
    if (std::string_view(c.text) != "ok") {
      EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
    }
    // Compared whole, not by prefix, so a position slipping into a buffered error would fail here.
    EXPECT_EQ(outcome(headers_from_content(c.json)), c.content);
  }
}

// Names and values must come through without trimming, case folding or merging: `x-a` and `X-A`
// stay two entries in their given order. The list also mixes the object form and the pair form,
// which is allowed element by element.
TEST(ReadHeaderList, KeepsTextsAndOrderUnchanged) {
  auto list = headers_from_value(R"([{"name":"  X-Mixed Case ","value":""},["x-a","1"],["X-A","2"]])");
  ASSERT_TRUE(list.ok());
  std::vector<HttpHeader> expected{{"  X-Mixed Case ", ""}, {"x-a", "1"}, {"X-A", "2"}};
  EXPECT_EQ(*list, expected);
  // A parsed value keeps the later of two equal keys.
  auto later = headers_from_value(R"([{"name":"a","name":"b","value":"1"}])");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)[0].name, "b");
}

// Only `method` and `url` are required. The other members fall back to an empty list, an empty
// string, 0 or false, and the spaces around the two texts are kept.
TEST(ReadHttpRequest, DefaultsAndFullRecord) {
  auto minimal = from_value(R"({"method":" get ","url":" http://x/ "})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*minimal, (HttpRequest{" get ", " http://x/ ", {}, "", 0, false, false}));

  // The timeout is 2^64 - 1, the largest u64. A detour through a signed integer or a double would
  // change it, so the comparison below also guards the number path.
  const char* full = R"({"method":"POST","url":"http://x/","headers":[["a","b"]],"bodyBase64":"aGk=",
      "timeoutMs":18446744073709551615,"disableRedirects":true,"skipTlsVerification":true})";
  HttpRequest expected{"POST", "http://x/", {{"a", "b"}}, "aGk=", 18446744073709551615ull, true, true};
  for (auto read : {from_value, from_text}) {
    auto r = read(full);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expected);
  }
  // The array form assigns by position, in the order method, url, headers, bodyBase64, timeoutMs,
  // disableRedirects, skipTlsVerification. Reordering the fields read would break callers that
  // send arrays.
  auto array = from_value(R"(["POST","http://x/",[["a","b"]],"aGk=",18446744073709551615,true,true])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, expected);
  // An array may stop after the two required elements, and the rest take their defaults. With none
  // or one it fails, as the next test's table shows.
  auto pair = from_text(R"(["GET","http://x/"])");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (HttpRequest{"GET", "http://x/", {}, "", 0, false, false}));
  // An explicit 0 and an absent timeout give equal records, so code behind the reader cannot tell
  // them apart.
  EXPECT_EQ(*from_value(R"({"method":"GET","url":"u","timeoutMs":0})"), *from_value(R"({"method":"GET","url":"u"})"));
}

// Unknown keys are skipped, so the misspelt `timeoutms` reads as "ok" and the timeout keeps its
// default. Null does not count as absent, and nothing is converted: "30000" is no u64 and 1 is no
// boolean. A bad value is reported before a missing member, which is why {"headers":null}
// complains about the null and not about `method`.
TEST(ReadHttpRequest, Failures) {
  struct Case {
    const char* json;
    const char* value;
    const char* text;  // prefix; a position follows
  } cases[] = {
      {R"({})", "missing field `method`", "missing field `method`"},
      {R"({"url":"u"})", "missing field `method`", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `url`", "missing field `url`"},
      {R"({"method":"GET","URL":"u"})", "missing field `url`", "missing field `url`"},
      {R"({"method":"GET","url":"u","timeoutms":5})", "ok", "ok"},
      {R"({"method":"GET","url":"u","x":null,"y":{"z":[1]}})", "ok", "ok"},
      {R"({"method":"GET","url":"u","timeoutMs":null})", "invalid type: null, expected u64",
       "invalid type: null, expected u64"},
      {R"({"method":"GET","url":"u","headers":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {R"({"method":"GET","url":"u","bodyBase64":null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string"},
      {R"({"method":"GET","url":"u","disableRedirects":null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean"},
      {R"({"method":"GET","url":"u","timeoutMs":-1})", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u64"},
      {R"({"method":"GET","url":"u","timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"method":"GET","url":"u","timeoutMs":"30000"})", "invalid type: string \"30000\", expected u64",
       "invalid type: string \"30000\", expected u64"},
      {R"({"method":"GET","url":"u","disableRedirects":"true"})",
       "invalid type: string \"true\", expected a boolean", "invalid type: string \"true\", expected a boolean"},
      {R"({"method":"GET","url":"u","skipTlsVerification":1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"headers":null})", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {R"({"method":"GET","url":"a","url":"b"})", "ok", "duplicate field `url`"},
      {R"({"method":"GET","url":"u","headers":[1]})", "invalid type: integer `1`, expected struct HttpHeader",
       "invalid type: integer `1`, expected struct HttpHeader"},
      {R"([])", "invalid length 0, expected struct HttpRequest with 7 elements",
       "invalid length 0, expected struct HttpRequest with 7 elements"},
      {R"(["GET"])", "invalid length 1, expected struct HttpRequest with 7 elements",
       "invalid length 1, expected struct HttpRequest with 7 elements"},
      {R"([5])", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {R"(["GET","u",[],"",0,false,false,1])", "invalid length 8, expected fewer elements in array",
       "trailing characters"},
      {R"("GET")", "invalid type: string \"GET\", expected struct HttpRequest",
       "invalid type: string \"GET\", expected struct HttpRequest"},
      {R"(null)", "invalid type: null, expected struct HttpRequest", "invalid type: null, expected struct HttpRequest"},
      {R"(true)", "invalid type: boolean `true`, expected struct HttpRequest",
       "invalid type: boolean `true`, expected struct HttpRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(outcome(from_value(c.json)), c.value);
    auto text = outcome(from_text(c.json));
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    // Rows that succeed give exactly "ok"; the position is demanded only where an error sentence
    // is expected.
    if (std::string_view(c.text) != "ok") {
      EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    }
  }
  // The later of two members wins in a parsed value.
  EXPECT_EQ(from_value(R"({"method":"GET","url":"a","url":"b"})")->url, "b");
}

// The request's members share one object with those of another record, here `callId` and `extra`.
// The reader must take its own and leave the others in place and in order, so that they can still
// be read or rejected elsewhere.
TEST(ReadHttpRequest, FlattenedTakesOnlyItsKeys) {
  std::vector<std::string> left;
  auto r = flattened(R"({"callId":"c1","method":"GET","extra":{"a":1},"url":"http://x/","timeoutMs":5})", &left);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (HttpRequest{"GET", "http://x/", {}, "", 5, false, false}));
  EXPECT_EQ(left, (std::vector<std::string>{"callId", "extra"}));

  // Captured members keep both copies of a key, so the duplicate is an error here although the
  // parsed value accepts it. These comparisons are exact, which also shows that no position is
  // added.
  EXPECT_EQ(outcome(flattened(R"({"callId":"c","method":"GET","url":"a","url":"b"})")), "duplicate field `url`");
  EXPECT_EQ(outcome(flattened(R"({"callId":"c","url":"a"})")), "missing field `method`");
  // The headers inside a flattened request use the buffered route's wording, the same sentence as
  // in the content column of the header table.
  EXPECT_EQ(outcome(flattened(R"({"method":"GET","url":"a","headers":[["a","b","c"]]})")),
            "invalid length 3, expected 2 elements in sequence");
}

// A response with every member set, shared by both writer tests. Changing a value here means
// changing the expected strings in both.
HttpResponse full_response() {
  HttpResponse r;
  r.status_code = 200;
  r.status = "200 OK";
  // The second value combines the cases an escaper must tell apart: a quote, a backslash, a
  // control character (0x01) and the two UTF-8 bytes of é. The first three are escaped, the last
  // is written as it is.
  r.headers = {{"content-type", "text/plain"}, {"x-q", "a\"b\\c\x01\xc3\xa9"}};
  r.body_base64 = "aGk=";
  // More than 32 bits can hold (the largest such value is 4294967295), so a narrowing in either
  // writer would show.
  r.duration_ms = 5000000000ull;
  r.truncated = true;
  r.timings = {1.2, 0.5, 1.7, "HTTP/2", true};
  r.stream_stopped = true;
  return r;
}

// The text writer follows a fixed member order, unlike the value form, whose keys come out sorted.
// Comparing whole strings catches a moved member as well as a stray space.
TEST(ResponseWriters, TextFormIsCompactAndInDeclaredOrder) {
  auto r = full_response();
  EXPECT_EQ(to_json_text(r),
            R"({"statusCode":200,"status":"200 OK","headers":[{"name":"content-type","value":"text/plain"},)"
            R"({"name":"x-q","value":"a\"b\\c\u0001é"}],"bodyBase64":"aGk=","durationMs":5000000000,)"
            R"("truncated":true,"timings":{"waitMs":1.2,"downloadMs":0.5,"totalMs":1.7,"protocol":"HTTP/2",)"
            R"("coarse":true},"streamStopped":true})");
  // False is a value of its own and is written; only an unset `stream_stopped` leaves the member
  // out, as the 204 response below shows.
  r.stream_stopped = false;
  EXPECT_TRUE(to_json_text(r).ends_with(R"("coarse":true},"streamStopped":false})"));
  // In pieces, the body apart: the same text once joined.
  const std::string text = to_json_text(r);
  auto pieces = to_json_text_pieces(HttpResponse(r));
  EXPECT_EQ(pieces.body, "aGk=");
  // The cut falls right after the body's opening quote, so the tail has to begin with the closing
  // one. The body is joined in unescaped, which works because base64 has no character that JSON
  // escapes. Comparing the joined pieces with the whole text would reveal a lost or doubled quote.
  EXPECT_TRUE(pieces.head.ends_with(R"("bodyBase64":")"));
  EXPECT_EQ(pieces.head + pieces.body + pieces.tail, text);

  // Members left at their defaults are still written: an empty list, an empty body, a duration of
  // 0 and `truncated` false.
  HttpResponse whole;
  whole.status_code = 204;
  whole.status = "204 No Content";
  whole.timings = {0.1, 2.5, 2.6, "HTTP/1.1", true};
  EXPECT_EQ(to_json_text(whole),
            R"({"statusCode":204,"status":"204 No Content","headers":[],"bodyBase64":"","durationMs":0,)"
            R"("truncated":false,"timings":{"waitMs":0.1,"downloadMs":2.5,"totalMs":2.6,"protocol":"HTTP/1.1",)"
            R"("coarse":true}})");

  // 4294967296 is 2^32, one past the 32-bit range.
  EXPECT_EQ(to_json_text(HttpStreamChunk{"ZGF0YQ==", 4294967296ull}), R"({"bodyBase64":"ZGF0YQ==","atMs":4294967296})");
}

// nlohmann objects keep their keys sorted, hence `status` before `statusCode` and `coarse` first
// within the timings. Both forms must still describe the same data, so the text is parsed back and
// compared with the value.
TEST(ResponseWriters, ValueFormSortsKeysAndReadsBack) {
  auto r = full_response();
  auto value = to_json_value(r);
  EXPECT_EQ(json::to_text(value),
            R"({"bodyBase64":"aGk=","durationMs":5000000000,"headers":[{"name":"content-type","value":"text/plain"},)"
            R"({"name":"x-q","value":"a\"b\\c\u0001é"}],"status":"200 OK","statusCode":200,"streamStopped":true,)"
            R"("timings":{"coarse":true,"downloadMs":0.5,"protocol":"HTTP/2","totalMs":1.7,"waitMs":1.2},)"
            R"("truncated":true})");
  // The printed text cannot show how a number is stored, so the kinds are checked directly: counts
  // unsigned, times floating.
  EXPECT_TRUE(value["statusCode"].is_number_unsigned());
  EXPECT_TRUE(value["timings"]["waitMs"].is_number_float());
  EXPECT_EQ(nlohmann::json::parse(to_json_text(r)), value);

  // An unset optional must leave the key out altogether, not write it as null.
  r.stream_stopped.reset();
  EXPECT_FALSE(to_json_value(r).contains("streamStopped"));
  EXPECT_EQ(json::to_text(to_json_value(HttpStreamChunk{"eA==", 7})), R"({"atMs":7,"bodyBase64":"eA=="})");
  // A default-made nlohmann value is null, so a writer that merely appended to one would print
  // null for an empty list.
  EXPECT_EQ(json::to_text(to_json_value(std::vector<HttpHeader>{})), "[]");
}

}  // namespace
}  // namespace corvantis::http_exec
