#pragma once
// The authorization coordinator: the one task that owns the agent's
// credential, its access token, the browser sign-in in progress and a pending
// revocation. Other tasks reach it only through its request channel.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/browser_authorization_error.hpp"
#include "auth/coordinator_messages.hpp"
#include "auth/endpoint_identity_source.hpp"
#include "auth/token_api.hpp"
#include "credentials/credential.hpp"
#include "credentials/refresh_operation.hpp"
#include "credentials/revocation.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/task.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::auth {

using RefreshOperationStoreRef = std::shared_ptr<credentials::StateRecordStore<credentials::RefreshOperationRecord>>;
using RevocationOutboxRef = std::shared_ptr<credentials::StateRecordStore<credentials::CredentialRevocationRecord>>;

// One client-log line. Production writes through client_log::log_event.
using AuthLog = std::function<void(std::string_view line)>;

// Renames an undecodable revocation outbox aside
// ("dralvex-revocation.v1.quarantined"); the resource stores' quarantine
// primitive does this for every protected state file.
using QuarantineOutbox = std::function<base::Result<void>()>;

// The production rename: the outbox's own `set_aside()`.
QuarantineOutbox quarantine_revocation_outbox(std::shared_ptr<credentials::DralvexRevocationOutbox> outbox);

struct CoordinatorCollaborators {
  std::shared_ptr<const EndpointIdentitySource> identity;
  std::shared_ptr<credentials::CredentialStore> credentials;
  RefreshOperationStoreRef refresh_operations;
  RevocationOutboxRef revocation_outbox;  // may be null
  std::shared_ptr<StandardTokenApi> standard_api;
  std::shared_ptr<DralvexTokenApi> dralvex_api;  // may be null
  QuarantineOutbox quarantine_outbox;            // may be empty: an undecodable outbox then fails the start
  AuthLog log;                                   // empty: the client log
};

struct CoordinatorSettings {
  std::chrono::seconds initial_retry_delay{30};
  std::chrono::seconds maximum_retry_delay{3600};
  // How long the browser's final answer may take to write
  // (CLIENT_HTTP_REQUEST_TIMEOUT_MS).
  std::chrono::milliseconds callback_response_timeout{10000};
};

// What the start hands out. Every sender is a clone of the one request
// channel; the coordinator keeps no list of them.
struct CoordinatorHandle {
  // For the desktop IPC server.
  RequestSender desktop_requests;
  async::WatchReceiver<ServiceAuthState> sign_in_state;
  // For the transport supervisor's StandardTransportAuthorization.
  RequestSender transport_requests;
  ClientStopReceiver transport_stop;
  // For the Dralvex observer.
  RequestSender observer_requests;
  async::WatchReceiver<DralvexCredentialStatus> dralvex_status;
  async::JoinHandle<void> task;
};

class StandardAuthorizationCoordinator {
 public:
  // Resolves the endpoint identity, looks for a pending revocation, loads and
  // classifies the stored credential, writes one start-up line and spawns the
  // coordinator task. Fails with EndpointUnavailable or
  // CredentialStoreUnavailable; nothing is spawned then. `clock` must outlive
  // the task.
  static boost::asio::awaitable<std::expected<CoordinatorHandle, BrowserAuthorizationError>> start(
      async::Runtime& runtime, const async::Clock& clock, CoordinatorCollaborators collaborators,
      ClientStopReceiver stop, CoordinatorSettings settings = {});

  // Releases the login attempts of a desktop connection that has gone. Ends
  // when the coordinator answered, is gone, or `stop` changes first.
  static boost::asio::awaitable<void> request(RequestSender requests, AttemptOwner owner, ClientStopReceiver stop);
};

// A place on the coordinator's queue, waited for only until `stop` changes:
// a coordinator that no longer drains its queue never holds up the caller,
// and a place is taken only once there is room, so a stop meanwhile leaves
// nothing queued. nullopt on a stop or a closed queue.
boost::asio::awaitable<std::optional<async::ChannelPermit<CoordinatorRequest>>> reserve_request(
    const RequestSender& requests, ClientStopReceiver& stop);

// The lead in whole seconds (0..120) by which this machine refreshes ahead of
// the 30 s margin; stable for one credential issue time.
std::uint64_t refresh_jitter_seconds(const base::Uuid& endpoint_id, std::uint64_t value);

}  // namespace vpntolvek::auth
