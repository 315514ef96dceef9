#pragma once
// Errors are values: a message and the ordered chain of its causes,
// outermost first. No exception crosses our code.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vpntolvek::base {

class Error;

// A typed error of a component: a fixed message per variant, a diagnostic
// form (the variant's name), and optionally the lower-layer error it wraps.
template <class T>
concept TypedError = requires(const T& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.diagnostic() } -> std::convertible_to<std::string>;
};

template <class T>
concept TypedErrorWithCause = TypedError<T> && requires(const T& e) {
  { e.cause() } -> std::convertible_to<std::optional<Error>>;
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  Error(std::string message, Error cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(message));
    for (auto& c : cause.chain_) chain_.push_back(std::move(c));
  }

  // A typed error becomes its message, followed by the chain of what it wraps.
  template <TypedError T>
    requires(!std::same_as<std::remove_cvref_t<T>, Error>)
  Error(const T& typed) {  // NOLINT(google-explicit-constructor): lets TRY lift typed errors
    chain_.push_back(std::string(typed.message()));
    if constexpr (TypedErrorWithCause<T>) {
      if (auto inner = typed.cause()) {
        for (auto& c : inner->chain_) chain_.push_back(std::move(c));
      }
    }
  }

  const std::string& message() const { return chain_.front(); }

  // The causes, outermost first (the message itself excluded).
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // Message and causes, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // A new error whose message is `message` and whose first cause is this one.
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }
  Error context(std::string message) const& { return Error(std::move(message), Error(*this)); }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

}  // namespace vpntolvek::base
