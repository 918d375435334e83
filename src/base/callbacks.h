// Callbacks kept under numbers, for an owner that runs them all when some
// event comes. The owner guards them with its own lock and runs what
// take_all() gives after letting that lock go, so a callback may add or
// withdraw others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace corvantis {

class NumberedCallbacks {
 public:
  using Callbacks = std::map<std::uint64_t, std::function<void()>>;

  // The number returned (never 0) withdraws the callback.
  std::uint64_t add(std::function<void()> callback) {
    callbacks_.emplace(++last_, std::move(callback));
    return last_;
  }
  void remove(std::uint64_t number) { callbacks_.erase(number); }
  // All of them, in the order added; none are kept.
  Callbacks take_all() { return std::exchange(callbacks_, {}); }
  std::size_t size() const { return callbacks_.size(); }

 private:
  Callbacks callbacks_;
  std::uint64_t last_ = 0;
};

}  // namespace corvantis
