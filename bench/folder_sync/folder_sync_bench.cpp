// Linked-folder files: a listing of 20,000 small ".yaml" files and of 200
// files of 1 MiB, in process and through `corvantis --headless` (start-up
// included), beside a plain loop of open/read over the same files; and a
// durable 100 KiB write beside the plain write/fsync/rename/fsync sequence.
// Peak memory is the resident high-water mark while the benchmark ran.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "floor/process.h"
#include "folder_sync/folder_sync.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Folder {
  std::string root;
  std::vector<std::string> paths;
};

// Built once per run; removed at exit.
const Folder& folder(int which) {
  static Folder folders[2];
  static const fs::path base = [] {
    std::string pattern = (fs::temp_directory_path() / "corvantis-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] { fs::remove_all(base); });
    return fs::path(pattern);
  }();
  Folder& f = folders[which];
  if (!f.root.empty()) return f;
  f.root = (base / (which == 0 ? "small" : "large")).string();
  const int count = which == 0 ? 20000 : 200;
  const std::string content =
      which == 0 ? std::string("name: request\nmethod: GET\nurl: https://example.test/items\n")
                 : std::string(corvantis::folder_sync::kMaxFileBytes, 'a');
  for (int i = 0; i < count; ++i) {
    const fs::path dir = fs::path(f.root) / ("group-" + std::to_string(i / 100));
    fs::create_directories(dir);
    const std::string path = (dir / ("request-" + std::to_string(i) + ".yaml")).string();
    std::ofstream(path, std::ios::binary) << content;
    f.paths.push_back(path);
  }
  return f;
}

long status_kib(pid_t pid, const char* key) { return static_cast<long>(corvantis::bench::status_value(pid, key)); }

long status_kib(const char* key) { return status_kib(::getpid(), key); }

// Resets the high-water mark so that it shows this benchmark alone.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

void report_peak(benchmark::State& state, long baseline_kib) {
  state.counters["peak_MiB"] = static_cast<double>(status_kib("VmHWM") - baseline_kib) / 1024;
}

void BM_FolderSyncList(benchmark::State& state) {
  const Folder& f = folder(static_cast<int>(state.range(0)));
  const long baseline = reset_peak();
  std::size_t files = 0;
  for (auto _ : state) {
    auto listed = corvantis::folder_sync::list(f.root, "");
    if (!listed) {
      state.SkipWithError(listed.error().c_str());
      return;
    }
    files = listed->size();
    benchmark::DoNotOptimize(listed);
  }
  report_peak(state, baseline);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_FolderSyncList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every file opened and read whole into memory, paths known.
void BM_PlainOpenReadLoop(benchmark::State& state) {
  const Folder& f = folder(static_cast<int>(state.range(0)));
  const long baseline = reset_peak();
  for (auto _ : state) {
    std::vector<std::string> contents;
    contents.reserve(f.paths.size());
    for (const auto& path : f.paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      ::fstat(fd, &st);
      std::string content(static_cast<std::size_t>(st.st_size), '\0');
      const ssize_t n = ::read(fd, content.data(), content.size());
      ::close(fd);
      content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      contents.push_back(std::move(content));
    }
    benchmark::DoNotOptimize(contents);
  }
  report_peak(state, baseline);
}
BENCHMARK(BM_PlainOpenReadLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts the program, sends one line, reads the whole one-line answer and
// lets the program end; gives the program's peak memory in KiB, read while
// it still runs (a spawned child's own usage counts its parent's pages).
long run_program(const std::string& line, std::size_t* answer_bytes) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The agent stays off: its first event line would be read as the answer,
  // and it would take a real agent port.
  ::setenv("CORVANTIS_TEST_AGENT_PORTS", "off", 1);
  std::string program = CORVANTIS_PROGRAM, flag = "--headless";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return -1;
  const std::string text = line + "\n";
  if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  std::vector<char> chunk(1 << 20);
  *answer_bytes = 0;
  for (ssize_t n; (n = ::read(out[0], chunk.data(), chunk.size())) > 0;) {
    *answer_bytes += static_cast<std::size_t>(n);
    if (chunk[static_cast<std::size_t>(n) - 1] == '\n') break;
  }
  const long peak = status_kib(pid, "VmHWM");
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

void BM_ProgramFolderSyncList(benchmark::State& state) {
  const Folder& f = folder(static_cast<int>(state.range(0)));
  const std::string line = R"({"id":1,"cmd":"folder_sync_list","args":{"root":")" + f.root + R"(","dir":""}})";
  long peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    peak = std::max(peak, run_program(line, &bytes));
    if (bytes < f.paths.size()) {
      state.SkipWithError("no listing came back");
      return;
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["reply_MiB"] = static_cast<double>(bytes) / (1024 * 1024);
}
BENCHMARK(BM_ProgramFolderSyncList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FolderSyncWrite100KiB(benchmark::State& state) {
  const Folder& f = folder(0);
  const std::string content(100 * 1024, 'w');
  for (auto _ : state) {
    auto written = corvantis::folder_sync::write(f.root, "written/bench.yaml", content);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FolderSyncWrite100KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor of a durable replace: write, fsync, rename, fsync of the folder.
void BM_PlainDurableWrite100KiB(benchmark::State& state) {
  const Folder& f = folder(0);
  const std::string dir = f.root + "/plain";
  fs::create_directories(dir);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string content(100 * 1024, 'w');
  for (auto _ : state) {
    const int fd = ::openat(dir_fd, "bench.yaml.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, content.data(), content.size()));
    ::fsync(fd);
    ::close(fd);
    ::renameat(dir_fd, "bench.yaml.tmp", dir_fd, "bench.yaml");
    ::fsync(dir_fd);
  }
  ::close(dir_fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainDurableWrite100KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProgramFolderSyncWrite100KiB(benchmark::State& state) {
  const Folder& f = folder(0);
  const std::string line = R"({"id":1,"cmd":"folder_sync_write","args":{"root":")" + f.root +
                           R"(","path":"program/bench.yaml","content":")" + std::string(100 * 1024, 'w') + "\"}}";
  for (auto _ : state) {
    std::size_t bytes = 0;
    run_program(line, &bytes);
    if (bytes == 0) {
      state.SkipWithError("no reply");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgramFolderSyncWrite100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
