#pragma once
// The errors of the three resource state stores. Each store has its own type
// (callers branch on kinds; the texts differ per store); a failure of the
// protected state files is kept as the cause of `ProtectedStore`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/errors.hpp"
#include "vpntolvek/base/error.hpp"

namespace vpntolvek::resources {

enum class ResourceStoreErrorKind : std::uint8_t {
  ProtectedStore,
  TooLarge,
  Malformed,
  UnsupportedVersion,
  InvalidEnvelope,
  DuplicateOperation,
  TooManyEntries,
};

std::string_view resource_store_error_kind_name(ResourceStoreErrorKind kind);

// `Texts` gives the store's fixed message per kind.
template <class Texts>
class ResourceStoreError {
 public:
  using Kind = ResourceStoreErrorKind;

  explicit ResourceStoreError(Kind kind) : kind_(kind) {}
  static ResourceStoreError protected_store(credentials::CredentialStoreError cause) {
    ResourceStoreError e(Kind::ProtectedStore);
    e.protected_cause_ = std::move(cause);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<credentials::CredentialStoreError>& protected_cause() const { return protected_cause_; }

  std::string message() const { return std::string(Texts::text(kind_)); }
  std::string diagnostic() const {
    std::string out(resource_store_error_kind_name(kind_));
    if (protected_cause_) out += "(" + protected_cause_->diagnostic() + ")";
    return out;
  }
  std::optional<base::Error> cause() const {
    if (!protected_cause_) return std::nullopt;
    return base::Error(*protected_cause_);
  }

  bool operator==(const ResourceStoreError&) const = default;

 private:
  Kind kind_;
  std::optional<credentials::CredentialStoreError> protected_cause_;
};

struct ResourceCacheTexts {
  static std::string_view text(ResourceStoreErrorKind kind);
};
struct ResourceRestrictionTexts {
  static std::string_view text(ResourceStoreErrorKind kind);
};
struct ResourceManagementTexts {
  static std::string_view text(ResourceStoreErrorKind kind);
};

// The desired-state store's error (also known as ResourceDesiredStateStoreError).
using ResourceCacheError = ResourceStoreError<ResourceCacheTexts>;
using ResourceDesiredStateStoreError = ResourceCacheError;
using ResourceRestrictionStoreError = ResourceStoreError<ResourceRestrictionTexts>;
using ResourceManagementStoreError = ResourceStoreError<ResourceManagementTexts>;

}  // namespace vpntolvek::resources
