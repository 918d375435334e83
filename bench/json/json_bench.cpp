// Reading a request whose body is 20 MiB (about 27 MiB of base64) and writing
// a string of that size, beside nlohmann::json doing the same in one run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "json/reader.h"
#include "json/writer.h"
#include "records.h"
#include "text/base64.h"

namespace {

using namespace corvantis::json;

const std::string& body_base64() {
  static const std::string text = [] {
    std::string bytes(20 << 20, '\0');
    std::mt19937_64 random(1);
    for (auto& b : bytes) b = static_cast<char>(random());
    return corvantis::text::base64_encode(bytes);
  }();
  return text;
}

const std::string& request_document() {
  static const std::string doc = R"({"method":"POST","url":"https://example.test/upload","headers":[)"
                                 R"({"name":"Content-Type","value":"application/octet-stream"},)"
                                 R"({"name":"X-Trace","value":"abc"}],"bodyBase64":")" +
                                 body_base64() +
                                 R"(","timeoutMs":30000,"disableRedirects":false,"skipTlsVerification":false})";
  return doc;
}

void read_request_text(benchmark::State& state) {
  const auto& doc = request_document();
  for (auto _ : state) {
    auto request = from_text<testing::Request>(doc, testing::read_request);
    if (!request.ok()) state.SkipWithError(request.error().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void nlohmann_parse(benchmark::State& state) {
  const auto& doc = request_document();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The same document read into a parsed value, as command arguments arrive.
void parse_value_text(benchmark::State& state) {
  const auto& doc = request_document();
  for (auto _ : state) {
    auto tree = parse_value(doc);
    if (!tree.ok()) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void write_string_text_writer(benchmark::State& state) {
  const auto& body = body_base64();
  for (auto _ : state) {
    TextWriter w;
    w.begin_object().key("bodyBase64").string(body).end_object();
    benchmark::DoNotOptimize(w.text());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void nlohmann_dump(benchmark::State& state) {
  const nlohmann::json tree = {{"bodyBase64", body_base64()}};
  for (auto _ : state) {
    auto text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_base64().size()));
}

}  // namespace

BENCHMARK(read_request_text)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_value_text)->Unit(benchmark::kMillisecond);
BENCHMARK(write_string_text_writer)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_dump)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
