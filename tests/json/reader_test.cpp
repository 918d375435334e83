/*
 * Feeds the same JSON through three sources of a Reader (a parsed nlohmann tree, raw text, and
 * Content buffered from text) and checks the record or the error sentence that comes out. The
 * table tests go through check_all, which runs each Case by way of as_value, as_text and
 * as_content, using the record readers of records.h. The tests after them take one source at a
 * time: flattened records, text positions, syntax failures, nesting limits and string escapes. The
 * last ones check how describe words a value, what parse_value builds and what capture keeps.
 */
#include "json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/writer.h"
#include "records.h"

namespace corvantis::json {
namespace {

using namespace testing;

// What reading one input gives: the record, or the sentence.
Request minimal(std::string method, std::string url) {
  // Only the two required members are set. The others keep their defaults, so comparing a read
  // record with this one also shows that keys left out of the input changed nothing.
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Sets one member and leaves the other twelve at their defaults, which is what the one-element
// array `["t"]` must read as.
Call targeting(std::string target) {
  Call c;
  c.target = std::move(target);
  return c;
}

// Folds success and failure into one string so a table can hold either. The value itself is
// dropped, so "ok" proves only that reading succeeded; tests that care about the contents
// dereference the result instead.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

// The tree is built first by the library's own parser, which throws on malformed text, so an input
// used here must be well-formed JSON. Its objects hold one value per key, so a repeated key is
// already merged before `read` runs and can't be reported as a duplicate.
template <class T>
Result<T> as_value(std::string_view text, Result<T> (*read)(Reader&)) {
  auto tree = nlohmann::json::parse(text);
  return from_value<T>(tree, read);
}

// Adds nothing to from_text but the signature it shares with as_value and as_content, which lets a
// test loop over the three as plain function pointers.
template <class T>
Result<T> as_text(std::string_view text, Result<T> (*read)(Reader&)) {
  return from_text<T>(text, read);
}

// Buffered content is captured from the text first, as an enclosing record would.
template <class T>
Result<T> as_content(std::string_view text, Result<T> (*read)(Reader&)) {
  // Capturing keeps document order and repeated keys, which is why a duplicate field still fails
  // in this kind although the tree kind accepts it.
  auto content = from_text<Content>(text, [](Reader& in) { return in.capture(); });
  // Malformed text ends here with a sentence that carries a position, and `read` never runs. A
  // failure from from_content below has no position, since the text is gone by then.
  if (!content) return std::move(content).failure();
  return from_content<T>(*content, read);
}

// One input, and what each kind makes of it ("ok" for success). The text
// kind's sentence carries its position.
struct Case {
  // Has to be well-formed JSON, because check_all also hands it to as_value. Broken text belongs
  // in the SyntaxFailures table, which reads from text alone.
  std::string input;
  std::string value;
  std::string text;
  std::string buffered;
};

// The same sentence in all three kinds, the text one at `column` of line 1.
Case same(std::string input, std::string sentence, int column) {
  return {input, sentence, sentence + " at line 1 column " + std::to_string(column), sentence};
}
Case fine(std::string input) { return {input, "ok", "ok", "ok"}; }

// The expectations don't stop at a mismatch, so one run reports each kind that differs for each
// input rather than the first one only.
template <class T>
void check_all(const std::vector<Case>& cases, Result<T> (*read)(Reader&)) {
  for (const auto& c : cases) {
    // The three expectations below print only the sentences; the trace adds the input that
    // produced them to a failure message.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(as_value<T>(c.input, read)), c.value);
    EXPECT_EQ(outcome(as_text<T>(c.input, read)), c.text);
    EXPECT_EQ(outcome(as_content<T>(c.input, read)), c.buffered);
  }
}

// Field names match by exact case, unknown keys are passed over, and a two-element array is read
// by position. Required fields are judged only once the object has ended, so a missing one is
// placed at the closing brace: `{"name":"a"}` gives column 12.
TEST(HeaderReading, SentencesInEachKind) {
  // A scalar of the wrong type is read before it is refused, so `{"name":5` fails at column 9, the
  // digit. A container is refused unread, so `{"name":{}` fails at column 8, just before the
  // brace. A repeated key fails before its colon, with spaces already skipped: 18 becomes 19 when
  // one is added. For an array that is too long, the tree and the buffer know the full length of
  // 3, while text stops at the third element, column 10.
  check_all<Header>(
      {
          fine(R"({"name":"X-A","value":"1"})"),
          fine(R"({"value":"1","name":"X-A"})"),
          fine(R"(["X-A","1"])"),
          fine(R"({"na\u006de":"X-A","\u0076alue":"1"})"),
          fine(R"({"name":"X-A","value":"1","flag":true,"n":5,"o":{"a":[1,{}]},"z":null})"),
          same(R"({"Name":"a","Value":"b"})", "missing field `name`", 24),
          same(R"({"name":"a"})", "missing field `value`", 12),
          same(R"({})", "missing field `name`", 2),
          same(R"({"name":"a","value":null})", "invalid type: null, expected a string", 24),
          same(R"({"name":"a","value":[]})", "invalid type: sequence, expected a string", 20),
          same(R"({"name":{},"value":"b"})", "invalid type: map, expected a string", 8),
          {R"({"name":"a","name":"b","value":"c"})", "ok", "duplicate field `name` at line 1 column 18",
           "duplicate field `name`"},
          {R"({"name":"a","name" :"b","value":"c"})", "ok", "duplicate field `name` at line 1 column 19",
           "duplicate field `name`"},
          // The parsed value visits "name" first; the others go in document order.
          same(R"({"name":5,"value":null})", "invalid type: integer `5`, expected a string", 9),
          {R"({"value":null,"name":5})", "invalid type: integer `5`, expected a string",
           "invalid type: null, expected a string at line 1 column 13", "invalid type: null, expected a string"},
          same("5", "invalid type: integer `5`, expected struct HttpHeader", 1),
          same("-5", "invalid type: integer `-5`, expected struct HttpHeader", 2),
          same("1.5", "invalid type: floating point `1.5`, expected struct HttpHeader", 3),
          same(R"("x")", R"(invalid type: string "x", expected struct HttpHeader)", 3),
          same("null", "invalid type: null, expected struct HttpHeader", 4),
          same("true", "invalid type: boolean `true`, expected struct HttpHeader", 4),
          same("false", "invalid type: boolean `false`, expected struct HttpHeader", 5),
          same("[]", "invalid length 0, expected struct HttpHeader with 2 elements", 2),
          same(R"(["a"])", "invalid length 1, expected struct HttpHeader with 2 elements", 5),
          same(R"([5])", "invalid type: integer `5`, expected a string", 2),
          same(R"(["a",null])", "invalid type: null, expected a string", 9),
          {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array",
           "trailing characters at line 1 column 10", "invalid length 3, expected 2 elements in sequence"},
      },
      read_header);
}


// Header lists accept objects and two-element arrays side by side, and names and values come
// through with their spaces and case unchanged.
TEST(HeaderReading, Lists) {
  // read_headers fills an out parameter, while the three kinds take a function that returns its
  // result, so this wrapper adapts one to the other. The return type is spelled out because
  // `return out` would otherwise deduce a plain vector.
  auto read = [](Reader& in) -> Result<std::vector<Header>> {
    std::vector<Header> out;
    CORVANTIS_TRY(read_headers(in, out));
    return out;
  };
  using List = std::vector<Header>;
  // The three instantiations share one function type, so they can sit in one braced list, and the
  // lambda converts to the function pointer they take because it captures nothing.
  for (auto kind : {as_value<List>, as_text<List>, as_content<List>}) {
    EXPECT_EQ(*kind("[]", read), List{});
    EXPECT_EQ(*kind(R"([{"name":"a","value":"1"},["A","2"]])", read), (List{{"a", "1"}, {"A", "2"}}));
    EXPECT_EQ(*kind(R"([{"name":" X-A ","value":""}])", read), (List{{" X-A ", ""}}));
  }
  // Column 0 for `{}` follows from refusing a container before any of it is consumed. In the third
  // input the stray 5 is the 27th byte: one bracket, 24 bytes of object, a comma, then the digit.
  check_all<List>(
      {
          same("null", "invalid type: null, expected a sequence", 4),
          same("{}", "invalid type: map, expected a sequence", 0),
          same(R"([{"name":"a","value":"b"},5])", "invalid type: integer `5`, expected struct HttpHeader", 27),
          same(R"([{"name":"a"}])", "missing field `value`", 13),
      },
      +read);
}

// Covers required fields, type and range mismatches, and the array form. Only the first two
// elements are required: `["GET"]` fails with length 1, `["GET","u"]` succeeds, and an eighth
// element fails. Whole numbers written as 30000.0 or 1e3 are still floating point and are refused
// for u64.
TEST(RequestReading, SentencesInEachKind) {
  // Supplies both required fields, so the member appended after it is the only thing that can
  // fail. It ends in a comma and must be followed by another member.
  const std::string p = R"({"method":"GET","url":"u",)";  // 26 bytes
  // Builds a case whose failure lies on the last byte of the member's value. For
  // `"timeoutMs":null` that is 26 + 16 = column 42. It fits scalars only; a container is refused
  // before its bracket, so the `[1]` case spells out its own column.
  auto at = [&](std::string member, std::string sentence, std::size_t value_length) {
    return same(p + member + "}", sentence, static_cast<int>(p.size() + member.size() - value_length) +
                                                static_cast<int>(value_length));
  };
  // The integer cases sit on the edges. -9223372036854775808 is the lowest signed 64-bit number
  // and is still named an integer; one lower becomes floating point. 18446744073709551616 is one
  // past the largest unsigned 64-bit number and becomes floating point as well.
  check_all<Request>(
      {
          fine(R"({"method":"GET","url":"u"})"),
          same("{}", "missing field `method`", 2),
          same(R"({"url":"u"})", "missing field `method`", 11),
          same(R"({"method":"GET"})", "missing field `url`", 16),
          same(R"({"method":"GET","URL":"u"})", "missing field `url`", 26),
          // Members are read before missing keys are judged.
          same(R"({"headers":null})", "invalid type: null, expected a sequence", 15),
          at(R"("timeoutMs":null)", "invalid type: null, expected u64", 4),
          at(R"("headers":null)", "invalid type: null, expected a sequence", 4),
          at(R"("bodyBase64":null)", "invalid type: null, expected a string", 4),
          at(R"("disableRedirects":null)", "invalid type: null, expected a boolean", 4),
          at(R"("skipTlsVerification":"true")", R"(invalid type: string "true", expected a boolean)", 6),
          at(R"("disableRedirects":1)", "invalid type: integer `1`, expected a boolean", 1),
          at(R"("timeoutMs":-1)", "invalid value: integer `-1`, expected u64", 2),
          at(R"("timeoutMs":-9223372036854775808)", "invalid value: integer `-9223372036854775808`, expected u64",
             20),
          at(R"("timeoutMs":-9223372036854775809)",
             "invalid type: floating point `-9.223372036854776e+18`, expected u64", 20),
          // The tree library keeps "-0" as the integer 0; read as text it is floating point.
          {p + R"("timeoutMs":-0})", "ok", "invalid type: floating point `-0.0`, expected u64 at line 1 column 40",
           "invalid type: floating point `-0.0`, expected u64"},
          at(R"("timeoutMs":1.5)", "invalid type: floating point `1.5`, expected u64", 3),
          at(R"("timeoutMs":30000.0)", "invalid type: floating point `30000.0`, expected u64", 7),
          at(R"("timeoutMs":1e3)", "invalid type: floating point `1000.0`, expected u64", 3),
          at(R"("timeoutMs":"100")", R"(invalid type: string "100", expected u64)", 5),
          at(R"("timeoutMs":18446744073709551616)",
             "invalid type: floating point `1.8446744073709552e+19`, expected u64", 20),
          // A container is named without being read: the place is its opening bracket.
          same(p + R"("timeoutMs":[1]})", "invalid type: sequence, expected u64", 38),
          {p + R"("url":"b"})", "ok", "duplicate field `url` at line 1 column 31", "duplicate field `url`"},
          fine(p + R"("timeoutms":5,"x":{"a":[null,{}]},"y":null})"),
          same("[]", "invalid length 0, expected struct HttpRequest with 7 elements", 2),
          same(R"(["GET"])", "invalid length 1, expected struct HttpRequest with 7 elements", 7),
          same("[5]", "invalid type: integer `5`, expected a string", 2),
          fine(R"(["GET","u"])"),
          fine(R"(["GET","u",[],"",5,true,false])"),
          {R"(["GET","u",[],"",5,true,false,1])", "invalid length 8, expected fewer elements in array",
           "trailing characters at line 1 column 31", "invalid length 8, expected 7 elements in sequence"},
          same(R"("GET")", R"(invalid type: string "GET", expected struct HttpRequest)", 5),
          same("7", "invalid type: integer `7`, expected struct HttpRequest", 1),
          same("false", "invalid type: boolean `false`, expected struct HttpRequest", 5),
          same("null", "invalid type: null, expected struct HttpRequest", 4),
      },
      read_request);
}

// Checks contents rather than sentences: the same record must come out of each kind, whether
// written as an object or as an array.
TEST(RequestReading, Values) {
  // The spaces and lower case in " get " and " U " must survive, the repeated header name must
  // stay as two entries, and the timeout is the largest value the field can hold.
  auto full = R"({"method":" get ","url":" U ","headers":[{"name":"a","value":"1"},{"name":"a","value":"2"}],)"
              R"("bodyBase64":"aGk=","timeoutMs":18446744073709551615,"disableRedirects":true,)"
              R"("skipTlsVerification":true})";
  // Aggregate initialization goes by the declaration order of Request, so moving a member there
  // changes what these values mean.
  Request want{" get ", " U ", {{"a", "1"}, {"a", "2"}}, "aGk=", UINT64_MAX, true, true};
  for (auto kind : {as_value<Request>, as_text<Request>, as_content<Request>}) {
    EXPECT_EQ(*kind(full, read_request), want);
    EXPECT_EQ(*kind(R"(["GET","u"])", read_request), minimal("GET", "u"));
    // An explicit 0 equals the default, so the record can't be told from one whose input left the
    // key out.
    EXPECT_EQ(*kind(R"({"method":"GET","url":"u","timeoutMs":0})", read_request), minimal("GET", "u"));
    // Array elements go by the order of request_fields, and the nested header uses the array form
    // too.
    EXPECT_EQ(*kind(R"(["GET","u",[["n","v"]],"b",7,true,false])", read_request),
              (Request{"GET", "u", {{"n", "v"}}, "b", 7, true, false}));
  }
  // The later of two equal keys is the one a parsed value holds.
  EXPECT_EQ(as_value<Request>(R"({"method":"GET","url":"a","url":"b"})", read_request)->url, "b");
  // A tree built in code may hold a non-negative count as a signed number.
  nlohmann::json built = {{"method", "GET"}, {"url", "u"}, {"timeoutMs", 5}};
  EXPECT_EQ(from_value<Request>(built, read_request)->timeout_ms, 5u);
}

// No field of Call is required, so both `{}` and `[]` must yield a default record, and a short
// array fills only the leading fields.
TEST(CallReading, AllFieldsDefault) {
  Call empty;
  Call full{"t", "s", "m", {{"k", "v"}}, "{}", 9, true, true, true, "d", "n", true, 4};
  // Lists one value for each entry of call_fields, in that order, and must be kept in step with it
  // and with `full` above.
  const std::string thirteen = R"(["t","s","m",[["k","v"]],"{}",9,true,true,true,"d","n",true,4])";
  for (auto kind : {as_value<Call>, as_text<Call>, as_content<Call>}) {
    EXPECT_EQ(*kind("{}", read_call), empty);
    EXPECT_EQ(*kind("[]", read_call), empty);
    EXPECT_EQ(*kind(R"(["t"])", read_call), targeting("t"));
    EXPECT_EQ(*kind(thirteen, read_call), full);
  }
  // The first input swaps the closing bracket of `thirteen` for a fourteenth element. The original
  // is 62 bytes long, so the new comma takes column 62 and the extra 0 is reported at 63.
  check_all<Call>(
      {
          {thirteen.substr(0, thirteen.size() - 1) + ",0]", "invalid length 14, expected fewer elements in array",
           "trailing characters at line 1 column 63", "invalid length 14, expected 13 elements in sequence"},
          {R"({"target":"a","target":"a"})", "ok", "duplicate field `target` at line 1 column 22",
           "duplicate field `target`"},
          same(R"({"timeoutMs":null})", "invalid type: null, expected u64", 17),
          same(R"({"plaintext":"true"})", R"(invalid type: string "true", expected a boolean)", 19),
          same(R"({"metadata":[{"name":"a"}]})", "missing field `value`", 25),
          same("null", "invalid type: null, expected struct GrpcRequest", 4),
      },
      read_call);
}

// The request's keys beside the enclosing record's own, read from buffered
// content; the enclosing text reader places every failure at its closing brace.
TEST(FlattenedReading, TakesTheRequestKeys) {
  // "other" belongs to neither the enclosing record nor the request and is ignored.
  auto send = from_text<StreamSend>(R"({"method":"GET","callId":"c1","url":"u","other":{"x":1},"headers":[]})",
                                    read_stream_send);
  ASSERT_TRUE(send.ok()) << send.error();
  EXPECT_EQ(send->call_id, "c1");
  EXPECT_EQ(send->request, minimal("GET", "u"));

  struct Bad {
    std::string input, sentence;
  };
  // The sentences are those of buffered content, such as "expected 2 elements in sequence" for a
  // header with three elements, even though the outer input is text.
  for (const auto& [input, sentence] : std::vector<Bad>{
           {R"({"callId":"c","method":"GET","url":"a","url":"b"})", "duplicate field `url`"},
           {R"({"callId":"c","url":"u"})", "missing field `method`"},
           {R"({"callId":"c","method":"GET","url":"u","timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"callId":"c","method":"GET","url":"u","headers":[[1]]} )", "invalid type: integer `1`, expected a string"},
           {R"({"callId":"c","method":"GET","url":"u","headers":[["a","b","c"]]})",
            "invalid length 3, expected 2 elements in sequence"},
           {R"({"callId":"c","method":"GET","url":"u","headers":["a","b","c"]})",
            "invalid type: string \"a\", expected struct HttpHeader"},
       }) {
    // rfind counts from 0 and columns from 1, hence the + 1. The length of the input wouldn't do,
    // since one case ends in a space after the brace. For `{"callId":"c","url":"u"}` the result is
    // 24.
    auto end = input.rfind('}') + 1;
    EXPECT_EQ(outcome(from_text<StreamSend>(input, read_stream_send)),
              sentence + " at line 1 column " + std::to_string(end))
        << input;
  }

  // Calls the flattened reader directly to see what it does to the list it is given: it takes out
  // the members it recognizes and leaves the others in their order, so an enclosing record can
  // still look at them.
  std::vector<std::pair<std::string, Content>> members;
  Content text;
  text.type = Content::Type::string;
  text.string = "v";
  members = {{"keep", text}, {"method", text}, {"url", text}, {"also", text}};
  auto request = read_record_flattened(members, request_spec);
  ASSERT_TRUE(request.ok()) << request.error();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "keep");
  EXPECT_EQ(members[1].first, "also");
}

TEST(TextReading, PositionsCountLinesAndBytes) {
  EXPECT_EQ(outcome(as_text<Request>("{\n  \"method\": \"GET\"\n}", read_request)),
            "missing field `url` at line 3 column 1");
  EXPECT_EQ(outcome(as_text<Request>("{\n  \"method\": \"GET\",\n  \"url\": 5}", read_request)),
            "invalid type: integer `5`, expected a string at line 3 column 10");
  // Columns count bytes, not characters.
  EXPECT_EQ(outcome(as_text<Header>("{\"name\":\"\xc3\xa9\",\"value\":1}", read_header)),
            "invalid type: integer `1`, expected a string at line 1 column 22");
  // Space, tab, carriage return and line feed are accepted both before and after the value.
  EXPECT_EQ(outcome(as_text<Request>(" \t\r\n{\"method\":\"GET\",\"url\":\"u\"} \n\t", read_request)), "ok");
}

// Accepts a value of any type, so with this reader a failure comes from the syntax, a number's
// range or the nesting, never from a type mismatch.
Result<Content> capture(Reader& in) { return in.capture(); }

// Running out of input is placed at the last byte there is, so empty text gives column 0. An
// unexpected byte is placed at that byte.
TEST(TextReading, SyntaxFailures) {
  struct Syntax {
    std::string input, sentence;
  };
  const std::vector<Syntax> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tx", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\uZZZZ")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ea", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(from_text<Content>(c.input, capture)), c.sentence) << c.input;

