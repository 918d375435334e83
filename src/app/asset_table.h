// What the asset packer generates beside the table (internal to the module).
#pragma once

#include <span>
#include <string_view>

namespace corvantis::app::detail {

// A content-security-policy hash source and what it covers ("script", "style").
struct HashSource {
  std::string_view kind;
  std::string_view value;
};

// A page's own inline scripts and styles.
struct PageHashes {
  std::string_view page_key;
  std::span<const HashSource> hashes;
};

std::span<const HashSource> script_hash_sources();
std::span<const PageHashes> page_hash_map();

}  // namespace corvantis::app::detail
