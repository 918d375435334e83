// Runs one asynchronous gRPC operation to its end, for tests and benchmarks.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include "base/result.h"

namespace corvantis::test {

template <class T, class Request>
Result<T> wait_for(void (*operation)(Request, std::function<void(Result<T>)>), Request request) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  operation(std::move(request), [promise](Result<T> result) { promise->set_value(std::move(result)); });
  // Generous: only keeps a broken call from hanging the suite.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    throw std::runtime_error("the gRPC operation did not finish");
  }
  return future.get();
}

}  // namespace corvantis::test
