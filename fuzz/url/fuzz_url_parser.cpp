// Arbitrary bytes through the URL parser, alone and against three bases, and
// through domain to ASCII. A URL that parses must serialise to a form that
// parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "url/url.h"

using namespace corvantis::url;

namespace {

void check(std::string_view input, const Url* base) {
  auto url = parse(input, base);
  if (!url) return;
  const std::string href = url->href();
  (void)url->origin();
  auto again = parse(href);
  if (!again || again->href() != href || again->origin() != url->origin()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Url special = *parse("https://user:pw@example.com:8080/a/b/c?q#f");
  static const Url other = *parse("sc://host/a/b?q");
  static const Url file = *parse("file:///C:/dir/file");
  // Domain to ASCII is stable on its own output, in both forms.
  for (bool strict : {false, true}) {
    if (auto ascii = domain_to_ascii(input, strict)) {
      auto again = domain_to_ascii(*ascii, strict);
      if (!again || *again != *ascii) std::abort();
    }
  }
  check(input, nullptr);
  check(input, &special);
  check(input, &other);
  check(input, &file);
  return 0;
}
