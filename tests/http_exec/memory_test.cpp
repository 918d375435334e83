// The whole program under an address-space limit, driven through --headless:
// what each call takes grows with what arrives, not with what a server
// announces.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <set>

#include "program.h"
#include "support/http_server.h"

namespace corvantis::http_exec {
namespace {

using nlohmann::json;
using test::LoopbackHttpServer;
using test::Program;
using test::TempDir;

constexpr rlim_t kGiB = rlim_t{1} << 30;

// The program with an address-space limit of its own, set once it runs.
class LimitedProgram {
 public:
  explicit LimitedProgram(rlim_t limit, std::map<std::string, std::string> env = {})
      : program_({"--headless"}, with_runtime(std::move(env))) {
    ok_ = lower(limit);
  }
  bool ok() const { return ok_; }
  bool lower(rlim_t limit) {
    rlimit lowered{};
    if (::prlimit(program_.pid(), RLIMIT_AS, nullptr, &lowered) != 0) return false;
    lowered.rlim_cur = std::min(lowered.rlim_max, limit);
    return ::prlimit(program_.pid(), RLIMIT_AS, &lowered, nullptr) == 0;
  }
  // The address space the program holds now.
  rlim_t size() {
    std::ifstream status("/proc/" + std::to_string(program_.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
  }
  Program* operator->() { return &program_; }

  // The next reply, passing over channel lines.
  std::optional<json> reply() {
    for (;;) {
      auto line = program_.message(std::chrono::seconds(60));
      if (!line || !line->contains("channel")) return line;
    }
  }

 private:
  std::map<std::string, std::string> with_runtime(std::map<std::string, std::string> env) {
    env["XDG_RUNTIME_DIR"] = runtime_.path();
    return env;
  }
  TempDir runtime_;
  Program program_;
  bool ok_ = false;
};

json call_line(const json& id, const std::string& url, std::uint64_t timeout_ms = 0) {
  return {{"id", id},
          {"cmd", "execute_http"},
          {"args", {{"request", {{"method", "GET"}, {"url", url}, {"timeoutMs", timeout_ms}}}}}};
}

json stream_line(int id, const std::string& url) {
  return {{"id", id},
          {"cmd", "execute_http_stream"},
          {"args",
           {{"request", {{"method", "GET"}, {"url", url}}},
            {"callId", "s" + std::to_string(id)},
            {"onChunk", "__CHANNEL__:" + std::to_string(id)}}}};
}

// An event at once, then one a second for as long as the reader stays.
void slow_events(test::Exchange& ex) {
  if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  while (ex.write_chunk("data: tick\n\n") && ex.sleep(1000)) {
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

TEST(ExecutorMemory, OpenStreamsFitTheAddressSpaceLimit) {
  SKIP_UNDER_ASAN();
  LoopbackHttpServer server, other;
  server.on("/events", slow_events);
  LimitedProgram program(8 * kGiB);
  ASSERT_TRUE(program.ok());
  constexpr int kStreams = 2000;
  for (int i = 0; i < kStreams; ++i) program->send(stream_line(i, server.url("/events")));
  std::set<int> streaming;
  while (streaming.size() < kStreams) {
    auto line = program->message(std::chrono::seconds(60));
    ASSERT_TRUE(line) << streaming.size() << " streaming";
    ASSERT_TRUE(line->contains("channel")) << *line;
    streaming.insert((*line)["channel"].get<int>());
  }
  // A call elsewhere meanwhile.
  program->send(call_line("other", other.url("/bytes/100000")));
  auto small = program.reply();
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["ok"]["statusCode"], 200) << *small;

  for (int i = 0; i < kStreams; ++i)
    program->send(json{{"id", "cancel"}, {"cmd", "cancel_http"}, {"args", {{"callId", "s" + std::to_string(i)}}}});
  int stopped = 0;
  while (stopped < kStreams) {
    auto reply = program.reply();
    ASSERT_TRUE(reply);
    if ((*reply)["id"] == "cancel") continue;
    EXPECT_EQ((*reply)["ok"]["streamStopped"], true) << *reply;
    ++stopped;
  }
}

TEST(ExecutorMemory, AnAnnouncedBodyTakesMemoryAsItArrives) {
  SKIP_UNDER_ASAN();
  LoopbackHttpServer server, other;
  server.on("/announced", [](test::Exchange& ex) {
    if (!ex.write("HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\n\r\n0123456789")) return;
    ex.sleep(60000);
  });
  LimitedProgram program(4 * kGiB);
  ASSERT_TRUE(program.ok());
  constexpr int kAnnounced = 400;
  for (int i = 0; i < kAnnounced; ++i) program->send(call_line(i, server.url("/announced"), 120000));
  server.wait_for_requests(kAnnounced);
  // The heads and their ten bytes have gone out; let them arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 20; ++i) {
    program->send(call_line("other", other.url("/bytes/100000")));
    auto reply = program.reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["id"], "other") << "an announced call ended early: " << *reply;
    EXPECT_EQ((*reply)["ok"]["statusCode"], 200) << *reply;
  }
}

// Under a limit that leaves room for a 20 MiB body's text but hardly more, the
// call is answered whole; under one that leaves room only for small calls, it
// fails with its own sentence. Either way the next line is answered.
TEST(ExecutorMemory, ACallShortOfMemoryFailsAlone) {
  SKIP_UNDER_ASAN();
  LoopbackHttpServer server;
  // One heap for every thread: what the program can still take is what the
  // limit leaves, not what per-thread heaps reserved ahead.
  LimitedProgram program(RLIM_INFINITY, {{"MALLOC_ARENA_MAX", "1"}});
  ASSERT_TRUE(program.ok());
  program->send(call_line("first", server.url("/bytes/1000")));
  auto first = program.reply();
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["ok"]["statusCode"], 200) << *first;

  struct Case {
    rlim_t headroom;
    bool whole;
  } cases[] = {{40 << 20, true}, {8 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headroom);
    ASSERT_TRUE(program.lower(program.size() + c.headroom));
    program->send(call_line("large", server.url("/bytes/20971520")));
    auto large = program.reply();
    ASSERT_TRUE(large);
    if (c.whole)
      EXPECT_EQ((*large)["ok"]["bodyBase64"].get_ref<const std::string&>().size(), 27962028u)
          << large->dump().substr(0, 200);
    else
      EXPECT_EQ(*large, (json{{"id", "large"}, {"error", "Internal error: no memory for the call"}}));
    program->send(call_line("next", server.url("/bytes/1000")));
    auto next = program.reply();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["ok"]["statusCode"], 200) << next->dump().substr(0, 200);
  }
}

}  // namespace
}  // namespace corvantis::http_exec
