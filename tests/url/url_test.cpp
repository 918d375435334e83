/*
 * Feeds tables of input strings to the URL parser and the domain converter and compares what comes
 * back with literal text. The tables of URLs go through check, which reads from each row whether a
 * failure or a success is expected. Tests that need a base URL, single components or a very long
 * host call parse themselves. The tests share no state, so they can run in whatever order.
 */
#include <gtest/gtest.h>

#include <string>

#include "url/url.h"

namespace corvantis::url {
namespace {

// The origin field selects the kind of row: left out, it is nullptr and the row expects a failure,
// so the second string is an error text. A URL that parses but has an opaque origin must spell out
// "null" as a string.
struct Case {
  const char* input;
  const char* href_or_error;  // the normalised form, or the failure text
  const char* origin = nullptr;
};

// A fatal assertion in here returns from check alone, so the calling loop goes on with the next
// row. The trace adds the row's input to whatever fails.
void check(const Case& c) {
  SCOPED_TRACE(c.input);
  auto got = parse(c.input);
  if (c.origin == nullptr) {
    // Success is ruled out first, because the error text is read right after it.
    ASSERT_FALSE(got.ok()) << got->href();
    EXPECT_EQ(got.error(), c.href_or_error);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->href(), c.href_or_error);
  EXPECT_EQ(got->origin(), c.origin);
}

// What the request executor, the deep-link hand-over and the agent's origin
// list rely on.
TEST(Url, CallersCases) {
  // Default ports vanish in both href and origin, while 8443 stays. In 0x7f.1 the first part is
  // hex 127 and the last part fills the remaining three bytes, hence 127.0.0.1. A blob URL takes
  // its origin from the URL inside it, unless that is a file URL.
  const Case cases[] = {
      {"example.com", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"HTTPS://EXAMPLE.COM/", "https://example.com/", "https://example.com"},
      {"localhost:8080", "localhost:8080", "null"},
      {"corvantis://x/y", "corvantis://x/y", "null"},
      {"http://example.com:80/a", "http://example.com/a", "http://example.com"},
      {"https://example.com:443", "https://example.com/", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443/", "https://example.com:8443"},
      {"ws://h:80/", "ws://h/", "ws://h"},
      {"wss://h:443/", "wss://h/", "wss://h"},
      {"ftp://h:21/", "ftp://h/", "ftp://h"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"http://[::1]:3000/", "http://[::1]:3000/", "http://[::1]:3000"},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"file:///tmp/x", "file:///tmp/x", "null"},
      {"blob:https://a.example:8080/id", "blob:https://a.example:8080/id", "https://a.example:8080"},
      {"blob:file:///x", "blob:file:///x", "null"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "null"},
      {"http://user:pass@h/", "http://user:pass@h/", "http://h"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Url, FailureTexts) {
  // Numeric rows sit one past a limit: port 65536, IPv4 part 256, and 0x100000000, which is 2^32.
  // In a%25b the escape decodes to a bare percent sign, which a domain may not hold. The xn--a.com
  // row has an origin and so expects success: an all-ASCII host passes even when its xn-- label
  // does not decode.
  const Case cases[] = {
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://\u200d.example/", "invalid international domain name"},
      {"http://xn--a.com/", "http://xn--a.com/", "http://xn--a.com"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) check(c);
}

// Real-world internationalised names, and the bidi rule across labels.
TEST(Url, InternationalDomains) {
  // A zero-width joiner passes after the Devanagari virama but fails between a and b. The label
  // 123 is refused because the Arabic label beside it brings in the bidi rule, under which a label
  // may not start with a digit. The bytes \xff and %ff end up as the same malformed UTF-8.
  const Case cases[] = {
      {"http://مثال.إختبار/", "http://xn--mgbh0fb.xn--kgbechtv/", "http://xn--mgbh0fb.xn--kgbechtv"},
      {"http://例え.テスト/", "http://xn--r8jz45g.xn--zckzah/", "http://xn--r8jz45g.xn--zckzah"},
      {"http://ΣΊΣΥΦΟΣ.gr/", "http://xn--kxa6akbbkh.gr/", "http://xn--kxa6akbbkh.gr"},
      {"http://ａｂｃ．ｃｏｍ/", "http://abc.com/", "http://abc.com"},
      {"http://😀.ws/", "http://xn--e28h.ws/", "http://xn--e28h.ws"},
      {"http://מה-נשמע.co.il/", "http://xn----7hc3acjn1c.co.il/", "http://xn----7hc3acjn1c.co.il"},
      {"http://क्\u200dष.com/", "http://xn--11b2ezcw70k.com/", "http://xn--11b2ezcw70k.com"},
      {"http://b'\u00e9/", "http://xn--b'-cja/", "http://xn--b'-cja"},
      // Longer than DNS allows, which the URL rules do not check.
      {"http://一二三四五六七八九十百千万亿兆京垓秭穰沟涧正载极.com/",
       "http://xn--4gqgmg53b5i2b9kogu2xslawa102d2a709kpyc0x7hgvosqf4zfun0dy1pdyco27q.com/",
       "http://xn--4gqgmg53b5i2b9kogu2xslawa102d2a709kpyc0x7hgvosqf4zfun0dy1pdyco27q.com"},
      {"http://xn--zca.\u00e9/", "http://xn--zca.xn--9ca/", "http://xn--zca.xn--9ca"},
      {"http://xn--abc-.\u00e9/", "invalid international domain name"},
      {"http://a\u200db.com/", "invalid international domain name"},
      {"http://123.ايران/", "invalid international domain name"},
      {"http://\xff.com/", "invalid international domain name"},
      {"http://%ff.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) check(c);
}

TEST(Url, DomainToAscii) {
  // With strict set, the underscore and the undecodable xn-- label are refused; without it the
  // same names pass unchanged. The lone soft hyphen is mapped away, which leaves an empty domain.
  struct DomainCase {
    const char* domain;
    bool strict;
    const char* ascii_or_error;
  };
  const DomainCase cases[] = {
      {"Bücher.DE", false, "xn--bcher-kva.de"},
      {"EXAMPLE.com", false, "example.com"},
      {"a_b.example", false, "a_b.example"},
      {"a_b.example", true, "invalid international domain name"},
      {"xn--a.example", false, "xn--a.example"},
      {"xn--a.example", true, "invalid international domain name"},
      {"b\u00fccher.de", true, "xn--bcher-kva.de"},
      {"a b", false, "invalid domain character"},
      {"\u00ad", false, "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto got = domain_to_ascii(c.domain, c.strict);
    // One column serves both outcomes, since the value and the error are both text.
    EXPECT_EQ(got.ok() ? *got : got.error(), c.ascii_or_error);
  }
}

// The first host is a single label of 5000 two-byte characters. In the last check the accented
// second label keeps the host non-ASCII, so the long ASCII label meets the international rules
// too.
TEST(Url, OverlongInternationalLabelFailsQuickly) {
  std::string host;
  for (int i = 0; i < 5000; ++i) host += "\u00e9";
  auto got = parse("http://" + host + "/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "invalid international domain name");
  // Long ASCII labels carry no such cost and stay valid.
  EXPECT_TRUE(parse("http://" + std::string(5000, 'a') + ".\u00e9/").ok());
}

// A mailto URL has no path segments to resolve "y" against. A bare fragment still works because it
// leaves the rest of the base untouched.
TEST(Url, RelativeAgainstAnOpaqueBaseFails) {
  auto base = parse("mailto:x@example.com");
  ASSERT_TRUE(base.ok());
  auto got = parse("y", &*base);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "relative URL with a cannot-be-a-base base");
  auto fragment = parse("#top", &*base);
  ASSERT_TRUE(fragment.ok()) << fragment.error();
  EXPECT_EQ(fragment->href(), "mailto:x@example.com#top");
}

TEST(Url, ResolvesAgainstABase) {
  auto base = parse("https://h.example/a/b/c?q#f");
  ASSERT_TRUE(base.ok());
  // From /a/b/c the last segment c is dropped, ".." removes b, and d is appended, giving /a/d. The
  // query is replaced by the new one and the base's fragment does not carry over.
  auto got = parse("../d?x", &*base);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->href(), "https://h.example/a/d?x");
}

TEST(Url, DeepLinkComponents) {
  auto got = parse("corvantis://x/y");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->scheme, "corvantis");
  EXPECT_EQ(got->host, "x");
  EXPECT_EQ(got->path, "/y");
  EXPECT_FALSE(got->special());
}

// The first colon ends a scheme named localhost. No slash follows it, so 8080 becomes an opaque
// path and the host has no value, rather than an empty one.
TEST(Url, SchemeLikeHostPort) {
  auto got = parse("localhost:8080");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->scheme, "localhost");
  EXPECT_FALSE(got->host.has_value());
  EXPECT_EQ(got->path, "8080");
  EXPECT_TRUE(got->opaque_path);
}

TEST(Url, StripsControlsAndRemovesTabsButDoesNotTrimUnicodeSpace) {
  // The leading and trailing spaces and control bytes are trimmed, while the tab and newline in
  // the middle are cut out: "ex\tample" joins to "example" and "a\nb" to "ab". The escape \x01
  // ends at the h because h is no hex digit; a letter from a to f there would be swallowed.
  auto got = parse(" \t\x01https://ex\tample.com/a\nb \x1f");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->href(), "https://example.com/ab");
  // U+00A0 is not stripped here; inside a host it is not a valid domain.
  EXPECT_FALSE(parse("\xc2\xa0https://example.com/").ok());
}

}  // namespace
}  // namespace corvantis::url
