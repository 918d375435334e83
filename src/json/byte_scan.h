// Eight bytes at a time: finding the bytes a JSON string literal cannot hold
// as they are (a quote, a backslash, a control byte), for the reader's and
// the writer's long runs of plain text.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvantis::json::detail {

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The high bit of each byte that is a quote, a backslash or below 0x20 (exact:
// no carries between bytes).
inline std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zero = [](std::uint64_t x) { return ~(((x & ~highs) + ~highs) | x) & highs; };
  std::uint64_t below_space = ~(((word & ~highs) + ones * (0x80 - 0x20)) | word) & highs;
  return below_space | zero(word ^ (ones * '"')) | zero(word ^ (ones * '\\'));
}

}  // namespace corvantis::json::detail
