// The process's async runtime: worker threads for tasks, timers and sockets,
// and a separate pool for blocking file work. Started with the program, or
// on first use; a runtime none of whose threads can start throws
// std::system_error from instance().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace corvantis {

class Runtime {
 public:
  static Runtime& instance();

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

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
  boost::asio::io_context blocking_;
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

}  // namespace corvantis
