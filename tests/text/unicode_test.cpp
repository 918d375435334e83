#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"\xC3\xA9", true},                  // é
      {"\xE2\x82\xAC", true},              // €
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xED\x9F\xBF", true},              // U+D7FF
      {"\xEE\x80\x80", true},              // U+E000
      {"\xC3", false},                     // truncated
      {"\xE2\x82", false},                 // truncated
      {"\xF0\x9F\x98", false},             // truncated
      {"abcdefgh\xF0\x9F\x98", false},     // truncated after the fast path
      {"\xC0\xAF", false},                 // overlong
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong
      {"\xF0\x80\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},             // U+D800
      {"\xED\xBF\xBF", false},             // U+DFFF
      {"\xF4\x90\x80\x80", false},         // U+110000
      {"\xF5\x80\x80\x80", false},         // lead byte past the range
      {"\xFF", false},
      {"\x80", false},                     // lone continuation
      {"\xC3\xA9\xA9", false},             // one continuation too many
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"valid \xC3\xA9 text", "valid \xC3\xA9 text"},
      {"\xC3", R},
      {"a\xE2\x82z", "a" + R + "z"},
      {"\xF0\x9F\x98", R},
      {"\xE0\x80", R + R},  // E0 cannot be followed by 80: two subparts
      {"\xF4\x90\x80\x80", R + R + R + R},
      // The examples of the Unicode standard's discussion of U+FFFD substitution.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R + R + R + R + R + "A" + R + R + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(Trim, StripsEachWhiteSpaceCharacter) {
  const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                         "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                         "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* w : white) {
    std::string s = std::string(w) + w + "x y" + w;
    EXPECT_EQ(trim(s), "x y") << testing::PrintToString(w);
    EXPECT_EQ(trim(std::string(w) + w), "") << testing::PrintToString(w);
  }
  // Look-alikes that are not White_Space stay.
  const char* kept[] = {"\xE2\x80\x8B" /* U+200B */, "\xE2\x81\xA0" /* U+2060 */, "\xEF\xBB\xBF" /* U+FEFF */,
                        "\xE1\xA0\x8E" /* U+180E */, "\x1F"};
  for (const char* k : kept) {
    std::string s = std::string(k) + "x" + k;
    EXPECT_EQ(trim(s), s) << testing::PrintToString(k);
  }
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");  // a multi-byte character next to the blank
}

TEST(ToUpper, FullMappings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"get", "GET"},
      {"Patch", "PATCH"},
      {"purge-1_x", "PURGE-1_X"},
      // Every character whose upper case is made only of ASCII letters.
      {"stra\xC3\x9F" "e", "STRASSE"},  // ß
      {"\xC4\xB1", "I"},                // dotless i
      {"\xC5\xBF", "S"},                // long s
      {"\xEF\xAC\x80", "FF"},
      {"\xEF\xAC\x81x", "FIX"},
      {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"},
      {"\xEF\xAC\x84", "FFL"},
      {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
      {"\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},  // ας
      {"\xC5\x89", "\xCA\xBCN"},                 // ŉ
      {"\xC7\x85", "\xC7\x84"},                  // title-case Dž
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, outside the BMP
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // no case
      {"g\xFF" "et\xC3", "G\xFF" "ET\xC3"},        // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
  EXPECT_EQ(to_upper(trim(" patch \t")), "PATCH");
  EXPECT_EQ(to_upper(" get "), " GET ");
}

TEST(Quoted, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"GE T", R"("GE T")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x7f", R"("\u{7f}")"},
      {"\x01\x1b", R"("\u{1}\u{1b}")"},
      {"\xC2\x85", R"("\u{85}")"},                 // NEL, a control
      {"\xC2\xA0", R"("\u{a0}")"},                 // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},           // zero width space (format)
      {"\xE2\x80\xA8", R"("\u{2028}")"},           // line separator
      {"e\xCC\x81", R"("e\u{301}")"},              // combining acute
      {"\xE2\x80\x8C", R"("\u{200c}")"},           // ZWNJ: grapheme extend, not Mn
      {"\xEE\x80\x80", R"("\u{e000}")"},           // private use
      {"\xF0\x90\xBF\xBF", R"("\u{10fff}")"},       // unassigned
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},       // language tag (format)
      {"\xC3\xA9l\xC3\xA8ve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9l\xC3\xA8ve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"'single'", R"("'single'")"},
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},  // invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace corvantis::text