  // Values passed over are still checked.
  const std::string p = R"({"method":"GET","url":"u","x":)";
  // "x" is no field of Request, so its value is skipped instead of captured. The prefix is 30
  // bytes long, so a column here is 30 more than the value would give alone: `01` fails at 2 by
  // itself and at 32 here.
  for (const auto& [bad, sentence] : std::vector<Syntax>{
           {"[1,}", "expected value at line 1 column 34"},
           {"\"\xff\"", "invalid unicode code point at line 1 column 33"},
           {R"("\q")", "invalid escape at line 1 column 33"},
           {R"({"a" 1})", "expected `:` at line 1 column 36"},
           {"01", "invalid number at line 1 column 32"},
           {"[1 2]", "expected `,` or `]` at line 1 column 34"},
           {"{1:1}", "key must be a string at line 1 column 32"},
       })
    EXPECT_EQ(outcome(from_text<Request>(p + bad + "}", read_request)), sentence) << bad;
  // ...but a number passed over is not built, so it cannot be out of range.
  EXPECT_EQ(outcome(from_text<Request>(p + "1e400}", read_request)), "ok");
}

TEST(TextReading, DepthLimit) {
  // nested(2) is `[[]]`. Opening brackets come first, so the column of a depth failure equals the
  // level at which it occurred.
  auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
  // 127 levels are the most that capture accepts; the 128th opening bracket is refused as soon as
  // it is met.
  EXPECT_EQ(outcome(from_text<Content>(nested(127), capture)), "ok");
  EXPECT_EQ(outcome(from_text<Content>(nested(128), capture)), "recursion limit exceeded at line 1 column 128");
  // A value passed over may nest without limit and costs no stack.
  EXPECT_EQ(outcome(from_text<Request>(R"({"method":"GET","url":"u","x":)" + nested(100000) + "}", read_request)),
            "ok");
}

