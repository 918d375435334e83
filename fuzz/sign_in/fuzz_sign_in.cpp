// Arbitrary bytes as the browser's request and as a callback URL. Only the
// first line of a request counts, and what it yields is UTF-8; a loopback
// callback written back as a URL reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth2_loopback/detail.h"
#include "text/unicode.h"

using namespace corvantis::oauth2_loopback::detail;
using corvantis::text::is_valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto target = parse_request_target(input);
  auto first_line = parse_request_target(input.substr(0, input.find('\n')));
  if (target.has_value() != first_line.has_value()) std::abort();
  if (target) {
    if (target->path.find('?') != std::string::npos) std::abort();
    if (target->path != first_line->path || target->query != first_line->query) std::abort();
    for (const auto& [name, value] : target->query)
      if (!is_valid_utf8(name) || !is_valid_utf8(value)) std::abort();
  }

  auto loopback = parse_loopback(input);
  if (!loopback) {
    if (loopback.error().empty()) std::abort();
    return 0;
  }
  const auto& host = loopback->host;
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") std::abort();
  if (loopback->port == 0 || !loopback->path.starts_with('/') ||
      loopback->path.find_first_of("?#") != std::string::npos)
    std::abort();
  const std::string shown = host == "::1" ? "[::1]" : host;
  auto again = parse_loopback("http://" + shown + ":" + std::to_string(loopback->port) + loopback->path);
  if (!again || again->host != host || again->port != loopback->port || again->path != loopback->path) std::abort();
  return 0;
}
