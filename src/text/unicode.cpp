/*
 * Reads UTF-8 one character at a time through a single decoding step and builds trimming,
 * validation, repair, upper-casing and quoting on it. The functions that walk a string move an
 * index on by the length of each step, which is at least one even for bad bytes, so the walks end.
 * Callers make sure a byte is left before they decode. Nothing is kept between calls; the included
 * tables are searched by bisection.
 */
#include "text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace corvantis::text {
namespace {

// Zero slots in `to` are skipped by to_upper, so a mapping to "SS" needs only two of the three.
// Entries must be sorted by `from` for the search in upper_mapping.
struct UpperMapping {
  char32_t from;
  char32_t to[3];
};
// Both ends are inclusive.
struct CodePointRange {
  char32_t lo, hi;
};
#include "text/unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

// The maximal subpart of an invalid sequence is the longest prefix that could
// still have begun a valid one (at least one byte). Kept here, apart from
// decode_utf8, so the loops below inline it.
Utf8Step decode(const unsigned char* p, size_t n) {
  // Read without a look at `n`, so `n` must be at least 1.
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the one-byte failure,
  // as a stray continuation byte does.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, with length
  // 3.
  for (size_t k = 1; k <= need; ++k) {
    if (k >= n) return {kReplacement, k, false};
    unsigned char b = p[k];
    // The offending byte is not counted, so the next step starts on it: in E2 41 only E2 is
    // replaced and the "A" survives.
    if (b < lo || b > hi) return {kReplacement, k, false};
    // Only the second byte can have a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Length of the leading run of ASCII bytes, eight at a time.
size_t ascii_prefix(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A set top bit marks a non-ASCII byte somewhere in these eight; the byte loop below finds
    // which one.
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}


bool is_escaped(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  // Finds the first range that starts after `c`, so only the one before it can hold `c`. This
  // needs ranges that are sorted and do not overlap.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  return it != std::begin(kEscapedRanges) && c <= std::prev(it)->hi;
}

const UpperMapping* upper_mapping(char32_t c) {
  auto it = std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), c,
                             [](const UpperMapping& m, char32_t v) { return m.from < v; });
  return it != std::end(kUpperMappings) && it->from == c ? it : nullptr;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Utf8Step decode_utf8(std::string_view bytes) { return decode(bytes_of(bytes), bytes.size()); }

std::string_view trim(std::string_view utf8) {
  const unsigned char* p = bytes_of(utf8);
  size_t begin = 0, end = utf8.size();
  while (begin < end) {
    Utf8Step s = decode(p + begin, end - begin);
    if (!s.valid || !is_white_space(s.cp)) break;
    begin += s.length;
  }
  while (end > begin) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    Utf8Step s = decode(p + start, end - start);
    // The length check keeps stray bytes: for 20 80 the walk back lands on the space, whose step
    // ends before `end`, so trimming stops.
    if (!s.valid || start + s.length != end || !is_white_space(s.cp)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    // decode must not be called with nothing left.
    if (i == n) break;
    Utf8Step s = decode(p + i, n - i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const unsigned char* p = bytes_of(bytes);
  const size_t n = bytes.size();
  std::string out;
  // Only a guess: one bad byte grows to the three of U+FFFD, and the string reallocates if need
  // be.
  out.reserve(n + n / 2);
  size_t i = 0;
  while (i < n) {
    size_t run = ascii_prefix(p + i, n - i);
    out.append(bytes.data() + i, run);
    i += run;
    if (i == n) break;
    Utf8Step s = decode(p + i, n - i);
    if (s.valid)
      out.append(bytes.data() + i, s.length);
    else
      append_utf8(out, kReplacement);
    i += s.length;
  }
  return out;
}

std::string to_upper(std::string_view utf8) {
  const unsigned char* p = bytes_of(utf8);
  const size_t n = utf8.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      char c = utf8[i++];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      continue;
    }
    Utf8Step s = decode(p + i, n - i);
    const UpperMapping* m = s.valid ? upper_mapping(s.cp) : nullptr;
    if (m) {
      for (char32_t c : m->to)
        if (c) append_utf8(out, c);
    } else {
      // Bytes that are not UTF-8 pass through as they are.
      out.append(utf8.data() + i, s.length);
    }
    i += s.length;
  }
  return out;
}

std::string quoted(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* p = bytes_of(utf8);
  const size_t n = utf8.size();
  std::string out;
  out.reserve(n + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    Utf8Step s = decode(p + i, n - i);
    // A bad sequence carries U+FFFD, which matches no case, so `default` tells it from a genuine
    // U+FFFD by `valid`.
    switch (s.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (!s.valid) {
          append_utf8(out, kReplacement);
        } else if (is_escaped(s.cp)) {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((s.cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out.push_back(kHex[(s.cp >> shift) & 0xF]);
          out.push_back('}');
        } else {
          out.append(utf8.data() + i, s.length);
        }
    }
    i += s.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace corvantis::text
