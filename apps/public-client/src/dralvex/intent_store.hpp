#pragma once
// The store of the Dralvex enrolment intent over the protected file
// state/dralvex-intent.v1. Every write is a compare-and-update on the
// record's revision, so a stale writer never replaces a newer decision. One
// lock per store serialises every operation; an operation that ends abnormally
// while holding it leaves the store broken (every later call Unavailable).
//
//   auto store = DralvexIntentStore::create(paths);
//   auto intent = (*store)->load(endpoint_id);            // nullopt: no file
//   (*store)->update(next);                               // revision + 1

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "credentials/dralvex_intent.hpp"
#include "credentials/protected_state.hpp"
#include "dralvex/dralvex_errors.hpp"

namespace vpntolvek::dralvex {

using credentials::DralvexIntent;

template <class T>
using IntentStoreResult = std::expected<T, DralvexIntentStoreError>;

// How a fault of the intent file shows to the observer.
DralvexIntentStoreError intent_store_error(credentials::IntentFault fault);

// Valid for `expected_endpoint_id`, or why not.
IntentStoreResult<void> check_dralvex_intent(const DralvexIntent& intent, const base::Uuid& expected_endpoint_id);

class DralvexIntentStore {
 public:
  static IntentStoreResult<std::shared_ptr<DralvexIntentStore>> create(
      const credentials::StatePaths& paths,
      credentials::StateEnvironment environment = credentials::StateEnvironment::system());

  IntentStoreResult<std::optional<DralvexIntent>> load(const base::Uuid& expected_endpoint_id);
  // Written when there is no stored intent or the revision is higher; an
  // identical record of the same revision is success without a write; a
  // lower revision, or the same revision with other content, InvalidFormat.
  IntentStoreResult<void> update(const DralvexIntent& intent);
  // Absent is success.
  IntentStoreResult<void> remove();
  // The stored intent of the given intent's endpoint, else the given one
  // stored (through the compare-and-update).
  IntentStoreResult<DralvexIntent> load_or_insert(const DralvexIntent& intent);

 private:
  explicit DralvexIntentStore(std::unique_ptr<credentials::DralvexIntentFile> file) : file_(std::move(file)) {}

  // Runs `op` under the lock; a broken store answers Unavailable.
  template <class F>
  auto locked(F op) -> decltype(op());

  IntentStoreResult<void> update_locked(const DralvexIntent& intent);

  std::unique_ptr<credentials::DralvexIntentFile> file_;
  std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace vpntolvek::dralvex
