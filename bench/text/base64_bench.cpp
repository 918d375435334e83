#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "text/base64.h"

namespace {

// The size of the largest body a request keeps.
constexpr size_t kBodyBytes = 20 * 1024 * 1024;

const std::string& body() {
  static const std::string bytes = [] {
    std::string b(kBodyBytes, '\0');
    std::mt19937_64 rng(1);
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return bytes;
}

void Base64Encode(benchmark::State& state) {
  const std::string& bytes = body();
  std::string out;
  for (auto _ : state) {
    out.clear();
    corvantis::text::base64_encode_append(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond);

// As a call meets it: a fresh text each time, so its pages are new, and the
// body in the pieces a transfer receives, its length announced.
void Base64EncodeFreshInPieces(benchmark::State& state) {
  const std::string_view bytes = body();
  constexpr std::size_t kPiece = 129 * 1024;
  for (auto _ : state) {
    corvantis::text::Base64Encoder encoder;
    encoder.expect(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) encoder.append(bytes.substr(at, kPiece));
    auto text = encoder.finish();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Base64EncodeFreshInPieces)->Unit(benchmark::kMillisecond);

// Counted in decoded bytes, like the encoder, so the two figures compare.
void Base64Decode(benchmark::State& state) {
  const std::string text = corvantis::text::base64_encode(body());
  for (auto _ : state) {
    auto out = corvantis::text::base64_decode(text);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
