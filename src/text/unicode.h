// Unicode helpers that user-facing checks and messages lean on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Strips characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// Invalid UTF-8 sequences become U+FFFD (maximal-subpart replacement).
std::string lossy_utf8(std::string_view bytes);

// One UTF-8 step at the start of `bytes` (not empty): the code point and the
// bytes it took. For bytes that are not UTF-8, `valid` is false, `cp` is U+FFFD
// and `length` covers the maximal subpart (what one U+FFFD replaces).
struct Utf8Step {
  char32_t cp;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8(std::string_view bytes);

// Appends a Unicode scalar value as UTF-8. Inline: string readers call it per
// escape.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Full Unicode upper-casing ("ß" gives "SS"). Meant for valid UTF-8; bytes that
// are not pass through unchanged.
std::string to_upper(std::string_view utf8);

// The quoted-literal form of user text: in double quotes, with \" \\ \t \r \n
// \0 and \u{hex} (lower case) for other characters that do not print. Meant for
// valid UTF-8; invalid sequences are written as U+FFFD.
// Call it qualified (text::quoted): with a std::string argument, unqualified
// lookup also finds std::quoted.
std::string quoted(std::string_view utf8);

}  // namespace corvantis::text
