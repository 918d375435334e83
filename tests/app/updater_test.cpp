/*
 * Checks how the updater decides that a release may be installed: its built-in settings, the
 * minisign signature, the release description and the order of versions. Signer makes fresh keys
 * with libsodium and builds key and signature files in the form verify_minisign reads, so valid
 * and altered input come from the same code. The tests are mostly tables of cases, each run
 * through one function and compared with the exact error text, so changing a message in the
 * updater means changing it here too. Nothing here uses the network.
 */
#include "app/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "text/base64.h"

namespace corvantis::app {
namespace {

using text::base64_encode;

// The length is passed along because keys and signatures are binary and may contain zero bytes.
std::string raw(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A minisign key pair made for the test, and signature files made with it.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Eight random bytes, not derived from the key: minisign uses the id only to tell which key a
  // signature names.
  std::string key_id;

  Signer() {
    // sodium_init gives 0 the first time and 1 when it has already run, so a second Signer passes
    // too; only -1 is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }

  // Base64 is applied twice: to the key line within the file, then to the whole file. The key line
  // holds 2 bytes of algorithm, 8 of id and 32 of key, 42 in all, which makes 56 characters.
  std::string public_key_b64() const {
    return base64_encode("untrusted comment: minisign public key\n" + base64_encode("Ed" + key_id + raw(pk, sizeof pk)) +
                         "\n");
  }

  std::string detached(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    // No length is asked for, since an Ed25519 signature has a fixed size of 64 bytes.
    crypto_sign_detached(sig, nullptr, u8(message), message.size(), sk);
    return raw(sig, sizeof sig);
  }

  // KEY_ID: another id than the key's; SHOWN_TRUSTED: a comment other than the one signed.
  std::string sign_b64(const std::string& data, bool prehashed = true, std::string id = "",
                       std::string shown_trusted = "") const {
    const std::string trusted = "timestamp:1767139200\tfile:corvantis.deb";
    std::string message = data;
    // In the prehashed form the key signs the 64-byte BLAKE2b digest of the data instead of the
    // data itself.
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, u8(data), data.size(), nullptr, 0);
      message = raw(digest, sizeof digest);
    }
    std::string signature = detached(message);
    // The second signature covers the first one followed by the trusted comment. Showing another
    // comment therefore leaves the data signature valid and fails only this one.
    std::string global = detached(signature + trusted);
    // The letters tell the verifier which form was signed: "ED" for the digest, "Ed" for the data
    // itself.
    std::string line = (prehashed ? "ED" : "Ed") + (id.empty() ? key_id : id) + signature;
    return base64_encode("untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
                         "\ntrusted comment: " + (shown_trusted.empty() ? trusted : shown_trusted) + "\n" +
                         base64_encode(global) + "\n");
  }
};

TEST(UpdaterSettings, AreAnHttpsEndpointAndAMinisignKey) {
  EXPECT_TRUE(updater_endpoint().starts_with("https://"));
  EXPECT_TRUE(updater_endpoint().ends_with("/download/desktop/latest/latest.json"));
  // 152 characters of base64 stand for 112 to 114 bytes, the size of a whole key file and not of
  // the bare key line.
  ASSERT_EQ(updater_pubkey().size(), 152u);
  auto file = text::base64_decode(updater_pubkey());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
}

TEST(UpdaterSignature, AcceptsOnlyWhatTheKeySigned) {
  Signer signer, stranger;
  const std::string data = "the downloaded package\n";
  const std::string key = signer.public_key_b64();
  std::string other_id = signer.key_id;
  // Flipping one bit makes sure the id differs, which a second random id would only make very
  // likely.
  other_id[0] = static_cast<char>(other_id[0] ^ 1);

  // A failing row departs from a valid input in one respect, so its error text shows which check
  // refused it.
  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string key;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed", data, signer.sign_b64(data), key, ""},
      {"pure", data, signer.sign_b64(data, false), key, ""},
      {"empty data", "", signer.sign_b64(""), key, ""},
      {"tampered data", data + "!", signer.sign_b64(data), key,
       "The update signature does not match the downloaded data."},
      {"tampered pure", "x" + data, signer.sign_b64(data, false), key,
       "The update signature does not match the downloaded data."},
      {"another key with our id", data, stranger.sign_b64(data, true, signer.key_id), key,
       "The update signature does not match the downloaded data."},
      {"tampered trusted comment", data, signer.sign_b64(data, true, "", "timestamp:0"), key,
       "The trusted comment of the update signature is not authentic."},
      {"bad signature base64", data, "not base64!", key, "The update signature is not valid base64."},
      {"bad key base64", data, signer.sign_b64(data), "@@@@", "The update public key is not valid base64."},
      {"not a signature file", data, base64_encode("hello\nworld\n"), key,
       "The update signature is not a minisign signature."},
      {"not a key file", data, signer.sign_b64(data), base64_encode("untrusted comment: x\nAAAA\n"),
       "The update public key is not a minisign public key."},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign(c.data, c.signature, c.key);
    if (c.error.empty())
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    else
      EXPECT_EQ(result.ok() ? std::string("(verified)") : result.error(), c.error) << c.name;
  }

