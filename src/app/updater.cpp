/*
 * Turns release JSON into an UpdateRelease, decides whether an offered version is newer, and
 * checks that downloaded bytes carry a signature made with the configured key. The three steps
 * keep no state and do not call one another: a caller parses, compares the version, then passes
 * the release's signature text along with the downloaded data. Versions are parsed strictly, and
 * the comparison relies on the form this guarantees. Failures come back as sentences in a Result.
 */
#include "app/updater.h"

#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "json/reader.h"
#include "text/base64.h"

namespace corvantis::app {

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A string member, "" when absent or null; nullopt when of another type.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both texts must be present and not empty. After a failure `release` may already hold the url, so
// the caller must drop it.
Result<void> read_download(const nlohmann::json& object, std::string_view where, UpdateRelease& release) {
  for (auto [key, target] : {std::pair{"url", &release.url}, std::pair{"signature", &release.signature}}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return fail(std::string(where) + " has no \"" + key + "\" text.");
    *target = it->get<std::string>();
  }
  return {};
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // build metadata plays no part in the order
};

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

// Refuses an empty text and leading zeros, so "0" passes and "01" does not. from_chars reports a
// value beyond 64 bits as an error instead of wrapping it.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) return std::nullopt;  // too large
  return n;
}

// Keeps empty parts so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The views point into the characters of `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Result<Version> parse_version(std::string_view text) {
  auto invalid = [&] { return fail("The version " + quoted(text) + " is not a semantic version."); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata is cut off before the dash is looked for, because it may contain dashes itself:
  // in "1.0.0+a-b" the dash starts no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto part : split(s.substr(plus + 1), '.'))
      if (!is_identifier(part)) return invalid();
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto part : split(s.substr(dash + 1), '.')) {
      // An all-digit identifier must pass `number` as well, so "rc.01" is refused, and so is a
      // value beyond 64 bits.
      if (!is_identifier(part) || (is_digits(part) && !number(part))) return invalid();
      v.pre.emplace_back(part);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return invalid();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return invalid();
    *fields[i] = *n;
  }
  return v;
}

// Semantic-version precedence: negative, zero or positive.
int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release comes after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    // Digits are compared as text, without conversion: the longer number is the larger, so "9"
    // comes before "10" by length, and at equal length "10" comes before "11" by character.
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list comes later: 1.0.0-rc precedes
  // 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Accepts LF and CRLF endings and drops empty lines at the end, so two lines with a final newline
// still count as two. Empty lines in between stay and count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;
// The decoded key line has two algorithm bytes, eight of key id and the 32-byte Ed25519 key, 42 in
// all. The signature line holds 64 signature bytes in place of the key, 74 in all.
constexpr std::size_t kPublicKeyLine = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLine = 2 + kKeyIdBytes + crypto_sign_BYTES;

