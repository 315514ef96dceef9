#pragma once
// Result<T>: a value or an Error, with lazily formatted context.

#include <expected>
#include <type_traits>
#include <utility>

#include "vpntolvek/base/error.hpp"

namespace vpntolvek::base {

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)

  // Put a context line in front of a failure. `make_message` runs only on failure.
  template <class F>
  Result context(F&& make_message) && {
    if (this->has_value()) return std::move(*this);
    return std::unexpected(std::move(this->error()).context(std::forward<F>(make_message)()));
  }
};

// The same for a component's typed result: the typed error becomes the cause.
template <class T, class E, class F>
Result<T> context(std::expected<T, E>&& result, F&& make_message) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(Error(std::forward<F>(make_message)(), Error(std::move(result).error())));
}

// Lifts any error that converts to Error (Error itself or a typed error).
template <class E>
Error into_error(E&& e) {
  return Error(std::forward<E>(e));
}

}  // namespace vpntolvek::base

// TRY(expr): evaluate a Result-like expression; on failure return its error
// from the enclosing function (converted to the function's error type),
// otherwise yield the value. CO_TRY is the same for coroutines.
#define TRY(expr)                                                  \
  __extension__({                                                  \
    auto vt_try_result_ = (expr);                                  \
    if (!vt_try_result_.has_value()) {                             \
      return std::unexpected(std::move(vt_try_result_).error());   \
    }                                                              \
    std::move(vt_try_result_).value();                             \
  })

#define CO_TRY(expr)                                                  \
  __extension__({                                                     \
    auto vt_try_result_ = (expr);                                     \
    if (!vt_try_result_.has_value()) {                                \
      co_return std::unexpected(std::move(vt_try_result_).error());   \
    }                                                                 \
    std::move(vt_try_result_).value();                                \
  })
