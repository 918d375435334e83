// 10,000 unary calls open at once against a server in a process of its own:
// through execute_grpc in this process, through the whole program
// (`corvantis --headless` over its pipe, start-up included), and on the
// floor, raw generic callback calls of prepared bytes on fresh channels.
// Each reports the threads and the resident memory at their peak beside the
// count of calls that came back OK. CORVANTIS_LOAD_CALLS changes the count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "floor/process.h"
#include "grpc_exec/grpc_exec.h"
#include "program.h"

extern char** environ;

namespace corvantis::grpc_exec {
namespace {

int calls() {
  const char* count = std::getenv("CORVANTIS_LOAD_CALLS");
  return count && *count ? std::atoi(count) : 10000;
}

constexpr const char* gather_source = R"(syntax = "proto3"; package test.shop;
message Item { string name = 1; int64 count = 2; }
service Shop { rpc Gather(Item) returns (Item); })";

// The gather peer, started with the group size; it ends with its input.
class Peer {
 public:
  explicit Peer(int group) {
    int in[2], out[2];
    // Close-on-exec, or the peer would hold its own input open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = CORVANTIS_GATHER_PEER, size = std::to_string(group);
    char* argv[] = {path.data(), size.data(), nullptr};
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    target_ = "127.0.0.1:" + port;
  }
  ~Peer() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& target() const { return target_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string target_;
};

long status_field(int pid, std::string_view name) { return static_cast<long>(bench::status_value(pid, name, -1)); }

// Samples a process's threads and resident memory until stopped.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid) {
    threads_before_ = status_field(pid, "Threads");
    rss_before_ = status_field(pid, "VmRSS");
    thread_ = std::thread([this] {
      while (!stop_) {
        threads_peak_ = std::max(threads_peak_.load(), status_field(pid_, "Threads"));
        rss_peak_ = std::max(rss_peak_.load(), status_field(pid_, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void report(benchmark::State& state) {
    stop_ = true;
    thread_.join();
    state.counters["threads_before"] = static_cast<double>(threads_before_);
    state.counters["threads_peak"] = static_cast<double>(threads_peak_);
    state.counters["rss_before_MiB"] = static_cast<double>(rss_before_) / 1024;
    state.counters["rss_peak_MiB"] = static_cast<double>(rss_peak_) / 1024;
  }

 private:
  int pid_;
  long threads_before_ = 0, rss_before_ = 0;
  std::atomic<long> threads_peak_{0}, rss_peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the answers of calls made from any thread.
class Answers {
 public:
  void add(bool ok) {
    std::lock_guard lock(mutex_);
    ++answered_;
    ok_ += ok;
    finished_.notify_all();
  }
  int wait_for(int n) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return answered_ == n; });
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  int answered_ = 0, ok_ = 0;
};

GrpcRequest gather(const std::string& target) {
  GrpcRequest request;
  request.target = target;
  request.plaintext = true;
  request.serviceName = "test.shop.Shop";
  request.methodName = "Gather";
  request.bodyJson = R"({"name":"load","count":"1"})";
  request.serviceDefinition = gather_source;
  // Room for 10,000 connections to be accepted; the figures are not latencies.
  request.timeout_ms = 300000;
  return request;
}

void Execute(benchmark::State& state) {
  const int n = calls();
  Peer peer(n);
  for (auto _ : state) {
    Sampler sampler(getpid());
    Answers answers;
    for (int i = 0; i < n; ++i) {
      execute(gather(peer.target()),
              [&](Result<GrpcResponse> response) { answers.add(response.ok() && response->statusCode == 0); });
    }
    const int ok = answers.wait_for(n);
    sampler.report(state);
    state.counters["calls_ok"] = ok;
  }
}
BENCHMARK(Execute)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void HeadlessProgram(benchmark::State& state) {
  const int n = calls();
  Peer peer(n);
  for (auto _ : state) {
    test::TempDir dir;
    test::Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
    Sampler sampler(program.pid());
    auto request = gather(peer.target());
    for (int i = 0; i < n; ++i) {
      nlohmann::json line = {{"id", i}, {"cmd", "execute_grpc"}, {"args", {{"request", {
          {"target", request.target}, {"plaintext", true}, {"serviceName", request.serviceName},
          {"methodName", request.methodName}, {"bodyJson", request.bodyJson},
          {"serviceDefinition", request.serviceDefinition}, {"timeoutMs", request.timeout_ms}}}}}};
      program.send(line);
    }
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      auto reply = program.message(std::chrono::seconds(600));
      if (!reply) break;
      ok += reply->contains("ok") && (*reply)["ok"].value("statusCode", -1) == 0;
    }
    sampler.report(state);
    state.counters["calls_ok"] = ok;
  }
}
BENCHMARK(HeadlessProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: what gRPC's own callback API costs for the same calls.
void RawCallbackFloor(benchmark::State& state) {
  const int n = calls();
  Peer peer(n);
  const std::string bytes("\x0a\x04load\x10\x01", 8);
  struct Call {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    grpc::ClientContext context;
    grpc::ByteBuffer request, response;
  };
  for (auto _ : state) {
    Sampler sampler(getpid());
    Answers answers;
    std::vector<std::unique_ptr<Call>> open;
    for (int i = 0; i < n; ++i) {
      auto call = std::make_unique<Call>();
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      call->channel = grpc::CreateCustomChannel("ipv4:" + peer.target(), grpc::InsecureChannelCredentials(), args);
      call->stub = std::make_unique<grpc::GenericStub>(call->channel);
      call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
      call->context.set_wait_for_ready(true);
      grpc::Slice slice(bytes);
      call->request = grpc::ByteBuffer(&slice, 1);
      call->stub->UnaryCall(&call->context, "/test.shop.Shop/Gather", {}, &call->request, &call->response,
                            [&](grpc::Status status) { answers.add(status.ok()); });
      open.push_back(std::move(call));
    }
    const int ok = answers.wait_for(n);
    sampler.report(state);
    state.counters["calls_ok"] = ok;
  }
}
BENCHMARK(RawCallbackFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvantis::grpc_exec

int main(int argc, char** argv) {
  // One socket per call, on both ends.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
