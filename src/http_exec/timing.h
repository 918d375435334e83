// How response times are given: whole milliseconds for durationMs and atMs,
// tenths of a millisecond (halves away from zero) for the timing figures.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace corvantis::http_exec::timing {

inline double tenths_ms(std::chrono::nanoseconds d) {
  auto ns = d.count();
  double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return std::round(seconds * 10000.0) / 10.0;
}

inline std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace corvantis::http_exec::timing
