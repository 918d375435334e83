/*
 * Checks how a gRPC target is parsed, which inputs connect refuses before dialling, how it reports
 * a refused port, that it tries again after a reset, and how time-outs and sizes saturate. The
 * parsing and limit tests are plain calls with expected values, including the full error texts.
 * The connection tests stay on loopback, with a port that refuses or a relay placed in front of an
 * in-process gRPC server. The relay runs its handlers on its own thread and takes the server's
 * port, so the server has to exist first.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <memory>
#include <thread>

#include "grpc_exec/detail.h"
#include "servers.h"
#include "support/ports.h"

namespace corvantis::grpc_exec {
namespace {

struct TargetCase {
  std::string target;
  // Keeps the brackets of an IPv6 literal: "[::1]:50051" gives "[::1]".
  std::string host;
  int port;  // -1: parse_target fails with `error`
  std::string error;
};

// Outside brackets the last colon splits off the port, so "::1" is host ":" and port 1. After a
// closing bracket, text that does not start with a colon is dropped and the default 443 applies. A
// plus sign, leading zeros and port 0 are accepted.
TEST(ParseTarget, HostsPortsAndTheirTexts) {
  const TargetCase cases[] = {
      {"localhost", "localhost", 443, ""},
      {"localhost:50051", "localhost", 50051, ""},
      {"  http://localhost:50051/pkg.Service/Method  ", "localhost", 50051, ""},
      {"https://127.0.0.1", "127.0.0.1", 443, ""},
      {"[::1]:50051", "[::1]", 50051, ""},
      {"[::1]x", "[::1]", 443, ""},
      {"[::1]", "[::1]", 443, ""},
      {":50051", "", 50051, ""},
      {"::1", ":", 1, ""},
      {"localhost:+80", "localhost", 80, ""},
      {"localhost:0080", "localhost", 80, ""},
      {"localhost:0", "localhost", 0, ""},
      {"[::1", "", -1, "Invalid gRPC target \"[::1\""},
      {"localhost:", "", -1, "Invalid gRPC port in \"localhost:\""},
      {"localhost:-1", "", -1, "Invalid gRPC port in \"localhost:-1\""},
      {"localhost:65536", "", -1, "Invalid gRPC port in \"localhost:65536\""},
      {"localhost:+", "", -1, "Invalid gRPC port in \"localhost:+\""},
      {"[::1]:x", "", -1, "Invalid gRPC port in \"[::1]:x\""},
      {" localhost:1x ", "", -1, "Invalid gRPC port in \" localhost:1x \""},
      {"", "", -1, "The gRPC target is required"},
      {"   ", "", -1, "The gRPC target is required"},
      {"http://", "", -1, "The gRPC target is required"},
      {"/x", "", -1, "The gRPC target is required"},
  };
  for (const auto& c : cases) {
    auto parsed = detail::parse_target(c.target);
    if (c.port < 0) {
      ASSERT_FALSE(parsed.ok()) << c.target;
      // The text quotes the target as it was given, surrounding blanks included, as the "
      // localhost:1x " row shows.
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      // ASSERT, because the next lines read a value that a failed result does not have.
      ASSERT_TRUE(parsed.ok()) << c.target << ": " << parsed.error();
      EXPECT_EQ(parsed->host, c.host) << c.target;
      EXPECT_EQ(parsed->port, c.port) << c.target;
    }
  }
}

TEST(Connect, FailsBeforeAnyConnectionWithTheTargetsTexts) {
  struct Case {
    std::string target;
    bool plaintext;
    std::string server_name;
    std::string error;
  };
  // An error that names the bad input, and not a connection failure, shows that the check came
  // before dialling.
  const Case cases[] = {
      {"", true, "", "The gRPC target is required"},
      {"localhost:99999", true, "", "Invalid gRPC port in \"localhost:99999\""},
      {"exa mple:80", true, "", "Invalid gRPC target \"exa mple:80\": invalid character in the host"},
      {"localhost:1", false, "bad name", "Invalid TLS server name \"bad name\""},
      {"bad_host name:1", false, "", "Invalid gRPC target \"bad_host name:1\": invalid character in the host"},
      {"localhost:1", false, "-leading.example", "Invalid TLS server name \"-leading.example\""},
  };
  for (const auto& c : cases) {
    auto channel = connect(c.target, c.plaintext, false, c.server_name, std::chrono::seconds(5));
    ASSERT_FALSE(channel.ok()) << c.target;
    EXPECT_EQ(channel.error(), c.error);
  }
}

TEST(Connect, ARefusedPortGivesTheConnectionFailureWithItsCause) {
  const int port = test::refused_port();
  // The leading blank must come back in the failure text, though the address is dialled without
  // it.
  const std::string target = " 127.0.0.1:" + std::to_string(port);
  for (bool plaintext : {true, false}) {
    auto channel = connect(target, plaintext, true, "", std::chrono::seconds(20));
    ASSERT_FALSE(channel.ok());
    const std::string prefix = "Could not connect to the gRPC target " + target + ": ";
    EXPECT_EQ(channel.error().rfind(prefix, 0), 0u) << channel.error();
    // Demands some cause after the prefix without fixing its wording, which differs by system and
    // by TLS.
    EXPECT_GT(channel.error().size(), prefix.size());
  }
}

// A loopback relay to `upstream` that resets the first connection it accepts.
class FirstConnectionDropped {
 public:
  explicit FirstConnectionDropped(int upstream)
      : upstream_(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(upstream)) {
    // Queued before the thread starts: run() returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FirstConnectionDropped() {
    // An accept is normally pending, so run() would not return by itself and join() would hang
    // without the stop.
    io_.stop();
    thread_.join();
  }
  // The acceptor binds port 0, so the port the system chose is read back here.
  std::string target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, Socket client) {
      if (error) return;
      // Touched by handlers alone, which run on the one relay thread, so it needs no lock.
      if (accepted_++ == 0) {
        // Linger with time 0 turns the close into a reset. The close itself happens when `client`
        // goes out of scope at the end of this handler.
        client.set_option(boost::asio::socket_base::linger(true, 0));
      } else {
        // Both directions hold this pair, so the two sockets live until the last pending handler
        // is gone.
        auto pair = std::make_shared<std::array<Socket, 2>>(std::array<Socket, 2>{std::move(client), Socket(io_)});
        (*pair)[1].async_connect(upstream_, [pair](boost::system::error_code failed) {
          if (failed) return;
          relay(pair, 0, 1);
          relay(pair, 1, 0);
        });
      }
      accept();
    });
  }

  // Copies one direction: reads up to 16 KiB, writes all of it, then reads again. With one
  // operation outstanding per direction the bytes keep their order.
  static void relay(std::shared_ptr<std::array<Socket, 2>> pair, int from, int to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    (*pair)[from].async_read_some(boost::asio::buffer(*buffer), [pair, buffer, from, to](auto error, std::size_t n) {
      if (error) {
        boost::system::error_code ignored;
        (*pair)[to].shutdown(Socket::shutdown_send, ignored);
        return;
      }
      boost::asio::async_write((*pair)[to], boost::asio::buffer(*buffer, n), [pair, buffer, from, to](auto failed, auto) {
        if (!failed) relay(pair, from, to);
      });
    });
  }

  // Declared before the acceptor, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint upstream_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int accepted_ = 0;
  std::thread thread_;
};

TEST(Connect, AConnectionResetOnFirstContactIsTriedOnceMore) {
  test::GrpcTestServer server;
  FirstConnectionDropped relay(server.port());
  // The relay resets the first connection, so success takes a second one made within this single
  // call.
  auto channel = connect(relay.target(), true, false, "", std::chrono::seconds(20));
  ASSERT_TRUE(channel.ok()) << channel.error();
}

TEST(TlsServerName, DnsNamesAndAddresses) {
  // Underscores and one trailing dot pass; a hyphen at either edge of a label, an empty label and
  // non-ASCII letters do not.
  for (const char* good : {"localhost", "api.internal", "a-b.example.com.", "under_score.example", "x"}) {
    EXPECT_TRUE(detail::is_dns_name(good)) << good;
  }
  for (const char* bad : {"", "bad name", "-a.example", "a-.example", "a..b", "é.example"}) {
    EXPECT_FALSE(detail::is_dns_name(bad)) << bad;
  }
}

TEST(Limits, TimeoutsAndMessageSizesSaturate) {
  // 0 selects the default of 30 seconds.
  EXPECT_EQ(effective_timeout(0), std::chrono::milliseconds(30000));
  EXPECT_EQ(effective_timeout(1), std::chrono::milliseconds(1));
  // Cast straight to a signed 64-bit count, this value would become -1 and lie in the past.
  EXPECT_GT(effective_timeout(UINT64_MAX), std::chrono::hours(24 * 365 * 1000));
  EXPECT_EQ(detail::deadline_after(effective_timeout(UINT64_MAX)), detail::Deadline::max());
  // The argument counts MiB, and 0 selects 4 MiB.
  EXPECT_EQ(detail::max_message_bytes(0), 4u << 20);
  EXPECT_EQ(detail::max_message_bytes(3), 3u << 20);
  EXPECT_EQ(detail::max_message_bytes(UINT64_MAX), UINT64_MAX);
  // The smallest count that overflows: 2^44 MiB is 2^64 bytes, which would wrap to 0.
  EXPECT_EQ(detail::max_message_bytes((UINT64_MAX >> 20) + 1), UINT64_MAX);
}

}  // namespace
}  // namespace corvantis::grpc_exec
