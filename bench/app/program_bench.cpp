// The whole program: start-up to the start page's load event in the window
// (needs a display, e.g. xvfb-run), and the headless round trip of
// install_source, which is the dispatcher's and the line protocol's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "program.h"

namespace {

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

}  // namespace

BENCHMARK_MAIN();
