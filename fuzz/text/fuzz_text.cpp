// Arbitrary bytes through every text helper; the invariants abort on a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/base64.h"
#include "text/unicode.h"

using namespace corvantis::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Strict decoding accepts only what the encoder writes.
  if (auto bytes = base64_decode(input)) {
    if (base64_encode(*bytes) != input) std::abort();
  }
  if (base64_decode(base64_encode(input)) != std::string(input)) std::abort();

  std::string lossy = lossy_utf8(input);
  if (!is_valid_utf8(lossy)) std::abort();
  if (is_valid_utf8(input) != (lossy == input)) std::abort();

  std::string_view trimmed = trim(lossy);
  if (trim(trimmed) != trimmed) std::abort();
  if (!is_valid_utf8(to_upper(lossy))) std::abort();
  std::string q = quoted(lossy);
  if (!is_valid_utf8(q) || q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  // Callers may pass anything; these must not misbehave on invalid bytes either.
  (void)trim(input);
  (void)to_upper(input);
  (void)quoted(input);
  return 0;
}
