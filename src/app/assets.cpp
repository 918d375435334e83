// Serves the embedded web assets: decompresses table entries, resolves request
// paths with their fallbacks and types, and adds the headers all of it carries.
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "app/asset_table.h"
#include "text/unicode.h"
#include "url/url.h"

namespace corvantis::app {

namespace {

// Working buffers of the decoder, for input and output alike.
constexpr std::size_t kChunk = 4096;

// Lets the unique_ptr in decompress destroy the decoder however that function returns.
struct DecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Feeds the brotli stream to the decoder through two fixed 4096-byte buffers and gathers the
// output. A value comes back only when the stream decodes to its end: empty, cut-off and corrupt
// input give nullopt, never a partial text.
std::optional<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kChunk> input{};
  std::array<std::uint8_t, kChunk> output{};
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();
  for (;;) {
    // Refill once the decoder has used up the buffer. When it stopped for lack of output room,
    // next_in and available_in still mark unread input, which a refill would overwrite.
    if (available_in == 0 && offset < compressed.size()) {
      available_in = std::min(kChunk, compressed.size() - offset);
      std::copy_n(compressed.data() + offset, available_in, reinterpret_cast<char*>(input.data()));
      offset += available_in;
      next_in = input.data();
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Taken before the result is looked at, because the last round can hand over bytes along with
    // SUCCESS. With 1096 of the 4096 bytes still free, 3000 are appended.
    out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (available_in == 0 && offset >= compressed.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// "/" and the path's components; empty and "." components say nothing.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further '/', find gives npos and end becomes the size, so start passes it and the
    // loop ends. "a//./b" gives "/a/b"; ".." is kept as an ordinary name.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// The magic must stand exactly at the offset; WEBP's is at 8, behind the RIFF tag and length. The
// sv literals keep embedded zero bytes, which a plain C string would end at.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Binary formats recognisable by their first bytes.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xff\xd8\xff"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {8, "WEBP"sv, "image/webp"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    {0, "\x00" "asm"sv, "application/wasm"},
};

// Written without the dot and compared case-sensitively, so "JS" matches no row.
struct Extension {
  std::string_view extension;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {"js", "text/javascript"}, {"mjs", "text/javascript"},         {"css", "text/css"},
    {"html", "text/html"},     {"svg", "image/svg+xml"},           {"ico", "image/vnd.microsoft.icon"},
    {"json", "application/json"}, {"txt", "text/plain"},
    // Ours: the start page's manifest.
    {"webmanifest", "application/manifest+json"},
};

// Our documents are never shown inside a frame of another page, which could
// lay its own controls over ours.
std::vector<std::pair<std::string, std::string>> served_headers() {
  return {{"Content-Security-Policy", "frame-ancestors 'self'"}, {"X-Frame-Options", "SAMEORIGIN"}};
}

}  // namespace

std::optional<std::string> asset_get(std::span<const AssetEntry> table, std::string_view key) {
  // Needs the table in ascending order of keys. The search finds the first key not below the
  // wanted one, hence the equality test after it.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == table.end() || it->key != key) return std::nullopt;
  // An undecodable stream looks the same to the caller as a missing key.
  return decompress(it->compressed);
}

std::optional<std::string> asset_get(std::string_view key) { return asset_get(asset_entries(), key); }

std::vector<std::string> asset_hashes(std::string_view page_key) {
  std::vector<std::string> out;
  for (const auto& hash : detail::script_hash_sources()) out.emplace_back(hash.value);
  // A page key without an entry still gets the script hashes gathered above.
  for (const auto& page : detail::page_hash_map())
    if (page.page_key == page_key)
      for (const auto& hash : page.hashes) out.emplace_back(hash.value);
  return out;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  // The length is tested first, as substr throws when the offset lies past the end; the WEBP row
  // thus needs at least 12 bytes.
  for (const auto& sig : kSignatures)
    if (bytes.size() >= sig.offset + sig.magic.size() && bytes.substr(sig.offset, sig.magic.size()) == sig.magic)
      return std::string(sig.type);
  // Takes the last dot of the whole path, so "v1.2/about" yields "2/about", which matches no row
  // and falls through to text/html.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) {
    std::string_view extension = path.substr(dot + 1);
    for (const auto& known : kExtensions)
      if (known.extension == extension) return std::string(known.type);
  }
  return "text/html";
}

AssetReply resolve_asset(std::span<const AssetEntry> table, std::string_view path_and_query) {
  // Cut before decoding, so that an escaped "%3F" stays part of the name and does not start a
  // query.
  std::string_view raw = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  // One closing slash goes, which turns "/" into the empty path and so into the start page.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = text::lossy_utf8(url::percent_decode(raw));
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.erase(0, 1);

  // Tried in this order: "/docs/" looks up "/docs", "/docs.html", "/docs/index.html" and at last
  // "/index.html".
  const std::string candidates[] = {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
                                    key_of("index.html")};
  for (const auto& key : candidates) {
    std::optional<std::string> bytes = asset_get(table, key);
    if (!bytes) continue;
    AssetReply reply;
    // Must come before the body is moved out of bytes. The type follows the requested path, not
    // the key that matched: "settings", answered by "/index.html", has no extension and gets
    // text/html.
    reply.content_type = asset_content_type(path, *bytes);
    reply.body = key.ends_with(".html") ? text::lossy_utf8(*bytes) : std::move(*bytes);
    reply.headers = served_headers();
    return reply;
  }
  return AssetReply{500, "text/plain", "The asset " + candidates[0] + " was not found.", served_headers()};
}

AssetReply resolve_asset(std::string_view path_and_query) { return resolve_asset(asset_entries(), path_and_query); }

}  // namespace corvantis::app
