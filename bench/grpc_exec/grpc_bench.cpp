// execute_grpc against one in-process server: the whole call with reflection
// or a pasted definition beside a raw generic call on a fresh channel, the
// phases a call goes through, and a long server stream.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include "grpc_exec/detail.h"
#include "servers.h"
#include "test/shop.pb.h"
#include "wait.h"

namespace corvantis::grpc_exec {
namespace {

// Started by the first call and shared by all benchmarks here, so its memory counts in this
// process's peak.
test::GrpcTestServer& server() {
  static test::GrpcTestServer instance({.reflection = test::Reflection::v1alpha});
  return instance;
}

// Carries the same name and count as the raw call's item, so both send the server equal content.
// Without reflection the schema source travels in the request itself.
GrpcRequest echo(bool reflection) {
  GrpcRequest request;
  request.target = server().target();
  request.plaintext = true;
  request.serviceName = "test.shop.Shop";
  request.methodName = "Echo";
  request.bodyJson = R"({"name":"bench","count":"3"})";
  request.useReflection = reflection;
  if (!reflection) request.serviceDefinition = test::shop_source();
  return request;
}

void ExecuteWithReflection(benchmark::State& state) {
  for (auto _ : state) {
    auto response = test::wait_for(&execute_grpc, echo(true));
    // gRPC status 0 is OK; a missing response and any other status both fail the benchmark.
    if (!response || response->statusCode != 0) state.SkipWithError("call failed");
  }
}
BENCHMARK(ExecuteWithReflection)->UseRealTime();

void ExecuteWithPastedDefinition(benchmark::State& state) {
  for (auto _ : state) {
    auto response = test::wait_for(&execute_grpc, echo(false));
    if (!response || response->statusCode != 0) state.SkipWithError("call failed");
  }
}
BENCHMARK(ExecuteWithPastedDefinition)->UseRealTime();

// The floor: a fresh channel and one generic unary call of prepared bytes.
void RawGenericUnaryOnFreshChannel(benchmark::State& state) {
  ::test::shop::Item item;
  item.set_name("bench");
  item.set_count(3);
  // Encoded once before the timed loop, so the floor holds no protobuf encoding.
  const std::string bytes = item.SerializeAsString();
  for (auto _ : state) {
    grpc::ChannelArguments args;
    // Channels with equal target and arguments otherwise share subchannels through a global pool,
    // and later iterations would reuse the first one's connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(server().target(), grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), response;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&context, "/test.shop.Shop/Echo", {}, &request, &response, [&](grpc::Status s) {
      // Runs on a gRPC thread and writes to this iteration's locals. Notifying with the lock held
      // keeps the waiter from returning and destroying `cv` before notify_one is through with it.
      std::lock_guard lock(mutex);
      status = s;
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    // The predicate covers a reply that arrives before the wait starts, and spurious wake-ups.
    cv.wait(lock, [&] { return done; });
    if (!status.ok()) state.SkipWithError("raw call failed");
  }
}
// The calling thread sleeps through most of a call, so its CPU time would say little; wall time
// sets the iteration count.
BENCHMARK(RawGenericUnaryOnFreshChannel)->UseRealTime();

void PhaseConnect(benchmark::State& state) {
  for (auto _ : state) {
    auto channel = connect(server().target(), true, false, "", std::chrono::seconds(10));
    if (!channel) state.SkipWithError("connect failed");
  }
}
BENCHMARK(PhaseConnect)->UseRealTime();

// Repeats the connection of PhaseConnect and adds the schema fetch, so the difference between the
// two figures is the cost of reflection.
void PhaseConnectAndReflect(benchmark::State& state) {
  for (auto _ : state) {
    auto channel = connect(server().target(), true, false, "", std::chrono::seconds(10));
    if (!channel) state.SkipWithError("connect failed");
    auto schema = detail::reflected_pool(**channel, {"test.shop.Shop"}, detail::deadline_after(std::chrono::seconds(10)));
    if (!schema) state.SkipWithError("reflection failed");
  }
}
BENCHMARK(PhaseConnectAndReflect)->UseRealTime();

void PhaseCompileDefinition(benchmark::State& state) {
  const std::string source = test::shop_source();
  for (auto _ : state) {
    auto schema = detail::compile_definition(source);
    if (!schema) state.SkipWithError("compile failed");
  }
}
BENCHMARK(PhaseCompileDefinition);

// Linux gives ru_maxrss in KiB, as a high-water mark over the life of the process that never
// falls.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void ServerStreamOf10000(benchmark::State& state) {
  auto request = echo(false);
  request.methodName = "List";
  request.bodyJson = R"({"name":"tick","count":10000})";
  // Read after echo() has started the server, which keeps its start-up out of the growth. Growth
  // shows only what passes the earlier peak: with 300 MiB reached before and 200 MiB needed here,
  // it is 0.
  const long before = peak_rss_kib();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = test::wait_for(&execute_grpc, request);
    if (!response || response->statusCode != 0) state.SkipWithError("stream failed");
    else bytes = response->messageJson.size();
  }
  // Counts messages, not calls, so the factor must match `count` in bodyJson: 5 iterations make
  // 50,000 items.
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
  state.counters["messageJson_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(ServerStreamOf10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvantis::grpc_exec

BENCHMARK_MAIN();
