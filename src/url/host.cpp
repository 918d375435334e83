// Hosts: domains (through IDNA), IPv4 in every number form, IPv6, and the
// opaque hosts of non-special URLs.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "text/ascii.h"
#include "url/detail.h"
#include "url/url.h"

namespace corvantis::url {

namespace detail {

namespace {

// "%" is not listed, so opaque hosts keep their percent escapes as written. Non-ASCII bytes pass
// too, and parse_host encodes them.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a "%" still present is refused.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Strict names: letters, digits and hyphens only, labels of 1 to 63
// characters, at most 253 in all (a final root dot aside).
bool fits_dns(std::string_view name) {
  // Only one final dot is dropped: "a." passes, while "." and "a.." fail. Upper case is refused
  // too, so the name must already be lower-cased.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') || ++label > 63) return false;
  }
  return label > 0;
}

// One part of a dotted IPv4 address: decimal, octal with a leading "0", or
// hexadecimal with "0x". Values are capped well above 2^32 so that they
// cannot overflow yet still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits and counts as 0. A lone "0" stays decimal, and "08" fails because
  // 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const int d = text::ascii::hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char ch : last) digits = digits && text::ascii::is_digit(ch);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before the store, so a fifth part cannot write past the array.
    if (count == 4) return fail(kBadIpv4);
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kBadIpv4);
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail(kBadIpv4);
  // The last number fills all the bytes the others leave. For "127.1" the count is 2, so it may
  // take 24 bits, and the address becomes 127.0.0.1.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail(kBadIpv4);
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

// Takes the text between the brackets and returns it normalised, with brackets. `piece` is the
// next slot to fill; `compress` is the slot just after "::", or -1 while none was seen.
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Gives -1 past the end, which no byte can equal, so looking ahead needs no bounds checks.
  auto at = [&in](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    // The "::" itself uses up one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Keeps the writes below inside the eight slots.
    if (piece == 8) return fail(kBadIpv6);
    if (at(p) == ':') {
      if (compress != -1) return fail(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && text::ascii::hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::ascii::hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail(kBadIpv6);
      // These digits were read as hexadecimal, so go back and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 part needs two free pieces.
      if (piece > 6) return fail(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail(kBadIpv6);
        }
        if (!text::ascii::is_digit(at(p))) return fail(kBadIpv6);
        while (text::ascii::is_digit(at(p))) {
          const int d = at(p) - '0';
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return fail(kBadIpv6);
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return fail(kBadIpv6);
          ++p;
        }
        // Two numbers share a piece: 192 and 168 give 192 * 256 + 168 = 0xc0a8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single trailing colon; "1::" passes because another colon follows the first.
      if (at(p) == -1) return fail(kBadIpv6);
    } else if (at(p) != -1) {
      return fail(kBadIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "1::2"
  // the 2 sits in slot 2 with `compress` 2 and `piece` 3, so one swap takes it to slot 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kBadIpv6);
  }

  // The first longest run of two or more zero pieces becomes "::".
  int best = -1;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written one colon.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Drops leading zeros, but the last digit is written regardless so that a zero piece gives
      // "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool opaque) {
  // Brackets mean IPv6 whether or not the host is opaque.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) return fail(kBadDomainChar);
    std::string out;
    append_encoded(out, input, kC0Control);
    return out;
  }
  // Decoding comes first so that escaped characters meet the domain checks too: "%2F" becomes "/"
  // and is refused.
  auto ascii = domain_to_ascii(percent_decode(input), false);
  if (!ascii) return ascii;
  // Tested on the mapped name, so digits that mapping turned into ASCII count as well.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace detail

std::string percent_decode(std::string_view in) {
  if (in.find('%') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = 0;
    int lo = 0;
    // A "%" without two hex digits behind it is copied as it is. Output is not decoded again:
    // "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size() && (hi = text::ascii::hex_value(in[i + 1])) >= 0 &&
        (lo = text::ascii::hex_value(in[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string result;
  if (ascii && !be_strict) {
    // ASCII maps to itself lower-cased; names with broken "xn--" labels stay
    // reachable, as browsers keep them.
    result = text::ascii::to_lower(domain);
  } else {
    // A NUL would end libidn2's C strings early; it is never a valid domain character.
    if (domain.find('\0') != std::string_view::npos) return fail(detail::kBadDomainChar);
    auto mapped = detail::idna_to_ascii(domain);
    if (!mapped) return mapped;
    result = std::move(*mapped);
  }
  // Strict names return here, since fits_dns already admits fewer characters than the check below.
  if (be_strict) {
    if (!detail::fits_dns(result)) return fail(detail::kBadIdn);
    return result;
  }
  if (result.empty()) return fail(detail::kBadIdn);
  // Checks the mapped name, because mapping can bring in characters the input did not have.
  for (unsigned char c : result)
    if (detail::is_forbidden_domain(c)) return fail(detail::kBadDomainChar);
  return result;
}

}  // namespace corvantis::url
