// Whole-process start-up: `corvantis --headless` from spawn to exit on empty
// input, beside a program that only maps libcurl, gRPC C++ and protobuf (the
// floor), in one run. Each reports its wall time and peak resident set size.
// Run with --benchmark_enable_random_interleaving=true to spread load alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// A folder of the run's own for the per-user folders, so that neither the
// user's settings nor other runs change what start-up does.
std::vector<std::string> clean_environment() {
  static std::string dir = [] {
    std::string pattern = "/tmp/corvantis-bench-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_")) vars.emplace_back(*e);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    vars.push_back(std::string(name) + "=" + dir);
  return vars;
}

// Runs `argv` with standard input and output on /dev/null; its peak RSS in KiB, or -1.
long run_once(std::vector<std::string> argv) {
  static std::vector<std::string> env_text = clean_environment();
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
  long peak = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    long rss = run_once(argv);
    if (rss < 0) {
      state.SkipWithError("the program did not exit with status 0");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024.0;
}

void BM_HeadlessStartupToExit(benchmark::State& state) {
  measure(state, {CORVANTIS_PROGRAM, "--headless"});
}
void BM_LibraryFloorStartupToExit(benchmark::State& state) { measure(state, {CORVANTIS_FLOOR}); }

BENCHMARK(BM_HeadlessStartupToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryFloorStartupToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
