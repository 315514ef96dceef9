/*
 * Runs the store's operations as lambdas inside locked, which takes the mutex, refuses a broken
 * store and marks it broken when the lambda throws. The lambdas call the intent file and translate
 * its faults into the store's error kinds. The revision rules sit in update_locked, which expects
 * the mutex to be held already, so update and load_or_insert share them.
 */
#include "dralvex/intent_store.hpp"

namespace vpntolvek::dralvex {

namespace {

using Kind = DralvexIntentStoreErrorKind;
using credentials::IntentFault;

std::unexpected<DralvexIntentStoreError> fail(Kind kind) { return std::unexpected(DralvexIntentStoreError(kind)); }

// Marks the store broken unless the holder of the lock finishes normally.
class BreakUnlessDone {
 public:
  explicit BreakUnlessDone(bool& broken) : broken_(broken) {}
  ~BreakUnlessDone() {
    if (!done_) broken_ = true;
  }
  void done() { done_ = true; }

 private:
  bool& broken_;
  bool done_ = false;
};

}  // namespace

DralvexIntentStoreError intent_store_error(IntentFault fault) {
  switch (fault) {
    case IntentFault::FormatInvalid: return Kind::InvalidFormat;
    case IntentFault::EndpointMismatch: return Kind::EndpointMismatch;
    case IntentFault::DurabilityUncertain: return Kind::DurabilityUncertain;
    case IntentFault::Unavailable: break;
  }
  // Reached for Unavailable and for a value outside the listed cases, so an unknown fault is
  // reported as an unavailable store.
  return Kind::Unavailable;
}

IntentStoreResult<void> check_dralvex_intent(const DralvexIntent& intent, const base::Uuid& expected_endpoint_id) {
  // An engaged result is the fault; an empty one means the intent is valid.
  if (auto fault = credentials::validate_intent(intent, expected_endpoint_id)) {
    return std::unexpected(intent_store_error(*fault));
  }
  return {};
}

IntentStoreResult<std::shared_ptr<DralvexIntentStore>> DralvexIntentStore::create(
    const credentials::StatePaths& paths, credentials::StateEnvironment environment) {
  auto file = credentials::DralvexIntentFile::create(paths, std::move(environment));
  if (!file) return std::unexpected(intent_store_error(file.error()));
  return std::shared_ptr<DralvexIntentStore>(new DralvexIntentStore(std::move(*file)));
}

template <class F>
auto DralvexIntentStore::locked(F op) -> decltype(op()) {
  std::lock_guard lock(mutex_);
  if (broken_) return fail(Kind::Unavailable);
  // Declared after the lock and therefore destroyed before it, so broken_ is still written under
  // the mutex when op throws.
  BreakUnlessDone guard(broken_);
  auto result = op();
  // An error returned by op is a normal end and reaches this line; only an exception skips it.
  // Nothing here sets broken_ back to false, so a broken store has to be created anew.
  guard.done();
  return result;
}

IntentStoreResult<std::optional<DralvexIntent>> DralvexIntentStore::load(const base::Uuid& expected_endpoint_id) {
  return locked([&]() -> IntentStoreResult<std::optional<DralvexIntent>> {
    auto loaded = file_->load(expected_endpoint_id);
    if (!loaded) return std::unexpected(intent_store_error(loaded.error()));
    return std::move(*loaded);
  });
}

IntentStoreResult<void> DralvexIntentStore::update_locked(const DralvexIntent& intent) {
  // The expected endpoint is the intent's own, so this judges the new record by itself, before the
  // file is read.
  if (auto checked = check_dralvex_intent(intent, intent.endpoint_id); !checked) return checked;
  auto stored = file_->load(intent.endpoint_id);
  if (!stored) return std::unexpected(intent_store_error(stored.error()));
  // With revision 7 stored, 6 is refused and 8 is saved. So is 10: gaps are not checked, only the
  // order.
  if (*stored) {
    const auto& current = **stored;
    if (intent.revision < current.revision) return fail(Kind::InvalidFormat);
    if (intent.revision == current.revision) {
      // Re-sending the stored record is harmless; anything else under the
      // same revision is a writer that lost track.
      if (intent == current) return {};
      return fail(Kind::InvalidFormat);
    }
  }
  auto saved = file_->save(intent);
  if (!saved) return std::unexpected(intent_store_error(saved.error()));
  return {};
}

IntentStoreResult<void> DralvexIntentStore::update(const DralvexIntent& intent) {
  return locked([&] { return update_locked(intent); });
}

IntentStoreResult<void> DralvexIntentStore::remove() {
  return locked([&]() -> IntentStoreResult<void> {
    auto removed = file_->remove();
    if (!removed) return std::unexpected(intent_store_error(removed.error()));
    return {};
  });
}

IntentStoreResult<DralvexIntent> DralvexIntentStore::load_or_insert(const DralvexIntent& intent) {
  return locked([&]() -> IntentStoreResult<DralvexIntent> {
    auto stored = file_->load(intent.endpoint_id);
    if (!stored) return std::unexpected(intent_store_error(stored.error()));
    // The stored intent wins even if its revision or content differs from the given one.
    if (*stored) return std::move(**stored);
    // Not update(), which would lock the non-recursive mutex a second time. Load and insert share
    // one lock, so no other caller of this store can write in between.
    auto updated = update_locked(intent);
    if (!updated) return std::unexpected(updated.error());
    return intent.clone();
  });
}

}  // namespace vpntolvek::dralvex
