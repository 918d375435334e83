// The loopback HTTP/1 server: start and stop, the accept loop, and one
// coroutine per connection, all on the agent's own thread.
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/awaitable.h"
#include "web_agent/server.h"

namespace corvantis::web_agent {

namespace detail {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Longer than the 25 s long poll, so a browser's kept-alive connection
// between two polls is not dropped; also bounds a head that trickles in.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// A body, and each write to a reader that does not read, gets as long.
constexpr auto kIoTimeout = std::chrono::seconds(60);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What the system buffers of a streamed answer: a reader that stops reading
// is found out once this and the line queue are full, before the upstream
// call has kept much more (left to itself the system grows it to megabytes).
constexpr int kStreamSendBuffer = 256 * 1024;
// After a refused body, what is still arriving is read and dropped for a
// moment, so that closing does not reset the connection before the peer has
// read the answer.
constexpr auto kLingerTimeout = std::chrono::seconds(2);

// Each connection holds a descriptor; let the process have as many as the
// system allows it, so the connection cap is the limit that applies.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// The agent's connections and their calls all run on one thread of their
// own: a request goes from its socket to the engine and its answer back with
// no other thread between, and no worker wakes another. Leaked, as the
// runtime is: calls under way at exit finish on it while statics go. A
// thread that cannot start (memory or threads short) throws std::system_error
// here, and a later call tries again.
asio::io_context& agent_loop() {
  static asio::io_context* io = [] {
    auto owned = std::make_unique<asio::io_context>(1);
    auto* loop = owned.get();
    std::thread([loop] {
      auto guard = asio::make_work_guard(*loop);
      // A task that cannot get its memory fails alone; the loop goes on.
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }).detach();
    return owned.release();
  }();
  return *io;
}

}  // namespace

struct Server::Listener {
  explicit Listener(asio::io_context& io) : executor(io.get_executor()), acceptor(executor) {}
  asio::io_context::executor_type executor;
  tcp::acceptor acceptor;
};

struct Server::Connection {
  Connection(tcp::socket socket, asio::any_io_executor ex) : executor(std::move(ex)), stream(std::move(socket)) {}
  asio::any_io_executor executor;
  beast::tcp_stream stream;
  std::uint64_t id = 0;  // its key among the server's connections
  // The agent's thread only: waiting for a request, and the stream being written.
  bool idle = true;
  bool stopping = false;
  bool reader_left = false;  // of a streamed answer
  std::shared_ptr<LineQueue> queue;
};

std::uint16_t server_port(const Server& server) { return server.port(); }

Result<std::shared_ptr<Server>> Server::listen(std::uint16_t port) {
  raise_descriptor_limit();
  std::shared_ptr<Server> server(new Server);
  try {
    server->listener_ = std::make_unique<Listener>(agent_loop());
  } catch (const std::system_error& e) {
    return fail("127.0.0.1:" + std::to_string(port) + ": " + e.what());
  }
  auto& acceptor = server->listener_->acceptor;
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  // A port left in TIME_WAIT by our last run is ours to take again.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  server->port_ = ec ? port : local.port();
  return server;
}

Server::~Server() = default;

void Server::run(std::shared_ptr<Agent> agent) {
  asio::co_spawn(listener_->executor, accept_loop(std::move(agent)), asio::detached);
}

asio::awaitable<void> Server::accept_loop(std::shared_ptr<Agent> agent) {
  auto self = shared_from_this();
  auto& io = agent_loop();
  asio::steady_timer pause(listener_->executor);
  while (!stopping_->load()) {
    auto executor = io.get_executor();
    tcp::socket socket(executor);
    error_code ec;
    co_await listener_->acceptor.async_accept(socket, ec_token(ec));
    if (stopping_->load() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: try again shortly, without end.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(ec_token(ec));
      continue;
    }
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      if (connections_.size() >= kMaxConnections) continue;  // the socket closes here
      connection = std::make_shared<Connection>(std::move(socket), executor);
      connection->id = ++next_id_;
      connections_.emplace(connection->id, connection);
    }
    asio::co_spawn(executor, serve(agent, connection), asio::detached);
  }
}

