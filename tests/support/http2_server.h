// LoopbackHttp2Server: an HTTP/2 peer over TLS (ALPN "h2") on 127.0.0.1 for tests.
//
// Built on nghttp2's server session, one thread per connection. A handler
// returns a whole response; it goes out at once, head and body together, as
// a busy server sends it. Heads larger than a frame are split into HEADERS
// and CONTINUATION frames by nghttp2, and the server counts those it wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/tls.h"

namespace corvantis::test {

struct Http2Request {
  std::string method;
  std::string path;  // :path, query included
  std::vector<Header> headers;
  std::string body;
};

struct Http2Response {
  int status = 200;
  std::vector<Header> headers;  // names in lower case, as HTTP/2 wants them
  std::string body;
};

using Http2Handler = std::function<Http2Response(const Http2Request&)>;

// `bytes` of header values (several fields of at most 4 KiB) that HPACK
// cannot shrink, so a head carrying them is at least that large on the wire.
std::vector<Header> bulky_headers(std::size_t bytes);

// Routes registered by default (a test can replace any with on()):
//   /redirect/<n>  302 to /redirect/<n-1>; /redirect/0 is 200 "done"
//   /bytes/<n>     n bytes of byte_pattern
// Anything else is 404.
class LoopbackHttp2Server {
 public:
  explicit LoopbackHttp2Server(const TlsIdentity& tls);
  ~LoopbackHttp2Server();
  LoopbackHttp2Server(const LoopbackHttp2Server&) = delete;
  LoopbackHttp2Server& operator=(const LoopbackHttp2Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // Routes an exact path (without its query) to `handler`.
  void on(std::string path, Http2Handler handler);
  // Connections accepted so far, and those the client has since closed.
  std::size_t connections() const { return accepted_; }
  std::size_t closed_connections() const { return closed_; }
  // CONTINUATION frames written so far, over all connections.
  std::size_t continuation_frames() const { return continuations_; }

  class Connection;

 private:
  void accept_loop();
  Http2Handler route(const std::string& path) const;

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> continuations_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Http2Handler> routes_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace corvantis::test
