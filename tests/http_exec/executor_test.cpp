/*
 * Runs the HTTP executor against loopback servers and checks both sides of a call: what the server
 * received and what the caller got back. Most tests build a request with get(), adjust it and
 * block in run(); the failure texts are compared word for word. Tests that pass a StreamControl
 * collect the chunks in Pieces and compare them with the reply, and the cancel tests register a
 * call id first and hand its receiver to the call. Handlers that a test adds with on() write odd
 * or broken responses by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "call.h"
#include "text/unicode.h"
#include "support/http2_server.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/tls.h"

namespace corvantis::http_exec {
namespace {

using namespace testing;
using test::LoopbackHttpServer;

std::string percent_encode(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and a negative char would
  // print as more than two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminator: "/" becomes "%2F".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Gives each test a server of its own and a way to look at the latest request.
class Executor : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
  // Takes a fresh copy of the server's requests on each call, so a reference it returned earlier
  // ends with the next call.
  const test::Request& last() {
    requests_ = server.requests();
    EXPECT_FALSE(requests_.empty());
    // Lets the caller go on with a blank request after the failure above, as back() on an empty
    // vector is undefined.
    if (requests_.empty()) requests_.emplace_back();
    return requests_.back();
  }
  std::vector<test::Request> requests_;
};

// The failure quotes the method as given, before trimming, with quotes and line breaks escaped. A
// method of three blanks is therefore reported with its blanks.
TEST_F(Executor, MethodIsTrimmedUpperCasedAndChecked) {
  struct Case {
    const char* method;
    const char* sent;  // or the failure
  } cases[] = {
      {" get ", "GET"},
      {"patch", "PATCH"},
      {"purge", "PURGE"},
      {"\tdelete\n", "DELETE"},
      {"\u00a0options\u3000", "OPTIONS"},  // Unicode white space
      {"po\u017ft", "POST"},                // long s upper-cases to S
      {"", "Unsupported HTTP method \"\""},
      {"   ", "Unsupported HTTP method \"   \""},
      {"GE T", "Unsupported HTTP method \"GE T\""},
      {"G\"E", "Unsupported HTTP method \"G\\\"E\""},
      {"G\nET", "Unsupported HTTP method \"G\\nET\""},
      {"GET/", "Unsupported HTTP method \"GET/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Without this, the check that a refused method sent nothing would see the requests of earlier
    // rows.
    server.clear();
    auto request = get(server.url("/status/200"));
    request.method = c.method;
    auto r = run(request);
    // The expected text itself tells a refusal from a method that goes out.
    if (std::string_view(c.sent).starts_with("Unsupported")) {
      EXPECT_EQ(outcome(r), c.sent);
      EXPECT_TRUE(server.requests().empty());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(last().method, c.sent);
    }
  }
}

TEST_F(Executor, UrlAndSchemeChecks) {
  struct Case {
    std::string url;
    std::string failure;
  } cases[] = {
      {"example.com", "Invalid URL: relative URL without a base"},
      {"", "Invalid URL: relative URL without a base"},
      {"http://", "Invalid URL: empty host"},
      {"http://127.0.0.1:99999/", "Invalid URL: invalid port number"},
      {"localhost:8080", "Only http and https URLs can be sent, not localhost:"},
      {"ftp://127.0.0.1/", "Only http and https URLs can be sent, not ftp:"},
      {"FILE:///etc/passwd", "Only http and https URLs can be sent, not file:"},
  };
  // "localhost:8080" fails on its scheme, not its host: what stands before the colon is read as a
  // scheme. The scheme is reported in lower case, as the "FILE:" row shows.
  for (const auto& c : cases) EXPECT_EQ(outcome(run(get(c.url))), c.failure) << c.url;
  // Checks come in order: a bad method wins over a bad URL.
  auto both = get("example.com");
  both.method = "";
  EXPECT_EQ(outcome(run(both)), "Unsupported HTTP method \"\"");
  // Surrounding blanks and an upper-case scheme are fine.
  std::string url = server.url("/status/200");
  // substr(4) cuts off "http" and keeps the rest, with its colon, host and port.
  auto upper = get("  HTTP" + url.substr(4) + " \n");
  EXPECT_EQ(outcome(run(upper)), "200 OK");
}

// Strict means that padding is required, line breaks are refused and unused bits must be zero. In
// "aGVsbG8=" the last digit, 8, has the value 60, whose two lowest bits are the unused ones and
// are 0. A 9 has the value 61 and leaves a 1 there, so it fails.
TEST_F(Executor, BodyIsStrictBase64AndSentOnlyWhenNotEmpty) {
  struct Case {
    const char* base64;
    const char* failure;  // nullptr: sent
  } cases[] = {
      {"aGVsbG8=", nullptr},
      {"aGVsbG8", "The request body is not valid base64"},
      {"aGVs\nbG8=", "The request body is not valid base64"},
      {"aGVsbG9=", "The request body is not valid base64"},
      {"@@@@", "The request body is not valid base64"},
  };
  for (const auto& c : cases) {
    auto request = get(server.url("/echo"));
    request.method = "POST";
    request.body_base64 = c.base64;
    auto r = run(request);
    if (c.failure) {
      EXPECT_EQ(outcome(r), c.failure) << c.base64;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(last().body, "hello");
    // Exactly one length header, with the decoded size and not the 8 characters of base64.
    EXPECT_EQ(last().header_values("Content-Length"), std::vector<std::string>{"5"});
    // Neither a form type nor an interim-response handshake is added.
    EXPECT_EQ(last().header("Content-Type"), nullptr);
    EXPECT_EQ(last().header("Expect"), nullptr);
  }
  auto empty = run(get(server.url("/echo")));
  ASSERT_TRUE(empty.ok());
  // A request without a body announces none, by length or by chunked coding.
  EXPECT_EQ(last().header("Content-Length"), nullptr);
  EXPECT_EQ(last().header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(last().body, "");
}

TEST_F(Executor, BodyGoesWithAnyMethod) {
  for (const char* method : {"GET", "PUT", "PATCH", "DELETE", "PURGE", "HEAD"}) {
    auto request = get(server.url("/echo"));
    request.method = method;
    request.body_base64 = "eHl6";
    request.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(run(request).ok());
    EXPECT_EQ(last().method, method);
    EXPECT_EQ(last().body, "xyz");
    // Compares the full list of values, so a second Content-Type added by the library would fail
    // here.
    EXPECT_EQ(last().header_values("Content-Type"), std::vector<std::string>{"application/json"});
  }
  // A large body goes at once, without waiting for an interim response.
  auto large = get(server.url("/echo"));
  large.method = "POST";
  // 3 MiB, a size at which libcurl can add "Expect: 100-continue" to an HTTP/1.1 upload unless
  // told otherwise.
  large.body_base64 = text::base64_encode(test::byte_pattern(3 << 20));
  auto r = run(large);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(last().header("Expect"), nullptr);
  EXPECT_EQ(last().body, test::byte_pattern(3 << 20));
}

// Names are trimmed and a blank name drops its header, while values go out byte for byte. A
// repeated name stays repeated, in the order given.
TEST_F(Executor, RequestHeaders) {
  auto request = get(server.url("/echo"));
  request.headers = {
      {"  ", "skipped"}, {" X-Trim \t", "  spaced value "}, {"X-Twice", "1"}, {"x-twice", "2"},
      {"X-Empty", ""},   {"X-Tab", "a\tb"},                 {"X-Utf8", "caf\xc3\xa9"},
  };
  ASSERT_TRUE(run(request).ok());
  const auto& sent = last();
  EXPECT_EQ(sent.header_values("X-Trim"), std::vector<std::string>{"spaced value"});  // OWS is not part of a value
  // Three blanks after the colon: the separator and the two that begin the value.
  EXPECT_NE(sent.raw.find("X-Trim:   spaced value \r\n"), std::string::npos) << sent.raw;
  EXPECT_EQ(sent.header_values("X-Twice"), (std::vector<std::string>{"1", "2"}));
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(sent.header("X-Empty"), nullptr);
  EXPECT_EQ(*sent.header("X-Empty"), "");
  EXPECT_EQ(*sent.header("X-Tab"), "a\tb");
  EXPECT_EQ(*sent.header("X-Utf8"), "caf\xc3\xa9");
  EXPECT_EQ(sent.raw.find("skipped"), std::string::npos);
  EXPECT_EQ(sent.header_values("User-Agent"), std::vector<std::string>{"Corvantis-Desktop/1.0.1"});
  EXPECT_EQ(sent.header_values("Accept"), std::vector<std::string>{"*/*"});
  // gzip is the one coding offered, which matches the one that is decoded.
  EXPECT_EQ(sent.header_values("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

// The caller's header replaces the default in any letter case, but the name is compared before
// trimming. " user-agent" is thus sent next to the default instead of in its place.
TEST_F(Executor, UserAgentRule) {
  struct Case {
    const char* name;
    std::vector<std::string> sent;
  } cases[] = {
      {"user-agent", {"mine"}},
      {"USER-AGENT", {"mine"}},
      {" user-agent", {"mine", "Corvantis-Desktop/1.0.1"}},
  };
  for (const auto& c : cases) {
    auto request = get(server.url("/echo"));
    request.headers = {{c.name, "mine"}};
    ASSERT_TRUE(run(request).ok());
    EXPECT_EQ(last().header_values("User-Agent"), c.sent) << c.name;
  }
}

TEST_F(Executor, HeadersThatCouldBreakTheRequestAreBuilderErrors) {
  std::vector<HttpHeader> bad[] = {
      {{"X-A", "one\r\nX-Injected: yes"}}, {{"X-A", "one\ntwo"}},   {{"X-A", "nul\0x"}},
      {{"X-A", "del\x7f"}},                {{"Bad Name", "v"}},     {{"X:A", "v"}},
      {{"X-A\r\nX-B", "v"}},               {{"caf\xc3\xa9", "v"}},
  };
  // The literal in the table stops at its NUL and would give the harmless value "nul"; the
  // explicit length 5 keeps the NUL and the x.
  bad[2][0].value = std::string("nul\0x", 5);
  for (const auto& headers : bad) {
    server.clear();
    auto request = get(server.url("/echo"));
    request.headers = headers;
    // The same short text for each bad name or value; it does not tell which header was at fault.
    EXPECT_EQ(outcome(run(request)), "builder error") << headers[0].name;
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(Executor, ResponseHead) {
  auto cookies = run(get(server.url("/cookies")));
  ASSERT_TRUE(cookies.ok()) << cookies.error();
  std::vector<HttpHeader> grouped;
  // Leaves out the other headers, so the comparison below can fix the order and show that the two
  // cookies stay separate.
  for (const auto& h : cookies->headers)
    if (h.name == "set-cookie" || h.name == "x-custom") grouped.push_back(h);
  EXPECT_EQ(grouped, (std::vector<HttpHeader>{{"set-cookie", std::string(test::kCookies[0])},
                                              {"set-cookie", std::string(test::kCookies[1])},
                                              {"x-custom", std::string(test::kCustomValue)}}));

  auto odd = run(get(server.url("/non-utf8")));
  ASSERT_TRUE(odd.ok());
  auto bytes = std::find_if(odd->headers.begin(), odd->headers.end(), [](auto& h) { return h.name == "x-bytes"; });
  ASSERT_NE(bytes, odd->headers.end());
  // U+FFFD is EF BF BD in UTF-8. The literal is split before "end" because the "e" would otherwise
  // be read as part of the hex escape.
  EXPECT_EQ(bytes->value, "ok\xef\xbf\xbd\xef\xbf\xbd" "end");
  server.on("/odd-name", [](test::Exchange& ex) {
    // Written by hand, since the name holds a byte that is not UTF-8 and the value a control
    // character.
    ex.write("HTTP/1.1 200 OK\r\nX-\xff: 1\r\nX-Ctl: a\x01b\r\nContent-Length: 0\r\n\r\n");
  });
  auto named = run(get(server.url("/odd-name")));
  ASSERT_TRUE(named.ok()) << named.error();
  for (const auto& h : named->headers) EXPECT_TRUE(text::is_valid_utf8(h.name)) << h.name;
  // The reply must still be valid JSON text, so the control character has to be escaped.
  EXPECT_TRUE(nlohmann::json::accept(to_json_text(*named)));

  EXPECT_EQ(run(get(server.url("/reason")))->status, "200 OK");
  auto error = run(get(server.url("/status/500")));
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(error->status_code, 500);
  EXPECT_EQ(error->status, "500 Internal Server Error");
  // A code with no standard reason phrase gives the bare number, without a trailing blank.
  EXPECT_EQ(run(get(server.url("/status/299")))->status, "299");
  EXPECT_EQ(error->timings.protocol, "HTTP/1.1");
  EXPECT_TRUE(error->timings.coarse);
  EXPECT_FALSE(error->stream_stopped.has_value());
}

TEST_F(Executor, InterimHeadsAndTrailersStayOut) {
  auto interim = run(get(server.url("/continue")));
  ASSERT_TRUE(interim.ok()) << interim.error();
  // The interim head must not be taken for the response: the final status is the one reported.
  EXPECT_EQ(interim->status_code, 200);
  auto trailers = run(get(server.url("/trailers")));
  ASSERT_TRUE(trailers.ok()) << trailers.error();
  EXPECT_EQ(body_of(*trailers), test::kTrailersBody);
  // The fields after the last chunk must not be mixed in with the headers of the head.
  for (const auto& h : trailers->headers) EXPECT_NE(h.name, "x-trailer");
}

TEST_F(Executor, GzipIsDecodedAndHeadHasNoBody) {
  auto gz = run(get(server.url("/gzip")));
  ASSERT_TRUE(gz.ok()) << gz.error();
  EXPECT_EQ(body_of(*gz), test::kGzipText);
  // Only gzip is asked for and decoded; a body in any other coding comes as sent.
  for (const char* coding : {"br", "deflate", "zstd", "none", "gzip, br"}) {
    // Captured by value, as the handler runs on the server's side while the loop variable changes
    // with each round.
    server.on("/coded", [coding](test::Exchange& ex) {
      ex.respond(200, "OK", {{"Content-Encoding", coding}}, "raw bytes");
    });
    auto other = run(get(server.url("/coded")));
    ASSERT_TRUE(other.ok()) << coding << ": " << other.error();
    // "gzip, br" is left alone too: the coding is matched as a whole and not by its first item.
    EXPECT_EQ(body_of(*other), "raw bytes") << coding;
  }
  server.on("/bad-gzip", [](test::Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, "not gzip at all");
  });
  EXPECT_EQ(outcome(run(get(server.url("/bad-gzip")))), "error decoding response body");
  server.on("/cut-gzip", [](test::Exchange& ex) {
    // A gzip header takes 10 bytes, so these 8 end inside it. The explicit length is needed
    // because the data holds NUL bytes.
    ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  });
  EXPECT_EQ(outcome(run(get(server.url("/cut-gzip")))), "error decoding response body");

  auto head = get(server.url("/head-only"));
  head.method = "head";
  auto r = run(head);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body_base64, "");
  EXPECT_EQ(last().method, "HEAD");
}

// The cap is 20971520 bytes, 20 MiB. A body of exactly that size is complete; one byte more sets
// `truncated`, and the call still succeeds with the first 20 MiB.
TEST_F(Executor, BodyCap) {
  auto exact = run(get(server.url("/bytes/20971520")));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(body_of(*exact), test::byte_pattern(kBodyCap));

  auto over = run(get(server.url("/bytes/20971521")));
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(body_of(*over), test::byte_pattern(kBodyCap));
}

TEST_F(Executor, ABodyInPiecesOfEveryLengthComesWhole) {
  // The body is encoded as it arrives: groups of three bytes cut across pieces.
  static constexpr std::size_t kLengths[] = {1, 1, 2, 1, 4, 5, 2, 7, 3, 1, 8, 2};
  server.on("/pieces", [](test::Exchange& ex) {
    // A failed write means that the connection is gone, so the handler stops.
    if (!ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    std::size_t offset = 0;
    for (std::size_t length : kLengths) {
      // The offset continues the pattern where the last piece ended, so a lost, doubled or swapped
      // piece shows in the comparison.
      if (!ex.write_chunk(test::byte_pattern(length, offset))) return;
      offset += length;
    }
    ex.write("0\r\n\r\n");
  });
  std::size_t total = 0;
  for (std::size_t length : kLengths) total += length;
  auto r = run(get(server.url("/pieces")));
  ASSERT_TRUE(r.ok()) << r.error();
  // The lengths add up to 37, which is 12 groups of three and one byte over, so the final padding
  // is tested as well.
  EXPECT_EQ(body_of(*r), test::byte_pattern(total));
}

TEST_F(Executor, Redirects) {
  auto ten = run(get(server.url("/redirect/10")));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status_code, 200);
  EXPECT_EQ(body_of(*ten), "done");
  EXPECT_GE(ten->timings.total_ms, ten->timings.wait_ms);

  // Ten redirects are followed and the eleventh fails. From /redirect/11 the tenth leads to
  // /redirect/1, whose own redirect is one too many, and so the text names that URL.
  EXPECT_EQ(outcome(run(get(server.url("/redirect/11")))),
            "Too many redirects: error following redirect for url (" + server.url("/redirect/1") + ")");

  auto off = get(server.url("/redirect/3"));
  // The redirect then becomes the result itself, with its Location header unresolved.
  off.disable_redirects = true;
  auto r = run(off);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "302 Found");
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), HttpHeader{"location", "/redirect/2"}), r->headers.end());

  // Only http and https are followed; another scheme leaves the redirect as the result.
  auto ftp = run(get(server.url("/redirect-to?url=" + percent_encode("ftp://127.0.0.1/x"))));
  // The call succeeds with the redirect as its response; a foreign scheme is not a failure here.
  ASSERT_TRUE(ftp.ok());
  EXPECT_EQ(ftp->status_code, 302);
}

