// One request in, one answer out: the Host and Origin checks, the pre-flight,
// and the routes that need no body (greeting, pairing, its long poll, unpairing).
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/awaitable.h"
#include "base/version.h"
#include "json/writer.h"
#include "text/ascii.h"
#include "web_agent/server.h"

namespace corvantis::web_agent::detail {

namespace {

constexpr auto kLongPoll = std::chrono::seconds(25);
// No signal is sent when a request merely grows old; pairing_state finds that out when it is
// called. A waiting poll therefore looks again at least this often.
constexpr auto kPollSlice = std::chrono::seconds(5);
constexpr std::string_view kPairPrefix = "/v1/pair/";

// Empty text passes, so callers test for it themselves. The cast matters where char is signed:
// bytes from 128 up would otherwise compare as negative.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// What a header value may carry: tab and anything from space up but DEL.
bool header_safe(std::string_view text) {
  // CR and LF are below 32 and fail, so a value that passes cannot start a new header line.
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

bool wants_wait(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  auto query = target.substr(q + 1);
  for (;;) {
    auto amp = query.find('&');
    // Compares a whole parameter: "a=1&wait=1" matches on the second round, "wait=10" does not.
    // The last parameter has no '&' after it, and substr then takes the rest.
    if (query.substr(0, amp) == "wait=1") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

nlohmann::json hello(bool paired) {
  // The JSON library turns a list of pairs that begin with a string into an object, and the three
  // plain strings of "features" into an array.
  return {{"agent", "corvantis-desktop"},
          {"features", {"http", "grpc", "sse"}},
          {"paired", paired},
          {"protocol", 1},
          {"version", kVersion}};
}

// The answer for a pairing's state, or none while the poll goes on waiting.
std::optional<Response> pairing_answer(const PairingState& state, const std::string& origin, bool wait,
                                       Steady::time_point deadline) {
  // Settled states are answered whether or not the caller wants to wait. They have to be, because
  // pairing_state has already removed the answer it returned, token included.
  switch (state.kind) {
    case PairingState::Kind::approved:
      return json_response(200, &origin, {{"status", "approved"}, {"token", state.value}});
    case PairingState::Kind::denied:
      return json_response(200, &origin, {{"status", "denied"}});
    case PairingState::Kind::expired:
      return json_response(200, &origin, {{"status", "expired"}});
    case PairingState::Kind::pending:
      break;
  }
  if (!wait || Steady::now() >= deadline)
    return json_response(200, &origin, {{"code", state.value}, {"status", "pending"}});
  return std::nullopt;
}

// One suspension per loop and a single co_return at the end: GCC 12 mishandles
// locals that a co_return leaves from inside nested scopes of a coroutine.
asio::awaitable<Response> pairing_status(const std::shared_ptr<Agent>& agent, const std::string& origin,
                                         Request& request, std::string_view path) {
  std::string_view rest = path;
  while (rest.starts_with(kPairPrefix)) rest.remove_prefix(kPairPrefix.size());
  const std::string id(rest);
  const bool wait = wants_wait(request.target);
  const auto deadline = Steady::now() + kLongPoll;
  auto& signal = pairing_signal(*agent);
  // Shared because a posted cancel may run after this coroutine has finished.
  auto timer = std::make_shared<asio::steady_timer>(request.executor);
  std::optional<Response> answer;
  while (!answer) {
    // Subscribed before the state is read: a wake-up in between still ends the wait.
    auto waiter = signal.subscribe([timer, executor = request.executor] {
      // The signal can fire on the thread that answered the request, and a timer must not be used
      // from two threads at once, so the cancel is posted to the request's executor.
      asio::post(executor, [timer] { timer->cancel(); });
    });
    answer = pairing_answer(pairing_state(*agent, id, origin), origin, wait, deadline);
    if (!answer) {
      // Waits for the shorter of the slice and the time left: with 3 seconds to go it sleeps 3,
      // not 5.
      timer->expires_after(std::min<Steady::duration>(deadline - Steady::now(), kPollSlice));
      boost::system::error_code ignored;
      // A wake-up cancels the timer, which ends the wait with an error. That is the normal way to
      // be woken, so the error is dropped and the state is read again.
      co_await timer->async_wait(ec_token(ignored));
    }
    // Each round has its own subscription, and the next is made before the state is read again.
    signal.unsubscribe(waiter);
  }
  co_return std::move(*answer);
}

}  // namespace

// Names match in any letter case, and the first of repeated headers counts. The view points into
// `headers` and is valid only while that field stays unchanged.
std::optional<std::string_view> first_header(const http::fields& headers, std::string_view name) {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// With a null origin no allow-origin header is sent, so the browser keeps the answer from the
// page. "vary" is needed because the same URL gives different headers to different origins.
Response empty_response(unsigned status, const std::string* origin, std::string_view content_type) {
  Response response;
  response.status = status;
  if (!content_type.empty()) response.headers.emplace_back("content-type", content_type);
  response.headers.emplace_back("cache-control", "no-store");
  response.headers.emplace_back("vary", "Origin");
  if (origin && header_safe(*origin)) response.headers.emplace_back("access-control-allow-origin", *origin);
  return response;
}

Response json_response(unsigned status, const std::string* origin, const nlohmann::json& value) {
  auto response = empty_response(status, origin, "application/json");
  response.body = json::to_text(value);
  return response;
}

Response error(unsigned status, const std::string* origin, std::string_view code, std::string_view message) {
  return json_response(status, origin, {{"error", {{"code", code}, {"message", message}}}});
}

bool host_is_loopback(const http::fields& headers, std::uint16_t port) {
  auto host = first_header(headers, "Host");
  if (!host || host->empty() || !visible_ascii(*host)) return false;
  auto value = text::ascii::to_lower(*host);
  auto suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

// Empty means no usable token, which the token check refuses before it hashes anything. "Bearer"
// is matched in this exact case, and blanks around the token are cut: "Bearer   abc " gives "abc".
std::string bearer_token(const http::fields& headers) {
  auto value = first_header(headers, "Authorization");
  if (!value || !visible_ascii(*value) || !value->starts_with("Bearer ")) return {};
  auto token = value->substr(7);
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
  return std::string(token);
}

namespace {

// What a request comes to before anything waits: an answer at once, the
// pairing state's long poll, or an execution route.
struct Decision {
  // When decide returns, exactly one of `answer`, `pairing_status` and `route` is set; handle
  // relies on this when it reads `route` without a test.
  std::optional<Response> answer;
  bool pairing_status = false;
  std::optional<Route> route;
  // Copies, not views: the coroutines take these strings by reference and use them after they have
  // been suspended.
  std::string origin;
  std::string path;
  std::string token;
};

Decision decide(Agent& agent, std::uint16_t port, const Request& request) {
  Decision d;
  const auto& headers = *request.headers;
  if (!host_is_loopback(headers, port)) {
    // The origin has not been checked yet, so none is echoed; the same holds for the refusal
    // below.
    d.answer = error(403, nullptr, "bad_host", "Requests to the Corvantis agent must use 127.0.0.1.");
    return d;
  }
  auto origin = first_header(headers, "Origin");
  if (!origin || origin->empty() || !visible_ascii(*origin) || !agent.is_allowed_origin(*origin)) {
    d.answer = error(403, nullptr, "forbidden_origin", "This site may not use Corvantis Desktop.");
    return d;
  }
  d.origin = std::string(*origin);

  // Browsers send a pre-flight without the Authorization header, so it has to be answered before
  // any token is looked at, and whatever the path.
  if (request.method == http::verb::options) {
    auto response = empty_response(204, &d.origin, {});
    // The browser may reuse this answer for 600 seconds, that is ten minutes. The last header
    // answers browsers that ask before a public site may reach a local address.
    response.headers.insert(response.headers.end(), {{"access-control-allow-methods", "GET, POST, DELETE"},
                                                      {"access-control-allow-headers", "authorization, content-type"},
                                                      {"access-control-max-age", "600"},
                                                      {"access-control-allow-private-network", "true"}});
    d.answer = std::move(response);
    return d;
  }

  std::string_view target = request.target;
  // Without a '?' the find gives npos and substr keeps the whole target. The long poll reads the
  // query from request.target itself.
  d.path = std::string(target.substr(0, target.find('?')));
  d.token = bearer_token(headers);
  const auto& path = d.path;
  const auto method = request.method;
  if (method == http::verb::get && path == "/v1/hello") {
    // A missing or unknown token is no error here: the page learns from "paired" whether it has to
    // ask for a pairing.
    d.answer = json_response(200, &d.origin, hello(agent.check_token(d.origin, d.token)));
  } else if (method == http::verb::get && path.starts_with(kPairPrefix)) {
    // The prefix ends in a slash, so a GET of plain "/v1/pair" does not come here and ends as 404.
    d.pairing_status = true;
  } else if (method == http::verb::post && path == "/v1/pair") {
    auto pending = agent.request_pairing(d.origin);
    if (!pending)
      d.answer = error(429, &d.origin, "pairing_limit", pending.error());
    else
      d.answer = json_response(200, &d.origin,
                               {{"code", pending->code}, {"expiresInMs", 120000}, {"pairingId", pending->id}});
  } else if (method == http::verb::delete_ && path == "/v1/pair") {
    // The answer is the same whether or not the token matched, so a page may repeat the call.
    agent.unpair_token(d.origin, d.token);
    d.answer = json_response(200, &d.origin, {{"ok", true}});
  } else if (method == http::verb::post) {
    // The token is not checked for these routes here; run_route does that when it admits the
    // execution, before it reads the body.
    static constexpr std::pair<std::string_view, Route> kRoutes[] = {
        {"/v1/execute", Route::execute},
        {"/v1/execute-stream", Route::execute_stream},
        {"/v1/execute-stream/cancel", Route::cancel_stream},
        {"/v1/grpc/execute", Route::grpc_execute},
        {"/v1/grpc/inspect", Route::grpc_inspect},
    };
    for (const auto& [route_path, route] : kRoutes)
      if (path == route_path) d.route = route;
  }
  // A known path with the wrong method ends here too: GET /v1/execute is a 404.
  if (!d.answer && !d.pairing_status && !d.route)
    d.answer = error(404, &d.origin, "not_found", "Unknown agent endpoint.");
  return d;
}

}  // namespace

// `decision` lives in this coroutine's frame until the end, which keeps the origin, path and token
// alive for the calls awaited below.
asio::awaitable<Response> handle(const std::shared_ptr<Agent>& agent, std::uint16_t port, Request& request) {
  auto decision = decide(*agent, port, request);
  Response response;
  if (decision.answer)
    response = std::move(*decision.answer);
  else if (decision.pairing_status)
    response = co_await pairing_status(agent, decision.origin, request, decision.path);
  else
    response = co_await run_route(*decision.route, agent, decision.origin, decision.token, request);
  co_return response;
}

}  // namespace corvantis::web_agent::detail
