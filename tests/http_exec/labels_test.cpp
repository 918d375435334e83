/*
 * Table-driven tests pin the exact strings and numbers that the helpers from detail.h produce for
 * HTTP status codes, protocol versions, event-stream detection, failed transfers and durations.
 * Most tests hold a local array of cases and loop over it, so a new case is one more row. The
 * expectations are non-fatal, so one bad row does not hide the rows after it. Failures are covered
 * twice: once from hand-built ClientFailure values and once from raw libcurl results, with wording
 * shared between the two. The tests share no state and can run in any order.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "http_exec/detail.h"

namespace corvantis::http_exec {
namespace {

using namespace detail;

// A code without a known phrase gives just its digits, with no trailing space: 299 becomes "299",
// while 200 becomes "200 OK".
TEST(StatusText, CodesWithAndWithoutPhrase) {
  struct Case {
    std::uint16_t code;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {306, "306"},
      {420, "420"},
      {509, "509"},
      {599, "599"},
      {999, "999"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

TEST(StatusText, TableHasSixtyTwoPhrases) {
  int with_phrase = 0;
  // Each code in this range has three digits, so a text longer than three characters must carry a
  // phrase. Adding or dropping a phrase changes the total and fails here, even for codes that the
  // test above does not list.
  for (int code = 100; code <= 999; ++code)
    if (status_text(static_cast<std::uint16_t>(code)).size() > 3) ++with_phrase;
  EXPECT_EQ(with_phrase, 62);
}

TEST(ProtocolLabel, Versions) {
  EXPECT_EQ(protocol_label(CURL_HTTP_VERSION_1_0), "HTTP/1.0");
  EXPECT_EQ(protocol_label(CURL_HTTP_VERSION_1_1), "HTTP/1.1");
  EXPECT_EQ(protocol_label(CURL_HTTP_VERSION_2_0), "HTTP/2");
  EXPECT_EQ(protocol_label(CURL_HTTP_VERSION_3), "HTTP/3");
  // Values that match none of the versions above, 0 and 77 here, fall back to "HTTP/1.1".
  EXPECT_EQ(protocol_label(0), "HTTP/1.1");
  EXPECT_EQ(protocol_label(77), "HTTP/1.1");
}

// The match ignores case, skips leading blanks and looks only at the prefix, so
// "text/event-streaming" passes. A non-ASCII or control byte after the prefix still rejects the
// value. With duplicate content-type headers the first decides, so swapping the last two rows'
// headers swaps their results.
TEST(IsEventStream, ContentTypes) {
  struct Case {
    std::vector<HttpHeader> headers;
    bool expected;
  } cases[] = {
      {{{"content-type", "text/event-stream"}}, true},
      {{{"content-type", "TEXT/Event-Stream; charset=utf-8"}}, true},
      {{{"content-type", " \ttext/event-stream"}}, true},
      {{{"content-type", "text/event-streaming"}}, true},
      {{{"Content-Type", "text/event-stream"}}, true},
      {{}, false},
      {{{"x-other", "text/event-stream"}}, false},
      {{{"content-type", "text/event"}}, false},
      {{{"content-type", "application/json"}}, false},
      {{{"content-type", "   "}}, false},
      {{{"content-type", "text/event-stream\xc3\xa9"}}, false},
      {{{"content-type", "text/event-stream\x01"}}, false},
      {{{"content-type", "application/json"}, {"content-type", "text/event-stream"}}, false},
      {{{"content-type", "text/event-stream"}, {"content-type", "application/json"}}, true},
  };
  // One case has no headers, so the failure message must check for that before it reads
  // headers[0].
  for (const auto& c : cases)
    EXPECT_EQ(is_event_stream(c.headers), c.expected) << (c.headers.empty() ? "" : c.headers[0].value);
}

// A null url leaves the url field as ClientFailure initialises it, which stands for a failure with
// no known address.
ClientFailure failure(ClientFailure::Kind kind, bool timeout, bool connect, const char* url) {
  ClientFailure f;
  f.kind = kind;
  f.timeout = timeout;
  f.connect = connect;
  if (url) f.url = url;
  return f;
}

// Rows with several causes fix the precedence: time-out first, then connect, then the kind. A
// redirect failure with connect set therefore reads "Could not connect", and "Too many redirects"
// appears only once both flags are false.
TEST(DescribeError, ClassificationOrder) {
  using K = ClientFailure::Kind;
  const char* url = "http://127.0.0.1:9/";
  struct Case {
    K kind;
    bool timeout, connect;
    const char* url;
    const char* text;
  } cases[] = {
      {K::request, true, true, url, "The request timed out"},
      {K::decode, true, false, nullptr, "The request timed out"},
      {K::request, false, true, url, "Could not connect: error sending request for url (http://127.0.0.1:9/)"},
      {K::redirect, false, true, url, "Could not connect: error following redirect for url (http://127.0.0.1:9/)"},
      {K::redirect, false, false, url, "Too many redirects: error following redirect for url (http://127.0.0.1:9/)"},
      {K::builder, false, false, nullptr, "builder error"},
      {K::request, false, false, url, "error sending request for url (http://127.0.0.1:9/)"},
      {K::body, false, false, nullptr, "request or response body error"},
      {K::decode, false, false, nullptr, "error decoding response body"},
      {K::upgrade, false, false, nullptr, "error upgrading connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_error(failure(c.kind, c.timeout, c.connect, c.url)), c.text);
}

// What a failed transfer reads as, from what libcurl reports of it.
TEST(DescribeError, CurlResults) {
  const std::string url = "http://127.0.0.1:9/";
  // The same code can read differently by phase. CURLE_RECV_ERROR with ECONNRESET is a connection
  // failure before connecting, but a decoding error once connected and the head was seen.
  // ETIMEDOUT overrides both readings.
  struct Case {
    CURLcode code;
    long os_errno;
    bool connected, head_seen;
    std::string text;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, false, false, "The request timed out"},
      {CURLE_OPERATION_TIMEDOUT, 0, true, true, "The request timed out"},
      // The operating system gave up: a time-out, not a connection failure.
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, false, "The request timed out"},
      {CURLE_RECV_ERROR, ETIMEDOUT, true, false, "The request timed out"},
      {CURLE_RECV_ERROR, ETIMEDOUT, true, true, "The request timed out"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false, "Could not connect: error sending request for url (" + url + ")"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, false, "Could not connect: error sending request for url (" + url + ")"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, true, false, "Could not connect: error sending request for url (" + url + ")"},
      {CURLE_RECV_ERROR, ECONNRESET, false, false, "Could not connect: error sending request for url (" + url + ")"},
      {CURLE_GOT_NOTHING, 0, true, false, "error sending request for url (" + url + ")"},
      {CURLE_RECV_ERROR, ECONNRESET, true, true, "error decoding response body"},
      {CURLE_PARTIAL_FILE, 0, true, true, "error decoding response body"},
      // Memory that could not be had is no fault of the server's.
      {CURLE_OUT_OF_MEMORY, 0, false, false, "Internal error: no memory for the call"},
      {CURLE_OUT_OF_MEMORY, 0, true, true, "Internal error: no memory for the call"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transfer_failure(c.code, c.os_errno, c.connected, c.head_seen, url), c.text)
        << curl_easy_strerror(c.code) << " errno " << c.os_errno;
}

// The two functions round differently: tenths_ms goes to the nearest tenth, whole_ms drops the
// fraction. For 1999900 ns, which is 1.9999 ms, they give 2.0 and 1.
TEST(Timing, Rounding) {
  using std::chrono::nanoseconds;
  struct Case {
    long long ns;
    double tenths;
    // The last row expects 4294967296, one more than 32 bits can hold, so a narrower result would
    // fail.
    std::uint64_t whole;
  } cases[] = {
      {1234560, 1.2, 1},     {1999900, 2.0, 1},          {1060000, 1.1, 1}, {1040000, 1.0, 1},
      {0, 0.0, 0},           {999999, 1.0, 0},           {5000000000000ll, 5000000.0, 5000000},
      {4294967296000000ll, 4294967296.0, 4294967296ull},
  };
  for (const auto& c : cases) {
    // Tenths such as 1.2 have no exact binary form, so this comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(timing::tenths_ms(nanoseconds(c.ns)), c.tenths) << c.ns;
    EXPECT_EQ(timing::whole_ms(nanoseconds(c.ns)), c.whole) << c.ns;
  }
}

}  // namespace
}  // namespace corvantis::http_exec
