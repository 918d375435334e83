// Pieces the url module's sources share; not part of its interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvantis::url::detail {

inline constexpr const char* kEmptyHost = "empty host";
inline constexpr const char* kBadIdn = "invalid international domain name";
inline constexpr const char* kBadPort = "invalid port number";
inline constexpr const char* kBadIpv4 = "invalid IPv4 address";
inline constexpr const char* kBadIpv6 = "invalid IPv6 address";
inline constexpr const char* kBadDomainChar = "invalid domain character";
inline constexpr const char* kNoBase = "relative URL without a base";
inline constexpr const char* kOpaqueBase = "relative URL with a cannot-be-a-base base";
inline constexpr const char* kTooLong = "URLs more than 4 GB are not supported";

// The standard's percent-encode sets, each a superset of the one before it
// except where noted; bytes of non-ASCII code points are in every set.
enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,  // the query set plus "'"
  kPathSet = 16,
  kUserinfoSet = 32,
};

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7e) t[c] = 0xff;
  }
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (unsigned char c : chars) t[c] |= sets;
  };
  add(" \"<>`", kFragmentSet);
  add(" \"#<>", kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("'", kSpecialQuerySet);
  add("?^`{}", kPathSet | kUserinfoSet);
  add("/:;=@[\\]|", kUserinfoSet);
  return t;
}();

inline bool in_set(unsigned char c, EncodeSet set) { return (kEncodeTable[c] & set) != 0; }

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Copies stretches that need no encoding in one step.
inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  out.reserve(out.size() + bytes.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!in_set(c, set)) continue;
    out.append(bytes, start, i - start);
    append_encoded(out, c, set);
    start = i + 1;
  }
  out.append(bytes, start);
}

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser: `opaque` for hosts of non-special URLs. Gives the
// serialised host.
Result<std::string> parse_host(std::string_view input, bool opaque);

// UTS 46 ToASCII with the URL Standard's options, for a domain that is not
// plain ASCII.
Result<std::string> idna_to_ascii(std::string_view domain);

}  // namespace corvantis::url::detail
