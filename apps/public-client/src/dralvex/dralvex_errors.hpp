/*
 * Pairs each error enum with a constexpr table that gives its kinds a short name and a sentence.
 * The observer, intent store and activation errors are KindError instances over their table; the
 * enrolment error is a class of its own because it also has to carry a waiting time. A new kind
 * touches three places that must move together: the enum, its table and the table's written-out
 * size.
 */
#pragma once
// The error kinds of the Dralvex integration: the observer, the intent
// store, the local activation query and the enrolment calls.

#include <array>
#include <chrono>
#include <string>

#include "vpntolvek/base/kind_error.hpp"

namespace vpntolvek::dralvex {

// RevisionOverflow comes from publish_dralvex_lifecycle, when the snapshot revision can no longer
// be raised.
enum class DralvexObserverErrorKind { InvalidOptions, IntentStore, RevisionOverflow, EndpointConflict };

// The size is part of the type: a fifth row does not compile until the 4 is raised, but an
// enumerator added without a row is not caught by the size.
inline constexpr std::array<base::KindText<DralvexObserverErrorKind>, 4> kDralvexObserverErrorTexts{{
    {DralvexObserverErrorKind::InvalidOptions, "InvalidOptions", "Dralvex observer options are invalid"},
    {DralvexObserverErrorKind::IntentStore, "IntentStore", "Dralvex intent store failed"},
    {DralvexObserverErrorKind::RevisionOverflow, "RevisionOverflow", "Dralvex observer revision overflowed"},
    // The essential runtime answers this one with an endpoint rotation.
    {DralvexObserverErrorKind::EndpointConflict, "EndpointConflict", "Dralvex endpoint conflicts with another contract"},
}};

// The failure that ends the Dralvex observer.
using DralvexObserverError = base::KindError<DralvexObserverErrorKind, kDralvexObserverErrorTexts>;

// The intent file's faults reach these kinds through intent_store_error. Two kinds also have a
// source in the store itself: InvalidFormat answers a lower revision or a reused one with other
// content, and Unavailable answers every call on a broken store.
enum class DralvexIntentStoreErrorKind { InvalidFormat, EndpointMismatch, Unavailable, DurabilityUncertain };

inline constexpr std::array<base::KindText<DralvexIntentStoreErrorKind>, 4> kDralvexIntentStoreErrorTexts{{
    {DralvexIntentStoreErrorKind::InvalidFormat, "InvalidFormat", "Dralvex intent format is invalid"},
    {DralvexIntentStoreErrorKind::EndpointMismatch, "EndpointMismatch", "Dralvex intent belongs to another endpoint"},
    {DralvexIntentStoreErrorKind::Unavailable, "Unavailable", "Dralvex intent store is unavailable"},
    {DralvexIntentStoreErrorKind::DurabilityUncertain, "DurabilityUncertain", "Dralvex intent durability is uncertain"},
}};

using DralvexIntentStoreError = base::KindError<DralvexIntentStoreErrorKind, kDralvexIntentStoreErrorTexts>;

enum class LocalActivationErrorKind {
  InstallationMissing,
  InvalidEndpoint,
  EndpointUnreachable,
  EndpointMissing,
  UnexpectedStatus,
  PayloadTooLarge,
  ForbiddenXmlDeclaration,
  InvalidResponse,
  NotActivated,
};

inline constexpr std::array<base::KindText<LocalActivationErrorKind>, 9> kLocalActivationErrorTexts{{
    {LocalActivationErrorKind::InstallationMissing, "InstallationMissing", "Dralvex installation is missing"},
    {LocalActivationErrorKind::InvalidEndpoint, "InvalidEndpoint", "local activation endpoint is invalid"},
    {LocalActivationErrorKind::EndpointUnreachable, "EndpointUnreachable", "local activation endpoint is unreachable"},
    {LocalActivationErrorKind::EndpointMissing, "EndpointMissing", "local activation endpoint is missing"},
    {LocalActivationErrorKind::UnexpectedStatus, "UnexpectedStatus",
     "local activation endpoint returned an unexpected status"},
    {LocalActivationErrorKind::PayloadTooLarge, "PayloadTooLarge", "local activation payload exceeds the size limit"},
    {LocalActivationErrorKind::ForbiddenXmlDeclaration, "ForbiddenXmlDeclaration",
     "local activation payload contains forbidden XML declarations"},
    {LocalActivationErrorKind::InvalidResponse, "InvalidResponse", "local activation response is invalid"},
    {LocalActivationErrorKind::NotActivated, "NotActivated", "Dralvex is not activated"},
}};

// A result of the local activation query of the Dralvex installation.
using LocalActivationError = base::KindError<LocalActivationErrorKind, kLocalActivationErrorTexts>;

// EndpointConflict exists here and as outcome::EndpointConflict. Cancel and exchange return no
// EnrollmentOutcome, so this kind is the only form in which they can report a conflict.
enum class DralvexEnrollmentErrorKind {
  InvalidIdentity,
  Timeout,
  Transport,
  InvalidResponse,
  RateLimited,
  ResponseTooLarge,
  Rejected,
  EndpointConflict,
};

inline constexpr std::array<base::KindText<DralvexEnrollmentErrorKind>, 8> kDralvexEnrollmentErrorTexts{{
    {DralvexEnrollmentErrorKind::InvalidIdentity, "InvalidIdentity", "Dralvex enrollment identity is invalid"},
    {DralvexEnrollmentErrorKind::Timeout, "Timeout", "Dralvex enrollment request timed out"},
    {DralvexEnrollmentErrorKind::Transport, "Transport", "Dralvex enrollment transport failed"},
    {DralvexEnrollmentErrorKind::InvalidResponse, "InvalidResponse", "Dralvex enrollment returned an invalid response"},
    {DralvexEnrollmentErrorKind::RateLimited, "RateLimited", "Dralvex enrollment was rate limited"},
    {DralvexEnrollmentErrorKind::ResponseTooLarge, "ResponseTooLarge", "Dralvex enrollment response is too large"},
    {DralvexEnrollmentErrorKind::Rejected, "Rejected", "Dralvex enrollment was rejected"},
    {DralvexEnrollmentErrorKind::EndpointConflict, "EndpointConflict",
     "Dralvex enrollment endpoint conflicts with another contract"},
}};

// A failure of the Dralvex enrolment calls. RateLimited carries the waiting
// time the server asked for; the message does not show it.
class DralvexEnrollmentError {
 public:
  using Kind = DralvexEnrollmentErrorKind;

