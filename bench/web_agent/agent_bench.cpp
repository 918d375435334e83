// The agent beside the executor it hands work to, against the same loopback
// peer in one process: the added latency of POST /v1/execute (p50/p99, 1 KiB
// answer), requests per second with 16 keep-alive clients, the latency from
// an upstream write to the NDJSON line beside the chunk callback's own, what
// 1,000 idle connections and a stalled stream cost, and the whole program
// through its pipe.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "client.h"
#include "floor/floor.h"
#include "floor/process.h"
#include "http_exec/http_exec.h"
#include "program.h"
#include "support/http_server.h"
#include "text/base64.h"
#include "web_agent/detail.h"
#include "web_agent/server.h"

namespace {

using namespace corvantis;
using web_agent::testing::Client;
using Clock = std::chrono::steady_clock;

// The program fixes glibc's mmap threshold (platform's App); so does this
// process, so that what a stalled stream holds in the heap counts as there.
const bool kProgramAllocator = [] { return ::mallopt(M_MMAP_THRESHOLD, 16 << 20) == 1; }();

constexpr int kPieces = 200;
constexpr int kPieceGapMs = 2;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class Quiet final : public web_agent::Notifier {
  void pairing_requested(const web_agent::PendingPairing&) override {}
  void changed() override {}
};

struct Setup {
  test::LoopbackHttpServer upstream;
  std::shared_ptr<web_agent::Agent> agent;
  std::uint16_t port = 0;
  std::string host;
  std::string origin{web_agent::production_origin()};
  std::string auth;
  std::atomic<std::uint64_t> stalled_sent{0};

  Setup() {
    bench::clear_proxy_env();
    upstream.on("/stamped", [](test::Exchange& ex) {
      if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      for (int i = 0; i < kPieces; ++i) {
        if (!ex.sleep(kPieceGapMs)) return;
        if (!ex.write_chunk("data: " + std::to_string(now_ns()) + "\n\n")) return;
      }
      ex.write("0\r\n\r\n");
    });
    // An event stream as fast as the reader takes it, counting what it sent.
    upstream.on("/sse-counted", [this](test::Exchange& ex) {
      if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      const std::string piece = "data: " + std::string(16384 - 8, 'x') + "\n\n";
      while (ex.write_chunk(piece)) stalled_sent += piece.size();
    });
    agent = web_agent::detail::with_config({}, std::nullopt, std::make_unique<Quiet>(), false);
    web_agent::detail::start_on(*agent, {0});
    port = agent->status().port.value_or(0);
    host = "127.0.0.1:" + std::to_string(port);
    auto pending = agent->request_pairing(origin);
    (void)agent->answer_pairing(pending->id, true);
    auth = "Authorization: Bearer " + web_agent::detail::pairing_state(*agent, pending->id, origin).value;
  }
  std::string execute_text(const std::string& path) {
    auto body = nlohmann::json{{"method", "GET"}, {"url", upstream.url(path)}}.dump();
    return web_agent::testing::request_text("POST", "/v1/execute", host, origin, body, {auth});
  }
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One request after the other on a kept-alive connection, each timed.
void round_trips(benchmark::State& state, Client& client, const std::string& text) {
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    client.send(text);
    auto reply = client.read();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->status != 200) {
      state.SkipWithError("the agent did not answer 200");
      return;
    }
  }
  percentiles(state, us);
}

