// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), strict.
//
// Bodies cross the command boundary as base64, up to tens of MiB per call, so
// both directions run table-driven over whole 3/4-byte groups.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

std::string base64_encode(std::string_view bytes);
void base64_encode_append(std::string& out, std::string_view bytes);

// The base64 of bytes that arrive in pieces, encoded as they come so that the
// text is their only copy; up to two bytes wait for the rest of their group.
class Base64Encoder {
 public:
  // `bytes` bytes in all are announced. Room is taken as they arrive, never
  // far ahead of them, and stops at their text's length.
  void expect(std::size_t bytes) { expected_chars_ = (bytes + 2) / 3 * 4; }
  // May throw std::bad_alloc.
  void append(std::string_view bytes);
  // The whole text, padded; the encoder starts empty again.
  std::string finish();
  // Drops what was appended and gives its memory back.
  void clear();

 private:
  void make_room(std::size_t bytes);

  std::string text_;
  std::size_t expected_chars_ = 0;
  std::array<char, 2> pending_{};
  std::size_t pending_size_ = 0;
};

// Strict decoding: padding to a whole group of four required, no white space
// or line breaks, no stray bits in the last character. nullopt when invalid;
// the empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvantis::text