// Same-origin hops go over the call's one connection where the protocol lets
// them (a small HTTP/1.1 body of known length is read first; over HTTP/2 the
// hop's stream alone ends), and the call closes it when it ends.
TEST(ExecutorConnections, SameOriginHopsReuseTheCallsConnection) {
  // /hop?n=<hops left>&body=<small|large|chunked>
  auto hops_left = [](std::string_view target) { return std::stoi(std::string(target.substr(target.find("n=") + 2))); };
  // Takes everything after "body=", so that parameter must stay last in the target.
  auto body_kind = [](std::string_view target) { return std::string(target.substr(target.find("body=") + 5)); };
  // "/hop?n=3&body=small" leads to "/hop?n=2&body=small". The handlers hold these helpers by
  // reference, so they are declared before the servers.
  auto next = [&](std::string_view target) {
    return "/hop?n=" + std::to_string(hops_left(target) - 1) + "&body=" + body_kind(target);
  };
  LoopbackHttpServer h1;
  h1.on("/hop", [&](test::Exchange& ex) {
    // Keeps the server from being the side that closes, so the connection count depends on the
    // client.
    ex.keep_alive();
    const auto& target = ex.request.target;
    if (hops_left(target) == 0) {
      ex.respond(200, "OK", {}, "done");
    } else if (body_kind(target) == "chunked") {
      // No length is announced, so the client cannot tell from the head that the body is short.
      ex.write("HTTP/1.1 302 Found\r\nLocation: " + next(target) + "\r\nTransfer-Encoding: chunked\r\n\r\n");
      ex.write_chunk("moved");
      ex.write("0\r\n\r\n");
    } else {
      ex.respond(302, "Found", {{"Location", next(target)}}, std::string(body_kind(target) == "large" ? 100000 : 20, 'm'));
    }
  });
  test::LoopbackHttp2Server h2(test::make_self_signed());
  h2.on("/hop", [&](const test::Http2Request& r) {
    if (hops_left(r.path) == 0) return test::Http2Response{200, {}, "done"};
    return test::Http2Response{302, {{"location", next(r.path)}}, std::string(body_kind(r.path) == "large" ? 100000 : 20, 'm')};
  });

  struct Case {
    bool http2;
    std::string body;
    // n=3 makes four requests, for n = 3, 2, 1 and 0. A count of 4 therefore means a new
    // connection for each, and 1 means that they shared it.
    std::size_t connections;  // for the call's 4 hops
  } cases[] = {
      {false, "small", 1}, {false, "large", 4}, {false, "chunked", 4}, {true, "small", 1}, {true, "large", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.http2 ? "HTTP/2 " : "HTTP/1.1 ") + c.body);
    std::string path = "/hop?n=3&body=" + c.body;
    // The servers serve all rows, so the count is taken as a difference.
    auto before = c.http2 ? h2.connections() : h1.connections();
    auto request = get(c.http2 ? h2.url(path) : h1.url(path));
    request.skip_tls_verification = true;
    auto r = run(request);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(body_of(*r), "done");
    EXPECT_EQ((c.http2 ? h2.connections() : h1.connections()) - before, c.connections);
  }
  // Nothing outlives the call: its connections are closed, not pooled.
  for (int i = 0; i < 6000 && h2.closed_connections() < h2.connections(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The server notices a close a little after the call has returned, hence the polling above,
  // which gives up after about 60 seconds.
  EXPECT_EQ(h2.closed_connections(), h2.connections());
}

// 301 and 302 turn a POST into a GET but leave a PUT as it is; 303 turns both into GET and keeps
// HEAD. 307 and 308 repeat the method with its body.
TEST_F(Executor, RedirectMethodRules) {
  struct Case {
    const char* method;
    int code;
    const char* then;
    bool body_kept;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"PUT", 302, "PUT", true},   {"POST", 307, "POST", true},
      {"POST", 308, "POST", true}, {"HEAD", 303, "HEAD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    // The rows count requests from zero: one for the redirect and one for its target.
    server.clear();
    auto request = get(server.url("/redirect-to?code=" + std::to_string(c.code) + "&url=" +
                                  percent_encode(server.url("/echo"))));
    request.method = c.method;
    // HEAD goes without a body, so its Content-Type describes nothing that the redirect could
    // drop.
    if (std::string_view(c.method) != "HEAD") request.body_base64 = "Ym9keQ==";
    request.headers = {{"Content-Type", "text/plain"}};
    auto r = run(request);
    ASSERT_TRUE(r.ok()) << r.error();
    auto all = server.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].method, c.then);
    EXPECT_EQ(all[1].body, c.body_kept ? "body" : "");
    // The body's own headers go with the body; HEAD never had one to drop.
    EXPECT_EQ(all[1].header("Content-Type") != nullptr, c.body_kept || c.then == std::string_view("HEAD"));
  }
}

