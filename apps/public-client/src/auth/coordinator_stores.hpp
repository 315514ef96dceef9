#pragma once
// The coordinator's three protected state files on the blocking pool, with
// the saves and removals whose uncertain outcome is settled by reading the
// file back. The three: the credential, the refresh operation and the
// revocation outbox.
//
//   CoordinatorStores stores(runtime, credentials, operations, outbox, endpoint_id, log);
//   if (co_await stores.credential_removed()) ...  // verifiably gone
//
// A job the pool never finished (aborted, or it threw) answers as an I/O
// failure to open the store. The outbox calls need an outbox (`has_outbox()`).

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "credentials/credential.hpp"
#include "credentials/refresh_operation.hpp"
#include "credentials/revocation.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/task.hpp"

namespace vpntolvek::auth {

// Awaits a job on the blocking pool: its value, or, when the job never
// finished (aborted, or it threw), what `lost` makes.
template <class T, class Lost>
boost::asio::awaitable<T> joined(async::JoinHandle<T> job, Lost lost) {
  auto done = co_await job.join();
  if (done.is_value()) co_return std::move(done).value();
  // Made here rather than passed in made: g++ 12 then sees no copy of an
  // expected whose value was never set.
  co_return lost();
}

// Runs `job` on the blocking pool and awaits it; `lost` makes the answer for
// a job that never finished. Both are built as statements of their own and
// own copies of what they need: g++ 12 mishandles lambdas that capture
// coroutine parameters or are created inside a co_await expression.
//
//   auto job = [store] { return store->remove(); };
//   auto removed = co_await on_blocking_pool(runtime, std::move(job), lost_store_job);
template <class Job, class Lost>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool(async::Runtime& runtime, Job job, Lost lost) {
  return joined<std::invoke_result_t<Job&>>(runtime.spawn_blocking(std::move(job)), std::move(lost));
}

// The answer of a store job the pool never finished: an I/O failure to open
// the store.
credentials::CredentialStoreError lost_job_error();
inline constexpr auto lost_store_job = [] { return std::unexpected(lost_job_error()); };

class CoordinatorStores {
 public:
  template <class T = void>
  using StoreResult = credentials::StoreResult<T>;
  using Credential = credentials::AgentCredential;
  using Operation = credentials::RefreshOperationRecord;
  using Revocation = credentials::CredentialRevocationRecord;
  using Log = std::function<void(std::string_view line)>;

  CoordinatorStores(async::Runtime& runtime, std::shared_ptr<credentials::CredentialStore> credentials,
                    std::shared_ptr<credentials::StateRecordStore<Operation>> operations,
                    std::shared_ptr<credentials::StateRecordStore<Revocation>> outbox, base::Uuid endpoint_id, Log log);

  bool has_outbox() const { return outbox_ != nullptr; }

  boost::asio::awaitable<StoreResult<std::optional<Credential>>> credential_load() const;
  boost::asio::awaitable<StoreResult<>> credential_save(const Credential& credential) const;
  boost::asio::awaitable<StoreResult<>> credential_remove() const;
  // True only when the file is verifiably gone.
  boost::asio::awaitable<bool> credential_removed() const;
  // Saves `credential`; an uncertain save that reads back the same counts as
  // saved, any other stays DurabilityUncertain.
  boost::asio::awaitable<StoreResult<>> credential_persisted(const Credential& credential) const;

  boost::asio::awaitable<StoreResult<std::optional<Operation>>> operation_load() const;
  boost::asio::awaitable<StoreResult<>> operation_save(const Operation& record) const;
  boost::asio::awaitable<StoreResult<>> operation_remove() const;
  // True when `record` is saved, an uncertain save that reads back the same
  // included.
  boost::asio::awaitable<bool> operation_saved(const Operation& record) const;
  // Removes the refresh operation record; a failure is logged, not returned:
  // a leftover record is found stale by the next refresh.
  boost::asio::awaitable<void> operation_cleanup(credentials::AuthSource source) const;

  boost::asio::awaitable<StoreResult<std::optional<Revocation>>> outbox_load() const;
  boost::asio::awaitable<StoreResult<>> outbox_save(const Revocation& record) const;
  boost::asio::awaitable<StoreResult<>> outbox_remove() const;
  // True only when the file is verifiably gone.
  boost::asio::awaitable<bool> outbox_removed() const;
  // True when `record` is saved, an uncertain save that reads back the same
  // included.
  boost::asio::awaitable<bool> outbox_saved(const Revocation& record) const;

 private:
  template <class T, class Job>
  boost::asio::awaitable<StoreResult<T>> run(Job job) const {
    return on_blocking_pool(*runtime_, std::move(job), lost_store_job);
  }

  async::Runtime* runtime_;
  std::shared_ptr<credentials::CredentialStore> credentials_;
  std::shared_ptr<credentials::StateRecordStore<Operation>> operations_;
  std::shared_ptr<credentials::StateRecordStore<Revocation>> outbox_;
  base::Uuid endpoint_id_;
  Log log_;
};

}  // namespace vpntolvek::auth
