// Result<T>: a value or the one sentence that says why there is none.
//
// Failures cross module boundaries as values, never as exceptions: every
// operation that can fail returns Result<T>, and the error is the text the
// user (or a peer) sees. Kept tiny on purpose; std::expected is not usable by
// every compiler this project builds with.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvantis {

struct Failure {
  std::string message;
};

// fail("…") builds the error side of any Result.
inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Failure> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(state_); }
  std::string&& error() && { return std::get<1>(std::move(state_)); }
  // Passes the failure on to a Result of another type.
  Failure failure() const& { return Failure{error()}; }
  Failure failure() && { return Failure{std::move(*this).error()}; }

 private:
  std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.message)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }
  Failure failure() const& { return Failure{error_}; }
  Failure failure() && { return Failure{std::move(error_)}; }

 private:
  std::string error_;
  bool ok_ = true;
};

}  // namespace corvantis

// TRY(x): evaluate a Result<void> and return its failure from the enclosing function.
#define CORVANTIS_TRY(expr)                                 \
  do {                                                      \
    if (auto corvantis_try_ = (expr); !corvantis_try_.ok()) \
      return std::move(corvantis_try_).failure();           \
  } while (0)
