/*
 * Wraps blocking store calls as jobs for the blocking pool and awaits their answers. The plain
 * loads, saves and removals hand the store's result back unchanged. The settling calls are built
 * on them: on DurabilityUncertain they load the record again and let what is read decide, while
 * another error is a failure straight away. A change and its read-back are two separate jobs with
 * no lock held here between them, so callers must not change the same record meanwhile.
 */
#include "auth/coordinator_stores.hpp"

#include <fmt/format.h>

namespace vpntolvek::auth {

using credentials::CredentialStoreError;
using StoreKind = CredentialStoreError::Kind;
namespace asio = boost::asio;

CredentialStoreError lost_job_error() {
  return CredentialStoreError::io(credentials::CredentialStoreOperation::Open, std::nullopt);
}

CoordinatorStores::CoordinatorStores(async::Runtime& runtime, std::shared_ptr<credentials::CredentialStore> credentials,
                                     std::shared_ptr<credentials::StateRecordStore<Operation>> operations,
                                     std::shared_ptr<credentials::StateRecordStore<Revocation>> outbox,
                                     base::Uuid endpoint_id, Log log)
    : runtime_(&runtime),
      credentials_(std::move(credentials)),
      operations_(std::move(operations)),
      outbox_(std::move(outbox)),
      endpoint_id_(endpoint_id),
      log_(std::move(log)) {}

// Each job owns copies of what it needs; a record to save is copied into a
// shared_ptr first, never captured by reference.

asio::awaitable<credentials::StoreResult<std::optional<credentials::AgentCredential>>>
CoordinatorStores::credential_load() const {
  // The job holds its own share of the store, so the store outlives a job that is still queued or
  // running when this object goes away.
  auto job = [s = credentials_, id = endpoint_id_] { return s->load(id); };
  co_return co_await run<std::optional<Credential>>(std::move(job));
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::credential_save(const Credential& credential) const {
  // An awaitable starts when it is awaited, so `credential` must still be alive then. From this
  // copy on, the job no longer depends on the caller's object.
  auto copy = std::make_shared<Credential>(credential.clone());
  auto job = [s = credentials_, copy] { return s->save(*copy); };
  co_return co_await run<void>(std::move(job));
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::credential_remove() const {
  auto job = [s = credentials_] { return s->remove(); };
  co_return co_await run<void>(std::move(job));
}

// After an uncertain removal, a load that succeeds and finds no record gives true. A record still
// there gives false, and so does a failed load, since it proves nothing about the file.
asio::awaitable<bool> CoordinatorStores::credential_removed() const {
  const auto removed = co_await credential_remove();
  if (removed) co_return true;
  if (removed.error().kind() != StoreKind::DurabilityUncertain) co_return false;
  const auto loaded = co_await credential_load();
  // Two levels are tested: the outer result says whether the read worked, the inner optional
  // whether a record was found.
  co_return loaded.has_value() && !loaded->has_value();
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::credential_persisted(
    const Credential& credential) const {
  auto saved = co_await credential_save(credential);
  // Success and definite errors go back as they are, so the caller still sees the kind of a
  // definite error.
  if (saved || saved.error().kind() != StoreKind::DurabilityUncertain) co_return saved;
  const auto loaded = co_await credential_load();
  // The order matters: each test guards the dereference in the next one. `credential` is read
  // again here, so it must live until the whole call ends, not just until the save has its copy.
  if (loaded && *loaded && **loaded == credential) co_return StoreResult<>{};
  // An error from the read-back itself is dropped; the caller sees the uncertainty of the save
  // instead.
  co_return std::unexpected(CredentialStoreError::durability_uncertain());
}

asio::awaitable<credentials::StoreResult<std::optional<credentials::RefreshOperationRecord>>>
CoordinatorStores::operation_load() const {
  auto job = [s = operations_] { return s->load(); };
  co_return co_await run<std::optional<Operation>>(std::move(job));
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::operation_save(const Operation& record) const {
  auto copy = std::make_shared<Operation>(record);
  auto job = [s = operations_, copy] { return s->save(*copy); };
  co_return co_await run<void>(std::move(job));
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::operation_remove() const {
  auto job = [s = operations_] { return s->remove(); };
  co_return co_await run<void>(std::move(job));
}

// Settles a save as `credential_persisted` does, but answers yes or no: an uncertain save followed
// by a failed load, no record or a different record gives false.
asio::awaitable<bool> CoordinatorStores::operation_saved(const Operation& record) const {
  const auto saved = co_await operation_save(record);
  if (saved) co_return true;
  if (saved.error().kind() != StoreKind::DurabilityUncertain) co_return false;
  const auto loaded = co_await operation_load();
  co_return loaded && *loaded && **loaded == record;
}

// Uses the plain removal with no read-back, so an uncertain removal is logged as a failure too.
asio::awaitable<void> CoordinatorStores::operation_cleanup(credentials::AuthSource source) const {
  const auto removed = co_await operation_remove();
  if (!removed) {
    log_(fmt::format("{} auth_source={}", "refresh_operation_cleanup_failed", credentials::auth_source_text(source)));
  }
}

asio::awaitable<credentials::StoreResult<std::optional<credentials::CredentialRevocationRecord>>>
CoordinatorStores::outbox_load() const {
  auto job = [s = outbox_] { return s->load(); };
  co_return co_await run<std::optional<Revocation>>(std::move(job));
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::outbox_save(const Revocation& record) const {
  auto copy = std::make_shared<Revocation>(record.clone());
  auto job = [s = outbox_, copy] { return s->save(*copy); };
  co_return co_await run<void>(std::move(job));
}

asio::awaitable<credentials::StoreResult<>> CoordinatorStores::outbox_remove() const {
  auto job = [s = outbox_] { return s->remove(); };
  co_return co_await run<void>(std::move(job));
}

// An uncertain removal gives true after a load that succeeds and comes back empty; a caller that
// gets false must assume the record may still be there.
asio::awaitable<bool> CoordinatorStores::outbox_removed() const {
  const auto removed = co_await outbox_remove();
  if (removed) co_return true;
  if (removed.error().kind() != StoreKind::DurabilityUncertain) co_return false;
  const auto loaded = co_await outbox_load();
  co_return loaded.has_value() && !loaded->has_value();
}

// `record` is compared after the save, so it must stay alive and unchanged until the answer
// arrives.
asio::awaitable<bool> CoordinatorStores::outbox_saved(const Revocation& record) const {
  const auto saved = co_await outbox_save(record);
  if (saved) co_return true;
  if (saved.error().kind() != StoreKind::DurabilityUncertain) co_return false;
  const auto loaded = co_await outbox_load();
  co_return loaded && *loaded && **loaded == record;
}

}  // namespace vpntolvek::auth