void Server::shutdown() {
  stopping_->store(true);
  // Refused from this moment on; the accept under way fails and the loop ends.
  ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  asio::post(listener_->executor, [self = shared_from_this()] {
    error_code ignored;
    self->listener_->acceptor.close(ignored);
  });
  std::lock_guard lock(mutex_);
  for (auto& [id, weak] : connections_) {
    auto connection = weak.lock();
    if (!connection) continue;
    asio::post(connection->executor, [connection] {
      connection->stopping = true;
      // A request under way gets its answer first; a running stream is
      // cancelled by closing its connection.
      bool running_stream = connection->queue && connection->queue->started();
      if (connection->idle || running_stream) connection->stream.close();
    });
  }
}

namespace {

using Connection = Server::Connection;

// Reads what is still arriving for a moment and drops it, then closes.
asio::awaitable<void> linger_close(Connection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(kLingerTimeout);
  char scratch[16384];
  while (!ec) co_await c.stream.async_read_some(asio::buffer(scratch), ec_token(ec));
  c.stream.close();
}

template <class Message>
void add_headers(Message& message, const Response& response) {
  for (const auto& [name, value] : response.headers) message.insert(name, value);
}

// One line as it goes out: with its chunk size before it and CRLF after it
// on HTTP/1.1, bare on HTTP/1.0. Every write of a stream has this one shape.
class Frame {
 public:
  Frame(std::string_view line, bool chunked) {
    if (chunked) {
      auto size = std::snprintf(size_, sizeof size_, "%zx\r\n", line.size());
      buffers_ = {asio::buffer(size_, static_cast<std::size_t>(size)), asio::buffer(line), asio::buffer("\r\n", 2)};
    } else {
      buffers_ = {asio::const_buffer(), asio::buffer(line), asio::const_buffer()};
    }
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const std::array<asio::const_buffer, 3>& buffers() const { return buffers_; }

 private:
  char size_[24];
  std::array<asio::const_buffer, 3> buffers_;
};

// The writer of a streamed body, until the final line, a stalled reader or
// a reader that left.
asio::awaitable<void> write_lines(Connection& c, LineQueue& queue, bool chunked) {
  bool going = true;
  while (going) {
    auto batch = queue.take();
    going = !batch.broken && !c.reader_left;
    for (std::size_t i = 0; going && i < batch.lines.size(); ++i) {
      error_code ec;
      c.stream.expires_after(kIoTimeout);
      Frame frame(batch.lines[i], chunked);
      co_await asio::async_write(c.stream, frame.buffers(), ec_token(ec));
      going = !ec && !c.reader_left;
      queue.written(batch.lines[i].size());
      std::string().swap(batch.lines[i]);
    }
    if (going && batch.end) {
      error_code ec;
      Frame last(chunked ? Frame::kLastChunk : std::string_view(), false);
      co_await asio::async_write(c.stream, last.buffers(), ec_token(ec));
      going = false;
    }
    if (going && batch.lines.empty()) {
      queue.timer().expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await queue.timer().async_wait(ec_token(ec));
    }
  }
}

// Ends when the browser closes its side (or sends anything: nothing may
// follow a streamed answer on this connection), or when the answer is over
// and the socket closed; then the writer stops too.
asio::awaitable<void> watch_reader(std::shared_ptr<Connection> c, std::shared_ptr<LineQueue> queue) {
  char scratch[1];
  error_code ec;
  co_await c->stream.socket().async_read_some(asio::buffer(scratch), ec_token(ec));
  c->reader_left = true;
  queue->reader_gone();
  c->stream.cancel();
  queue->timer().cancel();
}

asio::awaitable<void> write_stream(const std::shared_ptr<Connection>& connection, Response& response,
                                   unsigned version) {
  auto& c = *connection;
  auto queue = response.stream;
  c.queue = queue;
  const bool chunked = version >= 11;
  beast::http::response<beast::http::empty_body> head{static_cast<beast::http::status>(response.status), version};
  add_headers(head, response);
  head.keep_alive(false);
  if (chunked) head.chunked(true);
  beast::http::response_serializer<beast::http::empty_body> serializer{head};
  error_code ec;
  c.stream.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
  c.stream.expires_after(kIoTimeout);
  co_await beast::http::async_write_header(c.stream, serializer, ec_token(ec));
  if (!ec) {
    asio::co_spawn(c.executor, watch_reader(connection, queue), asio::detached);
    co_await write_lines(c, *queue, chunked);
  }
  // Whatever ended the answer, the receiver is gone now.
  queue->reader_gone();
  c.queue.reset();
  c.stream.close();
}

}  // namespace

asio::awaitable<void> Server::serve(std::shared_ptr<Agent> agent, std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto& c = *connection;
  beast::flat_buffer buffer;
  for (;;) {
    c.idle = true;
    if (c.stopping || stopping_->load()) break;
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);  // set where a route reads the body
    error_code ec;
    c.stream.expires_after(kIdleTimeout);
    co_await beast::http::async_read_header(c.stream, buffer, parser, ec_token(ec));
    if (ec) break;
    c.idle = false;
    c.stream.expires_never();

    Request request;
    const auto& header = parser.get();
    request.method = header.method();
    request.target = std::string(header.target());
    request.headers = &header.base();
    request.executor = c.executor;
    request.stopping = stopping_;
    bool refused_body = false;
    request.read_body = [&](std::string& out, std::uint64_t limit) -> asio::awaitable<bool> {
      bool read = true;
      if (!parser.is_done()) {
        auto length = parser.content_length();
        read = !length || *length <= limit;
        if (read) {
          parser.body_limit(limit);
          error_code read_ec;
          c.stream.expires_after(kIoTimeout);
          co_await beast::http::async_read(c.stream, buffer, parser, ec_token(read_ec));
          c.stream.expires_never();
          read = !read_ec;
        }
      }
      if (read)
        out = std::move(parser.get().body());
      else
        refused_body = true;
      co_return read;
    };

    auto response = co_await handle(agent, port_, request);
    const unsigned version = header.version();
    if (response.stream) {
      co_await write_stream(connection, response, version);
      break;
    }
    // Bytes of a body nobody read must never be taken for the next request.
    bool keep_alive = header.keep_alive() && parser.is_done() && !refused_body && !response.close && !c.stopping &&
                      !stopping_->load();
    beast::http::response<beast::http::string_body> message{static_cast<beast::http::status>(response.status),
                                                            version};
    add_headers(message, response);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    // A 204 has no body and says no length; a HEAD answer states the length
    // of the body it leaves out.
    if (response.status != 204) message.prepare_payload();
    if (header.method() == beast::http::verb::head) message.body().clear();
    c.stream.expires_after(kIoTimeout);
    co_await beast::http::async_write(c.stream, message, ec_token(ec));
    if (ec) break;
    if (!keep_alive) {
      if (!parser.is_done() || refused_body) co_await linger_close(c);
      break;
    }
  }
  c.stream.close();
  std::lock_guard lock(mutex_);
  connections_.erase(c.id);
}

}  // namespace detail

