// One sign-in as coroutines on a strand of the runtime: listen, open the
// browser, then read connections, a few at once, until the callback comes or
// the deadline passes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "base/awaitable.h"
#include "base/runtime.h"
#include "base/timeouts.h"
#include "oauth2_loopback/detail.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace corvantis::oauth2_loopback {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// One request head per connection is judged by this much of it.
constexpr std::size_t kRequestBuffer = 16384;

constexpr std::string_view kSignInPage =
    "<!doctype html><meta charset=utf-8><title>Corvantis</title><body "
    "style=\"font-family:system-ui;padding:40px\"><h1>You can close this tab</h1><p>Corvantis received the sign-in "
    "and is fetching the token.</p></body>";

// What the browser must come back with: the callback path and, when the
// authorization URL sent one, the same "state". Any page in any tab can fire
// requests at the callback; only the provider's redirect knows the state.
struct Expected {
  std::string path;
  std::optional<std::string> state;

  bool matches(std::string_view request, bool cut_off, const detail::RequestTarget& target) const {
    if (target.path != path || !detail::may_be_navigation(request, cut_off)) return false;
    return !state || target.state == state;
  }
};

// How the wait ended: the parameters, or the failure.
struct Ending {
  std::optional<QueryParameters> parameters;
  std::string failure;
};

error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  // A sign-in right after another on the same port must not wait out TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) acceptor.close();
  return ec;
}

Result<std::vector<tcp::acceptor>> listen_on(const asio::any_io_executor& executor, const detail::Loopback& loopback,
                                             const std::string& callback_url) {
  auto refused = [&](const error_code& ec) {
    return fail("Could not listen on " + callback_url + ": " + ec.message() +
                ". Is another sign-in or app using that port?");
  };
  std::vector<tcp::acceptor> acceptors;
  asio::ip::address address = loopback.host == "::1" ? asio::ip::address(asio::ip::address_v6::loopback())
                                                     : asio::ip::address(asio::ip::address_v4::loopback());
  acceptors.emplace_back(executor);
  if (auto ec = open_listener(acceptors.back(), {address, loopback.port})) return refused(ec);
  if (loopback.host == "localhost") {
    // Browsers try ::1 for localhost too; holding it keeps any other process
    // from taking the redirect there. A machine without it has nothing to hold.
    tcp::acceptor v6(executor);
    auto ec = open_listener(v6, {asio::ip::address_v6::loopback(), loopback.port});
    if (!ec) acceptors.push_back(std::move(v6));
    else if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available)
      return refused(ec);
  }
  return acceptors;
}

// Which listener has a connection waiting.
asio::awaitable<Result<std::size_t>> ready_listener(std::vector<tcp::acceptor>& acceptors) {
  std::size_t ready = 0;
  error_code ec;
  if (acceptors.size() == 1) {
    co_await acceptors[0].async_wait(tcp::acceptor::wait_read, ec_token(ec));
  } else {
    error_code second;
    auto first = co_await (acceptors[0].async_wait(tcp::acceptor::wait_read, ec_token(ec)) ||
                           acceptors[1].async_wait(tcp::acceptor::wait_read, ec_token(second)));
    ready = first.index();
    if (ready == 1) ec = second;
  }
  if (ec) co_return fail("Could not accept the callback: " + ec.message());
  co_return ready;
}

// The next connection, or nothing once `wake` is cancelled. Readiness first,
// then the accept itself, which never waits: a wait that loses a race (the
// other listener's, or the wake's) drops no connection.
asio::awaitable<Result<std::optional<tcp::socket>>> accept_next(std::vector<tcp::acceptor>& acceptors,
                                                                asio::steady_timer& wake) {
  for (;;) {
    error_code woken;
    auto first = co_await (ready_listener(acceptors) || wake.async_wait(ec_token(woken)));
    if (first.index() == 1) co_return std::optional<tcp::socket>();
    auto ready = std::get<0>(std::move(first));
    if (!ready) co_return ready.failure();
    error_code ec;
    tcp::socket socket = acceptors[*ready].accept(ec);
    if (!ec) co_return std::optional<tcp::socket>(std::move(socket));
    // Another taker, or a peer that left before we got to it.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
        ec == asio::error::interrupted)
      continue;
    co_return fail("Could not accept the callback: " + ec.message());
  }
}

// Reads until the head's blank line, the buffer is full, the peer closes or a read fails.
asio::awaitable<void> read_head(tcp::socket& socket, std::vector<char>& buffer, std::size_t& received) {
  for (;;) {
    error_code ec;
    auto n = co_await socket.async_read_some(asio::buffer(buffer.data() + received, buffer.size() - received),
                                             ec_token(ec));
    if (ec || n == 0) co_return;
    std::size_t from = received > 3 ? received - 3 : 0;
    received += n;
    if (received >= 4 && std::string_view(buffer.data() + from, received - from).find("\r\n\r\n") != std::string_view::npos)
      co_return;
    if (received == buffer.size()) co_return;
  }
}

asio::awaitable<void> respond(tcp::socket& socket, std::string_view status, std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::string(status) +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
  error_code ignored;
  co_await asio::async_write(socket, asio::buffer(answer), ec_token(ignored));
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Connections read at once: idle ones that a browser opens ahead, or that
// any program leaves open, must not hold the callback back for long.
constexpr std::size_t kReadAtOnce = 8;
// How long one connection may take to send its request head. Browsers open
// connections they may never use; a few are read at once, and none of them
// may keep its place for longer than this.
constexpr std::chrono::milliseconds kReadTimeLimit{2000};

// What the accepting loop and the connections being read share, on one strand.
struct Serving {
  Serving(const asio::any_io_executor& executor, const Expected& wanted)
      : expected(wanted), wake(executor, asio::steady_timer::time_point::max()) {}

  const Expected expected;
  // Never expires: cancelled to wake the accepting loop.
  asio::steady_timer wake;
  std::size_t reading = 0;
  bool claimed = false;  // the callback is being answered; later ones are not it
  std::optional<QueryParameters> found;
  bool over = false;
  std::set<tcp::socket*> open;
};

asio::awaitable<void> serve(std::shared_ptr<Serving> serving, tcp::socket socket) {
  if (serving->over) co_return;
  serving->open.insert(&socket);
  struct Leave {
    Serving& serving;
    tcp::socket* socket;
    ~Leave() { serving.open.erase(socket); }
  } leave{*serving, &socket};

  std::vector<char> buffer(kRequestBuffer, 0);
  std::size_t received = 0;
  asio::steady_timer limit(socket.get_executor(), kReadTimeLimit);
  error_code timed_out;
  auto read = co_await (read_head(socket, buffer, received) || limit.async_wait(ec_token(timed_out)));
  --serving->reading;
  serving->wake.cancel();
  if (serving->over) co_return;
  // A connection that never asked anything is closed unanswered, so that
  // a browser holding it in reserve opens a fresh one.
  if (read.index() == 1 && received == 0) co_return;
  const std::string_view head(buffer.data(), received);
  const bool cut_off = received == buffer.size() && head.find("\r\n\r\n") == std::string_view::npos;
  const std::string request = text::lossy_utf8(head);
  auto target = detail::parse_request_target(request);
  if (!target || serving->claimed || !serving->expected.matches(request, cut_off, *target)) {
    co_await respond(socket, "404 Not Found", "");
    co_return;
  }
  serving->claimed = true;
  co_await respond(socket, "200 OK", kSignInPage);
  serving->found = std::move(target->query);
  serving->wake.cancel();
}

asio::awaitable<Ending> wait_for_callback(std::vector<tcp::acceptor>& acceptors, const Expected& expected) {
  auto executor = co_await asio::this_coro::executor;
  auto serving = std::make_shared<Serving>(executor, expected);
  // However the wait ends, the connections still open end with it.
  struct Close {
    Serving& serving;
    ~Close() {
      serving.over = true;
      error_code ignored;
      for (tcp::socket* socket : serving.open) socket->close(ignored);
    }
  } close{*serving};

  for (;;) {
    if (serving->found) co_return Ending{std::move(serving->found), {}};
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Ending{std::nullopt, "cancelled"};
    if (serving->reading == kReadAtOnce) {
      error_code woken;
      co_await serving->wake.async_wait(ec_token(woken));
      continue;
    }
    auto accepted = co_await accept_next(acceptors, serving->wake);
    if (!accepted) co_return Ending{std::nullopt, std::move(accepted).error()};
    if (!*accepted) continue;
    ++serving->reading;
    asio::co_spawn(executor, serve(serving, std::move(**accepted)), asio::detached);
  }
}

asio::awaitable<Result<QueryParameters>> sign_in(std::string authorization_url, std::string callback_url,
                                                 std::optional<std::uint64_t> timeout_ms, OpenUrl open) {
  if (!authorization_url.starts_with("https://") && !authorization_url.starts_with("http://"))
    co_return fail("The auth URL must start with http:// or https://.");
  auto loopback = detail::parse_loopback(callback_url);
  if (!loopback) co_return loopback.failure();
  auto executor = co_await asio::this_coro::executor;
  auto acceptors = listen_on(executor, *loopback, callback_url);
  if (!acceptors) co_return acceptors.failure();
  const Expected expected{loopback->path, detail::state_of(authorization_url)};
  if (auto opened = open(authorization_url); !opened) co_return fail("Could not open the browser: " + opened.error());

  using Clock = std::chrono::steady_clock;
  const auto at = deadline_after<Clock>(Clock::now(), timeout_ms.value_or(kDefaultSignInWaitMs));
  Ending ending;
  if (at) {
    asio::steady_timer deadline(executor, *at);
    error_code expired;
    auto first = co_await (wait_for_callback(*acceptors, expected) || deadline.async_wait(ec_token(expired)));
    // One fixed sentence whatever the time-out: the web interface tells the
    // sign-in's failures apart by their texts, so this one must not vary.
    if (first.index() == 1) co_return fail("No sign-in arrived within 5 minutes.");
    ending = std::get<0>(std::move(first));
  } else {
    // Too far away to be represented: no deadline.
    ending = co_await wait_for_callback(*acceptors, expected);
  }
  if (!ending.parameters) co_return fail(std::move(ending.failure));
  co_return std::move(*ending.parameters);
}

asio::awaitable<void> run(std::string authorization_url, std::string callback_url,
                          std::optional<std::uint64_t> timeout_ms, OpenUrl open, Done done) {
  std::optional<Result<QueryParameters>> result;
  try {
    result.emplace(co_await sign_in(std::move(authorization_url), std::move(callback_url), timeout_ms, std::move(open)));
  } catch (const std::exception& error) {
    result.emplace(fail(std::string("Internal error: ") + error.what()));
  }
  done(std::move(*result));
}

}  // namespace

void authorize(std::string authorization_url, std::string callback_url, std::optional<std::uint64_t> timeout_ms,
               OpenUrl open, Done done) {
  asio::co_spawn(asio::make_strand(Runtime::instance().context()),
                 run(std::move(authorization_url), std::move(callback_url), timeout_ms, std::move(open), std::move(done)),
                 asio::detached);
}

void oauth2_authorize(platform::App* app, std::string authorization_url, std::string callback_url,
                      std::optional<std::uint64_t> timeout_ms, Done done) {
  OpenUrl open = [app](const std::string& url) -> Result<void> {
    if (!app || !app->plugin("opener")) return fail("the opener plug-in is not registered");
    // The URL is handed over as one argument; no shell reads it.
    return platform::open_with_system(url);
  };
  authorize(std::move(authorization_url), std::move(callback_url), timeout_ms, std::move(open), std::move(done));
}

}  // namespace corvantis::oauth2_loopback
