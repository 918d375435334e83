// Arbitrary bytes as a gRPC target. A parsed target written back as
// host:port parses to itself (white space around the host aside), a DNS name
// is a target of its own, and every refusal is a readable sentence.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grpc_exec/detail.h"
#include "text/unicode.h"

using namespace corvantis::grpc_exec::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto target = parse_target(input);
  if (!target) {
    if (target.error().empty() || !corvantis::text::is_valid_utf8(target.error())) std::abort();
  } else if (corvantis::text::trim(target->host) == target->host) {
    auto again = parse_target(target->host + ":" + std::to_string(target->port));
    if (!again || again->host != target->host || again->port != target->port) std::abort();
  }
  if (is_dns_name(input)) {
    auto named = parse_target(input);
    if (!named || named->host != input || named->port != 443) std::abort();
  }
  return 0;
}
