// Unicode helpers that user-facing checks and messages lean on.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::text {

// Strips characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// Invalid UTF-8 sequences become U+FFFD (maximal-subpart replacement).
std::string lossy_utf8(std::string_view bytes);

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
