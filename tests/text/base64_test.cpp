#include "text/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace corvantis::text {
namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"A", "QQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
  }
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf", 3));
}

// Every length crosses the unrolled loops' edges and each tail shape.
TEST(Base64, RoundTripsEveryLengthAndRandomData) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 64; ++len) {
    for (int trial = 0; trial < 8; ++trial) {
      std::string bytes(len, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      std::string text = base64_encode(bytes);
      ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
      ASSERT_EQ(base64_decode(text), bytes) << "length " << len;
    }
  }
  std::string big(1 << 20, '\0');
  for (char& b : big) b = static_cast<char>(rng());
  EXPECT_EQ(base64_decode(base64_encode(big)), big);
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "data:";
  base64_encode_append(out, "hello, world");
  EXPECT_EQ(out, "data:aGVsbG8sIHdvcmxk");
}

// Pieces of every size up to a few groups, cut anywhere, give the text of the
// whole; an encoder is empty again after finish and after clear.
TEST(Base64, EncoderJoinsPiecesCutAnywhere) {
  const std::string bytes = "The quick brown fox jumps over the lazy dog";
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    for (std::size_t first = 0; first <= 5; ++first) {
      Base64Encoder encoder;
      encoder.expect(bytes.size());
      std::string_view rest = bytes;
      encoder.append(rest.substr(0, first));
      rest.remove_prefix(first);
      for (; !rest.empty(); rest.remove_prefix(std::min(piece, rest.size()))) encoder.append(rest.substr(0, piece));
      ASSERT_EQ(encoder.finish(), base64_encode(bytes)) << "pieces of " << piece << " after " << first;
      EXPECT_EQ(encoder.finish(), "");
    }
  }
  Base64Encoder encoder;
  encoder.append("dropped");
  encoder.clear();
  encoder.append("f");
  EXPECT_EQ(encoder.finish(), "Zg==");
}

TEST(Base64, StrictRefusals) {
  const char* cases[] = {
      "QQ",            // padding missing
      "QUI",           // padding missing
      "Q",             // lone character
      "QR==",          // stray bits after one byte
      "QUJ=",          // stray bits after two bytes
      "QQ==QUJD",      // padding in the middle
      "QQ=A",          // padding then data
      "Q===",          // too much padding
      "====",          // nothing but padding
      "QU JD",         // white space
      " QUJD",         // leading white space
      "QUJD\n",        // trailing line break
      "QUJD\r\nQUJD",  // line break inside
      "QUJD\tQUJ",     // tab inside
      "-_-_",          // URL-safe alphabet
      "QUJD-_==",      // URL-safe characters in the last group
      "QUJ\x80",       // byte outside ASCII
  };
  for (const char* c : cases) EXPECT_EQ(base64_decode(c), std::nullopt) << c;

  // A bad character deep inside a long text, in the unrolled loop.
  std::string long_text = base64_encode(std::string(300, 'x'));
  for (size_t at : {0u, 5u, 17u, 150u, 395u}) {
    std::string t = long_text;
    t[at] = '*';
    EXPECT_EQ(base64_decode(t), std::nullopt) << at;
  }
  EXPECT_EQ(base64_decode(std::string_view("QQ==\0\0\0\0", 8)), std::nullopt);
}

// Strict decoding accepts exactly the encoder's output: whatever decodes must
// encode back to the same text, so no second spelling of any bytes gets in.
TEST(Base64, AcceptsOnlyCanonicalText) {
  std::mt19937 rng(11);
  auto check = [](const std::string& text) {
    if (auto bytes = base64_decode(text)) {
      ASSERT_EQ(base64_encode(*bytes), text);
    }
  };
  // Short texts over a few valid and invalid characters reach every padding shape.
  const char alphabet[] = "AQgw+/=-_ 9\n";
  for (int trial = 0; trial < 100000; ++trial) {
    std::string text((rng() % 5) * 4, ' ');
    for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
    check(text);
  }
  // Valid texts with one byte changed reach every position of the unrolled loop.
  for (int trial = 0; trial < 100000; ++trial) {
    std::string bytes(rng() % 48, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::string text = base64_encode(bytes);
    if (text.empty()) continue;
    text[rng() % text.size()] = static_cast<char>(rng());
    check(text);
  }
}

}  // namespace
}  // namespace corvantis::text
