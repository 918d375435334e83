// Arbitrary bytes as the agent's settings file. Settings that read are
// written as UTF-8 text that reads back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/unicode.h"
#include "web_agent/detail.h"

using namespace corvantis::web_agent::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = parse_config(input);
  if (!config) {
    if (config.error().empty()) std::abort();
    return 0;
  }
  const std::string text = config_text(*config);
  if (!corvantis::text::is_valid_utf8(text)) std::abort();
  auto again = parse_config(text);
  if (!again || *again != *config) std::abort();
  return 0;
}