void BM_AgentExecute1KiB(benchmark::State& state) {
  auto& s = setup();
  Client client(s.port);
  round_trips(state, client, s.execute_text("/bytes/1024"));
}
BENCHMARK(BM_AgentExecute1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectExecute1KiB(benchmark::State& state) {
  auto& s = setup();
  http_exec::HttpRequest request;
  request.method = "GET";
  request.url = s.upstream.url("/bytes/1024");
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    std::promise<void> done;
    http_exec::execute(request, [&](Result<http_exec::HttpResponse> r) {
      benchmark::DoNotOptimize(r.ok());
      done.set_value();
    });
    done.get_future().wait();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_DirectExecute1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 16 clients, each on its own kept-alive connection.
void BM_AgentExecute16Clients(benchmark::State& state) {
  auto& s = setup();
  Client client(s.port);
  const auto text = s.execute_text("/bytes/1024");
  for (auto _ : state) {
    client.send(text);
    auto reply = client.read();
    if (!reply) {
      state.SkipWithError("no answer");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentExecute16Clients)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DirectExecute16Callers(benchmark::State& state) {
  auto& s = setup();
  http_exec::HttpRequest request;
  request.method = "GET";
  request.url = s.upstream.url("/bytes/1024");
  for (auto _ : state) {
    std::promise<void> done;
    http_exec::execute(request, [&](Result<http_exec::HttpResponse>) { done.set_value(); });
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectExecute16Callers)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::int64_t stamp_of(std::string_view piece) {
  auto at = piece.find("data: ");
  return at == std::string_view::npos ? 0 : std::stoll(std::string(piece.substr(at + 6)));
}

// Upstream write to the NDJSON line read by the page.
void BM_AgentStreamLineLatency(benchmark::State& state) {
  auto& s = setup();
  std::vector<double> us;
  for (auto _ : state) {
    Client client(s.port);
    auto body = nlohmann::json{{"method", "GET"}, {"url", s.upstream.url("/stamped")}, {"callId", "bench"}}.dump();
    client.send(web_agent::testing::request_text("POST", "/v1/execute-stream", s.host, s.origin, body, {s.auth}));
    client.read_head();
    while (auto line = client.next_line()) {
      if (!line->contains("chunk")) break;
      auto arrived = now_ns();
      std::string b64 = (*line)["chunk"]["bodyBase64"];
      auto piece = text::base64_decode(b64).value_or("");
      us.push_back(static_cast<double>(arrived - stamp_of(piece)) / 1000.0);
    }
  }
  percentiles(state, us);
}
BENCHMARK(BM_AgentStreamLineLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pieces at the chunk callback.
void BM_ChunkCallbackLatency(benchmark::State& state) {
  auto& s = setup();
  std::vector<double> us;
  std::mutex mutex;
  for (auto _ : state) {
    auto [guard, cancel] = std::move(*http_exec::register_call("bench|direct"));
    http_exec::StreamControl control;
    control.cancel = std::move(cancel);
    control.on_chunk = [&](http_exec::HttpStreamChunk chunk) {
      auto arrived = now_ns();
      auto piece = text::base64_decode(chunk.body_base64).value_or("");
      std::lock_guard lock(mutex);
      us.push_back(static_cast<double>(arrived - stamp_of(piece)) / 1000.0);
    };
    http_exec::HttpRequest request;
    request.method = "GET";
    request.url = s.upstream.url("/stamped");
    std::promise<void> done;
    http_exec::execute_with(request, std::move(control), [&](Result<http_exec::HttpResponse>) { done.set_value(); });
    done.get_future().wait();
  }
  percentiles(state, us);
}
BENCHMARK(BM_ChunkCallbackLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A field of this process's status, in its own unit (kB for sizes).
double status_field(std::string_view name) { return bench::status_value(::getpid(), name); }

std::pair<double, double> memory_and_threads() { return {status_field("VmRSS"), status_field("Threads")}; }

// Client sockets live in the same process; they cost a descriptor each, no thread.
void BM_ThousandIdleConnections(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto [rss_before, threads_before] = memory_and_threads();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Client>(s.port));
    Client probe(s.port);
    probe.send(web_agent::testing::request_text("GET", "/v1/hello", s.host, s.origin));
    probe.read();
    auto [rss_after, threads_after] = memory_and_threads();
    state.counters["rss_added_KiB"] = rss_after - rss_before;
    state.counters["threads_added"] = threads_after - threads_before;
    state.counters["threads"] = threads_after;
  }
}
BENCHMARK(BM_ThousandIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page that reads nothing of a fast event stream: the peak the process
// grows by until the agent gives up on the reader, and what the upstream
// sent meanwhile.
void BM_AgentStalledStream(benchmark::State& state) {
  auto& s = setup();
  auto& permits = web_agent::detail::permits(*s.agent);
  double peak_mib = 0, sent_mib = 0;
  {
    // What any first stream costs the process (the engine, its first
    // transfer) is not the stalled stream's.
    Client warm(s.port);
    auto body = nlohmann::json{{"method", "GET"}, {"url", s.upstream.url("/sse")}, {"callId", "warm"}}.dump();
    warm.send(web_agent::testing::request_text("POST", "/v1/execute-stream", s.host, s.origin, body, {s.auth}));
    warm.read_head();
    while (warm.next_line()) {
    }
  }
  for (auto _ : state) {
    s.stalled_sent = 0;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const double before_kib = status_field("VmRSS");
    Client client(s.port);
    auto body = nlohmann::json{{"method", "GET"}, {"url", s.upstream.url("/sse-counted")}, {"callId", "stalled"}}.dump();
    client.send(web_agent::testing::request_text("POST", "/v1/execute-stream", s.host, s.origin, body, {s.auth}));
    client.read_head();
    auto until = Clock::now() + std::chrono::seconds(60);
    while (permits.available() == web_agent::detail::kPermits && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (permits.available() != web_agent::detail::kPermits && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Clock::now() >= until) state.SkipWithError("the agent kept the stalled stream");
    // The largest of the runs: later ones may reuse what the first left in the heap.
    peak_mib = std::max(peak_mib, (status_field("VmHWM") - before_kib) / 1024.0);
    sent_mib = std::max(sent_mib, static_cast<double>(s.stalled_sent.load()) / (1024.0 * 1024.0));
  }
  state.counters["peak_added_MiB"] = peak_mib;
  state.counters["upstream_sent_MiB"] = sent_mib;
}
BENCHMARK(BM_AgentStalledStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// What any stalled stream holds until its reader counts as gone: the body for
// its final line, and the lines the reader has not taken, up to the queue's
// limit.
struct HeldForStall {
  text::Base64Encoder body;
  std::deque<std::string> lines;
  std::size_t line_bytes = 0;
};

std::size_t hold_until_stalled(char* data, std::size_t size, std::size_t count, void* self) {
  auto& held = *static_cast<HeldForStall*>(self);
  std::string_view piece(data, size * count);
  held.body.append(piece);
  held.lines.push_back(text::base64_encode(piece));
  held.line_bytes += held.lines.back().size();
  return held.line_bytes > web_agent::detail::LineQueue::kLimit ? CURL_WRITEFUNC_ERROR : piece.size();
}

// The floor of the stalled stream: bare libcurl reads the same stream, holds
// that, and stops.
void BM_StalledStreamFloor(benchmark::State& state) {
  auto& s = setup();
  double peak_mib = 0;
  const std::string url = s.upstream.url("/sse-counted");
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before_kib = status_field("VmRSS");
    {
      HeldForStall held;
      bench::bare_curl(url, hold_until_stalled, &held);
    }
    peak_mib = std::max(peak_mib, (status_field("VmHWM") - before_kib) / 1024.0);
  }
  state.counters["peak_added_MiB"] = peak_mib;
}
BENCHMARK(BM_StalledStreamFloor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole program: start-up, pairing through the pipe, then the agent's route.
void BM_ProgramAgentExecute1KiB(benchmark::State& state) {
  auto& s = setup();
  test::TempDir dir;
  auto started = Clock::now();
  test::Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()},
                                         {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                         {"CORVANTIS_TEST_AGENT_PORTS", "0"}});
  std::uint16_t port = 0;
  for (int i = 0; i < 2000 && !port; ++i) {
    program.send(std::string(R"({"id":1,"cmd":"web_agent_status","args":{}})"));
    for (auto m = program.message(); m; m = program.message())
      if (m->contains("id")) {
        if ((*m)["ok"]["port"].is_number()) port = (*m)["ok"]["port"];
        break;
      }
  }
  state.counters["startup_to_listening_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  Client pairing(port);
  pairing.send(web_agent::testing::request_text("POST", "/v1/pair", host, s.origin));
  auto id = pairing.read()->json()["pairingId"].get<std::string>();
  program.send(nlohmann::json{{"id", 2}, {"cmd", "web_agent_answer_pairing"}, {"args", {{"id", id}, {"approve", true}}}});
  for (auto m = program.message(); m && !m->contains("id"); m = program.message()) {
  }
  pairing.send(web_agent::testing::request_text("GET", "/v1/pair/" + id, host, s.origin));
  auto token = pairing.read()->json()["token"].get<std::string>();
  Client client(port);
  auto body = nlohmann::json{{"method", "GET"}, {"url", s.upstream.url("/bytes/1024")}}.dump();
  round_trips(state, client,
              web_agent::testing::request_text("POST", "/v1/execute", host, s.origin, body,
                                               {"Authorization: Bearer " + token}));
}
BENCHMARK(BM_ProgramAgentExecute1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
