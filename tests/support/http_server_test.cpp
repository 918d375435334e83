/*
 * Drives the loopback HTTP server over real sockets and checks both the bytes it sends and the
 * requests it records. Two clients do the work: one goes through libcurl, where a real client's
 * handling of redirects, codings and chunking matters, and one sends literal bytes and reads until
 * the server closes, where exact bytes matter. Each server is local to its test, so its destructor
 * ends it with the scope, and one test relies on that happening while clients still wait.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "support/ports.h"

namespace corvantis::test {
namespace {

using ::testing::ElementsAre;

// The result of one transfer. The curl code and the HTTP status are separate because a stream can
// deliver a good head and still fail later; status is 0 when no response head arrived.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string status_line;
  std::vector<std::string> header_lines;  // of the final head, without CRLF
  std::string body;
};

// Bits to be combined with |, so a new flag needs the next power of two.
enum FetchFlags { kFollow = 1, kGzip = 2, kNoBody = 4 };

struct FetchOptions {
  int flags = 0;
  // Set once the first body byte arrived.
  std::atomic<bool>* first_byte = nullptr;
};

// Blocks until the transfer ends, so a test that must act meanwhile runs it on another thread and
// watches first_byte.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // The server closes after each answer; a reused connection would race that close.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (options.flags & kFollow) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  if (options.flags & kGzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (options.flags & kNoBody) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Both callbacks get a pointer to this one stack object, which outlives the perform call that
  // uses it.
  struct Sink {
    Fetched* out;
    const FetchOptions* options;
  } sink{&out, &options};
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. libcurl passes 1 as the unnamed size, so n is the byte count;
  // returning anything else aborts the transfer.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Each status line starts a new head, so what an earlier 1xx or redirect head left is dropped.
    // For /continue, the 100 head comes first and the 200 line replaces it.
    if (line.starts_with("HTTP/")) {
      s->out->status_line = line;
      s->out->header_lines.clear();
    } else if (!line.empty()) {
      s->out->header_lines.push_back(line);
    }
    return n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    // libcurl may deliver a body in many pieces, hence the append.
    s->out->body.append(data, n);
    if (s->options->first_byte) s->options->first_byte->store(true);
    return n;
  });
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

// Sends `bytes` on a plain socket and returns everything the server answers.
std::string exchange_raw(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of killing the test
  // process with SIGPIPE.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string answer;
  char buf[4096];
  // Stops at 0 (peer closed) or -1 (error). The last request sent must therefore not leave its
  // connection open, or this loop would wait on.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(LoopbackHttpServer, RoutesAnswer) {
  LoopbackHttpServer server;
  struct Case {
    std::string path;
    int flags;
    long status;
    std::string status_line;
    std::string body;
  };
  // /redirect/3 is not followed and shows the bare 302, while /redirect/10 is followed through ten
  // hops to "done". /sse-bytes/200000 takes three full 64 KiB pieces (196608 bytes) and a last one
  // of 3392.
  const Case cases[] = {
      {"/status/503", 0, 503, "HTTP/1.1 503 Service Unavailable", "status 503\n"},
      {"/status/204", 0, 204, "HTTP/1.1 204 No Content", ""},
      {"/reason", 0, 200, "HTTP/1.1 200 All Good", "fine"},
      {"/redirect/3", 0, 302, "HTTP/1.1 302 Found", ""},
      {"/redirect/10", kFollow, 200, "HTTP/1.1 200 OK", "done"},
      {"/gzip", kGzip, 200, "HTTP/1.1 200 OK", std::string(kGzipText)},
      {"/continue", 0, 200, "HTTP/1.1 200 OK", "continued"},
      {"/trailers", 0, 200, "HTTP/1.1 200 OK", std::string(kTrailersBody)},
      {"/delay-head/50", 0, 200, "HTTP/1.1 200 OK", "delayed"},
      {"/delay-body/50", 0, 200, "HTTP/1.1 200 OK", "delayed"},
      {"/sse", 0, 200, "HTTP/1.1 200 OK", sse_body()},
      {"/sse-bytes/200000", 0, 200, "HTTP/1.1 200 OK", byte_pattern(200000)},
      {"/head-only", kNoBody, 200, "HTTP/1.1 200 OK", ""},
      {"/head-only", 0, 200, "HTTP/1.1 200 OK", std::string(kHeadOnlyLength, 'h')},
      {"/nowhere", 0, 404, "HTTP/1.1 404 Not Found", "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched got = fetch(server.url(c.path), {c.flags, nullptr});
    EXPECT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.status_line, c.status_line);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(LoopbackHttpServer, RedirectsPointWhereAsked) {
  LoopbackHttpServer server;
  Fetched chain = fetch(server.url("/redirect/11"));
  EXPECT_THAT(chain.header_lines, ::testing::Contains("Location: /redirect/10"));
  // The inner URL's own ? and = are percent-encoded so that they stay part of the url parameter.
  // The redirect is not followed, so nothing needs to listen on port 1.
  Fetched away = fetch(server.url("/redirect-to?url=http%3A%2F%2Flocalhost%3A1%2Fx%3Fa%3Db&code=307"));
  EXPECT_EQ(away.status, 307);
  EXPECT_THAT(away.header_lines, ::testing::Contains("Location: http://localhost:1/x?a=b"));
}

TEST(LoopbackHttpServer, HeadersComeAsWritten) {
  LoopbackHttpServer server;
  Fetched cookies = fetch(server.url("/cookies"));
  // ElementsAre fixes order and count: X-Custom must stay between the two cookies, and an extra
  // header fails the test.
  EXPECT_THAT(cookies.header_lines,
              ElementsAre("Set-Cookie: " + std::string(kCookies[0]), "X-Custom: " + std::string(kCustomValue),
                          "Set-Cookie: " + std::string(kCookies[1]), "Content-Type: text/plain", "Content-Length: 7"));
  Fetched odd = fetch(server.url("/non-utf8"));
  EXPECT_THAT(odd.header_lines, ::testing::Contains("X-Bytes: " + std::string(kNonUtf8Value)));
}

TEST(LoopbackHttpServer, LargeBodyIsExact) {
  LoopbackHttpServer server;
  // One byte more than 20 MiB (20 * 1048576 = 20971520), so the body ends in a partial block for
  // any even block size.
  constexpr std::size_t n = 20'971'521;
  Fetched got = fetch(server.url("/bytes/" + std::to_string(n)));
  ASSERT_EQ(got.code, CURLE_OK);
  ASSERT_EQ(got.body.size(), n);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two 20 MB strings. The pattern's
  // period of 251 exposes misplaced blocks: the byte at 65536 is 25, not 0.
  EXPECT_TRUE(got.body == byte_pattern(n));
}

TEST(LoopbackHttpServer, RecordsRawRequestBytes) {
  LoopbackHttpServer server;
  struct Case {
    std::string name;
    std::string raw;
    std::vector<Header> headers;
    std::string body;
  };
  // In the chunked case the sizes 3 and 2 give "abc" and "de"; the extension and the trailer X-T
  // show up only in raw, not in headers or body. Repeated names stay separate entries, in order.
  const Case cases[] = {
      {"length body",
       "POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nx-MiXed:  padded \r\nContent-Length: 5\r\n\r\nhello",
       {{"Host", "a"}, {"x-MiXed", "padded"}, {"Content-Length", "5"}},
       "hello"},
      {"chunked body with trailer",
       "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       {{"Transfer-Encoding", "chunked"}},
       "abcde"},
      {"no body", "GET /echo HTTP/1.1\r\nA: \xff\r\nA: 2\r\n\r\n", {{"A", "\xff"}, {"A", "2"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the record, so that seen[0] below is this case's request.
    server.clear();
    std::string answer = exchange_raw(server.port(), c.raw);
    // /echo returns the request as its body; the blank line in front pins where that body starts.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.raw)) << answer;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].raw, c.raw);
    EXPECT_EQ(seen[0].body, c.body);
    ASSERT_EQ(seen[0].headers.size(), c.headers.size());
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(seen[0].headers[i].name, c.headers[i].name);
      EXPECT_EQ(seen[0].headers[i].value, c.headers[i].value);
    }
  }
}

TEST(LoopbackHttpServer, RecordsMalformedHeads) {
  LoopbackHttpServer server;
  // The line without a colon spoils the head, yet the request must still be recorded byte for
  // byte.
  std::string raw = "GET /echo HTTP/1.1\r\nGood: 1\r\nno colon here\r\n\r\n";
  std::string answer = exchange_raw(server.port(), raw);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw, raw);
}

TEST(LoopbackHttpServer, CustomRouteAndKeepAlive) {
  LoopbackHttpServer server;
  // Takes over one path of a built-in route family; /status/404 below still gets the built-in
  // answer.
  server.on("/status/500", [](Exchange& ex) {
    ex.respond(299, "Replaced", {}, "mine");
    ex.keep_alive();
  });
  // Both requests go out in one send, so the server must keep the bytes after the first head for
  // the next read. The second answer doesn't ask for keep-alive, and the close after it ends the
  // exchange.
  std::string answer = exchange_raw(
      server.port(), "GET /status/500 HTTP/1.1\r\n\r\nGET /status/404?q HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 299 Replaced\r\nContent-Length: 4\r\n\r\nmine"
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nstatus 404\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path(), "/status/404");
  // A parameter without = is present with an empty value; an absent one would be nullopt and
  // compare unequal.
  EXPECT_EQ(seen[1].query("q"), "");
}

TEST(LoopbackHttpServer, StopsWhileHandlersStreamOrSleep) {
  std::atomic<bool> streaming{false};
  // Declared outside the block so that the results can be collected after the server's destructor
  // has run.
  std::future<Fetched> forever, sleeping;
  {
    LoopbackHttpServer server;
    forever = std::async(std::launch::async, [&] {
      return fetch(server.url("/sse-forever"), {0, &streaming});
    });
    sleeping = std::async(std::launch::async, [&] { return fetch(server.url("/delay-head/600000")); });
    // Both requests must be in before the server goes, or a client could fail merely because it
    // never connected.
    server.wait_for_requests(2);
    while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The server is gone; both clients must have been let go rather than left waiting.
  Fetched streamed = forever.get();
  EXPECT_NE(streamed.code, CURLE_OK);
  // What arrived before the cut is kept, although the transfer itself failed.
  EXPECT_TRUE(streamed.body.starts_with("data: tick 0\n\n")) << streamed.body;
  EXPECT_NE(sleeping.get().code, CURLE_OK);
}

TEST(LoopbackHttpServer, HandlerSeesPeerLeave) {
  LoopbackHttpServer server;
  std::promise<bool> saw;
  std::string thread_name;
  server.on("/wait", [&](Exchange& ex) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name = name;
    // Read before "x" is written. The client closes only after receiving that byte, so the peer is
    // still there at this point.
    bool was = ex.connected();
    ex.write("x");
    while (ex.connected()) ex.sleep(5);
    // Comes after the write to thread_name: the test thread reads that string only once get() has
    // returned.
    saw.set_value(was);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string_view request = "GET /wait HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char c = 0;
  // Waits for the handler's byte, which proves it is running before the socket is closed.
  ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
  ::close(fd);
  EXPECT_TRUE(saw.get_future().get());
  EXPECT_EQ(thread_name, kConnectionThreadName);
}

TEST(RefusedPort, NothingAnswers) {
  Fetched got = fetch("http://127.0.0.1:" + std::to_string(refused_port()) + "/");
  // Expects a refused connect in particular; a port that silently dropped packets would end in a
  // timeout code instead.
  EXPECT_EQ(got.code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace corvantis::test
