// RawHttp2Peer: a plaintext HTTP/2 peer on 127.0.0.1 that answers each
// request stream with whatever frames a test writes, for what no
// well-behaved gRPC server sends: odd status codes, messages compressed
// unasked, length prefixes of gigabytes, header blocks that never end.
//
// It speaks just enough HTTP/2 to be talked to: it reads the client's
// preface, sends its own empty settings, acknowledges settings and pings,
// and hands every new request stream to the answer function on a thread of
// its own. Flow control is not looked at. Header blocks are written as HPACK
// literals without indexing or Huffman coding; the client's are read with
// nghttp2's HPACK decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The HPACK form of `fields`.
std::string hpack(const HeaderFields& fields);
// One gRPC message with its five-byte prefix.
std::string grpc_message(std::string_view bytes, bool compressed = false);
// `bytes` as a gzip stream.
std::string gzip(std::string_view bytes);

class Http2Stream {
 public:
  enum Flag : std::uint8_t { end_stream = 0x1, end_headers = 0x4 };
  // Each returns false once the connection is gone.
  bool headers(const HeaderFields& fields, std::uint8_t flags = end_headers);
  bool headers_block(std::string_view block, std::uint8_t flags);
  bool continuation(std::string_view block, std::uint8_t flags);
  bool data(std::string_view bytes, std::uint8_t flags = 0);
  // The usual gRPC answer head: 200 with application/grpc, plus `extra`.
  bool grpc_head(const HeaderFields& extra = {});
  bool trailers(const HeaderFields& fields) { return headers(fields, end_headers | end_stream); }
  std::uint32_t id() const { return id_; }
  // The request's header fields as the client sent them, in order.
  const HeaderFields& request() const { return request_; }

 private:
  friend class RawHttp2Peer;
  struct Connection;
  Http2Stream(std::shared_ptr<Connection> connection, std::uint32_t id, HeaderFields request)
      : connection_(std::move(connection)), id_(id), request_(std::move(request)) {}
  bool frame(std::uint8_t type, std::uint8_t flags, std::string_view payload);
  std::shared_ptr<Connection> connection_;
  std::uint32_t id_;
  HeaderFields request_;
};

class RawHttp2Peer {
 public:
  using Answer = std::function<void(Http2Stream&)>;
  explicit RawHttp2Peer(Answer answer);
  ~RawHttp2Peer();
  RawHttp2Peer(const RawHttp2Peer&) = delete;
  RawHttp2Peer& operator=(const RawHttp2Peer&) = delete;

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop();
  void serve(std::shared_ptr<Http2Stream::Connection> connection);

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::shared_ptr<Http2Stream::Connection>> connections_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvantis::test
