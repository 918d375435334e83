#include <gtest/gtest.h>

#include "grpc_exec/detail.h"
#include "support/ports.h"

namespace corvantis::grpc_exec {
namespace {

struct TargetCase {
  std::string target;
  std::string host;
  int port;  // -1: parse_target fails with `error`
  std::string error;
};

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
      EXPECT_EQ(parsed.error(), c.error);
    } else {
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
  const std::string target = " 127.0.0.1:" + std::to_string(port);
  for (bool plaintext : {true, false}) {
    auto channel = connect(target, plaintext, true, "", std::chrono::seconds(20));
    ASSERT_FALSE(channel.ok());
    const std::string prefix = "Could not connect to the gRPC target " + target + ": ";
    EXPECT_EQ(channel.error().rfind(prefix, 0), 0u) << channel.error();
    EXPECT_GT(channel.error().size(), prefix.size());
  }
}

TEST(TlsServerName, DnsNamesAndAddresses) {
  for (const char* good : {"localhost", "api.internal", "a-b.example.com.", "under_score.example", "x"}) {
    EXPECT_TRUE(detail::is_dns_name(good)) << good;
  }
  for (const char* bad : {"", "bad name", "-a.example", "a-.example", "a..b", "é.example"}) {
    EXPECT_FALSE(detail::is_dns_name(bad)) << bad;
  }
}

TEST(Limits, TimeoutsAndMessageSizesSaturate) {
  EXPECT_EQ(effective_timeout(0), std::chrono::milliseconds(30000));
  EXPECT_EQ(effective_timeout(1), std::chrono::milliseconds(1));
  EXPECT_GT(effective_timeout(UINT64_MAX), std::chrono::hours(24 * 365 * 1000));
  EXPECT_EQ(detail::deadline_after(effective_timeout(UINT64_MAX)), detail::Deadline::max());
  EXPECT_EQ(detail::max_message_bytes(0), 4u << 20);
  EXPECT_EQ(detail::max_message_bytes(3), 3u << 20);
  EXPECT_EQ(detail::max_message_bytes(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(detail::max_message_bytes((UINT64_MAX >> 20) + 1), UINT64_MAX);
}

}  // namespace
}  // namespace corvantis::grpc_exec
