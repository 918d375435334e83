// Arbitrary bytes as one request to the agent, read as its server reads them
// and answered by its router. Every request is answered; every answer refuses
// caching, varies by Origin, grants no origin but the request's own and holds
// JSON when it says so; a request that names another host or no origin is
// refused.
//
// The agent is paired with the hosted app's origin under a token the seeds
// carry, and its server counts as stopping: routes read and decode their
// bodies but run nothing. An inspection holds no permit and would connect to
// the target it names, so it goes without the token (the records target reads
// its body).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "web_agent/server.h"

namespace {

using namespace corvantis::web_agent;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view kToken = "6f1c0f3a9d2e4b7c8a5d1e0f3b6c9a2d4e7f0a1b3c5d7e9f1a2b4c6d8e0f2a4b";
constexpr std::uint16_t kPort = 47811;

class Quiet final : public Notifier {
 public:
  void pairing_requested(const PendingPairing&) override {}
  void changed() override {}
};

// Feeds the parser until `done` holds; false when the bytes end first or are refused.
template <class Done>
bool put_until(http::request_parser<http::string_body>& parser, std::string_view& rest, Done done) {
  while (!done()) {
    boost::beast::error_code ec;
    auto used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec && ec != http::error::need_more) return false;
    if (used == 0 && !done()) return false;
  }
  return true;
}

// The agent's own two names for itself, told apart from its check.
bool names_the_agent(const http::fields& headers) {
  auto host = headers.find(http::field::host);
  if (host == headers.end()) return false;
  std::string name(host->value());
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "127.0.0.1:" + std::to_string(kPort) || name == "localhost:" + std::to_string(kPort);
}

std::optional<std::string_view> header(const detail::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (!put_until(parser, rest, [&] { return parser.is_header_done(); })) return 0;

  detail::AgentConfig config;
  config.pairings.push_back({std::string(production_origin()), sha256_hex(kToken), 1, 1});
  auto agent = detail::with_config(config, std::nullopt, std::make_unique<Quiet>(), false);

  asio::io_context io;
  const auto& head = parser.get();
  http::fields headers = head.base();
  const std::string_view target = head.target();
  if (target.substr(0, target.find('?')) == "/v1/grpc/inspect") headers.erase(http::field::authorization);
  detail::Request request;
  request.method = head.method();
  request.target = std::string(target);
  request.headers = &headers;
  request.executor = io.get_executor();
  request.stopping = std::make_shared<const std::atomic<bool>>(true);
  request.read_body = [&](std::string& out, std::uint64_t limit) -> asio::awaitable<bool> {
    auto length = parser.content_length();
    bool read = (!length || *length <= limit) && put_until(parser, rest, [&] { return parser.is_done(); });
    if (read) out = std::move(parser.get().body());
    co_return read;
  };

  std::optional<detail::Response> answer;
  asio::co_spawn(io, detail::handle(agent, kPort, request), [&](std::exception_ptr failed, detail::Response response) {
    if (failed) std::abort();
    answer = std::move(response);
  });
  io.run();
  if (!answer) std::abort();

  if (answer->status != 403 && (!names_the_agent(headers) || headers.find(http::field::origin) == headers.end()))
    std::abort();
  if (header(*answer, "cache-control") != "no-store" || header(*answer, "vary") != "Origin") std::abort();
  if (auto granted = header(*answer, "access-control-allow-origin");
      granted && granted != detail::first_header(headers, "Origin"))
    std::abort();
  if (header(*answer, "content-type") == "application/json" && !corvantis::json::parse_value(answer->body))
    std::abort();
  return 0;
}
