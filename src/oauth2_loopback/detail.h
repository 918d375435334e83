// Internals of the loopback listener shared with its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "oauth2_loopback/oauth2_loopback.h"

namespace corvantis::oauth2_loopback::detail {

// The parsed callback URL.
struct Loopback {
  std::string host;  // "127.0.0.1", "localhost" or "::1"
  std::string path;  // what the browser must ask for, from the first "/" up to "?" or "#"
  std::uint16_t port = 0;
};

Result<Loopback> parse_loopback(std::string_view callback_url);

struct RequestTarget {
  std::string path;  // as sent, not decoded
  QueryParameters query;
};

// The request line of a GET, or nothing.
std::optional<RequestTarget> parse_request_target(std::string_view request);

// Form decoding: "+" is a space, "%XX" a byte; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace corvantis::oauth2_loopback::detail
