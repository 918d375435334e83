// The time-outs of the program's network calls and how they become deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvantis {

// What an HTTP or gRPC call, or an update download, waits when its request
// names no time-out of its own.
inline constexpr std::uint64_t kDefaultTimeoutMs = 30000;

// `timeout_ms` after `start`, or nothing when that moment is the clock's last
// or lies beyond it; each caller says what nothing means to it.
template <class Clock>
std::optional<typename Clock::time_point> deadline_after(typename Clock::time_point start, std::uint64_t timeout_ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  if (room.count() < 0 || timeout_ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return start + std::chrono::milliseconds(timeout_ms);
}

}  // namespace corvantis
