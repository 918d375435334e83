/*
 * Runs an HTTP/2 server over TLS for tests, with one thread accepting sockets and another for each
 * connection served. A connection thread shakes hands, insists on "h2", then alternates between
 * writing what nghttp2 has queued and a blocking read whose bytes it feeds back to nghttp2. The
 * nghttp2 callbacks run inside those calls on the same thread, so the stream table needs no lock:
 * they collect a request, and its end looks up a handler and submits the answer for the next
 * flush. Across threads go the atomic counters, the stop flag and the mutex-guarded route table.
 */
#include "support/http2_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/ports.h"

namespace corvantis::test {
namespace {

// An HTTP/2 frame header is a 3-byte length, a type byte, a flags byte and a 4-byte stream id.
constexpr std::size_t kFrameHeaderBytes = 9;
constexpr std::uint8_t kContinuationType = 0x9;
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in, unsigned int in_length,
              void*) {
  unsigned char* selected = nullptr;
  // A result of 1 means the client offered h2. Otherwise the handshake goes on without ALPN, and
  // run() drops the connection when it finds no protocol chosen.
  if (nghttp2_select_next_protocol(&selected, out_length, in, in_length) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Http2Response route_redirect(const Http2Request& request) {
  auto rest = request.path.substr(std::strlen("/redirect/"));
  // atoi stops at the first character that is no digit, so a query still on the path is ignored:
  // "/redirect/3?x=1" leads to /redirect/2. Text without a number counts as 0 and answers "done".
  int n = std::atoi(rest.c_str());
  if (n <= 0) return {200, {{"content-type", "text/plain"}}, "done"};
  return {302, {{"location", "/redirect/" + std::to_string(n - 1)}}, ""};
}

Http2Response route_bytes(const Http2Request& request) {
  // As in route_redirect, parsing stops at a query; no digits at all gives 0 and an empty body.
  auto n = std::strtoull(request.path.c_str() + std::strlen("/bytes/"), nullptr, 10);
  return {200, {{"content-type", "application/octet-stream"}}, byte_pattern(n)};
}

Http2Response route_not_found(const Http2Request&) { return {404, {{"content-type", "text/plain"}}, "not found"}; }

}  // namespace

std::vector<Header> bulky_headers(std::size_t bytes) {
  // Characters whose Huffman codes are longer than a byte: HPACK sends them as they are.
  constexpr std::string_view kLong = "!\"#$&'()+<>?@[\\]^`{|}~";
  constexpr std::size_t kField = 4096;
  std::vector<Header> out;
  for (std::size_t made = 0, i = 0; made < bytes; ++i) {
    // The last field takes the remainder: 10000 bytes become values of 4096, 4096 and 1808. Names
    // come on top of that, and 0 bytes give no fields.
    std::size_t n = std::min(kField, bytes - made);
    std::string value(n, ' ');
    // Starting at i shifts the character sequence by one per field, so neighbouring fields do not
    // carry equal values.
    for (std::size_t j = 0; j < n; ++j) value[j] = kLong[(i + j) % kLong.size()];
    out.push_back({"x-bulk-" + std::to_string(i), std::move(value)});
    made += n;
  }
  return out;
}

struct LoopbackHttp2Server::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted socket, its TLS session, its nghttp2 session and its thread.
class LoopbackHttp2Server::Connection {
 public:
  Connection(LoopbackHttp2Server& server, int fd) : server_(server), fd_(fd) {}
  // Runs after join(), since destroying a thread that is still joinable ends the process.
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it.
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  void start() {
    thread_ = std::thread([this] {
      run();
      // Counted whenever run() returns, a failed handshake included. The descriptor stays open
      // until the destructor.
      ++server_.closed_;
    });
  }
  // Shutting down instead of closing wakes a blocked read while the descriptor number stays
  // reserved for this connection.
  void interrupt() { ::shutdown(fd_, SHUT_RDWR); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Holds the response for as long as the stream lives, because nghttp2 pulls the body through
  // read_body after respond() has returned; `sent` is how far it has got.
  struct Stream {
    Http2Request request;
    Http2Response response;
    std::size_t sent = 0;
  };

  void run() {
    ::pthread_setname_np(::pthread_self(), kConnectionThreadName.data());
    ssl_ = SSL_new(server_.tls_->ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) return;
    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_length);
    // Without ALPN the length is 0, so the view is empty and the connection ends here.
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_length) != "h2") return;

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_close);
    // Heads up to 256 KiB may go out, past what clients accept, to test their limits.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, kMaxHeadBytes);
    // `this` comes back as the `self` argument of the callbacks. The session copies callbacks and
    // options, which is why both can be freed right away.
    nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Only queued here; the first flush() sends it, as the SETTINGS frame with which a server must
    // open.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);

