#include "base/runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace corvantis {

namespace {
// Blocking work is small file I/O; a few threads keep it from starving tasks.
constexpr unsigned kBlockingThreads = 4;
}  // namespace

struct Runtime::Workers {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard, blocking_guard;
  std::vector<std::thread> threads;
};

namespace {

// Starts up to `count` threads more that run `context`: as many as the
// system lets start, so that one that cannot (memory or threads short) costs
// the runtime a thread, not the caller a wait for one that never ends.
void run_on_threads(boost::asio::io_context& context, unsigned count, std::vector<std::thread>& threads) {
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&context] {
        // A task that cannot get its memory fails alone: what it held, a call's
        // reply handle among it, answers as it is dropped; the thread goes on.
        for (;;) {
          try {
            context.run();
            return;
          } catch (const std::bad_alloc&) {
          }
        }
      });
    } catch (const std::system_error&) {
      return;
    } catch (const std::bad_alloc&) {
      return;
    }
  }
}

}  // namespace

Runtime& Runtime::instance() {
  // Leaked, as the engines are: calls still under way at exit finish on these
  // threads while statics are destroyed, and must find the runtime whole.
  static Runtime* runtime = new Runtime;
  return *runtime;
}

Runtime::Runtime() {
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  workers_.reset(new Workers{boost::asio::make_work_guard(io_), boost::asio::make_work_guard(blocking_), {}});
  workers_->threads.reserve(n + kBlockingThreads);
  run_on_threads(io_, n, workers_->threads);
  const std::size_t task_threads = workers_->threads.size();
  run_on_threads(blocking_, kBlockingThreads, workers_->threads);
  if (task_threads > 0 && workers_->threads.size() > task_threads) return;
  io_.stop();
  blocking_.stop();
  for (auto& thread : workers_->threads) thread.join();
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "the runtime's threads could not start");
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); }

}  // namespace corvantis
