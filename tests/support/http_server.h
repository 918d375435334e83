// LoopbackHttpServer: an HTTP/1.1 peer on 127.0.0.1 for tests, plain or TLS.
//
// One thread per connection with blocking sockets: test code first, speed
// only where a test needs bulk (large bodies go out in big blocks). Handlers
// write raw bytes, so a route can send anything a real or broken server
// might: odd reason phrases, non-UTF-8 header bytes, 1xx heads, bad chunking.
// The destructor stops everything promptly, also handlers that sleep or
// stream forever, as long as they wait through Exchange::sleep and write
// through Exchange::write.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tls.h"

namespace corvantis::test {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string raw;  // head and body exactly as received (chunk framing and trailers included)
  std::string method;
  std::string target;  // as on the request line, query included
  std::string version;
  // In order, names as sent; values without the blanks around them, as HTTP
  // reads a field (raw keeps them).
  std::vector<Header> headers;
  std::string body;             // de-chunked

  std::string path() const;  // target without the query
  // The first value of the query parameter `name`, percent-decoded.
  std::optional<std::string> query(std::string_view name) const;
  // The first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
  // Every value of headers of that name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

class LoopbackConnection;

// One request and the means to answer it. The handler owns the answer's
// bytes; after it returns, the connection closes unless keep_alive() was
// called, in which case the next request on it is read and routed.
class Exchange {
 public:
  const Request& request;

  // Sends raw bytes; false once the peer is gone or the server is stopping.
  bool write(std::string_view bytes);
  // Status line, the headers given, Content-Length and the body (left out for HEAD).
  bool respond(int status, std::string_view reason, const std::vector<Header>& headers, std::string_view body);
  // Waits `ms`; false, at once, when the server stops.
  bool sleep(int ms);
  bool sleep(std::chrono::milliseconds ms) { return sleep(static_cast<int>(ms.count())); }
  // Sends `body` as one chunk of a chunked body (nothing for an empty one).
  bool write_chunk(std::string_view body);
  // Ends the connection now.
  void close();
  // Still there: the peer has not closed its side and the server is running.
  bool connected() const;
  void keep_alive() { keep_alive_ = true; }

  Exchange(const Request& r, LoopbackConnection& c) : request(r), connection_(c) {}

 private:
  friend class LoopbackConnection;
  LoopbackConnection& connection_;
  bool keep_alive_ = false;
};

using Handler = std::function<void(Exchange&)>;

// What the built-in "/sse" route writes, piece by piece, with pauses between.
inline constexpr std::array<std::string_view, 3> kSsePieces = {
    "data: one\n\n",
    "event: note\ndata: two\n\n",
    "id: 3\ndata: three\ndata: more\n\n",
};
std::string sse_body();  // the pieces joined
// Body of "/gzip" once decoded.
inline constexpr std::string_view kGzipText = "gzip-coded body, decoded by the client\n";
// "/cookies" sends Set-Cookie kCookies[0], X-Custom kCustomValue, Set-Cookie kCookies[1], in that order.
inline constexpr std::array<std::string_view, 2> kCookies = {"session=abc123; Path=/", "theme=dark; Path=/; HttpOnly"};
inline constexpr std::string_view kCustomValue = "custom-value";
// "/trailers" sends this body in two chunks, then the trailer X-Trailer: kTrailerValue.
inline constexpr std::string_view kTrailersBody = "hello, world";
inline constexpr std::string_view kTrailerValue = "trailer-value";
// Value of the X-Bytes header of "/non-utf8": valid text around the bytes 0xff 0xfe.
inline constexpr std::string_view kNonUtf8Value = "ok\xff\xfe" "end";
// Length of the body of "/head-only" (announced, and sent unless the method is HEAD).
inline constexpr std::size_t kHeadOnlyLength = 1234;
// The server's threads carry these names (see /proc/self/task/*/comm), so a
// benchmark that counts a client's threads in the same process can leave them out.
inline constexpr std::string_view kAcceptThreadName = "loopback-accept";
inline constexpr std::string_view kConnectionThreadName = "loopback-conn";
// The deterministic bytes of "/bytes/<n>" and "/sse-bytes/<n>": byte i is i % 251.
std::string byte_pattern(std::size_t n, std::size_t offset = 0);
// The standard reason phrase of `code`, or "Unknown".
std::string_view standard_reason(int code);

// Routes registered by default (a test can replace any with on()):
//   /status/<code>   that status, its standard reason, a small body
//   /reason          200 with the reason "All Good"
//   /echo            200, body = the raw request bytes, application/octet-stream
//   /redirect/<n>    302 to /redirect/<n-1>; /redirect/0 is 200 "done"
//   /redirect-to?url=<percent-encoded absolute URL>&code=<30x, default 302>
//   /bytes/<n>       n bytes of byte_pattern, with Content-Length
//   /gzip            kGzipText gzip-coded, Content-Encoding: gzip
//   /cookies         two Set-Cookie headers with X-Custom between them
//   /non-utf8        header X-Bytes: kNonUtf8Value
//   /delay-head/<ms> the head after ms
//   /delay-body/<ms> the head at once, the body after ms
//   /continue        a 100 Continue head (with a header of its own), then 200
//   /trailers        a chunked body followed by the trailer X-Trailer
//   /sse             text/event-stream of kSsePieces, chunked, with pauses and one empty pause
//   /sse-forever     an event every 20 ms until the peer goes or the server stops
//   /sse-bytes/<n>   an event stream of n bytes of byte_pattern in 64 KiB pieces
//   /head-only       200 with Content-Length kHeadOnlyLength, no body for HEAD
// Anything else is 404; a request whose head is not HTTP is recorded and answered 400.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  explicit LoopbackHttpServer(const TlsIdentity& tls);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https with TLS.
  std::string url(std::string_view path) const;
  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;
  // Waits until at least `n` requests have arrived (or `limit` passed, against
  // hangs) and returns them all.
  std::vector<Request> wait_for_requests(std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void clear();
  // Connections accepted so far.
  std::size_t connections() const { return accepted_; }
  // Routes an exact path (the target without its query) to `handler`.
  void on(std::string path, Handler handler);

 private:
  friend class LoopbackConnection;
  struct Tls;
  void start();
  void accept_loop();
  void reap_finished();
  Handler route(const std::string& path) const;
  void record(const Request& request);

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  mutable std::condition_variable recorded_cv_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<Request> requests_;
  std::map<std::string, Handler> routes_;
  std::list<std::unique_ptr<LoopbackConnection>> connections_;
  std::thread acceptor_;
};

}  // namespace corvantis::test
