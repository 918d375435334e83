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
  // The last "state" as the bytes it decodes to: states that differ only in
  // bytes that are not UTF-8 read the same in `query`.
  std::optional<std::string> state;
};

// The request line of a GET, or nothing.
std::optional<RequestTarget> parse_request_target(std::string_view request);

// A query's "&"-separated pairs, names and values percent-decoded.
QueryParameters parse_query(std::string_view query);

// The "state" the authorization URL hands the provider, which the provider
// must send back with the callback, as its decoded bytes; nothing when it
// hands none.
std::optional<std::string> state_of(std::string_view authorization_url);

// The decoded bytes of a query's last "state", if any.
std::optional<std::string> state_in(std::string_view query);

// False when the browser marks the request as something other than a
// top-level navigation (Sec-Fetch-Mode, Sec-Fetch-Dest, Sec-Purpose): an
// image, a fetch, a hidden frame's navigation or a prefetch that any page
// may fire at the callback. A request without those headers (older
// browsers) may be one. A head `cut_off` by the buffer before its blank line
// hides the fields past it: only one that shows a navigation among those
// read counts, or a long address would hide an image's mode.
bool may_be_navigation(std::string_view request, bool cut_off);

// Form decoding: "+" is a space, "%XX" a byte; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace corvantis::oauth2_loopback::detail
