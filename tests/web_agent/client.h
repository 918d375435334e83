// A client of the agent's server for tests: requests go out as raw bytes (so
// Host and Origin can be forged byte for byte), answers are read by Beast.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::web_agent::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // One answer; nullopt once the server has closed the connection. An answer
  // to HEAD has no body, whatever its length says.
  std::optional<Reply> read(bool to_head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(to_head);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return to_reply(parser.get());
  }

  // The head of a streamed answer, then its body line by line.
  std::optional<Reply> read_head() {
    stream_ = std::make_unique<http::response_parser<http::string_body>>();
    stream_->body_limit(boost::none);
    on_body_ = [this](std::uint64_t, std::string_view body, boost::system::error_code&) {
      pending_ += body;
      return body.size();
    };
    stream_->on_chunk_body(on_body_);
    boost::system::error_code ec;
    http::read_header(socket_, buffer_, *stream_, ec);
    if (ec) return std::nullopt;
    return to_reply(stream_->get());
  }
  // The next NDJSON line, or nullopt when the body ended (or broke) first.
  std::optional<nlohmann::json> next_line() {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        auto line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      if (stream_->is_done()) return std::nullopt;
      boost::system::error_code ec;
      http::read_some(socket_, buffer_, *stream_, ec);
      if (ec) return std::nullopt;
    }
  }

  // True when the server closed the connection (nothing more arrives).
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void close() { socket_.close(); }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  static Reply to_reply(const http::response<http::string_body>& message) {
    Reply reply;
    reply.status = message.result_int();
    for (const auto& field : message) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = message.body();
    return reply;
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  std::unique_ptr<http::response_parser<http::string_body>> stream_;
  std::string pending_;
  std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> on_body_;
};

// A request's bytes; empty `host` or `origin` leaves that header out.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                                std::string_view origin, std::string_view body = {},
                                std::vector<std::string> extra = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) out += "Host: " + std::string(host) + "\r\n";
  if (!origin.empty()) out += "Origin: " + std::string(origin) + "\r\n";
  for (const auto& line : extra) out += line + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace corvantis::web_agent::testing
