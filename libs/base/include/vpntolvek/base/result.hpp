#pragma once
// Result<T>: a value or an Error, with lazily formatted context, and the early
// returns of its error (TRY in functions, CO_RETURN_IF_ERROR in coroutines).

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
// otherwise yield the value. Ordinary functions only: it is a statement
// expression, and g++ 12 crashes on a `co_await` inside one.
#define TRY(expr)                                                  \
  __extension__({                                                  \
    auto vt_try_result_ = (expr);                                  \
    if (!vt_try_result_.has_value()) {                             \
      return std::unexpected(std::move(vt_try_result_).error());   \
    }                                                              \
    std::move(vt_try_result_).value();                             \
  })

// CO_RETURN_IF_ERROR(result [, error]): the error check of a coroutine. Await
// into a named local first, then check it on the next line:
//
//   auto body = co_await read_body(stream);
//   CO_RETURN_IF_ERROR(body);                      // body's own error
//   auto saved = co_await store.save(*body);
//   CO_RETURN_IF_ERROR(saved, with_cause("failed to save the body", saved.error()));
//   use(*body);
//
// On failure it does `co_return std::unexpected(error)`, where `error` is the
// local's own (moved) or the second argument, evaluated only on failure; the
// coroutine's return type converts it as it would by hand. `result` must name
// a local: an awaited or computed expression inside the check would put the
// `co_await` in a condition, which g++ 12 lays out wrongly in the frame.
#define CO_RETURN_IF_ERROR(result, ...)                                                    \
  do {                                                                                     \
    static_assert(std::is_lvalue_reference_v<decltype((result))>,                         \
                  "CO_RETURN_IF_ERROR checks a named local: await into it first");        \
    if (!(result).has_value()) {                                                           \
      co_return std::unexpected(                                                           \
          VT_RETURNED_ERROR_##__VA_OPT__(MAPPED)(result __VA_OPT__(, ) __VA_ARGS__));      \
    }                                                                                      \
  } while (false)

// The error CO_RETURN_IF_ERROR returns: the local's own, or the one given.
#define VT_RETURNED_ERROR_(result) std::move(result).error()
#define VT_RETURNED_ERROR_MAPPED(result, ...) __VA_ARGS__
