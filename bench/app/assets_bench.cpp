// An asset request end to end (resolution and decompression) for the largest
// entry of the table, beside libbrotlidec in one call and the brotli command
// line tool on the same compressed bytes.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/assets.h"

namespace {

using corvantis::app::AssetEntry;

// Compares compressed sizes, not decoded ones. The scan runs on the first call only, so the calls
// inside timed loops just return the stored reference. The table must hold at least one entry,
// because the result of max_element is dereferenced.
const AssetEntry& largest() {
  static const AssetEntry& entry = *std::max_element(
      corvantis::app::asset_entries().begin(), corvantis::app::asset_entries().end(),
      [](const AssetEntry& a, const AssetEntry& b) { return a.compressed.size() < b.compressed.size(); });
  return entry;
}

// Called after the loop, when iterations() is final. Throughput counts decoded bytes: 10
// iterations of 1,000 decoded bytes report 10,000.
void label(benchmark::State& state, std::size_t decoded) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decoded));
  state.SetLabel(std::string(largest().key) + " " + std::to_string(largest().compressed.size()) + " -> " +
                 std::to_string(decoded) + " bytes");
}

void BM_ResolveAsset(benchmark::State& state) {
  std::size_t decoded = 0;
  for (auto _ : state) {
    auto reply = corvantis::app::resolve_asset(largest().key);
    decoded = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  label(state, decoded);
}
BENCHMARK(BM_ResolveAsset);

void BM_BrotliDecoderOneCall(benchmark::State& state) {
  // Resolved before the loop, so neither this lookup nor the buffer's allocation is timed.
  const std::size_t size = corvantis::app::asset_get(largest().key)->size();
  std::string out(size, '\0');
  for (auto _ : state) {
    // The decoder reads n as the buffer's capacity and overwrites it with the decoded length, so
    // it is set anew for each call.
    std::size_t n = out.size();
    auto result = BrotliDecoderDecompress(largest().compressed.size(),
                                          reinterpret_cast<const std::uint8_t*>(largest().compressed.data()), &n,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  label(state, size);
}
BENCHMARK(BM_BrotliDecoderOneCall);

// The command line decoder, started once per request as a process of its own.
void BM_BrotliCommandLine(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-bench-XXXXXX").string();
  // Creates the file and replaces the X's in place, so pattern holds the real path from here on.
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    state.SkipWithError("no temp file");
    return;
  }
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(pattern, std::ios::binary).write(largest().compressed.data(),
                                                 static_cast<std::streamsize>(largest().compressed.size()));
  const std::string command = "brotli -d -c " + pattern;
  std::size_t decoded = 0;
  for (auto _ : state) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("cannot start brotli");
      // Leaves only the loop, so the temporary file is still removed below.
      break;
    }
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for the command to exit, so its whole lifetime is timed.
    if (pclose(pipe) != 0) state.SkipWithError("brotli failed");
    decoded = out.size();
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove(pattern);
  label(state, decoded);
}
// Wall time, because the decoding happens in a child process whose CPU time the benchmark thread's
// clock does not include.
BENCHMARK(BM_BrotliCommandLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
