// The time-out shared by every network call of the program.
#pragma once

#include <cstdint>

namespace corvantis {

// What an HTTP or gRPC call, or an update download, waits when its request
// names no time-out of its own.
inline constexpr std::uint64_t kDefaultTimeoutMs = 30000;

}  // namespace corvantis
