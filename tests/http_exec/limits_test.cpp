// Calls under the process's own limits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "call.h"
#include "support/http_server.h"

namespace corvantis::http_exec {
namespace {

using namespace testing;
using test::LoopbackHttpServer;

// Lowers a soft limit of this process until the end of the scope.
class Limit {
 public:
  Limit(int resource, rlim_t value) : resource_(resource) {
    ok_ = ::getrlimit(resource, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_max, value);
    ok_ = ok_ && ::setrlimit(resource, &lowered) == 0;
  }
  ~Limit() {
    if (ok_) ::setrlimit(resource_, &saved_);
  }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  bool ok() const { return ok_; }

 private:
  int resource_;
  rlimit saved_{};
  bool ok_ = false;
};

// A server that lets connections in (the kernel completes them) and never
// answers, so each call holds its descriptor until it is cancelled.
class MuteServer {
 public:
  MuteServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "mute server";
    port_ = ntohs(address.sin_port);
  }
  ~MuteServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Numbers below `limit` that no descriptor holds, found without taking one.
int free_descriptors(int limit) {
  int free = 0;
  for (int fd = 0; fd < limit; ++fd) free += ::fcntl(fd, F_GETFD) == -1;
  return free;
}

// More streams than descriptors, cancelled while others start and fail:
// every call ends with its own sentence, and the transfers leave the rest of
// the process descriptors of its own (the sanitizers, among others, need some).
TEST(ExecutorLimits, StreamsBeyondTheDescriptorLimit) {
  LoopbackHttpServer streaming_server;
  MuteServer mute;
  // Streams that get their events, then streams to the mute server with
  // cancels among them, then more without, until the descriptors are gone.
  constexpr int kStreaming = 50, kCancelledAmong = 2000, kStreams = 2600, kDescriptors = 512;
  std::vector<Pending> calls(kStreams);
  std::vector<std::shared_ptr<Pieces>> pieces;
  std::vector<CallGuard> guards;
  auto start = [&](int i, const std::string& url) {
    auto call = register_call("limits|" + std::to_string(i));
    ASSERT_TRUE(call.ok());
    guards.push_back(std::move(call->first));
    pieces.push_back(std::make_shared<Pieces>());
    execute_with(get(url), collect(pieces.back(), std::move(call->second)), calls[i].done());
  };
  {
    Limit descriptors(RLIMIT_NOFILE, kDescriptors);
    ASSERT_TRUE(descriptors.ok());
    for (int i = 0; i < kStreaming; ++i) start(i, streaming_server.url("/sse-forever"));
    for (int i = 0; i < kStreaming; ++i) {
      for (int wait = 0; wait < 6000; ++wait) {
        {
          std::lock_guard lock(pieces[i]->mutex);
          if (!pieces[i]->chunks.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (int i = kStreaming; i < kStreams; ++i) {
      start(i, mute.url());
      if (i < kCancelledAmong && i % 3 == 0) cancel_call("limits|" + std::to_string(kStreaming + (i - kStreaming) / 2));
    }
    // Calls start in order, so once a later one has ended every stream has
    // tried to connect.
    auto marker = get(mute.url());
    marker.timeout_ms = 1;
    EXPECT_NE(outcome(run(marker)), "200 OK");
    EXPECT_GE(free_descriptors(kDescriptors), 32);

    for (int i = 0; i < kStreams; ++i) cancel_call("limits|" + std::to_string(i));
    std::size_t unconnected = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto r = calls[i].wait();
      if (i < kStreaming) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->stream_stopped, true);
      } else if (outcome(r) == "Could not connect: error sending request for url (" + mute.url() + ")") {
        ++unconnected;
      } else {
        EXPECT_EQ(outcome(r), "The request was cancelled");
      }
    }
    EXPECT_GT(unconnected, 0u);
  }
  EXPECT_EQ(outcome(run(get(streaming_server.url("/status/200")))), "200 OK");
}

#if !defined(__SANITIZE_ADDRESS__)
std::uint64_t address_space_in_use() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  in >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}
#endif

// The engine starts its thread with the first call. Run in a process of its
// own, in which no call has run yet, without room for that thread's stack:
// the call is answered, and the next one, with room again, starts the engine.
TEST(ExecutorLimits, ACallWhoseEngineCannotStartIsAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  auto first_calls = [] {
    Result<HttpResponse> refused = fail("not run");
    {
      Limit room(RLIMIT_AS, address_space_in_use() + (4u << 20));
      refused = run(get("http://127.0.0.1:1/"));
    }
    std::cerr << "first: " << (refused ? std::string("answered") : refused.error()) << "\n";
    LoopbackHttpServer server;
    auto answered = run(get(server.url("/status/200")));
    std::cerr << "then: " << (answered ? std::to_string(answered->status_code) : answered.error()) << "\n";
    std::exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls(), ::testing::ExitedWithCode(0),
              "first: Internal error: the HTTP engine could not start: Resource temporarily unavailable\nthen: 200\n");
#endif
}

}  // namespace
}  // namespace corvantis::http_exec
