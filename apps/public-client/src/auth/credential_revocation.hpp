#pragma once
// The giving up of a credential: the revocation written to the outbox first,
// the server disconnect tried until it is answered, then the local clean-up.
// A standard sign-out cleans up at once after the server's answer; a Dralvex
// revocation waits, revoked at the server, until the observer completes it.
//
//   CredentialRevocation revocation(context, host, pending_at_start);
//   co_await revocation.resume();                      // a revocation left over
//   auto operation = co_await revocation.revoke(AuthSource::Standard, credential);
//   co_await revocation.on_disconnect_completed(std::move(completed));
//
// It belongs to the coordinator's task: its own code runs only there, driven
// by the coordinator's requests and events; the disconnect and the retry
// timer it spawns report back through the coordinator's event channel. What
// it changes beyond the state files (the credential held, the published
// states) it asks of its Host.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/coordinator_messages.hpp"
#include "auth/coordinator_stores.hpp"
#include "auth/retry_delay.hpp"
#include "auth/token_api.hpp"
#include "credentials/credential.hpp"
#include "credentials/revocation.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/task.hpp"

namespace vpntolvek::auth {

// What a revocation record is about.
const credentials::CredentialRevocationSubject& subject_of(const credentials::CredentialRevocationRecord& record);
const base::Uuid& operation_of(const credentials::CredentialRevocationRecord& record);
credentials::AuthSource source_of(const credentials::CredentialRevocationRecord& record);
bool is_standard(const credentials::CredentialRevocationSubject& subject);

class CredentialRevocation {
 public:
  // What the revocation asks of the coordinator that owns the credential and
  // the published states.
  class Host {
   public:
    // The credential is given up: its refresh work ends and it is forgotten.
    virtual boost::asio::awaitable<void> let_go_of_credential() = 0;
    virtual void publish(ServiceAuthState state) = 0;
    virtual void publish_dralvex(DralvexCredentialStatus status) = 0;
    // The Dralvex status as the credential and the pending revocation give it.
    virtual void republish_dralvex() = 0;

   protected:
    ~Host() = default;
  };

  // All of it must outlive the revocation; `stores` without an outbox
  // refuses every revocation.
  struct Context {
    async::Runtime* runtime = nullptr;
    const async::Clock* clock = nullptr;
    const CoordinatorStores* stores = nullptr;
    RetryDelay* retry_delay = nullptr;
    std::shared_ptr<StandardTokenApi> standard_api;
    std::shared_ptr<DralvexTokenApi> dralvex_api;  // may be null
    async::ChannelSender<CoordinatorEvent> events;
    std::function<void(std::string_view line)> log;
  };

  CredentialRevocation(Context context, Host& host, std::optional<credentials::CredentialRevocationRecord> pending);

  // The revocation in progress, if any.
  const std::optional<credentials::CredentialRevocationRecord>& pending() const { return pending_; }

  // Goes on with a revocation found at the start: the server disconnect, or
  // the standard clean-up the server already allowed.
  boost::asio::awaitable<void> resume();

  // Gives up the credential of `source`: the record is saved, the credential
  // let go of and removed, and the server disconnect started. Answers the
  // revocation's operation id; asked again while it is pending, the same id.
  boost::asio::awaitable<RevocationReply> revoke(credentials::AuthSource source,
                                                 const std::optional<credentials::AgentCredential>& credential);

  // The observer's end of a Dralvex revocation the server confirmed: the
  // credential, the operation record and the outbox go.
  boost::asio::awaitable<CoordinatorResult> complete_dralvex_revocation();

  // A DisconnectCompleted or DisconnectRetryDue; one of an earlier attempt is
  // ignored.
  boost::asio::awaitable<void> on_disconnect_completed(event::DisconnectCompleted event);
  boost::asio::awaitable<void> on_retry_due(const event::DisconnectRetryDue& event);

  // Ends the disconnect or retry timer in progress, and waits for its end.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::awaitable<CoordinatorResult> sign_out(credentials::CredentialRevocationRecord record);
  boost::asio::awaitable<void> start_server_disconnect();
  boost::asio::awaitable<void> finish_standard_cleanup();
  void schedule_disconnect_retry();
  bool current(const base::Uuid& attempt) const { return attempt_ && *attempt_ == attempt; }
  void let_go_of_task();

  Context c_;
  Host* host_;
  std::optional<credentials::CredentialRevocationRecord> pending_;
  // The server disconnect or the timer before its next try, and its id.
  std::optional<async::JoinHandle<void>> task_;
  std::optional<base::Uuid> attempt_;
};

}  // namespace vpntolvek::auth
