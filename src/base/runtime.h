// The process's async runtime: worker threads for tasks, timers and sockets,
// and a separate pool for blocking file work. Started on first use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>

namespace corvantis {

class Runtime {
 public:
  static Runtime& instance();

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `task` on a worker thread.
  void spawn(std::function<void()> task);
  // Runs `job` on the blocking pool.
  void spawn_blocking(std::function<void()> job);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() = delete;  // it lives for the process

 private:
  Runtime();
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

}  // namespace corvantis
