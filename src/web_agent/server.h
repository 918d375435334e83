// The agent's HTTP side: the request and answer as the router sees them,
// the streamed answer's line queue, and the listening server.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web_agent/detail.h"

namespace corvantis::web_agent::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The lines of one streamed answer, from the streaming task (any thread) to
// the connection that writes them. Bounded: a reader that falls that far
// behind has its call cancelled and its connection closed.
class LineQueue : public std::enable_shared_from_this<LineQueue> {
 public:
  // Lines queued or being written, in bytes, before the reader counts as
  // stalled: all the memory a stalled stream's lines may hold.
  static constexpr std::size_t kLimit = 4 * 1024 * 1024;

  explicit LineQueue(asio::any_io_executor consumer);
  void push(std::string line, bool final_line = false);
  // The streaming task takes its permit; refused once the server stops.
  bool start_unless(const std::atomic<bool>& stopping);
  bool started();
  // Whether a line pushed now would still reach the reader.
  bool wanted();
  // The reader went away: cancel the call, now or as soon as it runs.
  void reader_gone();
  void set_canceller(std::function<void()> cancel);
  void clear_canceller();

  // Consumer side, on its executor: the lines queued so far; `end` when the
  // final line is among them, `broken` when the reader stalled.
  struct Batch {
    std::deque<std::string> lines;
    bool end = false;
    bool broken = false;
  };
  Batch take();
  // Lines of a batch are out; their bytes no longer count.
  void written(std::size_t bytes);
  asio::steady_timer& timer() { return timer_; }

 private:
  void wake();
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool broken_ = false;
  bool gone_ = false;
  bool started_ = false;
  std::function<void()> cancel_;
  asio::any_io_executor consumer_;
  asio::steady_timer timer_;
};

// One request as the router sees it. `read_body` reads the whole body up to
// `limit` bytes; false when it was larger or could not be read.
struct Request {
  http::verb method = http::verb::unknown;
  std::string target;
  const http::fields* headers = nullptr;
  std::function<asio::awaitable<bool>(std::string& out, std::uint64_t limit)> read_body;
  // The connection's executor and whether its server is stopping.
  asio::any_io_executor executor;
  std::shared_ptr<const std::atomic<bool>> stopping;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<LineQueue> stream;  // set for a streamed answer
  bool close = false;                 // the connection ends after this answer
};

// The answer builders of the agent's HTTP interface. Every answer carries
// no-store, Vary: Origin and, for an origin safe in a header, the CORS grant;
// an empty content type leaves that header out.
Response empty_response(unsigned status, const std::string* origin, std::string_view content_type);
Response json_response(unsigned status, const std::string* origin, const nlohmann::json& value);
Response error(unsigned status, const std::string* origin, std::string_view code, std::string_view message);

bool host_is_loopback(const http::fields& headers, std::uint16_t port);
std::string bearer_token(const http::fields& headers);
// The first value of a header, when there is one.
std::optional<std::string_view> first_header(const http::fields& headers, std::string_view name);

// Coroutines here take what they share by reference: GCC 12 destroys an
// argument's temporary copy twice when the call is the operand of co_await.
asio::awaitable<Response> handle(const std::shared_ptr<Agent>& agent, std::uint16_t port, Request& request);

// The five execution routes.
enum class Route { execute, execute_stream, cancel_stream, grpc_execute, grpc_inspect };
asio::awaitable<Response> run_route(Route route, const std::shared_ptr<Agent>& agent, const std::string& origin,
                                    const std::string& token, Request& request);

inline constexpr std::string_view kTurnedOff = "The browser agent was turned off before the request could run.";

// The listening server and the connections it accepted.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds 127.0.0.1:port and listens; the failure is "127.0.0.1:PORT: TEXT".
  static Result<std::shared_ptr<Server>> listen(std::uint16_t port);
  ~Server();
  std::uint16_t port() const { return port_; }
  void run(std::shared_ptr<Agent> agent);
  // Closes the listener and every connection once its current answer is out.
  void shutdown();
  std::shared_ptr<const std::atomic<bool>> stopping() const { return stopping_; }

  struct Connection;
  // At most this many connections at once; more are closed on arrival.
  static constexpr std::size_t kMaxConnections = 1024;

 private:
  Server() = default;
  asio::awaitable<void> accept_loop(std::shared_ptr<Agent> agent);
  asio::awaitable<void> serve(std::shared_ptr<Agent> agent, std::shared_ptr<Connection> connection);

  struct Listener;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
};

}  // namespace corvantis::web_agent::detail
