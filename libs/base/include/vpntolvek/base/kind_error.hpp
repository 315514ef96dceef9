#pragma once
// Typed errors over a table of kinds: each kind has a diagnostic name and a
// fixed message. A kind may wrap a lower-layer error, which then follows as
// the next cause of the chain and is not repeated in the message.
//
//   enum class CacheErrorKind { ProtectedStore, TooLarge };
//   inline constexpr std::array<KindText<CacheErrorKind>, 2> kCacheErrorTexts{{
//       {CacheErrorKind::ProtectedStore, "ProtectedStore", "cache security operation failed"},
//       {CacheErrorKind::TooLarge, "TooLarge", "cache is too large"}}};
//   using CacheError = KindError<CacheErrorKind, kCacheErrorTexts>;
//
//   return std::unexpected(CacheError(CacheErrorKind::TooLarge));
//   return std::unexpected(CacheError::wrapping(CacheErrorKind::ProtectedStore, lower));

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vpntolvek/base/error.hpp"

namespace vpntolvek::base {

template <class K>
struct KindText {
  K kind;
  std::string_view name;     // the diagnostic name
  std::string_view message;  // the message form
};

// The entry of `kind`; the first entry when the table lacks it (never, for
// tables that list every kind, which the tests of each table check).
template <class K, std::size_t N>
constexpr const KindText<K>& kind_text(const std::array<KindText<K>, N>& table, K kind) {
  for (const auto& entry : table) {
    if (entry.kind == kind) return entry;
  }
  return table.front();
}

template <class K, const auto& Table>
class KindError {
 public:
  using Kind = K;

  constexpr KindError(K kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  // `kind` wrapping a typed lower error; its diagnostic form goes in parentheses.
  template <TypedError T>
    requires(!std::same_as<T, Error>)
  static KindError wrapping(K kind, const T& lower) {
    KindError e(kind);
    e.cause_ = Error(lower);
    e.cause_diagnostic_ = std::string(lower.diagnostic());
    return e;
  }

  // `kind` wrapping an untyped lower error.
  static KindError wrapping(K kind, Error lower) {
    KindError e(kind);
    e.cause_ = std::move(lower);
    return e;
  }

  static constexpr const auto& table() { return Table; }

  K kind() const { return kind_; }
  std::string message() const { return std::string(kind_text(Table, kind_).message); }
  std::string diagnostic() const {
    std::string out(kind_text(Table, kind_).name);
    if (cause_diagnostic_) out += "(" + *cause_diagnostic_ + ")";
    return out;
  }
  std::optional<Error> cause() const { return cause_; }

  bool operator==(const KindError&) const = default;

 private:
  K kind_;
  std::optional<Error> cause_;
  std::optional<std::string> cause_diagnostic_;
};

}  // namespace vpntolvek::base
