// One execute_grpc with reflection, unary, against a server on Node's gRPC
// packages with their reflection service: the whole program through
// `corvantis --headless` (its pipe included, start-up excluded), the call in
// process, and beside them the least such a call needs done by hand in
// gRPC C++: a fresh channel, one v1 reflection exchange, the unary call.
// The three run in turn, call by call, so that the machine's load falls on
// each alike; the counters are the p50 of each and the ratio to the floor.
// The Node packages come from the test fixture: ctest -R grpc_node_peer_install.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc_exec/detail.h"
#include "node_peer.h"
#include "program.h"
#include "wait.h"

namespace {

using namespace corvantis;

test::NodeGrpcServer& server() {
  static test::NodeGrpcServer instance;
  return instance;
}

constexpr int calls = 201;
const char* const body = R"({"name":"Bess","kind":"COW","born":"2024-05-06T07:08:09Z","counts":{"a":1}})";

grpc_exec::GrpcRequest get_request() {
  grpc_exec::GrpcRequest request;
  request.target = server().target();
  request.plaintext = true;
  request.useReflection = true;
  request.serviceName = "test.farm.Barn";
  request.methodName = "Get";
  request.bodyJson = body;
  return request;
}

template <class Call>
void timed(benchmark::State& state, Call call) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("the call failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// One call through the whole program's pipe.
class WholeProgram {
 public:
  bool operator()() {
    line_["id"] = ++id_;
    program_.send(line_);
    auto reply = program_.message();
    return reply && reply->contains("ok") && (*reply)["ok"]["statusCode"] == 0;
  }

 private:
  test::TempDir dir_;
  test::Program program_{{"--headless"}, {{"XDG_RUNTIME_DIR", dir_.path()}}};
  int id_ = 0;
  nlohmann::json line_ = {{"cmd", "execute_grpc"},
                          {"args",
                           {{"request",
                             {{"target", server().target()},
                              {"plaintext", true},
                              {"useReflection", true},
                              {"serviceName", "test.farm.Barn"},
                              {"methodName", "Get"},
                              {"bodyJson", body}}}}}};
};

bool in_process() {
  auto response = test::wait_for(&grpc_exec::execute_grpc, get_request());
  return response.ok() && response->statusCode == 0;
}

// Where the call's time goes: the connection, then reflection and the pool.
void PhaseConnect(benchmark::State& state) {
  timed(state, [] { return grpc_exec::connect(server().target(), true, false, "", std::chrono::seconds(10)).ok(); });
}
BENCHMARK(PhaseConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(calls)
    ->ReportAggregatesOnly(true);

void PhaseConnectAndReflect(benchmark::State& state) {
  timed(state, [] {
    auto channel = grpc_exec::connect(server().target(), true, false, "", std::chrono::seconds(10));
    return channel && grpc_exec::detail::reflected_pool(**channel, {"test.farm.Barn"},
                                                        grpc_exec::detail::deadline_after(std::chrono::seconds(10)));
  });
}
BENCHMARK(PhaseConnectAndReflect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(calls)
    ->ReportAggregatesOnly(true);

// The floor: what any client must do for this call, with the request bytes
// prepared beforehand.
class ByHand {
 public:
  ByHand() {
    grpc::reflection::v1::ServerReflectionRequest question;
    question.set_file_containing_symbol("test.farm.Barn");
    question_ = grpc::Slice(question.SerializeAsString());
    auto channel = grpc_exec::connect(server().target(), true, false, "", std::chrono::seconds(10));
    auto schema = grpc_exec::detail::reflected_pool(**channel, {"test.farm.Barn"},
                                                    grpc_exec::detail::deadline_after(std::chrono::seconds(10)));
    const auto* animal = (*schema)->pool->FindMessageTypeByName("test.farm.Animal");
    request_ = grpc::Slice((*grpc_exec::detail::message_from_json(**schema, animal, body))->SerializeAsString());
  }

  bool operator()() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(server().target(), grpc::InsecureChannelCredentials(), args);
    {
      grpc::ClientContext context;
      std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
          grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(),
                                                                                                 reflection_, &context));
      stream->Write(grpc::ByteBuffer(&question_, 1));
      stream->WritesDone();
      grpc::ByteBuffer answer;
      if (!stream->Read(&answer)) return false;
      context.TryCancel();
      (void)stream->Finish();
    }
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    grpc::ByteBuffer request(&request_, 1), response;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&context, "/test.farm.Barn/Get", {}, &request, &response, [&](grpc::Status s) {
      std::lock_guard lock(mutex);
      status = std::move(s);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    return status.ok();
  }

 private:
  grpc::Slice question_, request_;
  const grpc::internal::RpcMethod reflection_{"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                              grpc::internal::RpcMethod::BIDI_STREAMING};
};

double p50(std::vector<double> times) {
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

void UnaryWithReflectionSideBySide(benchmark::State& state) {
  WholeProgram whole;
  ByHand by_hand;
  std::vector<double> whole_ms, in_process_ms, floor_ms;
  auto time = [](auto&& call, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) {
      // The order turns each round.
      bool ok = true;
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: ok = time(whole, whole_ms) && ok; break;
          case 1: ok = time(in_process, in_process_ms) && ok; break;
          default: ok = time(by_hand, floor_ms) && ok; break;
        }
      }
      if (!ok) {
        state.SkipWithError("a call failed");
        return;
      }
    }
  }
  state.counters["whole_program_p50_ms"] = p50(whole_ms);
  state.counters["in_process_p50_ms"] = p50(in_process_ms);
  state.counters["by_hand_floor_p50_ms"] = p50(floor_ms);
  state.counters["whole_vs_floor"] = p50(whole_ms) / p50(floor_ms);
}
BENCHMARK(UnaryWithReflectionSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