TEST_F(Executor, CredentialsStayWithTheOrigin) {
  // A second server has a port of its own, which makes it another origin.
  LoopbackHttpServer other;
  auto with_credentials = [](std::string url) {
    auto r = get(std::move(url));
    r.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"Proxy-Authorization", "Basic x"},
                 {"X-Keep", "1"}};
    return r;
  };
  // The redirect stays on one server, so the credentials must go along.
  ASSERT_TRUE(run(with_credentials(server.url("/redirect-to?url=" + percent_encode(server.url("/echo"))))).ok());
  EXPECT_NE(last().header("Authorization"), nullptr);
  EXPECT_NE(last().header("Cookie"), nullptr);

  ASSERT_TRUE(run(with_credentials(server.url("/redirect-to?url=" + percent_encode(other.url("/echo"))))).ok());
  auto hops = other.requests();
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].header("Authorization"), nullptr);
  EXPECT_EQ(hops[0].header("Cookie"), nullptr);
  EXPECT_EQ(hops[0].header("Proxy-Authorization"), nullptr);
  // Ordinary headers still follow; what is dropped are the credentials.
  EXPECT_NE(hops[0].header("X-Keep"), nullptr);
}

TEST_F(Executor, TimeOuts) {
  auto slow = get(server.url("/delay-head/3000"));
  // Far below the 3 seconds that the head takes, so the deadline passes during the wait for it.
  slow.timeout_ms = 1;
  EXPECT_EQ(outcome(run(slow)), "The request timed out");

  auto slow_body = get(server.url("/delay-body/3000"));
  slow_body.timeout_ms = 200;
  EXPECT_EQ(outcome(run(slow_body)), "The request timed out");  // plain: the whole request
  auto pieces = std::make_shared<Pieces>();
  // A StreamControl alone does not lift the deadline from the body; that takes an event stream.
  EXPECT_EQ(outcome(run(slow_body, collect(pieces, {}))), "The request timed out");  // watched

  // No practical deadline: the sum never wraps into the past.
  auto forever = get(server.url("/delay-head/50"));
  // Added to the current time, this would overflow, and the deadline would already have passed.
  forever.timeout_ms = UINT64_MAX;
  EXPECT_EQ(outcome(run(forever)), "200 OK");
  EXPECT_EQ(outcome(run(forever, collect(pieces, {}))), "200 OK");
}

