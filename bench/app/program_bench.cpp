// The whole program: start-up to the start page's load event in the window
// (needs a display, e.g. xvfb-run), the headless round trip of
// install_source, which is the dispatcher's and the line protocol's own cost,
// events beside many listeners, and one execute_http through the pipe beside
// bare libcurl (a fresh easy handle per call) against the same loopback server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "floor/floor.h"
#include "floor/process.h"
#include "program.h"
#include "support/http_server.h"

namespace {

using corvantis::test::LoopbackHttpServer;
using corvantis::test::Program;
using corvantis::test::TempDir;

void BM_StartupToStartPageLoad(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  TempDir dir;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Program program({}, {{"XDG_RUNTIME_DIR", dir.path() + "/run"},
                         {"XDG_DATA_HOME", dir.path() + "/data"},
                         {"XDG_CACHE_HOME", dir.path() + "/cache"},
                         {"CORVANTIS_TEST_REPORT", "1"}});
    if (!program.error_line("\"loaded\"")) {
      state.SkipWithError("the start page did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_StartupToStartPageLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_HeadlessInstallSourceRoundTrip(benchmark::State& state) {
  TempDir dir;
  Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
  const std::string line = R"({"id":1,"cmd":"install_source","args":{}})";
  for (auto _ : state) {
    program.send(line);
    auto reply = program.line();
    if (!reply) {
      state.SkipWithError("no reply");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadlessInstallSourceRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100,000 page listeners of one event through the pipe, listened and taken
// away again in batches of a thousand lines as a busy page would send them,
// and each emission of that event beside a round trip of install_source.
void BM_HeadlessManyListeners(benchmark::State& state) {
  constexpr int kListeners = 100000, kBatch = 1000, kRoundTrips = 2000;
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (auto _ : state) {
    TempDir dir;
    Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
    // Each batch's replies are read before the next is sent, so neither pipe fills.
    auto in_batches = [&](const std::vector<std::string>& lines, std::vector<std::string>* replies) {
      for (std::size_t at = 0; at < lines.size(); at += kBatch) {
        std::string text;
        std::size_t end = std::min(lines.size(), at + kBatch);
        for (std::size_t i = at; i < end; ++i) text += lines[i] + "\n";
        program.send_bytes(text);
        for (std::size_t i = at; i < end; ++i) {
          auto reply = program.line();
          if (!reply) return false;
          if (replies) replies->push_back(std::move(*reply));
        }
      }
      return true;
    };
    auto round_trips = [&](const std::string& line, int lines_each) {
      for (int i = 0; i < kRoundTrips; ++i) {
        program.send(line);
        for (int k = 0; k < lines_each; ++k)
          if (!program.line()) return false;
      }
      return true;
    };

    std::vector<std::string> listens, replies, unlistens;
    for (int i = 0; i < kListeners; ++i)
      listens.push_back(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"x","handler":)" + std::to_string(i) + "}}");
    auto start = Clock::now();
    bool ok = in_batches(listens, &replies);
    auto listened = Clock::now();
    ok = ok && round_trips(R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"x","payload":1}})", 2);
    auto emitted = Clock::now();
    ok = ok && round_trips(R"({"id":1,"cmd":"install_source"})", 1);
    auto installed = Clock::now();
    for (const auto& reply : replies)
      unlistens.push_back(R"({"id":1,"cmd":"plugin:event|unlisten","args":{"event":"x","eventId":)" +
                          nlohmann::json::parse(reply)["ok"].dump() + "}}");
    auto unlisten_start = Clock::now();
    ok = ok && in_batches(unlistens, nullptr);
    auto unlistened = Clock::now();
    if (!ok) {
      state.SkipWithError("a reply did not come");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(unlistened - start).count());
    state.counters["listen_us"] = micros(listened - start) / kListeners;
    state.counters["emit_us"] = micros(emitted - listened) / kRoundTrips;
    state.counters["install_source_us"] = micros(installed - emitted) / kRoundTrips;
    state.counters["unlisten_us"] = micros(unlistened - unlisten_start) / kListeners;
  }
}
BENCHMARK(BM_HeadlessManyListeners)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

LoopbackHttpServer& server() {
  static LoopbackHttpServer instance;
  return instance;
}

// The context switches of a process so far, all its threads together:
// those where a thread waited, and those where the machine took it off.
struct Switches {
  double waited = 0, preempted = 0;
};
Switches context_switches(int pid) {
  Switches total;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      double count = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      if (line.starts_with("voluntary_ctxt_switches:")) total.waited += count;
      if (line.starts_with("nonvoluntary_ctxt_switches:")) total.preempted += count;
    }
  }
  return total;
}

// CPU time of a process so far in µs, all its threads together.
double cpu_us(int pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    schedstat >> ns;
    total += ns / 1000;
  }
  return total;
}

// The same of the calling thread.
Switches thread_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {static_cast<double>(usage.ru_nvcsw), static_cast<double>(usage.ru_nivcsw)};
}

void count_switches(benchmark::State& state, Switches before, Switches after) {
  state.counters["switches_per_call"] = (after.waited - before.waited) / state.iterations();
  state.counters["preempted_per_call"] = (after.preempted - before.preempted) / state.iterations();
}

// One call per iteration through a program started once; the reply line is
// read whole, as a client of the pipe does.
void BM_HeadlessExecuteHttp(benchmark::State& state, const std::string& path) {
  TempDir dir;
  Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
  const std::string line =
      R"({"id":1,"cmd":"execute_http","args":{"request":{"method":"GET","url":")" + server().url(path) + R"("}}})";
  // The first call starts the engine's threads; switches are counted after it.
  program.send(line);
  program.line(std::chrono::seconds(60));
  auto switches = context_switches(program.pid());
  double cpu = cpu_us(program.pid());
  for (auto _ : state) {
    program.send(line);
    auto reply = program.line(std::chrono::seconds(60));
    if (!reply || !reply->starts_with(R"({"id":1,"ok":{"statusCode":200)")) {
      state.SkipWithError("no reply, or not a 200 response");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  count_switches(state, switches, context_switches(program.pid()));
  state.counters["program_cpu_us_per_call"] = (cpu_us(program.pid()) - cpu) / state.iterations();
  state.counters["peak_rss_MiB"] = corvantis::bench::peak_rss_mib(program.pid());
}

void BM_BareCurl(benchmark::State& state, const std::string& path) {
  const std::string url = server().url(path);
  auto switches = thread_context_switches();
  for (auto _ : state) {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, corvantis::bench::collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) {
      state.SkipWithError("the bare request failed");
      return;
    }
    benchmark::DoNotOptimize(body);
  }
  count_switches(state, switches, thread_context_switches());
}

BENCHMARK_CAPTURE(BM_HeadlessExecuteHttp, body_1KiB, std::string("/bytes/1024"))
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BareCurl, body_1KiB, std::string("/bytes/1024"))
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_HeadlessExecuteHttp, body_20MiB, std::string("/bytes/20971520"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BareCurl, body_20MiB, std::string("/bytes/20971520"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
