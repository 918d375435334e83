#include "text/base64.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace corvantis::text {
namespace {

// Both directions move whole words and rely on the byte order in memory.
static_assert(std::endian::native == std::endian::little);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits, so the encoder does one lookup per
// character pair; the pair is kept in memory order (first character first).
constexpr std::array<uint16_t, 4096> make_pair_table() {
  std::array<uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) {
    t[i] = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                 (static_cast<unsigned char>(kAlphabet[i & 63]) << 8));
  }
  return t;
}
constexpr auto kCharPairs = make_pair_table();

// Decoding looks up two characters at once: the table maps every 16-bit pair
// (first character in the low byte, as it sits in memory) to its 12 bits, or to
// kBadPair when either character is outside the alphabet. 128 KiB, built on
// first use rather than at compile time to stay inside constexpr step limits.
constexpr uint16_t kBadPair = 0x8000;
constexpr signed char kNotBase64 = -1;

constexpr std::array<signed char, 256> make_value_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = kNotBase64;
  for (int v = 0; v < 64; ++v) t[static_cast<unsigned char>(kAlphabet[v])] = static_cast<signed char>(v);
  return t;
}
constexpr auto kValues = make_value_table();

struct PairTable {
  uint16_t values[65536];
  PairTable() {
    for (unsigned i = 0; i < 65536; ++i) {
      int a = kValues[i & 0xFF], b = kValues[i >> 8];
      values[i] = a == kNotBase64 || b == kNotBase64 ? kBadPair : static_cast<uint16_t>((a << 6) | b);
    }
  }
};

const uint16_t* pair_values() {
  static const PairTable table;
  return table.values;
}

// Three bytes at p as the top 24 bits of a big-endian word (reads four).
inline uint32_t load_group(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void store_pair(char* dst, uint32_t twelve_bits) {
  uint16_t chars = kCharPairs[twelve_bits];
  std::memcpy(dst, &chars, 2);
}

inline uint32_t load16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Whole groups only: n is a multiple of 3.
void encode_groups(const unsigned char* src, size_t n, char* dst) {
  size_t i = 0;
  // Each group is read as a word of four bytes, so stop while the last
  // group's fourth byte is still inside the input.
  for (; i + 12 + 1 <= n; i += 12, dst += 16) {
    uint32_t w0 = load_group(src + i), w1 = load_group(src + i + 3);
    uint32_t w2 = load_group(src + i + 6), w3 = load_group(src + i + 9);
    store_pair(dst, w0 >> 20);
    store_pair(dst + 2, (w0 >> 8) & 0xFFF);
    store_pair(dst + 4, w1 >> 20);
    store_pair(dst + 6, (w1 >> 8) & 0xFFF);
    store_pair(dst + 8, w2 >> 20);
    store_pair(dst + 10, (w2 >> 8) & 0xFFF);
    store_pair(dst + 12, w3 >> 20);
    store_pair(dst + 14, (w3 >> 8) & 0xFFF);
  }
  for (; i < n; i += 3, dst += 4) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    store_pair(dst, v >> 12);
    store_pair(dst + 2, v & 0xFFF);
  }
}

