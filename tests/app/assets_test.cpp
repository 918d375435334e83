// The asset table against web/, and how requests resolve against it and
// against small tables of the tests' own.
#include "app/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/icon.h"
#include "text/base64.h"

namespace corvantis::app {
namespace {

namespace fs = std::filesystem;

// Points into the source tree, so the tests need that tree when they run, and a table built from
// older files fails against it.
const fs::path kWeb = fs::path(CORVANTIS_SOURCE_DIR) / "web";

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, not an
// error, so the mistake shows up in the comparison that follows.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut. The 22 in the call is the window size in bits.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The script entry's key, whatever its build hash.
std::string entry_script_key() {
  // Returns the first match in table order, or an empty string when there is none.
  for (const auto& entry : asset_entries())
    if (entry.key.starts_with("/assets/index-") && entry.key.ends_with(".js")) return std::string(entry.key);
  return {};
}

TEST(AssetTable, HoldsEveryFileOfWebSortedAndDecodesToItsBytes) {
  std::vector<std::string> on_disk;
  for (const auto& file : fs::recursive_directory_iterator(kWeb))
    if (file.is_regular_file()) on_disk.push_back("/" + file.path().lexically_relative(kWeb).generic_string());
  // Directory iteration has no fixed order, so the paths are sorted before they are compared with
  // the table.
  std::sort(on_disk.begin(), on_disk.end());

  std::vector<std::string> keys;
  for (const auto& entry : asset_entries()) keys.emplace_back(entry.key);
  // Equality with the sorted paths shows at once that no file is missing, extra or listed twice,
  // and that the table itself is sorted.
  EXPECT_EQ(keys, on_disk);
  for (const auto& entry : asset_entries()) {
    // The stream header's first four bits give the window: 1 and then 5 say 22 bits.
    ASSERT_FALSE(entry.compressed.empty());
    // 0x0b is 1011 in binary: the lowest bit is 1 and the next three, 101, are 5. Brotli adds 17
    // to that, which makes 22.
    EXPECT_EQ(entry.compressed[0] & 0x0f, 0x0b) << entry.key;
  }
  for (const auto& key : keys) {
    auto bytes = asset_get(key);
    ASSERT_TRUE(bytes) << key;
    // The leading slash must go: joining an absolute path with the / operator would discard kWeb.
    EXPECT_EQ(*bytes, read_file(kWeb / key.substr(1))) << key;
  }
  EXPECT_FALSE(asset_get("/missing.js"));
  EXPECT_FALSE(asset_get("/INDEX.HTML")) << "keys compare case included";
}

TEST(AssetTable, ListsOneHashSourcePerScript) {
  auto hashes = asset_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  std::string script = read_file(kWeb / entry_script_key().substr(1));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The digest is passed with its length because it may contain zero bytes.
  EXPECT_EQ(hashes[0], "'sha256-" + text::base64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest)) + "'");
  // 8 characters for the quote and "sha256-", 44 for the base64 of 32 bytes, and 1 for the closing
  // quote.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(asset_hashes("/other.html"), hashes) << "no page has hashes of its own";
}

TEST(AssetTable, EmbedsTheWindowIcon) {
  auto icon = window_icon_rgba();
  // 32 by 32 pixels at four bytes each.
  ASSERT_EQ(icon.size(), 4096u);
  std::string file = read_file(fs::path(CORVANTIS_SOURCE_DIR) / "icons/32x32.rgba");
  EXPECT_EQ(std::string(icon.begin(), icon.end()), file);
}

// Whatever we serve refuses to be shown in a frame of another page.
const std::vector<std::pair<std::string, std::string>> kServedHeaders = {
    {"Content-Security-Policy", "frame-ancestors 'self'"}, {"X-Frame-Options", "SAMEORIGIN"}};

// Query and fragment are cut off before percent escapes are decoded, so the malformed "%zz" in a
// query does no harm. A path that matches no entry gets the start page with status 200, even when
// it decodes to invalid UTF-8.
TEST(AssetResolution, AnswersRequestsFromTheTable) {
  const std::string index = read_file(kWeb / "index.html");
  const std::string script_key = entry_script_key();
  // An empty key would make substr(1) below throw, so the test stops here with a clear failure.
  ASSERT_FALSE(script_key.empty());
  const std::string script = read_file(kWeb / script_key.substr(1));
  const std::string ico = read_file(kWeb / "favicon.ico");

  struct Case {
    std::string request;
    std::string type;
    const std::string* body;
  } cases[] = {
      {"/", "text/html", &index},
      {"", "text/html", &index},
      {"/index.html", "text/html", &index},
      {"/index.html/", "text/html", &index},
      {"/index", "text/html", &index},
      {"/collections/42", "text/html", &index},
      {"/settings/agent#top", "text/html", &index},
      {script_key, "text/javascript", &script},
      {script_key + "?v=2", "text/javascript", &script},
      {script_key + "#x?y", "text/javascript", &script},
      {"/favicon%2Eico", "image/vnd.microsoft.icon", &ico},
      {"/favicon%2eico?x=%zz", "image/vnd.microsoft.icon", &ico},
      {"//favicon.ico", "image/vnd.microsoft.icon", &ico},
      // A missing script still gets the start page, typed by the requested path.
      {"/assets/missing.js", "text/javascript", &index},
      {"/%E2%82%AC", "text/html", &index},
      {"/%FF%FE", "text/html", &index},
  };
  for (const auto& c : cases) {
    AssetReply reply = resolve_asset(c.request);
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_EQ(reply.content_type, c.type) << c.request;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
    EXPECT_TRUE(reply.body == *c.body) << c.request;
    EXPECT_EQ(reply.headers, kServedHeaders) << c.request;
  }
}

