#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::text::ascii {
namespace {

// Each class, built from every byte value, is exactly its ASCII letters or
// digits: bytes past 0x7f (negative as char) and the neighbours of the
// ranges ('@', '[', '`', '{', '/', ':') belong to none.
TEST(Ascii, ClassesHoldOnlyTheirAsciiCharacters) {
  std::string alpha, digit, alnum, hex, lowered;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (is_alpha(c)) alpha += c;
    if (is_digit(c)) digit += c;
    if (is_alnum(c)) alnum += c;
    if (hex_value(c) >= 0) hex += c;
    if (lower(c) != c) lowered += lower(c);
    EXPECT_EQ(is_alnum(b), is_alnum(c)) << b;
    EXPECT_EQ(hex_value(b), hex_value(c)) << b;
  }
  EXPECT_EQ(alpha, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(digit, "0123456789");
  EXPECT_EQ(alnum, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
  EXPECT_EQ(lowered, "abcdefghijklmnopqrstuvwxyz");
  for (char c : std::string("0123456789")) EXPECT_EQ(hex_value(c), c - '0');
  for (char c : std::string("abcdef")) EXPECT_EQ(hex_value(c), c - 'a' + 10);
  for (char c : std::string("ABCDEF")) EXPECT_EQ(hex_value(c), c - 'A' + 10);
  EXPECT_EQ(hex_value(-1), -1);
}

TEST(Ascii, NamesCompareWithoutCaseOnlyInAscii) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"User-Agent", "user-agent", true},
      {"%2E%2e", "%2e%2E", true},
      {"", "", true},
      {"abc", "ab", false},
      {"[", "{", false},                  // 0x5b and 0x7b differ by the case bit only
      {"\xc3\x89", "\xc3\xa9", false},    // É and é: not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(to_lower("Content-TYPE: Text/HTML \xc3\x89"), "content-type: text/html \xc3\x89");
}

}  // namespace
}  // namespace corvantis::text::ascii
