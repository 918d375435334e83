#include "base/runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <new>
#include <thread>
#include <vector>

namespace corvantis {

namespace {
// Blocking work is small file I/O; a few threads keep it from starving tasks.
constexpr unsigned kBlockingThreads = 4;
}  // namespace

struct Runtime::Workers {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime& Runtime::instance() {
  // Leaked, as the engines are: calls still under way at exit finish on these
  // threads while statics are destroyed, and must find the runtime whole.
  static Runtime* runtime = new Runtime;
  return *runtime;
}

Runtime::Runtime() : blocking_(kBlockingThreads) {
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  workers_.reset(new Workers{boost::asio::make_work_guard(io_), {}});
  for (unsigned i = 0; i < n; ++i)
    workers_->threads.emplace_back([this] {
      // A task that cannot get its memory fails alone: what it held, a call's
      // reply handle among it, answers as it is dropped; the worker goes on.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    });
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); }

}  // namespace corvantis