TEST(AssetResolution, SameRequestTwiceGivesIdenticalBytes) {
  AssetReply first = resolve_asset("/icon-512.png");
  AssetReply second = resolve_asset("/icon-512.png");
  EXPECT_EQ(first.content_type, "image/png");
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body, read_file(kWeb / "icon-512.png"));
}

// "/about" finds "/about.html" and "/docs" finds "/docs/index.html"; other paths go to the start
// page. Since that page cannot be decoded in either table, they end in a 500.
TEST(AssetResolution, FallsBackInOrderAndFailsWith500WhenTheStartPageIsBroken) {
  const std::string about_html = compress("<p>about page</p>");
  const std::string docs_index = compress("<p>docs index</p>");
  const std::string broken = "\x1b\x7f not a brotli stream";
  // A valid stream cut after five bytes: the decoder runs out of input, and this must count as a
  // failure, not as a short page.
  const std::string truncated = compress("<p>a start page long enough to be cut short</p>").substr(0, 5);
  // Sorted by key, as the table is.
  const AssetEntry good[] = {{"/about.html", about_html}, {"/docs/index.html", docs_index}, {"/index.html", broken}};
  const AssetEntry cut[] = {{"/index.html", truncated}};

  struct Case {
    // Only a view, so the arrays above must outlive the cases.
    std::span<const AssetEntry> table;
    std::string request;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {good, "/about", 200, "text/html", "<p>about page</p>"},
      {good, "/docs", 200, "text/html", "<p>docs index</p>"},
      {good, "/docs/", 200, "text/html", "<p>docs index</p>"},
      {good, "/elsewhere", 500, "text/plain", "The asset /elsewhere was not found."},
      {good, "/%61bout", 200, "text/html", "<p>about page</p>"},
      {good, "/100%", 500, "text/plain", "The asset /100% was not found."},
      {good, "/a%4", 500, "text/plain", "The asset /a%4 was not found."},
      {good, "/a%4g", 500, "text/plain", "The asset /a%4g was not found."},
      {good, "/", 500, "text/plain", "The asset /index.html was not found."},
      {cut, "/x.css", 500, "text/plain", "The asset /x.css was not found."},
  };
  for (const auto& c : cases) {
    AssetReply reply = resolve_asset(c.table, c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_EQ(reply.content_type, c.type) << c.request;
    // The message names the decoded path without its query. Incomplete escapes such as "%4g" stay
    // as written, and "/" appears as "/index.html".
    EXPECT_EQ(reply.body, c.body) << c.request;
    // Error replies must carry the frame headers too.
    EXPECT_EQ(reply.headers, kServedHeaders) << c.request;
  }
  EXPECT_FALSE(asset_get(good, "/index.html")) << "an undecodable stream gives nothing";
}

TEST(AssetResolution, HtmlIsServedAsUtf8WithInvalidBytesReplaced) {
  const std::string page = compress("<p>caf\xc3\xa9 \xff</p>");
  const AssetEntry table[] = {{"/index.html", page}};
  // The valid pair c3 a9 stays as it is, while the lone ff becomes ef bf bd, the UTF-8 form of the
  // replacement character U+FFFD.
  EXPECT_EQ(resolve_asset(table, "/").body, "<p>caf\xc3\xa9 \xef\xbf\xbd</p>");
}

// A known signature beats the extension, so PNG bytes in "a.js" give image/png. Without one, the
// extension decides, case included, and a dot in a folder name does not count. Whatever is left is
// text/html, as for "a.png" with a cut signature.
TEST(AssetContentType, SignatureFirstThenExtension) {
  struct Case {
    std::string path;
    // Values with zero bytes are built with an explicit length, because a plain literal would end
    // at the first zero.
    std::string bytes;
    std::string type;
  } cases[] = {
      {"a.js", "x", "text/javascript"},
      {"a.mjs", "x", "text/javascript"},
      {"a.css", "x", "text/css"},
      {"a.html", "x", "text/html"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.json", "{}", "application/json"},
      {"a.txt", "x", "text/plain"},
      {"a.webmanifest", "{}", "application/manifest+json"},
      {"a", "x", "text/html"},
      {"dir.v2/a", "x", "text/html"},
      {"a.JS", "x", "text/html"},
      {"a.bin", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"a.js", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"a.bin", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
      {"a.woff2", "wOF2rest", "font/woff2"},
      {"a.woff", "wOFFrest", "font/woff"},
      {"a.bin", "GIF89a..", "image/gif"},
      {"a.bin", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"a.bin", "RIFF\1\2\3\4WEBPVP8 ", "image/webp"},
      {"a.bin", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"a.png", "\x89PN", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace corvantis::app