// Whole groups only: n is a multiple of 4, and nothing is written past the
// n / 4 * 3 bytes. Returns the pair entries ORed, for the bad-pair bit.
uint32_t decode_groups(const uint16_t* pairs, const unsigned char* src, size_t n, unsigned char* dst) {
  uint32_t bad = 0;
  size_t i = 0;
  // Each step stores two bytes past its six, so the unrolled loop stops while
  // a whole group is still to come and takes them.
  for (; i + 16 + 4 <= n; i += 16, dst += 12) {
    uint32_t e0 = pairs[load16(src + i)], e1 = pairs[load16(src + i + 2)];
    uint32_t e2 = pairs[load16(src + i + 4)], e3 = pairs[load16(src + i + 6)];
    uint32_t f0 = pairs[load16(src + i + 8)], f1 = pairs[load16(src + i + 10)];
    uint32_t f2 = pairs[load16(src + i + 12)], f3 = pairs[load16(src + i + 14)];
    bad |= e0 | e1 | e2 | e3 | f0 | f1 | f2 | f3;
    // Eight characters give 48 bits, placed at the top of a word so that its
    // first six bytes in big-endian order are the output; stored as eight.
    uint64_t v = (uint64_t{e0} << 52) | (uint64_t{e1} << 40) | (uint64_t{e2} << 28) | (uint64_t{e3} << 16);
    uint64_t u = (uint64_t{f0} << 52) | (uint64_t{f1} << 40) | (uint64_t{f2} << 28) | (uint64_t{f3} << 16);
    v = __builtin_bswap64(v);
    u = __builtin_bswap64(u);
    std::memcpy(dst, &v, 8);
    std::memcpy(dst + 6, &u, 8);
  }
  for (; i < n; i += 4, dst += 3) {
    uint32_t hi = pairs[load16(src + i)], lo = pairs[load16(src + i + 2)];
    bad |= hi | lo;
    uint32_t v = (hi << 12) | lo;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  return bad;
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes) {
  const size_t n = bytes.size();
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t whole = n - n % 3;
  const size_t at = out.size();
  const size_t size = at + (n + 2) / 3 * 4;
  // The text is written over storage that was never zeroed, so each page of a
  // large text is touched once, by the encoder. (The length handed to the
  // writer can be the grown capacity, so the one meant is kept here.)
  out.resize_and_overwrite(size, [&](char* text, size_t) {
    char* dst = text + at;
    encode_groups(src, whole, dst);
    dst += whole / 3 * 4;
    if (n - whole == 1) {
      uint32_t v = uint32_t{src[whole]} << 16;
      const char last[] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
      std::memcpy(dst, last, 4);
    } else if (n - whole == 2) {
      uint32_t v = (uint32_t{src[whole]} << 16) | (uint32_t{src[whole + 1]} << 8);
      const char last[] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
      std::memcpy(dst, last, 4);
    }
    return size;
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

// An announced text is given room in two steps: this much first, then all of
// it once the body has shown it is coming. Few copies for a large body that
// keeps its word, and little taken on the word alone.
constexpr std::size_t kFirstRoom = 1 << 20;

// A large text is mapped afresh and written once, front to back: huge pages,
// where the system gives them on request, fault it in 2 MiB at a time rather
// than 4 KiB, which cost as much as the encoding itself.
namespace {

constexpr std::size_t kHugePage = 2 << 20;

void prefer_huge_pages(std::string& text) {
  if (text.capacity() < 4 * kHugePage) return;
  auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t end = (begin + text.capacity()) & ~(kHugePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace

void Base64Encoder::make_room(std::size_t bytes) {
  const std::size_t needed = text_.size() + (pending_size_ + bytes + 2) / 3 * 4;
  if (needed <= text_.capacity()) return;
  std::size_t room = std::max(needed, text_.capacity() * 2);
  if (expected_chars_ >= needed)
    room = std::max(needed, text_.capacity() < kFirstRoom ? std::min(kFirstRoom, expected_chars_) : expected_chars_);
  text_.reserve(room);
  prefer_huge_pages(text_);
}

void Base64Encoder::append(std::string_view bytes) {
  make_room(bytes.size());
  if (pending_size_ > 0) {
    std::array<char, 3> group{pending_[0], pending_[1]};
    std::size_t filled = pending_size_;
    while (filled < 3 && !bytes.empty()) {
      group[filled++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (filled < 3) {
      pending_ = {group[0], group[1]};
      pending_size_ = filled;
      return;
    }
    base64_encode_append(text_, {group.data(), 3});
  }
  std::size_t whole = bytes.size() - bytes.size() % 3;
  base64_encode_append(text_, bytes.substr(0, whole));
  pending_size_ = bytes.size() - whole;
  for (std::size_t i = 0; i < pending_size_; ++i) pending_[i] = bytes[whole + i];
}

std::string Base64Encoder::finish() {
  base64_encode_append(text_, {pending_.data(), pending_size_});
  pending_size_ = 0;
  expected_chars_ = 0;
  std::string text;
  text.swap(text_);
  return text;
}

void Base64Encoder::clear() {
  std::string().swap(text_);
  expected_chars_ = 0;
  pending_size_ = 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return std::string();
  auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const uint16_t* pairs = pair_values();

  // The last group may hold padding; it is decoded apart from the others.
  const size_t body = n - 4;
  const unsigned char* last = src + body;
  size_t tail = 3;
  if (last[3] == '=') tail = last[2] == '=' ? 1 : 2;

  std::string out;
  out.reserve(body / 4 * 3 + tail);
  out.resize(body / 4 * 3);
  if (decode_groups(pairs, src, body, reinterpret_cast<unsigned char*>(out.data())) & kBadPair) return std::nullopt;

  int a = kValues[last[0]], b = kValues[last[1]];
  int c = tail >= 2 ? kValues[last[2]] : 0, d = tail == 3 ? kValues[last[3]] : 0;
  if (a == kNotBase64 || b == kNotBase64 || c == kNotBase64 || d == kNotBase64) return std::nullopt;
  uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
  // Bits below the last real byte are padding and must be zero ("QR==" is refused).
  if (tail == 1 && (v & 0xFFFF) != 0) return std::nullopt;
  if (tail == 2 && (v & 0xFF) != 0) return std::nullopt;
  out.push_back(static_cast<char>(v >> 16));
  if (tail >= 2) out.push_back(static_cast<char>(v >> 8));
  if (tail == 3) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace corvantis::text
