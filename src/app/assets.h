// The embedded web assets: every file of web/ compressed into the program image.
//
// The table is generated at build time (brotli, 22-bit window) and never read
// from disk; each request decompresses its entry afresh, so nothing is cached
// and any number of threads may read at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace corvantis::app {

// One file: its key ("/index.html", "/assets/index-….js") and its brotli stream.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
};

// The built-in table, sorted by key.
std::span<const AssetEntry> asset_entries();

// The decompressed bytes of an entry; nullopt when there is none or its stream
// does not decode. The second form reads any table sorted by key.
std::optional<std::string> asset_get(std::string_view key);
std::optional<std::string> asset_get(std::span<const AssetEntry> table, std::string_view key);

// Content-security-policy hash sources ("'sha256-…'") of every script of the
// table, then those of the page's inline scripts and styles (none).
std::vector<std::string> asset_hashes(std::string_view page_key);

// The answer to one request of the window, the framework's own record.
using platform::AssetReply;

// Resolves a request path (query and fragment allowed) against the table:
// client-side routes fall back to the start page; 500 when even that is
// missing or undecodable.
AssetReply resolve_asset(std::string_view path_and_query);
AssetReply resolve_asset(std::span<const AssetEntry> table, std::string_view path_and_query);

// The type served for a request path and the bytes found for it: a file
// signature decides first, then the path's extension.
std::string asset_content_type(std::string_view path, std::string_view bytes);

}  // namespace corvantis::app