void Agent::use_ports(std::vector<std::uint16_t> ports) {
  std::lock_guard lock(core_->mutex);
  core_->ports = std::move(ports);
}

void Agent::start() {
  std::vector<std::uint16_t> ports;
  {
    std::lock_guard lock(core_->mutex);
    ports = core_->ports;
  }
  detail::start_on(*this, ports);
}

void detail::start_on(Agent& agent, const std::vector<std::uint16_t>& ports) {
  auto& c = core(agent);
  std::lock_guard turn(c.start_mutex);
  {
    std::lock_guard lock(c.mutex);
    if (c.inner.server) return;
  }
  std::string last_failure;
  for (auto port : ports) {
    auto server = detail::Server::listen(port);
    if (!server) {
      last_failure = server.error();
      continue;
    }
    (*server)->run(agent.shared_from_this());
    {
      std::lock_guard lock(c.mutex);
      c.inner.start_error.reset();
      c.inner.server = std::move(*server);
    }
    c.notifier->changed();
    return;
  }
  if (ports.empty()) return;
  auto message = "Could not listen on any of the ports " + std::to_string(ports.front()) + "\u2013" +
                 std::to_string(ports.back()) + " (" + last_failure +
                 "). Close the program that uses them and restart Corvantis.";
  {
    std::lock_guard lock(c.mutex);
    c.inner.start_error = std::move(message);
  }
  c.notifier->changed();
}

void Agent::stop() {
  std::shared_ptr<detail::Server> server;
  {
    std::lock_guard lock(core_->mutex);
    server = std::move(core_->inner.server);
    core_->inner.pending.clear();
    core_->inner.answers.clear();
  }
  if (server) server->shutdown();
  core_->notifier->changed();
  core_->pairing_signal.notify_all();
  core_->permits.fail_waiters();
}

}  // namespace corvantis::web_agent
