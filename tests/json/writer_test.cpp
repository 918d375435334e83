/*
 * Checks the JSON text that the writers produce, by comparing it with literals and with what the
 * nlohmann library writes or reads back. TextWriter is driven by chained calls, append_quoted and
 * quoted_size by random strings, and to_text and to_pretty_text by small trees.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace corvantis::json {
namespace {

// Keys must come out as written, unsorted, with commas placed by the writer. Raw text is inserted
// as it stands.
TEST(TextWriter, MembersInTheOrderWritten) {
  TextWriter w;
  w.begin_object()
      .key("z").string("x")
      .key("headers").begin_array().end_array()
      .key("list").begin_array().begin_object().key("name").string("a").end_object().number(std::uint64_t{1}).end_array()
      .key("u").number(UINT64_MAX)
      .key("i").number(std::int64_t{-2})
      .key("f").number(12.3)
      .key("t").boolean(true)
      .key("n").null()
      .key("raw").raw(R"({"a":1})")
      .key("empty").begin_object().end_object()
      .key("b64").base64_string("aGk+/w==")
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"z":"x","headers":[],"list":[{"name":"a"},1],"u":18446744073709551615,"i":-2,"f":12.3,)"
            R"("t":true,"n":null,"raw":{"a":1},"empty":{},"b64":"aGk+/w=="})");
}

TEST(TextWriter, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // 5e-324 is the smallest positive double. Infinity has no JSON form and is written as null.
  for (auto [value, text] : std::vector<Case>{{30000.0, "30000.0"}, {0.1, "0.1"}, {12.3, "12.3"}, {0.0, "0.0"},
                                              {-1.5, "-1.5"}, {1e300, "1e+300"}, {5e-324, "5e-324"},
                                              {1.0 / 0.0, "null"}}) {
    TextWriter w;
    w.number(value);
    EXPECT_EQ(w.text(), text);
    // Reading the text back must give exactly the same double; null has no number to compare.
    if (std::string(text) != "null") {
      EXPECT_EQ(nlohmann::json::parse(w.text()).get<double>(), value);
    }
  }
}

TEST(AppendQuoted, Escapes) {
  std::string out;
  // The explicit length of 15 keeps the embedded zero byte and the z after it, which a plain
  // literal would drop.
  append_quoted(out, std::string("\"\\\b\f\n\r\t\x01\x1f/\x7f\xc3\xa9\0z", 15));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xc3\xa9\\u0000z\"");
}

// Whatever the mix and wherever the escapes fall, the literal is the one the
// JSON library writes.
TEST(AppendQuoted, AgreesWithTheLibrary) {
  // A fixed seed repeats the same strings on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  const std::string alphabet = "abcXYZ019+/=\"\\\n\t\x01\x1f";
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, so the empty string can come up too.
    std::string s(random() % 40, ' ');
    for (auto& c : s) c = alphabet[random() % alphabet.size()];
    std::string out;
    append_quoted(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump()) << s;
    // The size counts the quotes and escapes: a"b needs 6 bytes.
    EXPECT_EQ(quoted_size(s), out.size()) << s;
  }
}

// Trees come out sorted by key, unlike TextWriter's output.
TEST(ValueForm, SortedCompactAndPretty) {
  nlohmann::json v = {{"statusCode", 200}, {"bodyBase64", ""}, {"headers", nlohmann::json::array()},
                      {"timings", {{"waitMs", 1.5}, {"coarse", true}}}};
  EXPECT_EQ(to_text(v), R"({"bodyBase64":"","headers":[],"statusCode":200,"timings":{"coarse":true,"waitMs":1.5}})");
  EXPECT_EQ(to_pretty_text(nlohmann::json{{"b", 1}, {"a", {1, 2}}}),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
  // An invalid byte does not throw out of the writer.
  EXPECT_EQ(to_text(nlohmann::json("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace corvantis::json