// A tree can be built in code without passing the text reader's limit, so capturing from one has
// to enforce the same bound itself. The sentence has no position, as a tree has none to give.
TEST(ValueReading, CaptureNestsNoDeeperThanText) {
  // The innermost empty array counts as the first level, so the loop starts at 1 and nested(1) is
  // `[]`. array() guarantees a wrapping array, whereas bare braces around a single json value may
  // just copy it.
  auto nested = [](int depth) {
    nlohmann::json value = nlohmann::json::array();
    for (int i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
    return value;
  };
  EXPECT_EQ(outcome(from_value<Content>(nested(127), capture)), "ok");
  EXPECT_EQ(outcome(from_value<Content>(nested(128), capture)), "recursion limit exceeded");
}

// The raw literal hands the backslashes to the reader undecoded. The surrogate pair D83D DE00 must
// join into one four-byte UTF-8 character, not two separate ones.
TEST(TextReading, StringsDecodeEscapes) {
  auto read = [](Reader& in) { return in.string(); };
  EXPECT_EQ(*from_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", read),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Multi-byte characters, an unescaped slash and byte 0x7f pass through as they are; JSON
  // requires escapes only for control characters below 0x20, the quote and the backslash.
  EXPECT_EQ(*from_text<std::string>("\"\xe2\x82\xac/\x7f\"", read), "\xe2\x82\xac/\x7f");
  // Three mebibytes without a single escape, so a long plain run has to come through whole.
  std::string big(3 << 20, 'A');
  EXPECT_EQ(*from_text<std::string>("\"" + big + "\"", read), big);
}

// Fixes the wording of values inside error sentences, where a floating-point number must stay
// recognizable as one: 30000.0 keeps its ".0" and negative zero keeps its sign.
TEST(Describe, Numbers) {
  struct Float {
    double value;
    const char* text;
  };
  // Among these values plain notation runs from 1e-5 to 1e15, while 1e-6 and 1e16 switch to an
  // exponent. Positive exponents carry a plus sign.
  for (auto [value, text] : std::vector<Float>{{1.5, "1.5"},
                                               {30000.0, "30000.0"},
                                               {-0.0, "-0.0"},
                                               {0.1, "0.1"},
                                               {0.0001, "0.0001"},
                                               {1e-5, "0.00001"},
                                               {1e-6, "1e-6"},
                                               {1e-7, "1e-7"},
                                               {1.5e-7, "1.5e-7"},
                                               {1e15, "1000000000000000.0"},
                                               {1e16, "1e+16"},
                                               {1e300, "1e+300"},
                                               {123456789012345680000.0, "1.2345678901234568e+20"}}) {
    EXPECT_EQ(describe(nlohmann::json(value)), std::string("floating point `") + text + "`");
  }
  EXPECT_EQ(describe(nlohmann::json(-1.0 / 0.0)), "floating point `-inf`");
  // Signed and unsigned integers are worded alike, so the sentence doesn't depend on how the tree
  // stores the number.
  EXPECT_EQ(describe(nlohmann::json(std::uint64_t{5})), "integer `5`");
  EXPECT_EQ(describe(nlohmann::json(-5)), "integer `-5`");
  // The string is shown as a JSON literal, with its quote and line break escaped, which keeps the
  // sentence on one line.
  EXPECT_EQ(describe(nlohmann::json("a\"b\n")), R"(string "a\"b\n")");
  EXPECT_EQ(describe(nlohmann::json::array()), "sequence");
  EXPECT_EQ(describe(nlohmann::json::object()), "map");
  EXPECT_EQ(describe(Content{}), "null");
}

// The second "b" replaces the first, and keys come out sorted because the tree orders them.
// 18446744073709551616 doesn't fit 64 bits and turns into a floating-point number.
TEST(ParseValue, LikeAParsedValue) {
  auto value = parse_value(R"({"b":1,"a":[-2,1.5,"x",null,true,-0,18446744073709551616],"b":{"c":2}})");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(to_text(*value), R"({"a":[-2,1.5,"x",null,true,-0.0,1.8446744073709552e+19],"b":{"c":2}})");
  EXPECT_TRUE((*value)["a"][0].is_number_integer());
  // Element 5 is the -0. It has to be floating point here, unlike in a tree from the library's own
  // parser, which stores the integer 0.
  EXPECT_TRUE((*value)["a"][5].is_number_float());
  EXPECT_EQ(outcome(parse_value(R"({"a":1,})")), "trailing comma at line 1 column 8");
  // The brackets are never closed, yet the failure is the depth and not the end of input: the
  // limit is checked on the way down.
  EXPECT_EQ(outcome(parse_value(std::string(128, '['))), "recursion limit exceeded at line 1 column 128");
}

// Unlike a tree, buffered content holds an object as a list of pairs, so both "b" entries remain,
// one on each side of "a". Duplicate detection after buffering depends on this.
TEST(Capture, KeepsOrderAndRepeatedKeys) {
  auto content = from_text<Content>(R"({"b":1,"a":[-2,1.5,"x",null,true],"b":{}})", capture);
  ASSERT_TRUE(content.ok()) << content.error();
  // The size has to hold before the entries are indexed, so this stops the test on a mismatch
  // where a plain expectation would go on.
  ASSERT_EQ(content->map.size(), 3u);
  EXPECT_EQ(content->map[0].first, "b");
  EXPECT_EQ(content->map[1].first, "a");
  EXPECT_EQ(content->map[2].first, "b");
  const auto& items = content->map[1].second.sequence;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].type, Content::Type::signed_integer);
  EXPECT_EQ(items[0].i, -2);
  EXPECT_EQ(items[1].type, Content::Type::floating);
  EXPECT_EQ(items[2].string, "x");
  EXPECT_EQ(items[3].type, Content::Type::null);
  EXPECT_TRUE(items[4].boolean);
}

}  // namespace
}  // namespace corvantis::json
