/*
 * Maps error kinds to fixed texts: one name shared by all three stores for diagnostics, and one
 * sentence per store for messages. ResourceStoreError picks the sentence through its Texts
 * parameter, so the error's type decides the wording at compile time. The returned views point at
 * string literals and stay valid for the whole run.
 */
#include "resources/store_errors.hpp"

namespace vpntolvek::resources {

// Without a default label, a compiler that checks enumerations can warn about a kind added without
// a name. The return after the switch serves values outside the enumeration.
std::string_view resource_store_error_kind_name(ResourceStoreErrorKind kind) {
  switch (kind) {
    case ResourceStoreErrorKind::ProtectedStore: return "ProtectedStore";
    case ResourceStoreErrorKind::TooLarge: return "TooLarge";
    case ResourceStoreErrorKind::Malformed: return "Malformed";
    case ResourceStoreErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case ResourceStoreErrorKind::InvalidEnvelope: return "InvalidEnvelope";
    case ResourceStoreErrorKind::DuplicateOperation: return "DuplicateOperation";
    case ResourceStoreErrorKind::TooManyEntries: return "TooManyEntries";
  }
  return "ResourceStoreError";
}

std::string_view ResourceCacheTexts::text(ResourceStoreErrorKind kind) {
  switch (kind) {
    case ResourceStoreErrorKind::ProtectedStore: return "resource cache security operation failed";
    case ResourceStoreErrorKind::TooLarge: return "resource cache is too large";
    case ResourceStoreErrorKind::Malformed: return "resource cache is malformed";
    case ResourceStoreErrorKind::UnsupportedVersion: return "resource cache version is unsupported";
    // These three kinds share one message in this store; kind() and diagnostic() still tell them
    // apart.
    case ResourceStoreErrorKind::InvalidEnvelope:
    case ResourceStoreErrorKind::DuplicateOperation:
    case ResourceStoreErrorKind::TooManyEntries: return "resource cache identity is invalid";
  }
  return "resource cache is malformed";
}

std::string_view ResourceRestrictionTexts::text(ResourceStoreErrorKind kind) {
  switch (kind) {
    case ResourceStoreErrorKind::ProtectedStore: return "resource restriction security operation failed";
    case ResourceStoreErrorKind::TooLarge: return "resource restriction state is too large";
    case ResourceStoreErrorKind::Malformed: return "resource restriction state is malformed";
    case ResourceStoreErrorKind::UnsupportedVersion: return "resource restriction state version is unsupported";
    // Unlike in the cache store, a duplicated operation has its own text here, while too many
    // entries still reads as an identity error.
    case ResourceStoreErrorKind::InvalidEnvelope:
    case ResourceStoreErrorKind::TooManyEntries: return "resource restriction state identity is invalid";
    case ResourceStoreErrorKind::DuplicateOperation: return "resource restriction operation is duplicated";
  }
  return "resource restriction state is malformed";
}

// The one store in which each kind has a separate sentence; a value outside the enumeration reads
// as malformed, as in the other two.
std::string_view ResourceManagementTexts::text(ResourceStoreErrorKind kind) {
  switch (kind) {
    case ResourceStoreErrorKind::ProtectedStore: return "resource management protected store failed";
    case ResourceStoreErrorKind::TooLarge: return "resource management state is too large";
    case ResourceStoreErrorKind::Malformed: return "resource management state is malformed";
    case ResourceStoreErrorKind::UnsupportedVersion: return "resource management state version is unsupported";
    case ResourceStoreErrorKind::InvalidEnvelope: return "resource management state identity is invalid";
    case ResourceStoreErrorKind::DuplicateOperation: return "resource management operation is duplicated";
    case ResourceStoreErrorKind::TooManyEntries: return "resource management journal has no terminal entry to compact";
  }
  return "resource management state is malformed";
}

}  // namespace vpntolvek::resources