// Key ids are shown as minisign shows them: the little-endian number in hex.
std::string key_id_text(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Runs from the last byte, the most significant, to the first: id bytes 01 02 would show as
  // "0201". The test comes before the decrement, so the unsigned index never wraps inside the
  // loop.
  for (std::size_t i = id.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(id[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string_view updater_endpoint() { return CORVANTIS_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return CORVANTIS_UPDATER_PUBKEY; }

Result<UpdateRelease> parse_release(std::string_view json_text, std::string_view platform_key) {
  // The bounded reader: the description goes on to the page, and nothing there
  // should recurse through an arbitrarily deep value.
  auto parsed = json::parse_value(json_text);
  if (!parsed) return fail("The release description is not valid JSON.");
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return fail("The release description is not a JSON object.");
  UpdateRelease release;
  auto version = doc.find("version");
  // "name" is read only when "version" is absent; a "version" that is null, empty or not text
  // fails.
  if (version == doc.end()) version = doc.find("name");
  if (version == doc.end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return fail("The release description names no version.");
  release.version = version->get<std::string>();
  auto notes = optional_text(doc, "notes");
  auto pub_date = optional_text(doc, "pub_date");
  if (!notes) return fail("The release notes of the release description are not text.");
  if (!pub_date) return fail("The publication date of the release description is not text.");
  release.notes = std::move(*notes);
  release.pub_date = std::move(*pub_date);

  // Once "platforms" is present, a top-level url and signature are ignored, even when this
  // platform has no entry.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return fail("The platforms of the release description are not a JSON object.");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end())
      return fail("The release " + release.version + " offers nothing for the platform " + std::string(platform_key) + ".");
    if (!entry->is_object())
      return fail("The release entry for the platform " + std::string(platform_key) + " is not a JSON object.");
    CORVANTIS_TRY(read_download(*entry, "The release entry for the platform " + std::string(platform_key), release));
  } else {
    CORVANTIS_TRY(read_download(doc, "The release description", release));
  }
  // Moved last, since `doc` and the iterators refer into `*parsed` and would otherwise read a
  // moved-from value.
  release.description = std::move(*parsed);
  return release;
}

// Equal versions give false, and so do two that differ in build metadata alone.
Result<bool> is_newer(std::string_view offered, std::string_view current) {
  auto a = parse_version(offered);
  if (!a) return a.failure();
  auto b = parse_version(current);
  if (!b) return b.failure();
  return compare(*a, *b) > 0;
}

// Works from the outside in: Base64, line layout, sizes and key id, then the signature over the
// data, then the one over the trusted comment. The first check that fails decides the message.
Result<void> verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
  if (sodium_init() < 0) return fail("The signature library could not be initialised.");

  auto key_file = text::base64_decode(pubkey_b64);
  if (!key_file) return fail("The update public key is not valid base64.");
  auto key_lines = lines_of(*key_file);
  std::optional<std::string> key;
  if (key_lines.size() == 2 && key_lines[0].starts_with(kUntrusted)) key = text::base64_decode(key_lines[1]);
  if (!key || key->size() != kPublicKeyLine || key->substr(0, 2) != "Ed")
    return fail("The update public key is not a minisign public key.");

  auto sig_file = text::base64_decode(signature_b64);
  if (!sig_file) return fail("The update signature is not valid base64.");
  auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() != 4 || !sig_lines[0].starts_with(kUntrusted) || !sig_lines[2].starts_with(kTrusted))
    return fail("The update signature is not a minisign signature.");
  auto sig = text::base64_decode(sig_lines[1]);
  auto global = text::base64_decode(sig_lines[3]);
  // These sizes must be settled before the substr calls below and before libsodium, which gets
  // bare pointers and reads 64 signature bytes and 32 key bytes without knowing the length.
  if (!sig || sig->size() != kSignatureLine || !global || global->size() != crypto_sign_BYTES)
    return fail("The update signature is not a minisign signature.");

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  std::string_view sig_id = std::string_view(*sig).substr(2, kKeyIdBytes);
  std::string_view key_id = std::string_view(*key).substr(2, kKeyIdBytes);
  std::string_view signature = std::string_view(*sig).substr(2 + kKeyIdBytes);
  std::string_view public_key = std::string_view(*key).substr(2 + kKeyIdBytes);
  if (algorithm != "Ed" && algorithm != "ED")
    return fail("The update signature uses an unknown algorithm.");
  if (sig_id != key_id)
    return fail("The update was signed with the key " + key_id_text(sig_id) + ", not with the trusted key " +
                key_id_text(key_id) + ".");

  std::string_view message = data;
  // Declared outside the branch because `message` may point into it until the signature check is
  // done. Its 64 bytes are the full 512 bits.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (algorithm == "ED") {
    // Prehashed signatures sign the BLAKE2b-512 digest of the file.
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(public_key)) != 0)
    return fail("The update signature does not match the downloaded data.");

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(signature);
  // The signed text is the 64 signature bytes followed by the comment without its prefix; lines_of
  // has already removed a trailing CR. For the line "trusted comment: x" that makes 65 bytes.
  signed_comment += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), bytes(public_key)) != 0)
    return fail("The trusted comment of the update signature is not authentic.");
  return {};
}

}  // namespace corvantis::app
