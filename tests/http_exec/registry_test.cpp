/*
 * Tests the process-wide registry through which a running call is cancelled by its id.
 * register_call returns a guard, which holds the entry under the id, and a receiver, through which
 * the call learns of the cancel; cancel_call returns whether it reached a live receiver. The tests
 * let go of the two halves separately and in different orders, and reuse ids while an older call
 * still lives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_exec/http_exec.h"

namespace corvantis::http_exec {
namespace {

// Ids unique to each test, so the process-wide registry can be shared with
// the other tests of this binary.
std::string id(std::string_view name) { return "registry-test|" + std::string(name); }

TEST(Registry, UnknownIdIsNotCancelled) { EXPECT_FALSE(cancel_call(id("never"))); }

TEST(Registry, CancelSetsALevelThatStays) {
  auto call = register_call(id("level"));
  ASSERT_TRUE(call.ok());
  auto& [guard, receiver] = *call;
  EXPECT_FALSE(receiver.cancelled());
  EXPECT_TRUE(cancel_call(id("level")));
  EXPECT_TRUE(receiver.cancelled());
  EXPECT_TRUE(cancel_call(id("level")));  // again true, nothing further changes
  EXPECT_TRUE(receiver.cancelled());
  int woken = 0;
  receiver.watch([&] { ++woken; });  // a watcher that starts late sees the level at once
  EXPECT_EQ(woken, 1);
}

// The callback may run on the cancelling thread, hence the atomic counter and the join before it
// is read. The second cancel still returns true but must not wake the watcher again.
TEST(Registry, WatcherWakesOnceOnCancel) {
  auto call = register_call(id("watch"));
  ASSERT_TRUE(call.ok());
  std::atomic<int> woken{0};
  call->second.watch([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  std::thread other([] { EXPECT_TRUE(cancel_call(id("watch"))); });
  other.join();
  EXPECT_TRUE(cancel_call(id("watch")));
  EXPECT_EQ(woken, 1);
}

// The guard is still held here, so a registered id alone is not enough: without a receiver there
// is nothing left to cancel.
TEST(Registry, ReleasedReceiverMakesCancelFalse) {
  auto call = register_call(id("released"));
  ASSERT_TRUE(call.ok());
  call->second.reset();
  EXPECT_FALSE(cancel_call(id("released")));
}

// The reverse case: the receiver outlives the guard. Cancelling by id no longer reaches it, and
// releasing the guard does not itself count as a cancel.
TEST(Registry, GuardReleaseRemovesTheEntry) {
  {
    auto call = register_call(id("guard"));
    ASSERT_TRUE(call.ok());
    auto receiver = std::move(call->second);
    call->first.reset();
    EXPECT_FALSE(cancel_call(id("guard")));
    EXPECT_FALSE(receiver.cancelled());
  }
  EXPECT_FALSE(cancel_call(id("guard")));
}

TEST(Registry, EmptyIdIsAnId) {
  auto call = register_call("");
  ASSERT_TRUE(call.ok());
  EXPECT_TRUE(cancel_call(""));
  EXPECT_TRUE(call->second.cancelled());
}

TEST(Registry, IdsCompareByteForByte) {
  auto call = register_call(id("Case"));
  ASSERT_TRUE(call.ok());
  EXPECT_FALSE(cancel_call(id("case")));
  EXPECT_FALSE(call->second.cancelled());
}

// A guard may remove only the entry it made. If it erased by id alone, the older call's end would
// make the newer one impossible to cancel.
TEST(Registry, NewerRegistrationTakesTheIdAndOlderGuardLeavesIt) {
  auto older = register_call(id("same"));
  ASSERT_TRUE(older.ok());
  auto newer = register_call(id("same"));
  ASSERT_TRUE(newer.ok());

  EXPECT_TRUE(cancel_call(id("same")));
  EXPECT_TRUE(newer->second.cancelled());
  EXPECT_FALSE(older->second.cancelled());  // the older call can no longer be reached by id

  // The older call ends first: its guard must not remove the newer entry.
  older->first.reset();
  older->second.reset();
  auto again = register_call(id("other"));  // unrelated traffic in between
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(cancel_call(id("same")));
  newer->first.reset();
  EXPECT_FALSE(cancel_call(id("same")));
}

TEST(Registry, CancellerReachesItsOwnCallOnly) {
  auto older = register_call(id("own"));
  ASSERT_TRUE(older.ok());
  // The canceller is bound to this call, not to its id, so it still works after a newer
  // registration has taken the id over.
  auto stop_older = older->second.canceller();
  auto newer = register_call(id("own"));
  ASSERT_TRUE(newer.ok());
  stop_older();
  EXPECT_TRUE(older->second.cancelled());
  EXPECT_FALSE(newer->second.cancelled());
  older->second.reset();
  stop_older();  // harmless once the call is gone
}

// cancel_http looks up its argument with "page|" in front, so "agent|x" means "page|agent|x". A
// page therefore cannot cancel an agent's call by naming its key.
TEST(Registry, PageAndAgentKeysDoNotCollide) {
  auto agent = register_call("agent|x");
  ASSERT_TRUE(agent.ok());
  EXPECT_FALSE(cancel_http("agent|x"));
  EXPECT_FALSE(agent->second.cancelled());
  auto page = register_call("page|agent|x");
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(cancel_http("agent|x"));
  EXPECT_TRUE(page->second.cancelled());
  EXPECT_FALSE(agent->second.cancelled());
}

TEST(Registry, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        auto key = id("many-" + std::to_string(t) + "-" + std::to_string(i % 7));
        auto call = register_call(key);
        ASSERT_TRUE(call.ok());
        cancel_call(key);
        // Each thread also aims at its neighbour's first key, wrapping from 7 to 0. Whether that
        // call is registered at the moment is a race, so the result is ignored.
        cancel_call(id("many-" + std::to_string((t + 1) % 8) + "-0"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // With the threads joined all guards are gone, so none of the 8 x 7 keys may still be found.
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(cancel_call(id("many-" + std::to_string(t) + "-" + std::to_string(i))));
}

}  // namespace
}  // namespace corvantis::http_exec
