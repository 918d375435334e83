// WHATWG URL parsing, serialising and origins.
//
// Request URLs, deep links and agent origins all follow the URL Standard; the
// failure texts are the sentences shown after "Invalid URL: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvantis::url {

// A parsed URL, its components in serialised form as the standard's API gives
// them (protocol "https:", search "?q" or "", hash "#f" or "").
struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;  // serialised host (IPv6 in brackets); nullopt when the URL has none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;      // serialised path ("/a/b", or an opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  // "mailto:x" and "data:…" keep their path as one opaque string; relative
  // references cannot be resolved against such a URL.
  bool opaque_path = false;

  bool special() const;
  std::string href() const;             // the normalised form
  std::string origin() const;           // ASCII serialisation; "null" for opaque origins
};

// Parses `input` (not trimmed here) against an optional base. Failures:
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it
// is. The result may be any bytes, valid UTF-8 or not.
std::string percent_decode(std::string_view in);

// Host to ASCII per the standard's domain-to-ASCII (UTS 46, non-transitional).
// `domain` is UTF-8, already percent-decoded. `be_strict` adds the DNS rules:
// letters, digits and hyphens only, labels of 1 to 63 characters. Failures:
// "invalid international domain name", "invalid domain character".
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace corvantis::url
