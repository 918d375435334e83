// Message JSON: our codec beside protobuf's own converter on the same body
// and message, in both directions; a google.protobuf.Value nested deep,
// which the converter reads in time that grows with the square of its
// depth; and the whole program through `corvantis --headless` answering a
// plain call while four such bodies arrive beside it, against the plain
// call alone. Each pair runs in turn, call by call, so load falls on both
// alike; the counters are the p50 of each.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>

#include "grpc_exec/detail.h"
#include "program.h"
#include "servers.h"

namespace {

using namespace corvantis;
namespace pb = google::protobuf;

const grpc_exec::detail::Schema& schema() {
  static const auto compiled = *grpc_exec::detail::compile_definition(test::shop_source());
  return *compiled;
}
const pb::Descriptor& reply_type() { return *schema().pool->FindMessageTypeByName("test.shop.Reply"); }

// A reply of 5000 items, about 600 KB of JSON.
std::string large_reply() {
  std::string text = R"({"text":"many","total":"5000","items":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += ',';
    text += R"({"name":"item )" + std::to_string(i) + R"(","count":")" + std::to_string(i * 7919) +
            R"(","kind":"BOOK","at":"2024-05-06T07:08:09.5Z","blob":"AQIDBAUGBwg=","small":)" + std::to_string(i) + "}";
  }
  return text + "]}";
}

double p50(std::vector<double> times) {
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

template <class Call>
bool time(Call&& call, std::vector<double>& into) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = call();
  into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

// Runs `ours` and `floor` in turn `rounds` times and reports their p50.
template <class Ours, class Floor>
void side_by_side(benchmark::State& state, int rounds, Ours&& ours, Floor&& floor, const char* floor_name) {
  std::vector<double> ours_ms, floor_ms;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      const bool ok = i % 2 ? time(ours, ours_ms) && time(floor, floor_ms) : time(floor, floor_ms) && time(ours, ours_ms);
      if (!ok) return state.SkipWithError("a call failed");
    }
  }
  state.counters["ours_p50_ms"] = p50(ours_ms);
  state.counters[floor_name] = p50(floor_ms);
}

void ReadLargeBody(benchmark::State& state) {
  const std::string body = large_reply();
  side_by_side(
      state, 41, [&] { return grpc_exec::detail::message_from_json(schema(), &reply_type(), body).ok(); },
      [&] {
        auto message = schema().make(&reply_type());
        return pb::util::JsonStringToMessage(body, message.get()).ok();
      },
      "converter_p50_ms");
}
BENCHMARK(ReadLargeBody)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void WriteLargeResponse(benchmark::State& state) {
  auto message = std::move(*grpc_exec::detail::message_from_json(schema(), &reply_type(), large_reply()));
  side_by_side(
      state, 41, [&] { return grpc_exec::detail::message_to_json(schema(), *message, false).ok(); },
      [&] {
        std::string out;
        if (!pb::util::MessageToJsonString(*message, &out).ok()) return false;
        return !grpc_exec::detail::pretty_json(out).empty();
      },
      "converter_p50_ms");
}
BENCHMARK(WriteLargeResponse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* deep_source = R"(syntax = "proto3"; package test.shop; import "google/protobuf/struct.proto";
    message Item { string name = 1; google.protobuf.Value value = 10; }
    message Reply { string text = 1; }
    service Shop { rpc Echo(Item) returns (Reply); })";

std::string nested_lists(int levels) {
  return R"({"value":)" + std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "}";
}

// Ours refuses what passes the reader's limit at once; the converter, which
// read such bodies before, takes them in time that grows with the square of
// the depth.
void DeepValue(benchmark::State& state) {
  static const auto deep = *grpc_exec::detail::compile_definition(deep_source);
  const auto* item = deep->pool->FindMessageTypeByName("test.shop.Item");
  const std::string body = nested_lists(static_cast<int>(state.range(0)));
  side_by_side(
      state, 3, [&] { return grpc_exec::detail::message_from_json(*deep, item, body).ok() == (state.range(0) < 128); },
      [&] {
        auto message = deep->make(item);
        (void)pb::util::JsonStringToMessage(body, message.get());
        return true;
      },
      "converter_p50_ms");
}
BENCHMARK(DeepValue)->Arg(100)->Arg(5000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole program: a plain Echo sent right after four bodies of a Value
// nested 50,000 lists deep, until all five are answered, against a plain
// Echo alone.
void PlainCallBesideDeepBodies(benchmark::State& state) {
  static test::GrpcTestServer server;
  test::TempDir dir;
  test::Program program({"--headless"}, {{"XDG_RUNTIME_DIR", dir.path()}});
  int id = 0;
  auto line = [&](const std::string& body) {
    return nlohmann::json{{"id", ++id},
                          {"cmd", "execute_grpc"},
                          {"args",
                           {{"request",
                             {{"target", server.target()},
                              {"plaintext", true},
                              {"useReflection", false},
                              {"serviceDefinition", deep_source},
                              {"serviceName", "test.shop.Shop"},
                              {"methodName", "Echo"},
                              {"timeoutMs", 3000},
                              {"bodyJson", body}}}}}};
  };
  const std::string deep = nested_lists(50000);
  // Replies in any order; true once the plain call's came back answered.
  auto until_plain = [&](int plain_id, int replies) {
    bool answered = false;
    for (int i = 0; i < replies; ++i) {
      auto reply = program.message(std::chrono::seconds(300));
      if (!reply) return false;
      if ((*reply)["id"] == plain_id) answered = reply->contains("ok") && (*reply)["ok"]["statusCode"] == 0;
    }
    return answered;
  };
  side_by_side(
      state, 21,
      [&] {
        for (int k = 0; k < 4; ++k) program.send(line(deep));
        program.send(line(R"({"name":"plain"})"));
        return until_plain(id, 5);
      },
      [&] {
        program.send(line(R"({"name":"plain"})"));
        return until_plain(id, 1);
      },
      "plain_alone_p50_ms");
}
BENCHMARK(PlainCallBesideDeepBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