TEST_F(Executor, ConnectionFailures) {
  auto port = test::refused_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // "Could not connect" appears when no connection was made. The next case connects and is then
  // hung up on, so its text lacks that prefix.
  EXPECT_EQ(outcome(run(get(url))), "Could not connect: error sending request for url (" + url + ")");

  server.on("/hang-up", [](test::Exchange& ex) { ex.close(); });
  EXPECT_EQ(outcome(run(get(server.url("/hang-up")))), "error sending request for url (" + server.url("/hang-up") + ")");

  server.on("/short", [](test::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
    ex.close();
  });
  // The head came and 10 of the 100 announced bytes followed, so the failure is reported for the
  // body and not for the request.
  EXPECT_EQ(outcome(run(get(server.url("/short")))), "error decoding response body");

  // libcurl gives up on a head line past its cap as though memory ran out; the
  // process has plenty, and the server is at fault.
  server.on("/endless-header", [](test::Exchange& ex) {
    if (!ex.write("HTTP/1.1 200 OK\r\nX-Big: ")) return;
    const std::string run_of_a(64 * 1024, 'a');
    // Writes until the client hangs up, which is what ends this handler.
    while (ex.write(run_of_a)) {
    }
  });
  EXPECT_EQ(outcome(run(get(server.url("/endless-header")))),
            "error sending request for url (" + server.url("/endless-header") + ")");
}