  // Implicit, so a bare kind can stand where an error is expected. A RateLimited built this way
  // has a wait of zero; use rate_limited to give it one.
  constexpr DralvexEnrollmentError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  // Whole seconds convert to milliseconds without a cast or loss, so the result of
  // read_retry_after can be passed as it is: 30 s is held as 30000 ms, and its range of 1 to 3600
  // s becomes 1000 to 3600000 ms.
  static constexpr DralvexEnrollmentError rate_limited(std::chrono::milliseconds retry_after) {
    DralvexEnrollmentError e(Kind::RateLimited);
    e.retry_after_ = retry_after;
    return e;
  }

  Kind kind() const { return kind_; }
  // Meaningful for RateLimited only.
  std::chrono::milliseconds retry_after() const { return retry_after_; }

  // The sentence of the table row, copied into a string the caller owns; diagnostic gives the
  // row's short name. Timeout reads "Dralvex enrollment request timed out" here and "Timeout"
  // there.
  std::string message() const { return std::string(base::kind_text(kDralvexEnrollmentErrorTexts, kind_).message); }
  std::string diagnostic() const { return std::string(base::kind_text(kDralvexEnrollmentErrorTexts, kind_).name); }
  // Compares the wait as well as the kind. Two RateLimited errors of 5 s and 10 s differ, and an
  // error with a wait is unequal to a bare Kind::RateLimited, which converts to one with a zero
  // wait. Test kind() when only the kind matters.
  bool operator==(const DralvexEnrollmentError&) const = default;

 private:
  Kind kind_;
  // Stays zero unless rate_limited sets it.
  std::chrono::milliseconds retry_after_{0};
};

}  // namespace vpntolvek::dralvex
