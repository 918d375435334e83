// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), strict.
//
// Bodies cross the command boundary as base64, up to tens of MiB per call, so
// both directions run table-driven over whole 3/4-byte groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

std::string base64_encode(std::string_view bytes);
void base64_encode_append(std::string& out, std::string_view bytes);

// Strict decoding: padding to a whole group of four required, no white space
// or line breaks, no stray bits in the last character. nullopt when invalid;
// the empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvantis::text