// The proxy of the environment is honoured, under either spelling; the suite
// itself runs with none.
TEST_F(Executor, ProxyFromTheEnvironment) {
  // The saved values below are matched to these names by position.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // Keeps an unset variable apart from one set to an empty text, so that each can be put back as
    // it was.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  // An exemption in the environment could send the request past the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(variable);
    // Both spellings are cleared, so the one set below is the one that takes effect.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    setenv(variable, server.url("").c_str(), 1);
    // The .invalid domain is reserved and does not resolve, so an answer can only have come
    // through the proxy.
    auto r = run(get("http://proxied.invalid/through"));
    EXPECT_TRUE(r.ok()) << r.error();  // no early return: the environment is put back below
    if (r.ok()) {
      // A proxy is sent the whole URL in the request line, where an origin server gets the path.
      EXPECT_EQ(last().target, "http://proxied.invalid/through");
    }
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

TEST(ExecutorTls, CertificateChecks) {
  LoopbackHttpServer tls(test::make_self_signed());
  auto checked = run(get(tls.url("/status/200")));
  // A certificate that is not trusted counts as a failure to connect, with the same text as a
  // refused port.
  EXPECT_EQ(outcome(checked), "Could not connect: error sending request for url (" + tls.url("/status/200") + ")");

  auto skip = get(tls.url("/status/200"));
  skip.skip_tls_verification = true;
  auto r = run(skip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status_code, 200);

  auto pieces = std::make_shared<Pieces>();
  auto stream = get(tls.url("/sse"));
  // The flag belongs to the request, so a streamed call has to set it as well.
  stream.skip_tls_verification = true;
  auto streamed = run(stream, collect(pieces, {}));
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_EQ(pieces->joined(), test::sse_body());
  EXPECT_EQ(streamed->stream_stopped, false);

  // The certificate is made out to another name: skipping verification must cover the name check
  // and not just the issuer.
  LoopbackHttpServer other_name(test::make_self_signed("elsewhere.example"));
  auto any_name = get(other_name.url("/status/204"));
  any_name.skip_tls_verification = true;
  EXPECT_EQ(outcome(run(any_name)), "204 No Content");
}

// Heads past one frame come as HEADERS plus CONTINUATION frames, sent at once
// with the body. libcurl keeps at most 128 KiB of a head's lines: 127.5 KiB of
// values is just under that, 129 KiB just over.
TEST(ExecutorHttp2, HeadsLargerThanAFrame) {
  // One server for all sizes; the certificate is self-signed, so the requests skip verification.
  test::LoopbackHttp2Server h2(test::make_self_signed());
  {
    h2.on("/too-large-head", [](const test::Http2Request&) {
      return test::Http2Response{200, test::bulky_headers(129 * 1024), "unseen"};
    });
    auto request = get(h2.url("/too-large-head"));
    request.skip_tls_verification = true;
    // Reported like a broken exchange, without a status, since the head was never accepted as a
    // whole.
    EXPECT_EQ(outcome(run(request)), "error sending request for url (" + request.url + ")");
  }
  // The default largest HTTP/2 frame is 16 KiB, so the smallest head, 20 KiB, already needs a
  // second one. The last, 130560 bytes, stays 512 below 128 KiB.
  for (std::size_t head : {20 * 1024, 48 * 1024, 120 * 1024, 127 * 1024 + 512}) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(head) + (streamed ? " streamed" : " whole"));
      auto bulk = test::bulky_headers(head);
      const std::string body = streamed ? test::sse_body() : "the body after a large head";
      // Refers to this round's locals, which holds because run() returns before they go and the
      // next round sets a new handler before its request.
      h2.on("/large-head", [&](const test::Http2Request&) {
        test::Http2Response response{200, bulk, body};
        response.headers.push_back({"content-type", streamed ? "text/event-stream" : "text/plain"});
        return response;
      });
      auto continuations = h2.continuation_frames();
      auto request = get(h2.url("/large-head"));
      request.skip_tls_verification = true;
      auto pieces = std::make_shared<Pieces>();
      auto r = streamed ? run(request, collect(pieces, {})) : run(request);
      // Confirms that the head was really split; otherwise the round would pass without testing
      // it.
      EXPECT_GT(h2.continuation_frames(), continuations);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->timings.protocol, "HTTP/2");
      EXPECT_EQ(body_of(*r), body);
      if (streamed) {
        EXPECT_EQ(r->stream_stopped, false);
        EXPECT_EQ(pieces->joined(), body);
      }
      std::size_t seen = 0;
      for (const auto& sent : bulk) {
        auto it = std::find_if(r->headers.begin(), r->headers.end(), [&](const HttpHeader& h) { return h.name == sent.name; });
        ASSERT_NE(it, r->headers.end()) << sent.name;
        EXPECT_EQ(it->value, sent.value);
        seen += it->value.size();
      }
      // The values found must add up to the requested size, so a shortened set of test headers
      // cannot pass unnoticed.
      EXPECT_GE(seen, head);
    }
  }
}

