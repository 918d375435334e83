/*
 * Checks that a start time plus a timeout gives the exact deadline, and gives none once the sum
 * reaches the clock's largest value, first on a 16-bit millisecond clock that ends at 32767 and
 * then on the real steady clock.
 */
#include "base/timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace corvantis {
namespace {

// A clock whose whole range is a few seconds, so that its edge is near.
struct ShortClock {
  using rep = std::int16_t;
  using period = std::milli;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<ShortClock>;
  static constexpr bool is_steady = true;
};

TEST(DeadlineAfter, NothingFromTheClocksLastMomentOn) {
  const auto start = ShortClock::time_point(ShortClock::duration(32000));
  // From 32000, a timeout of 766 gives 32766, the last deadline there is; 767 would land on 32767,
  // the maximum itself, and already gives none.
  const struct {
    std::uint64_t timeout_ms;
    int at;  // -1: no deadline
  } cases[] = {{0, 32000}, {1, 32001}, {766, 32766}, {767, -1}, {768, -1}, {UINT64_MAX, -1}};
  for (const auto& c : cases) {
    auto deadline = deadline_after<ShortClock>(start, c.timeout_ms);
    if (c.at < 0) {
      EXPECT_FALSE(deadline) << c.timeout_ms;
    } else {
      ASSERT_TRUE(deadline) << c.timeout_ms;
      EXPECT_EQ(deadline->time_since_epoch().count(), c.at) << c.timeout_ms;
    }
  }
  auto steady = deadline_after<std::chrono::steady_clock>(std::chrono::steady_clock::now(), UINT64_MAX);
  EXPECT_FALSE(steady);
}

}  // namespace
}  // namespace corvantis