  // Key ids are random in each run, so this case stands outside the table and only the start of
  // its message is compared.
  auto wrong_id = verify_minisign(data, signer.sign_b64(data, true, other_id), key);
  ASSERT_FALSE(wrong_id.ok());
  EXPECT_TRUE(wrong_id.error().starts_with("The update was signed with the key ")) << wrong_id.error();
}

TEST(UpdaterRelease, ReadsPlatformAndTopLevelForms) {
  // Two platforms are offered with different addresses and signatures, so taking the wrong entry
  // would show.
  const char* platforms = R"({"version": "v1.2.0", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {"linux-x86_64": {"url": "https://example.com/a.deb", "signature": "c2ln"},
                  "windows-x86_64": {"url": "https://example.com/a.msi", "signature": "b3RoZXI="}}})";
  auto release = parse_release(platforms, "linux-x86_64");
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_EQ(release->version, "v1.2.0");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://example.com/a.deb");
  EXPECT_EQ(release->signature, "c2ln");

  // Without "version" the "name" is used, absent notes become empty text, and with no "platforms"
  // the address applies to whatever platform is asked for.
  auto top = parse_release(R"({"name": "1.3.0", "url": "https://example.com/b.deb", "signature": "eA=="})", "any");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->version, "1.3.0");
  EXPECT_EQ(top->notes, "");
  EXPECT_EQ(top->url, "https://example.com/b.deb");
}

TEST(UpdaterRelease, RefusesIncompleteDescriptions) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"{", "The release description is not valid JSON."},
      {"[1]", "The release description is not a JSON object."},
      {R"({"url": "u", "signature": "s"})", "The release description names no version."},
      {R"({"version": 2, "url": "u", "signature": "s"})", "The release description names no version."},
      {R"({"version": "1.0.2", "signature": "s"})", "The release description has no \"url\" text."},
      {R"({"version": "1.0.2", "url": "u"})", "The release description has no \"signature\" text."},
      {R"({"version": "1.0.2", "notes": 5, "url": "u", "signature": "s"})",
       "The release notes of the release description are not text."},
      {R"({"version": "1.0.2", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
       "The release 1.0.2 offers nothing for the platform linux-x86_64."},
      {R"({"version": "1.0.2", "platforms": {"linux-x86_64": {"url": "u"}}})",
       "The release entry for the platform linux-x86_64 has no \"signature\" text."},
      {R"({"version": "1.0.2", "platforms": []})", "The platforms of the release description are not a JSON object."},
      // The description is handed on to the page whole; nesting this deep would exhaust the stack.
      {R"({"version": "1.0.2", "url": "u", "signature": "s", "x": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "The release description is not valid JSON."},
  };
  for (const auto& c : cases) {
    auto result = parse_release(c.json, "linux-x86_64");
    // The JSON is cut to 80 characters because one row holds 200000 brackets.
    EXPECT_EQ(result.ok() ? std::string("(parsed)") : result.error(), c.error) << c.json.substr(0, 80);
  }
}

// Numbers compare as numbers, so 1.10.0 is above 1.9.9 and beta.10 above beta.9. A pre-release is
// below its release, a longer pre-release is above its own prefix, and build data after "+" does
// not count. The largest number taken is 18446744073709551615, which is 2 to the power of 64 minus
// 1.
TEST(UpdaterVersion, OrdersSemanticVersions) {
  struct Case {
    std::string offered, current;
    bool newer;
  } cases[] = {
      {"1.0.2", "1.0.1", true},
      {"v1.0.2", "1.0.1", true},
      {"1.0.1", "v1.0.1", false},
      {"1.0.0", "1.0.1", false},
      {"1.10.0", "1.9.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.0.1", "1.0.1-beta.1", true},
      {"1.0.1-beta.1", "1.0.1", false},
      {"1.0.1-beta.2", "1.0.1-beta.1", true},
      {"1.0.1-beta.10", "1.0.1-beta.9", true},
      {"1.0.1-beta", "1.0.1-alpha.5", true},
      {"1.0.1-alpha.beta", "1.0.1-alpha.1", true},
      {"1.0.1-alpha.1", "1.0.1-alpha", true},
      {"1.0.1+build.5", "1.0.1", false},
      {"18446744073709551615.0.0", "1.0.0", true},
  };
  for (const auto& c : cases) {
    auto result = is_newer(c.offered, c.current);
    ASSERT_TRUE(result.ok()) << c.offered << ": " << result.error();
    EXPECT_EQ(*result, c.newer) << c.offered << " vs " << c.current;
  }
  // One leading "v" is accepted but not two. Leading zeros are refused in the main numbers and in
  // numeric pre-release parts, and 18446744073709551616 is the first number that no longer fits 64
  // bits.
  for (std::string bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-a..b", "1.0.0-01", "vv1.0.0",
                          "1.0.0+", " 1.0.0", "99999999999999999999.0.0",
                          "18446744073709551616.0.0"}) {
    auto result = is_newer(bad, "1.0.0");
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error(), "The version \"" + bad + "\" is not a semantic version.");
  }
  // The current version is checked by the same rules as the offered one.
  EXPECT_EQ(is_newer("1.0.0", "one").error(), "The version \"one\" is not a semantic version.");
}

}  // namespace
}  // namespace corvantis::app