TEST_F(Executor, EventStreamPiecesReachTheCallback) {
  auto pieces = std::make_shared<Pieces>();
  auto r = run(get(server.url("/sse")), collect(pieces, {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stream_stopped, false);
  EXPECT_EQ(pieces->joined(), test::sse_body());
  // The pieces are not taken out of the reply: it carries the whole body too.
  EXPECT_EQ(body_of(*r), test::sse_body());
  // More than one piece shows that the body was handed on as it came and not once at its end.
  EXPECT_GE(pieces->chunks.size(), 2u);
  std::uint64_t previous = 0;
  for (const auto& chunk : pieces->chunks) {
    EXPECT_FALSE(chunk.body_base64.empty());
    // Arrival times may repeat but not go back, and the last one lies within the call's duration.
    EXPECT_GE(chunk.at_ms, previous);
    previous = chunk.at_ms;
  }
  EXPECT_LE(previous, r->duration_ms);

  // Without a StreamControl the same body is read whole.
  auto whole = run(get(server.url("/sse")));
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->stream_stopped.has_value());
  EXPECT_EQ(body_of(*whole), test::sse_body());

  // A body that is not an event stream passes no piece.
  auto plain_pieces = std::make_shared<Pieces>();
  auto other = run(get(server.url("/bytes/1000")), collect(plain_pieces, {}));
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(plain_pieces->chunks.empty());
  // No value here, as opposed to false, tells that the body was not treated as a stream.
  EXPECT_FALSE(other->stream_stopped.has_value());
}

TEST_F(Executor, EventStreamOutlivesTheTimeOutAndStopsAtTheCap) {
  server.on("/slow-sse", [](test::Exchange& ex) {
    if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // The second event comes after 1000 ms, well past the 300 ms allowed, so the stream must not
    // be bound by the time-out.
    if (!ex.write_chunk("data: a\n\n") || !ex.sleep(1000)) return;
    ex.write_chunk("data: b\n\n");
    ex.write("0\r\n\r\n");
  });
  auto pieces = std::make_shared<Pieces>();
  auto request = get(server.url("/slow-sse"));
  request.timeout_ms = 300;  // only the head must come by then
  auto r = run(request, collect(pieces, {}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(pieces->joined(), "data: a\n\ndata: b\n\n");

  auto big = std::make_shared<Pieces>();
  // 480 bytes over the cap of 20971520.
  auto capped = run(get(server.url("/sse-bytes/20972000")), collect(big, {}));
  ASSERT_TRUE(capped.ok()) << capped.error();
  EXPECT_TRUE(capped->truncated);
  // Reaching the cap is reported as `truncated` and not as a stop, which stands for a cancel.
  EXPECT_EQ(capped->stream_stopped, false);
  auto joined = big->joined();
  // The cap holds for the callback too, so the pieces add up to exactly what the reply keeps.
  EXPECT_EQ(joined.size(), kBodyCap);
  EXPECT_EQ(joined, test::byte_pattern(kBodyCap));
}

// Keeps the two halves of a registration apart: the receiver moves into the call while the guard
// stays with the test until the end of its scope.
struct Registered {
  CallGuard guard;
  CancelReceiver receiver;
};

Registered registered(std::string id) {
  auto call = register_call(std::move(id));
  // EXPECT, as a googletest ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(call.ok());
  return {std::move(call->first), std::move(call->second)};
}

// A cancel before the head or inside an ordinary body makes the call fail. Inside an event stream
// it succeeds, with `stream_stopped` set and the pieces that had arrived.
TEST_F(Executor, CancelAtEveryWaitPoint) {
  struct Case {
    std::string path;
    bool cancel_first;
    std::string expected;  // failure, or "stopped"
  } cases[] = {
      {"/delay-head/10000", true, "The request was cancelled"},
      {"/delay-head/10000", false, "The request was cancelled"},
      {"/delay-body/10000", false, "The request was cancelled"},
      {"/sse-forever", false, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto call = registered("executor-test|cancel");
    if (c.cancel_first) {
      // Sent before the call starts: the receiver must remember it, so that the call ends at once
      // and not after the 10-second delay.
      EXPECT_TRUE(cancel_call("executor-test|cancel"));
    }
    auto pieces = std::make_shared<Pieces>();
    Pending pending;
    execute_with(get(server.url(c.path)), collect(pieces, std::move(call.receiver)), pending.done());
    if (!c.cancel_first) {
      // Let the call reach the wait in question.
      server.wait_for_requests(1);
      // The request has arrived at this point; the pause lets the client get on to waiting for the
      // head, the body or more events.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(cancel_call("executor-test|cancel"));
    }
    auto r = pending.wait();
    // The receiver is gone once the call has completed.
    EXPECT_FALSE(cancel_call("executor-test|cancel"));
    if (c.expected == "stopped") {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->stream_stopped, true);
      EXPECT_FALSE(pieces->chunks.empty());
      // The reply and the callback must agree on where the stream was cut.
      EXPECT_EQ(body_of(*r), pieces->joined());
    } else {
      EXPECT_EQ(outcome(r), c.expected);
    }
    // wait_for_requests(1) in the next round would otherwise be met by this round's request.
    server.clear();
  }
}

// A cancel raised by the chunk callback itself (a reader downstream fell
// behind) stops the stream at that piece, though the pieces behind it have
// arrived in the same read.
TEST_F(Executor, ACancelFromTheChunkCallbackStopsAtItsPiece) {
  server.on("/sse-burst", [](test::Exchange& ex) {
    std::string burst = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 512 bytes, hex 200: 6 for "data: ", 504 letters and 2 line feeds. The letter
    // changes from chunk to chunk, so a wrong piece would be noticed.
    for (int i = 0; i < 64; ++i) burst += "200\r\ndata: " + std::string(504, 'a' + i % 26) + "\n\n\r\n";
    // Sent in one write, so that many pieces can reach the client together.
    if (!ex.write(burst)) return;
    // Holds the connection open, so that the stream ends through the cancel and not through the
    // server.
    while (ex.connected() && ex.sleep(10)) {
    }
  });
  auto call = registered("executor-test|inside");
  auto pieces = std::make_shared<Pieces>();
  auto control = collect(pieces, std::move(call.receiver));
  // The capture copies the collecting callback before the assignment replaces it, so the wrapper
  // does not call itself.
  control.on_chunk = [keep = control.on_chunk](HttpStreamChunk chunk) {
    keep(std::move(chunk));
    // Runs after the piece has been stored, so that piece still counts.
    cancel_call("executor-test|inside");
  };
  auto r = run(get(server.url("/sse-burst")), std::move(control));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stream_stopped, true);
  EXPECT_EQ(pieces->chunks.size(), 1u);
  auto body = body_of(*r);
  // Exactly one chunk: the 63 behind it are left out of the reply as well.
  EXPECT_EQ(body.size(), 512u);
  EXPECT_TRUE(body == pieces->joined());
}

TEST_F(Executor, TimingsAreConsistent) {
  auto r = run(get(server.url("/delay-body/60")));
  ASSERT_TRUE(r.ok());
  const auto& t = r->timings;
  // The body is held back for 60 ms; the lower bound leaves some room for timer differences.
  EXPECT_GE(t.download_ms, 50.0);
  EXPECT_GE(t.total_ms, t.wait_ms);
  // The three figures are rounded to tenths on their own, so they can disagree by one step of 0.1:
  // 10.04 and 20.06 round to 10.0 and 20.1, while their difference of 10.02 rounds to 10.0.
  EXPECT_NEAR(t.total_ms - t.wait_ms, t.download_ms, 0.11);
  // The duration is in whole milliseconds, so it can differ from the total by part of one.
  EXPECT_NEAR(static_cast<double>(r->duration_ms), t.total_ms, 1.0);
  // Passes for values that have at most one decimal: 12.3 does, 12.34 does not.
  for (double v : {t.wait_ms, t.download_ms, t.total_ms}) EXPECT_DOUBLE_EQ(v, std::round(v * 10) / 10);
}

TEST_F(Executor, ManyCallsAtOnce) {
  // The completion callbacks share ownership of their promises, so a call that finishes after an
  // early return from this test still has one to set.
  std::vector<Pending> calls(40);
  for (std::size_t i = 0; i < calls.size(); ++i)
    execute(get(server.url(i % 2 ? "/bytes/100000" : "/sse")), calls[i].done());
  // Waiting begins once all 40 calls are started, so they overlap. The even ones read the event
  // stream without a StreamControl, and so get it whole.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto r = calls[i].wait();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(body_of(*r), i % 2 ? test::byte_pattern(100000) : test::sse_body());
  }
}

}  // namespace
}  // namespace corvantis::http_exec
