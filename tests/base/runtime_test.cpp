#include "base/runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

namespace corvantis {
namespace {

// Runs while exit destroys statics: the runtime was made after this handler
// was registered, so a runtime that statics own would be gone by now.
void spawn_during_exit() {
  std::promise<void> ran;
  auto done = ran.get_future();
  Runtime::instance().spawn([&ran] { ran.set_value(); });
  bool in_time = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::_Exit(in_time ? 0 : 3);
}

TEST(Runtime, TasksStillRunWhileTheProcessExits) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atexit(spawn_during_exit);
    Runtime::instance().spawn([] {});
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvantis
