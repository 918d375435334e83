// Arbitrary bytes as a path relative to a linked folder. A path that passes is
// its plain names joined by "/", and never resolves outside the folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "folder_sync/detail.h"

using namespace corvantis::folder_sync::detail;

namespace {

void check(std::string_view root, std::string_view relative) {
  auto target = target_of(root, relative);
  if (!target) {
    if (target.error().empty()) std::abort();
    return;
  }
  std::string joined;
  for (const auto& segment : target->segments) {
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      std::abort();
    (joined += joined.empty() ? "" : "/") += segment;
  }
  if (joined != relative) std::abort();

  const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
  const auto resolved = (std::filesystem::path(root) / std::string(relative)).lexically_normal();
  const auto inside = resolved.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") std::abort();
  if (!target->segments.empty() && inside == ".") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check("/home/user/Collections", input);
  check("/", input);
  check("/srv/linked/", input);
  return 0;
}
