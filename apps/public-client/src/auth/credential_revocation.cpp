/*
 * Drives one revocation at a time through `pending_`, `task_` and `attempt_`. Signing out saves
 * the record, then spawns a server disconnect whose event either starts a retry timer, marks a
 * Dralvex record as revoked at the server, or finishes the standard clean-up. The timer's event
 * leads back to the disconnect. Both events carry an attempt id, and one that doesn't match
 * `attempt_` is dropped. The outbox record is removed last, so a restart before that point can
 * pick the revocation up again.
 */
#include "auth/credential_revocation.hpp"

#include <utility>

namespace vpntolvek::auth {

using credentials::AgentCredential;
using credentials::AuthSource;
using credentials::CredentialRevocationRecord;
using credentials::PendingRemoteRevocation;
using credentials::RemoteRevokedRevocation;
using Kind = BrowserAuthorizationError::Kind;
namespace asio = boost::asio;

// The explicit reference return type is needed: without it the lambda would return a copy and the
// caller would get a dangling reference. The result is valid while `record` lives and keeps its
// value.
const credentials::CredentialRevocationSubject& subject_of(const CredentialRevocationRecord& record) {
  return std::visit([](const auto& v) -> const credentials::CredentialRevocationSubject& { return v.subject; },
                    record.value);
}

const base::Uuid& operation_of(const CredentialRevocationRecord& record) {
  return std::visit([](const auto& v) -> const base::Uuid& { return v.operation_id; }, record.value);
}

bool is_standard(const credentials::CredentialRevocationSubject& subject) {
  return std::holds_alternative<credentials::StandardRevocationSubject>(subject.value);
}

// The source is not read from the record but derived from its subject: whatever is not standard
// counts as Dralvex.
AuthSource source_of(const CredentialRevocationRecord& record) {
  return is_standard(subject_of(record)) ? AuthSource::Standard : AuthSource::Dralvex;
}

namespace {

using EventSender = async::ChannelSender<CoordinatorEvent>;

credentials::CredentialRevocationSubject revocation_subject_of(const AgentCredential& c) {
  if (const auto* d = std::get_if<credentials::DralvexSubject>(&c.subject)) {
    return {credentials::DralvexRevocationSubject{c.agent_id, c.endpoint_id, d->tenant_id, d->contract_id}};
  }
  return {credentials::StandardRevocationSubject{c.agent_id, c.endpoint_id}};
}

// A refusal that no retry will change: the credential is as revoked as it
// will ever be.
bool definitive_refusal(const TokenApiError& e) {
  if (e.kind() == TokenApiError::Kind::InvalidGrant) return true;
  if (e.kind() != TokenApiError::Kind::HttpStatus) return false;
  // For example, 400 and 404 are final, while 408 (timeout), 429 (too many requests) and 503 lead
  // to another try.
  return e.status() >= 400 && e.status() <= 499 && e.status() != 408 && e.status() != 429;
}

// Background tasks: each owns copies of what it needs and reports once.

asio::awaitable<void> disconnect_retry_timer(const async::Clock* clock, async::Duration wait, base::Uuid attempt,
                                             EventSender events) {
  co_await async::sleep(*clock, wait);
  CoordinatorEvent ev{event::DisconnectRetryDue{attempt}};
  (void)co_await events.send(std::move(ev));
}

asio::awaitable<void> server_disconnect(std::shared_ptr<StandardTokenApi> standard,
                                        std::shared_ptr<DralvexTokenApi> dralvex,
                                        credentials::CredentialRevocationSubject subject,
                                        base::SecretString refresh_token, base::Uuid operation_id, base::Uuid attempt,
                                        EventSender events) {
  // This value stands when a Dralvex subject meets a null `dralvex`. Transport is not a definitive
  // refusal, so the revocation stays pending and is tried again later.
  DisconnectOutcome outcome = std::unexpected(TokenApiError(TokenApiError::Kind::Transport));
  if (const auto* s = std::get_if<credentials::StandardRevocationSubject>(&subject.value)) {
    StandardDisconnectRequest req{std::move(refresh_token), operation_id, s->agent_id, s->endpoint_id};
    outcome = co_await standard->disconnect(std::move(req));
  } else if (dralvex) {
    const auto& d = std::get<credentials::DralvexRevocationSubject>(subject.value);
    DralvexDisconnectRequest req{std::move(refresh_token), operation_id, d.agent_id,
                                 d.endpoint_id,            d.tenant_id,  d.contract_id};
    outcome = co_await dralvex->disconnect(std::move(req));
  }
  CoordinatorEvent ev{event::DisconnectCompleted{attempt, std::move(outcome)}};
  (void)co_await events.send(std::move(ev));
}

}  // namespace

CredentialRevocation::CredentialRevocation(Context context, Host& host,
                                           std::optional<CredentialRevocationRecord> pending)
    : c_(std::move(context)), host_(&host), pending_(std::move(pending)) {}

// The constructor just stores a leftover record, so this call is what sets it going. With nothing
// pending it does nothing.
asio::awaitable<void> CredentialRevocation::resume() { co_await start_server_disconnect(); }

asio::awaitable<RevocationReply> CredentialRevocation::revoke(AuthSource source,
                                                              const std::optional<AgentCredential>& credential) {
  // There is room for one pending revocation. The same source gets the id already in use and
  // starts nothing new; the other source is refused until this one is finished.
  if (pending_) {
    if (source_of(*pending_) == source) co_return operation_of(*pending_);
    co_return std::unexpected(Kind::Unavailable);
  }
  if (!credential || credential->auth_source != source) co_return std::unexpected(Kind::Unavailable);
  const auto operation = base::Uuid::random_v4();
  // The refresh token is cloned because the disconnect still needs it after the credential has
  // been let go of.
  CredentialRevocationRecord record{PendingRemoteRevocation{2, operation, revocation_subject_of(*credential),
                                                            credential->refresh_token.clone()}};
  const auto signed_out = co_await sign_out(std::move(record));
  if (!signed_out) co_return std::unexpected(signed_out.error());
  co_return operation;
}

asio::awaitable<CoordinatorResult> CredentialRevocation::sign_out(CredentialRevocationRecord record) {
  if (!c_.stores->has_outbox()) co_return std::unexpected(Kind::Unavailable);
  // Saved before anything is given up: if this fails, the credential is still held and `pending_`
  // is still empty, so the request can be made again.
  const bool saved = co_await c_.stores->outbox_saved(record);
  if (!saved) {
    if (source_of(record) == AuthSource::Dralvex) host_->publish_dralvex(dralvex_status::StoreFailed{});
    co_return std::unexpected(Kind::CredentialStoreUnavailable);
  }
  co_await host_->let_go_of_credential();
  // `record` is moved from here on; the code below reads `*pending_` instead.
  pending_ = std::move(record);
  host_->republish_dralvex();
  // A failed removal does not stop the sign-out. The operation record is then left as well, and
  // both are tried again in the final clean-up, `finish_standard_cleanup` or
  // `complete_dralvex_revocation`.
  const auto removed = co_await c_.stores->credential_remove();
  if (removed) {
    co_await c_.stores->operation_cleanup(source_of(*pending_));
  }
  // A standard account stays in Finalizing until `finish_standard_cleanup` succeeds; for Dralvex
  // the service state is Unauthenticated at once.
  if (source_of(*pending_) == AuthSource::Standard) {
    host_->publish(ServiceAuthState{ServiceAuthState::Finalizing{}});
  } else {
    host_->publish(ServiceAuthState{ServiceAuthState::Unauthenticated{}});
  }
  co_await start_server_disconnect();
  co_return CoordinatorResult{};
}

asio::awaitable<void> CredentialRevocation::start_server_disconnect() {
  // `task_` covers the retry timer as well as the disconnect, so a handler must call
  // `let_go_of_task` before it can start another try.
  if (task_ || !pending_) co_return;
  const auto* remote = std::get_if<PendingRemoteRevocation>(&pending_->value);
  if (!remote) {
    // The server already revoked it. A standard account has nothing left
    // to wait for: finish the local clean-up now.
    if (is_standard(subject_of(*pending_))) {
      co_await finish_standard_cleanup();
    }
    // A Dralvex record in this state waits for `complete_dralvex_revocation`.
    co_return;
  }
  // The attempt id is new for each try, while the operation id comes from the record and stays the
  // same across tries.
  const auto attempt = base::Uuid::random_v4();
  attempt_ = attempt;
  task_ = c_.runtime->spawn(server_disconnect(c_.standard_api, c_.dralvex_api, remote->subject,
                                              remote->refresh_token.clone(), remote->operation_id, attempt,
                                              c_.events));
}

// Overwrites `task_`, so the earlier task must already be let go of, as it is on the paths that
// lead here.
void CredentialRevocation::schedule_disconnect_retry() {
  const auto wait = c_.retry_delay->take();
  const auto attempt = base::Uuid::random_v4();
  attempt_ = attempt;
  task_ = c_.runtime->spawn(
      disconnect_retry_timer(c_.clock, std::chrono::duration_cast<async::Duration>(wait), attempt, c_.events));
}

// Called once the task's own event has arrived, so the task has done its work and is detached
// rather than aborted.
void CredentialRevocation::let_go_of_task() {
  if (task_) task_->detach();
  task_.reset();
  attempt_.reset();
}

asio::awaitable<void> CredentialRevocation::on_disconnect_completed(event::DisconnectCompleted event) {
  if (!current(event.attempt_id)) co_return;
  let_go_of_task();
  // A definitive refusal is logged and then handled like a success, since another try would not
  // change the answer.
  if (!event.outcome) {
    if (!definitive_refusal(event.outcome.error())) {
      schedule_disconnect_retry();
      co_return;
    }
    c_.log("auth_diagnostic category=disconnect_rejected");
  }
  if (!pending_) co_return;
  if (!is_standard(subject_of(*pending_))) {
    // The new record keeps the operation id and subject but no longer carries the refresh token.
    // `pending_` changes after the save succeeds; if the save fails, the next try asks the server
    // again under the same operation id.
    CredentialRevocationRecord revoked{RemoteRevokedRevocation{2, operation_of(*pending_), subject_of(*pending_)}};
    if (!c_.stores->has_outbox()) co_return;
    const bool saved = co_await c_.stores->outbox_saved(revoked);
    if (!saved) {
      schedule_disconnect_retry();
      co_return;
    }
    pending_ = std::move(revoked);
    host_->republish_dralvex();
    c_.retry_delay->reset();
    co_return;
  }
  co_await finish_standard_cleanup();
}

asio::awaitable<void> CredentialRevocation::on_retry_due(const event::DisconnectRetryDue& event) {
  if (!current(event.attempt_id)) co_return;
  // Without this, `start_server_disconnect` would take the finished timer for work in progress and
  // return.
  let_go_of_task();
  co_await start_server_disconnect();
}

// Removes the credential first and the outbox record last. If either is not verifiably gone,
// `pending_` stays as it was and a retry is scheduled; a record still in its remote-pending form
// then goes through the server disconnect again before coming back here.
asio::awaitable<void> CredentialRevocation::finish_standard_cleanup() {
  if (!c_.stores->has_outbox()) co_return;
  const bool credential_gone = co_await c_.stores->credential_removed();
  if (!credential_gone) {
    schedule_disconnect_retry();
    co_return;
  }
  co_await c_.stores->operation_cleanup(AuthSource::Standard);
  const bool outbox_gone = co_await c_.stores->outbox_removed();
  if (!outbox_gone) {
    schedule_disconnect_retry();
    co_return;
  }
  pending_.reset();
  c_.retry_delay->reset();
  host_->publish(ServiceAuthState{ServiceAuthState::Unauthenticated{}});
  host_->republish_dralvex();
}

// Accepts just a Dralvex record already marked as revoked at the server. On a failed removal
// `pending_` is kept, so the observer can call again. The removals are the plain ones, so an
// uncertain outcome counts as a failure here.
asio::awaitable<CoordinatorResult> CredentialRevocation::complete_dralvex_revocation() {
  if (!pending_ || !std::holds_alternative<RemoteRevokedRevocation>(pending_->value) ||
      is_standard(subject_of(*pending_))) {
    co_return std::unexpected(Kind::Unavailable);
  }
  const auto removed = co_await c_.stores->credential_remove();
  if (!removed) {
    co_return std::unexpected(Kind::CredentialStoreUnavailable);
  }
  co_await c_.stores->operation_cleanup(AuthSource::Dralvex);
  if (!c_.stores->has_outbox()) co_return std::unexpected(Kind::Unavailable);
  const auto outbox_removed = co_await c_.stores->outbox_remove();
  if (!outbox_removed) {
    host_->publish_dralvex(dralvex_status::StoreFailed{});
    co_return std::unexpected(Kind::CredentialStoreUnavailable);
  }
  pending_.reset();
  host_->publish_dralvex(dralvex_status::Absent{});
  co_return CoordinatorResult{};
}

asio::awaitable<void> CredentialRevocation::stop() {
  // The handle is taken out before the wait, so `task_` is already empty while the join is
  // suspended.
  if (auto task = std::exchange(task_, std::nullopt)) {
    task->abort();
    (void)co_await task->join();
  }
  // An event the task had already queued no longer matches and is ignored. `pending_` is left
  // alone, as the revocation itself is not over.
  attempt_.reset();
}

}  // namespace vpntolvek::auth
