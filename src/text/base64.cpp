#include "text/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace corvantis::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits, so the encoder does one lookup per
// character pair; the pair is stored in memory order (first character first).
constexpr std::array<uint16_t, 4096> make_pair_table() {
  std::array<uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) {
    t[i] = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                 (static_cast<unsigned char>(kAlphabet[i & 63]) << 8));
  }
  return t;
}
constexpr auto kPairs = make_pair_table();

// One table per position in a group of four. Each entry is the character's six
// bits already placed where they land in the three output bytes as a
// little-endian word, so a group is four lookups ORed together. Invalid
// characters set the top byte, which no valid character touches.
constexpr uint32_t kBad = 0xFF000000u;
struct DecodeTables {
  std::array<uint32_t, 256> d0{}, d1{}, d2{}, d3{};
};
constexpr DecodeTables make_decode_tables() {
  DecodeTables t;
  for (unsigned c = 0; c < 256; ++c) t.d0[c] = t.d1[c] = t.d2[c] = t.d3[c] = kBad;
  for (uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.d0[c] = v << 2;
    t.d1[c] = (v >> 4) | ((v & 0x0F) << 12);
    t.d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    t.d3[c] = v << 16;
  }
  return t;
}
constexpr auto kDec = make_decode_tables();

inline uint64_t load_be64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// 48 bits from the top of v become eight characters.
inline uint64_t encode48(uint64_t v) {
  return uint64_t{kPairs[(v >> 52) & 0xFFF]} | (uint64_t{kPairs[(v >> 40) & 0xFFF]} << 16) |
         (uint64_t{kPairs[(v >> 28) & 0xFFF]} << 32) | (uint64_t{kPairs[(v >> 16) & 0xFFF]} << 48);
}

inline uint32_t decode_group(const unsigned char* p) {
  return kDec.d0[p[0]] | kDec.d1[p[1]] | kDec.d2[p[2]] | kDec.d3[p[3]];
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  char* dst = out.data() + start;

  size_t i = 0;
  // Each step reads 8 bytes and uses 6, so stop while 8 remain readable.
  for (; i + 26 <= n; i += 24, dst += 32) {
    uint64_t w0 = encode48(load_be64(src + i));
    uint64_t w1 = encode48(load_be64(src + i + 6));
    uint64_t w2 = encode48(load_be64(src + i + 12));
    uint64_t w3 = encode48(load_be64(src + i + 18));
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
    std::memcpy(dst + 16, &w2, 8);
    std::memcpy(dst + 24, &w3, 8);
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    uint16_t a = kPairs[v >> 12], b = kPairs[v & 0xFFF];
    std::memcpy(dst, &a, 2);
    std::memcpy(dst + 2, &b, 2);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{src[i]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return std::string();
  auto* src = reinterpret_cast<const unsigned char*>(text.data());

  // The last group may hold padding; it is decoded apart from the others.
  const size_t body = n - 4;
  const unsigned char* last = src + body;
  size_t tail = 3;
  if (last[3] == '=') tail = last[2] == '=' ? 1 : 2;

  std::string out(body / 4 * 3 + tail, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());

  // Each group stores four bytes and advances three; the last group always
  // follows, so the fourth byte lands inside the buffer and is overwritten.
  uint32_t bad = 0;
  size_t i = 0;
  for (; i + 16 <= body; i += 16, dst += 12) {
    uint32_t g0 = decode_group(src + i);
    uint32_t g1 = decode_group(src + i + 4);
    uint32_t g2 = decode_group(src + i + 8);
    uint32_t g3 = decode_group(src + i + 12);
    bad |= g0 | g1 | g2 | g3;
    std::memcpy(dst, &g0, 4);
    std::memcpy(dst + 3, &g1, 4);
    std::memcpy(dst + 6, &g2, 4);
    std::memcpy(dst + 9, &g3, 4);
  }
  for (; i < body; i += 4, dst += 3) {
    uint32_t g = decode_group(src + i);
    bad |= g;
    std::memcpy(dst, &g, 4);
  }
  if (bad & kBad) return std::nullopt;

  uint32_t g;
  if (tail == 3) {
    g = decode_group(last);
  } else if (tail == 2) {
    // "xyz=": the low two bits of z are padding and must be zero.
    g = kDec.d0[last[0]] | kDec.d1[last[1]] | kDec.d2[last[2]];
    if ((g & kBad) || (g & 0x00FF0000u)) return std::nullopt;
  } else {
    // "xy==": the low four bits of y are padding and must be zero.
    g = kDec.d0[last[0]] | kDec.d1[last[1]];
    if ((g & kBad) || (g & 0x0000FF00u)) return std::nullopt;
  }
  if (g & kBad) return std::nullopt;
  std::memcpy(dst, &g, tail);
  return out;
}

}  // namespace corvantis::text