    char buffer[64 * 1024];
    while (!server_.stopping_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      // Flushing comes before the read because the read blocks: answers submitted during the last
      // mem_recv would otherwise wait for the client's next bytes.
      if (!flush()) return;
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) return;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer), n) < 0) return;
    }
    flush();
  }

  // Everything nghttp2 has to send goes out in one write.
  bool flush() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned memory is valid only until the next call, hence the copy into `out`. Zero
      // also comes back when flow control holds data; a later WINDOW_UPDATE lets the next flush
      // continue.
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // Counting before the write means the total already includes a frame by the time a client can
    // have read it.
    count_continuations(out);
    std::size_t written = 0;
    return out.empty() || (SSL_write_ex(ssl_, out.data(), out.size(), &written) == 1 && written == out.size());
  }

  // Follows the frame boundaries of what this connection writes.
  void count_continuations(std::string_view out) {
    while (!out.empty()) {
      // skip_ is the payload still to pass over and frame_header_ the header bytes gathered so
      // far. Both outlive the call, so a frame may be split over several writes.
      if (skip_ > 0) {
        auto n = std::min<std::size_t>(skip_, out.size());
        skip_ -= n;
        out.remove_prefix(n);
        continue;
      }
      auto n = std::min(kFrameHeaderBytes - frame_header_.size(), out.size());
      frame_header_.append(out.substr(0, n));
      out.remove_prefix(n);
      if (frame_header_.size() < kFrameHeaderBytes) continue;
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame_header_[i]); };
      // The length is big-endian and leaves out the header itself: bytes 00 40 00 give 16384 to
      // skip. An empty frame gives 0, and the next header follows at once.
      skip_ = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      if (byte(3) == kContinuationType) ++server_.continuations_;
      frame_header_.clear();
    }
  }

  void respond(int32_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    // Routes match without the query, while the handler still sees the full path.
    auto path = stream.request.path.substr(0, stream.request.path.find('?'));
    stream.response = server_.route(path)(stream.request);
    std::string status = std::to_string(stream.response.status);
    std::vector<nghttp2_nv> fields;
    // The entries point into the caller's strings, so these must live until
    // nghttp2_submit_response has copied them. That is why the status name and value are locals.
    // NO_INDEX keeps the fields out of the HPACK table, so repeating one does not shrink it.
    auto field = [&](const std::string& name, const std::string& value) {
      fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NO_INDEX});
    };
    const std::string status_name = ":status";
    field(status_name, status);
    for (const auto& h : stream.response.headers) field(h.name, h.value);
    nghttp2_data_provider provider{};
    // Set even for an empty body: read_body then reports 0 bytes and EOF, which ends the stream.
    provider.read_callback = &Connection::read_body;
    nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(), &provider);
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* out, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* self) {
    auto* c = static_cast<Connection*>(self);
    auto it = c->streams_.find(stream_id);
    // This error resets the one stream and leaves the connection running.
    if (it == c->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& stream = it->second;
    // With a 40000-byte body and room for 16384 each time, the calls return 16384, 16384 and 7232,
    // and the last one sets EOF.
    auto n = std::min(length, stream.response.body.size() - stream.sent);
    std::memcpy(out, stream.response.body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    // Indexing creates the entry; for trailers it finds the existing one and leaves it alone.
    static_cast<Connection*>(self)->streams_[frame->hd.stream_id];
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* self) {
    auto* c = static_cast<Connection*>(self);
    auto& request = c->streams_[frame->hd.stream_id].request;
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    // Other pseudo-headers, such as :scheme and :authority, are dropped. Trailer fields land in
    // the same list as the headers.
    if (n == ":method") request.method = std::move(v);
    else if (n == ":path") request.path = std::move(v);
    else if (!n.starts_with(':')) request.headers.push_back({std::move(n), std::move(v)});
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* self) {
    auto* c = static_cast<Connection*>(self);
    c->streams_[stream_id].request.body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    // END_STREAM sits on HEADERS when there is no body and on the last DATA frame otherwise.
    // nghttp2 reports the frame after its header fields or data chunks, so the request is complete
    // by now.
    bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      static_cast<Connection*>(self)->respond(frame->hd.stream_id);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* self) {
    static_cast<Connection*>(self)->streams_.erase(stream_id);
    return 0;
  }

  LoopbackHttp2Server& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::string frame_header_;
  std::size_t skip_ = 0;
  std::thread thread_;
};

LoopbackHttp2Server::LoopbackHttp2Server(const TlsIdentity& identity) : tls_(std::make_unique<Tls>()) {
  // A peer that goes away mid-write must fail the write, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  tls_->ctx = server_context(identity);
  SSL_CTX_set_alpn_select_cb(tls_->ctx, select_h2, nullptr);

  listen_fd_ = listen_loopback(port_);
  // Started last, since accepted connections use the TLS context and the loop uses the listener.
  acceptor_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), kAcceptThreadName.data());
    accept_loop();
  });
}

LoopbackHttp2Server::~LoopbackHttp2Server() {
  // Set before the wake-ups, so that a loop that wakes sees it and leaves.
  stopping_ = true;
  // Wakes the blocked accept; then every connection's blocked read.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // connections_ has no lock; it may be walked only once the accept thread, which appends to it,
  // has ended.
  acceptor_.join();
  // Interrupting all of them before joining the first lets the threads wind down side by side.
  for (auto& c : connections_) c->interrupt();
  for (auto& c : connections_) c->join();
  connections_.clear();
  ::close(listen_fd_);
}

void LoopbackHttp2Server::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Covers a client accepted just as the server stops.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the thread starts, so closed_ cannot run ahead of accepted_.
    ++accepted_;
    auto& c = connections_.emplace_back(std::make_unique<Connection>(*this, fd));
    c->start();
  }
}

std::string LoopbackHttp2Server::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHttp2Server::on(std::string path, Http2Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

Http2Handler LoopbackHttp2Server::route(const std::string& path) const {
  {
    // The handler is copied under the lock and called without it, so a handler may call on()
    // itself and a slow one holds up no other connection.
    std::lock_guard lock(mutex_);
    // Exact paths win over the prefixes below, which lets a test replace "/bytes/5" alone.
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  }
  if (path.starts_with("/redirect/")) return route_redirect;
  if (path.starts_with("/bytes/")) return route_bytes;
  return route_not_found;
}

}  // namespace corvantis::test
