/*
 * Runs sign-in, token refresh and credential revocation for one endpoint in a single task that
 * owns their state. start() loads the identity, the revocation outbox and the credential, derives
 * the first published states and spawns the Coordinator. run() then serves one request or event at
 * a time to its end, so the fields need no lock; token calls and browser waits run in spawned
 * tasks that report back as events carrying an attempt id. A new credential is saved to the store
 * before it is installed in memory and published.
 */
#include "auth/coordinator.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "auth/coordinator_stores.hpp"
#include "auth/credential_revocation.hpp"
#include "auth/refresh_state.hpp"
#include "auth/retry_delay.hpp"
#include "client_log/client_log.hpp"
#include "credentials/token.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/timeout.hpp"

namespace vpntolvek::auth {

using credentials::AgentCredential;
using credentials::AuthSource;
using credentials::CredentialRevocationRecord;
using credentials::CredentialStoreError;
using credentials::PendingRemoteRevocation;
using credentials::RefreshOperationRecord;
using credentials::StoreResult;
using StoreKind = CredentialStoreError::Kind;
using Kind = BrowserAuthorizationError::Kind;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Derives a repeatable offset of 0 to 120 seconds from the endpoint id and a number, so that
// endpoints spread out while the same inputs give the same result. It hashes the 16 id bytes
// followed by the 8 bytes of the value, then reduces the first 8 digest bytes modulo 121.
std::uint64_t refresh_jitter_seconds(const base::Uuid& endpoint_id, std::uint64_t value) {
  std::array<std::uint8_t, 24> input{};
  std::copy(endpoint_id.bytes.begin(), endpoint_id.bytes.end(), input.begin());
  // The value is written most significant byte first, so the hash does not depend on the machine's
  // byte order: the value 1 becomes seven zero bytes and a one.
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(input.data(), input.size(), digest.data());
  std::uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return head % 121;
}

namespace {

// Once the identity is resolved, start() logs exactly one of these five lines, whether it succeeds
// or fails. A quarantined outbox adds its own line before startup_credential_missing.
constexpr std::string_view kStartupValid = "auth_diagnostic category=startup_credential_valid";
constexpr std::string_view kStartupMissing = "auth_diagnostic category=startup_credential_missing";
constexpr std::string_view kStartupInvalid = "auth_diagnostic category=startup_credential_invalid";
constexpr std::string_view kStartupRevocation = "auth_diagnostic category=startup_revocation_pending";
constexpr std::string_view kStartupUnavailable = "auth_diagnostic category=startup_store_unavailable";
constexpr std::string_view kOutboxQuarantined =
    "schema_version=1 component=public_client event_kind=dralvex_revocation_quarantined outcome=failed "
    "reason_category=invalid";
// Used in two ways by schedule_refresh(): as the time to leave before the token expires, and as
// the longest single sleep of the timer.
constexpr std::chrono::seconds kRefreshMargin{30};

using EventSender = async::ChannelSender<CoordinatorEvent>;

// The coordinator's current Unix time; never runs backwards, even when the
// system clock is set back, and follows it when it is set forward.
class AuthorizationClock {
 public:
  // The steady instant and the Unix time are read together, because now() adds the steady time
  // since the one to the other.
  explicit AuthorizationClock(const async::Clock& clock) : clock_(&clock) {
    base_instant_ = clock.steady_now();
    base_ = system_since_epoch();
    floor_ = base_;
  }

  // Takes the largest of the system clock, the base plus the steady time elapsed, and the last
  // value returned. With a base of 1000 s and 20 s elapsed, a system clock set back to 500 still
  // gives 1020, and one set forward to 2000 gives 2000. It returns nothing when the sum would
  // overflow, and callers must treat that as an unknown time.
  std::optional<std::chrono::nanoseconds> now() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now() - base_instant_);
    if (base_ > std::chrono::nanoseconds::max() - elapsed) return std::nullopt;
    auto t = std::max(system_since_epoch(), base_ + elapsed);
    t = std::max(t, floor_);
    floor_ = t;
    return t;
  }
  std::optional<std::uint64_t> now_seconds() {
    auto t = now();
    if (!t) return std::nullopt;
    // Truncates, so 1000.9 s reads as 1000.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*t).count());
  }

  // Re-anchors the clock to the issue time in a new grant plus the time since it was received.
  // Issued at 1000 and received 3 s ago gives 1003, unless the system clock is already further.
  // The floor is replaced as well, so after a passing forward jump of the system clock this is the
  // one place where the reading can drop.
  void rebase(std::uint64_t issued_unix_seconds, async::SteadyTime receipt) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now() - receipt);
    std::chrono::nanoseconds issued = std::chrono::nanoseconds::max();
    // An issue time too large to be held in nanoseconds stays at the maximum instead of
    // overflowing in the conversion; the addition below saturates in the same way.
    if (issued_unix_seconds <= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::nanoseconds::max()).count() - 1)) {
      issued = std::chrono::seconds(issued_unix_seconds);
    }
    const auto candidate = issued > std::chrono::nanoseconds::max() - elapsed ? std::chrono::nanoseconds::max()
                                                                             : issued + elapsed;
    const auto value = std::max(candidate, system_since_epoch());
    floor_ = value;
    base_ = value;
    base_instant_ = clock_->steady_now();
  }

 private:
  // A system time before 1970 reads as the largest possible time, so a stored credential then
  // looks expired and not fresh.
  std::chrono::nanoseconds system_since_epoch() const {
    const auto since = clock_->system_now().time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return std::chrono::nanoseconds::max();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since);
  }

  const async::Clock* clock_;
  // floor_ is the last value handed out or set by rebase(). base_ and base_instant_ describe the
  // same moment on two clocks and must change together.
  std::chrono::nanoseconds floor_{};
  std::chrono::nanoseconds base_{};
  async::SteadyTime base_instant_{};
};

// Settles the race between an arriving code and a cancel. The callback task moves the flag from
// open to claimed, a cancel or a release moves it from open to released, and whichever comes first
// wins; nothing moves it back.
enum ClaimState : std::uint8_t { kClaimOpen = 0, kClaimClaimed = 1, kClaimReleased = 2 };

// The one sign-in in progress. The task is first the wait for the callback and later the code
// exchange, under the same attempt id, and the claim flag is shared with the callback task.
struct LoginAttempt {
  std::string authorization_url;
  std::shared_ptr<std::atomic<std::uint8_t>> claim;
  base::Uuid attempt_id;
  AttemptOwner owner;
  std::optional<async::JoinHandle<void>> task;
};

// Compares and swaps in one atomic step, because the callback task and the coordinator may try at
// the same time. It returns false, and leaves the flag alone, when the other side was first.
bool claim_from_open(std::atomic<std::uint8_t>& flag, std::uint8_t to) {
  std::uint8_t expected = kClaimOpen;
  return flag.compare_exchange_strong(expected, to);
}

// The load failures that mean the outbox exists but cannot be decoded.
bool outbox_undecodable(const CredentialStoreError& e) {
  switch (e.kind()) {
    case StoreKind::InvalidFormat:
    case StoreKind::BlobTooLarge:
    case StoreKind::InvalidCredential:
      return true;
    case StoreKind::Crypto:
      // Only a failure to decrypt says something about the stored bytes; any other crypto failure
      // leaves the outbox in place and ends the start.
      return e.crypto_operation() == credentials::CredentialCryptoOperation::Unprotect;
    default:
      return false;
  }
}

// The load failures that make the stored credential unusable, not the store.
bool credential_unusable(const CredentialStoreError& e) {
  // The same failures as for the outbox, plus a credential that belongs to another endpoint.
  // start() turns these into a request to sign in again, while the rest make the start fail.
  switch (e.kind()) {
    case StoreKind::InvalidCredential:
    case StoreKind::InvalidFormat:
    case StoreKind::BlobTooLarge:
    case StoreKind::EndpointMismatch:
      return true;
    case StoreKind::Crypto:
      return e.crypto_operation() == credentials::CredentialCryptoOperation::Unprotect;
    default:
      return false;
  }
}

// A pending revocation outranks the credential. A standard one gives Absent, and a Dralvex one
// shows whether the remote side still has to be told. Without one, a credential counts as active
// only if both its source and its subject are Dralvex.
DralvexCredentialStatus derive_dralvex_status(const std::optional<AgentCredential>& credential,
                                              const std::optional<CredentialRevocationRecord>& pending) {
  if (pending) {
    if (is_standard(subject_of(*pending))) return dralvex_status::Absent{};
    if (std::holds_alternative<PendingRemoteRevocation>(pending->value)) {
      return dralvex_status::RevocationPending{operation_of(*pending)};
    }
    return dralvex_status::RemotelyRevoked{operation_of(*pending)};
  }
  if (credential && credential->auth_source == AuthSource::Dralvex) {
    if (const auto* d = std::get_if<credentials::DralvexSubject>(&credential->subject)) {
      return dralvex_status::Active{d->tenant_id, d->contract_id, credential->agent_id};
    }
  }
  return dralvex_status::Absent{};
}

// --- background tasks: each owns copies of what it needs and reports once ---

asio::awaitable<void> refresh_timer(const async::Clock* clock, async::Duration wait, base::Uuid attempt,
                                    EventSender events) {
  // The timer does nothing but sleep and post its attempt id; the decision what to do is left to
  // the coordinator, which owns the refresh state.
  co_await async::sleep(*clock, wait);
  CoordinatorEvent ev{event::RefreshDue{attempt}};
  (void)co_await events.send(std::move(ev));
}

asio::awaitable<void> refresh_request(std::shared_ptr<StandardTokenApi> standard,
                                      std::shared_ptr<DralvexTokenApi> dralvex, AuthSource source,
                                      base::SecretString refresh_token, base::Uuid operation_id, base::Uuid attempt,
                                      EventSender events) {
  // This value stands when the source is Dralvex but no Dralvex API was supplied.
  // complete_refresh() does not retry it, so the credential is then given up.
  TokenResult<TokenGrant> outcome = std::unexpected(TokenApiError(TokenApiError::Kind::InvalidResponse));
  if (source == AuthSource::Standard) {
    outcome = co_await standard->refresh(std::move(refresh_token), operation_id);
  } else if (dralvex) {
    outcome = co_await dralvex->refresh(std::move(refresh_token), operation_id);
  }
  CoordinatorEvent ev{event::RefreshCompleted{attempt, std::move(outcome)}};
  (void)co_await events.send(std::move(ev));
}

asio::awaitable<void> callback_wait_task(asio::awaitable<CallbackOutcome> wait, base::Uuid attempt,
                                         std::shared_ptr<std::atomic<std::uint8_t>> claim, EventSender events) {
  CallbackOutcome outcome = co_await std::move(wait);
  // A code is delivered only if the attempt was not released meanwhile;
  // otherwise dropping it closes the browser's connection.
  if (std::holds_alternative<callback_outcome::Code>(outcome) && !claim_from_open(*claim, kClaimClaimed)) co_return;
  // Denied and Failed are sent without a claim, so a cancel can still win until the event is
  // served; its attempt id then no longer matches and the event is dropped.
  CoordinatorEvent ev{event::CallbackReceived{attempt, std::move(outcome)}};
  (void)co_await events.send(std::move(ev));
}

// The responder travels through the exchange untouched and comes back in the event, because the
// browser's final page depends on whether the credential could be stored afterwards.
asio::awaitable<void> code_exchange_task(std::shared_ptr<StandardTokenApi> api, EventSender events, base::Uuid attempt,
                                         base::SecretString code, PendingBrowserAuthorization pending,
                                         std::unique_ptr<CallbackResponder> responder) {
  auto outcome = co_await api->exchange_code(std::move(pending), std::move(code));
  CoordinatorEvent ev{event::ExchangeCompleted{attempt, std::move(outcome), std::move(responder)}};
  (void)co_await events.send(std::move(ev));
}

// The coroutine owns the responder, so aborting this task also lets go of the browser's
// connection.
asio::awaitable<CoordinatorResult> respond_task(std::unique_ptr<CallbackResponder> responder, bool failed) {
  co_return co_await responder->respond(failed);
}

// What start() found on disk and what it derived from it. The credential and the pending
// revocation are never both set, since the credential is not loaded while a revocation is pending.
struct StartState {
  EndpointIdentity identity;
  std::optional<AgentCredential> credential;
  std::optional<CredentialRevocationRecord> pending;
  ServiceAuthState state;
  DralvexCredentialStatus dralvex;
};

// The single owner of the credential, the sign-in attempt and the refresh state. Its methods run
// only inside run(), and a handler that awaits holds back the next message, so state checked
// before an await cannot be changed by another request meanwhile.
class Coordinator final : private CredentialRevocation::Host {
 public:
  // The initialisers read members set before them: the stores need c_ and endpoint_id_, and the
  // revocation takes addresses of several members and of this object. The coordinator must
  // therefore not be moved once built, which is why it is held by a unique_ptr.
  Coordinator(async::Runtime& runtime, const async::Clock& clock, CoordinatorCollaborators c,
              CoordinatorSettings settings, StartState start, AuthorizationClock aclock,
              async::ChannelReceiver<CoordinatorRequest> requests,
              async::ChannelReceiver<CoordinatorEvent> events, EventSender event_tx,
              async::WatchSender<ServiceAuthState> state_tx, async::WatchSender<DralvexCredentialStatus> dralvex_tx,
              ClientStopReceiver stop)
      : runtime_(&runtime),
        clock_(&clock),
        c_(std::move(c)),
        settings_(settings),
        aclock_(aclock),
        endpoint_id_(start.identity.endpoint_id),
        display_name_(std::move(start.identity.machine_display_name)),
        stores_(runtime, c_.credentials, c_.refresh_operations, c_.revocation_outbox, endpoint_id_, c_.log),
        credential_(std::move(start.credential)),
        state_(std::move(start.state)),
        dralvex_(start.dralvex),
        retry_delay_(settings.initial_retry_delay, settings.maximum_retry_delay),
        requests_(std::move(requests)),
        events_(std::move(events)),
        event_tx_(std::move(event_tx)),
        state_tx_(std::move(state_tx)),
        dralvex_tx_(std::move(dralvex_tx)),
        stop_(std::move(stop)),
        revocation_(CredentialRevocation::Context{runtime_, clock_, &stores_, &retry_delay_, c_.standard_api,
                                                  c_.dralvex_api, event_tx_, c_.log},
                    *this, std::move(start.pending)) {}

  // A revocation left over from an earlier run is resumed first and takes the place of the
  // refresh, since no credential was loaded beside it.
  asio::awaitable<void> run() {
    if (revocation_.pending()) {
      co_await revocation_.resume();
    } else {
      co_await schedule_refresh();
    }
    for (;;) {
      if (stopping()) break;
      // The order is a priority: a stop goes before requests, and requests before events, when
      // several are ready at once.
      const auto which =
          co_await async::select_biased(when_changed(stop_), when_readable(requests_), when_readable(events_));
      // The value is marked as seen, and the check at the top of the loop decides whether it means
      // stop.
      if (which == 0) {
        (void)stop_.borrow_and_update();
        continue;
      }
      if (which == 1) {
        auto req = requests_.try_recv();
        // Readable but empty means the channel is closed, so nobody is left to serve.
        if (!req) break;
        co_await serve(std::move(*req));
        continue;
      }
      auto ev = events_.try_recv();
      if (!ev) break;
      co_await serve(std::move(*ev));
    }
    // The sign-in and refresh tasks are aborted and joined here, so neither is still at work when
    // the coordinator goes away.
    co_await abandon_login_attempt();
    co_await cancel_refresh_work();
    co_await revocation_.stop();
  }

 private:
  bool stopping() const { return stop_.borrow_or(true); }
  void log(std::string_view line) const { c_.log(line); }

  // --- publishing ---
  void publish(ServiceAuthState s) override {
    // The copy is kept because the transition checks read state_, while the watch is for readers
    // outside. State must be changed through here or the two drift apart.
    state_ = s;
    state_tx_.send(std::move(s));
  }
  void publish_dralvex(DralvexCredentialStatus s) override {
    // Watchers are not woken for an unchanged status, so republish_dralvex() may be called after
    // any change.
    if (s == dralvex_) return;
    dralvex_ = s;
    dralvex_tx_.send(std::move(s));
  }
  // The status is derived from the credential and the pending revocation, so this has to follow a
  // change of either, not precede it.
  void republish_dralvex() override { publish_dralvex(derive_dralvex_status(credential_, revocation_.pending())); }
  void publish_sign_in_failure(ErrorCode code) {
    // Each failure gets a fresh random id, even when its code is the same as the last one's.
    publish(ServiceAuthState{ServiceAuthState::RecoverableError{code, base::Uuid::random_v4()}});
  }

  enum class Transition { BeginLogin, AwaitBrowser, CodeReceived };
  // Permits only the forward steps of a sign-in: a signed-out or failed state to Preparing,
  // Preparing to Waiting, Waiting to Finalizing. Any other start returns false and publishes
  // nothing. The expiry is used by AwaitBrowser alone.
  bool apply_auth_transition(Transition t, std::uint64_t expires_at = 0) {
    using S = ServiceAuthState;
    switch (t) {
      case Transition::BeginLogin:
        if (!(std::holds_alternative<S::Unauthenticated>(state_.value) || std::holds_alternative<S::RecoverableError>(state_.value) || std::holds_alternative<S::ReauthRequired>(state_.value))) {
          return false;
        }
        publish(S{S::Preparing{}});
        return true;
      case Transition::AwaitBrowser:
        if (!std::holds_alternative<S::Preparing>(state_.value)) return false;
        publish(S{S::Waiting{expires_at}});
        return true;
      case Transition::CodeReceived:
        if (!std::holds_alternative<S::Waiting>(state_.value)) return false;
        publish(S{S::Finalizing{}});
        return true;
    }
    return false;
  }

  // An already expired copy that no later start will use.
  std::optional<AgentCredential> expired_copy(const AgentCredential& c) {
    auto t = aclock_.now_seconds();
    // Below 2 the subtractions would wrap. At time 1000 the copy is issued at 998 and expires at
    // 999, so it has a valid order of times and start() still finds it expired.
    if (!t || *t < 2) return std::nullopt;
    auto copy = c.clone();
    copy.issued_at_unix_seconds = *t - 2;
    copy.expires_at_unix_seconds = *t - 1;
    return copy;
  }

  // --- the credential ---
  bool acceptable(const AgentCredential& c) const {
    // check() returns a fault when there is one, so a value here means the credential is bad. The
    // tests after it need the subject to fit the source, its ids not to be nil and the endpoint to
    // be this one.
    if (c.check().has_value()) return false;
    if (!credentials::subject_agrees(c.subject, c.auth_source)) return false;
    if (const auto* d = std::get_if<credentials::DralvexSubject>(&c.subject)) {
      if (d->tenant_id.is_nil() || !credentials::valid_contract_id(d->contract_id)) return false;
    } else if (std::get<credentials::StandardSubject>(c.subject).account_id.is_nil()) {
      return false;
    }
    return c.endpoint_id == endpoint_id_;
  }

  // Clears memory only. The stored copy and the published states are the caller's to deal with.
  void drop_credential() {
    credential_.reset();
    access_token_.reset();
    access_token_expiry_ = 0;
    step_refresh(refresh_event::CredentialChanged{});
  }

  // A revocation gives the credential up.
  asio::awaitable<void> let_go_of_credential() override {
    // The refresh is stopped first, so a request under way cannot deliver a grant for a credential
    // that is being revoked.
    co_await cancel_refresh_work();
    drop_credential();
  }

  // Puts a grant into use in memory. Callers save the credential first, so a failed save never
  // leaves a token in use that a restart would not find. The issue time is copied before the
  // credential is moved out.
  void install(TokenGrant grant) {
    const auto issued = grant.credential.issued_at_unix_seconds;
    credential_ = std::move(grant.credential);
    access_token_ = std::move(grant.access_token);
    access_token_expiry_ = grant.access_token_expires_at;
    // Hashing the issue time keeps the offset fixed for this credential, so repeated calls of
    // schedule_refresh() aim at the same moment.
    refresh_jitter_ = std::chrono::seconds(refresh_jitter_seconds(endpoint_id_, issued));
    aclock_.rebase(issued, grant.received_at);
  }

  // Publishes after the credential is gone, as the Dralvex status is derived from what is left.
  // The store is not touched here.
  void discard_credential(ErrorCode reason) {
    drop_credential();
    publish(ServiceAuthState{ServiceAuthState::ReauthRequired{reason}});
    republish_dralvex();
  }

  // Gives the credential up for good: it is removed from the store, or, if that fails, overwritten
  // by an expired copy that start() will refuse. Success means that one of the two worked and a
  // restart cannot bring the credential back.
  asio::awaitable<CoordinatorResult> require_reauthorization() {
    // Copied now, because discard_credential() empties credential_ while the clean-up needs to
    // know the source.
    const auto source = credential_ ? std::optional(credential_->auth_source) : std::nullopt;
    bool neutralised = co_await stores_.credential_removed();
    if (!neutralised && credential_) {
      if (auto copy = expired_copy(*credential_)) {
        neutralised = (co_await stores_.credential_save(*copy)).has_value();
      }
    }
    // Neither way worked, so a usable copy may still be on disk. The agent stops using the
    // credential all the same, publishes the store failure as the reason and leaves the refresh
    // operation record alone.
    if (!neutralised) {
      discard_credential(ErrorCode::credential_persistence_failed);
      co_return std::unexpected(Kind::CredentialStoreUnavailable);
    }
    if (source) {
      co_await stores_.operation_cleanup(*source);
    }
    discard_credential(ErrorCode::credential_invalid);
    co_return CoordinatorResult{};
  }

  // For a save that reports DurabilityUncertain: the new credential may or may not be on disk, so
  // it is removed or overwritten by an expired copy. It works from the fresh credential, as a
  // first sign-in holds no other. Memory and published state are left to the caller, which
  // discards the credential next.
  asio::awaitable<void> retire_uncertain_credential(const AgentCredential& fresh) {
    bool neutralised = co_await stores_.credential_removed();
    if (!neutralised) {
      if (auto copy = expired_copy(fresh)) {
        neutralised = (co_await stores_.credential_save(*copy)).has_value();
      }
    }
    if (neutralised) {
      co_await stores_.operation_cleanup(fresh.auth_source);
    }
  }

  // --- refresh ---
  // Every change of the refresh is one step of transition(), applied here:
  // the state moves on, and the task of the phase left is let go of, or
  // aborted and waited for.
  asio::awaitable<RefreshStep> advance_refresh(RefreshEvent event) {
    const auto step = transition(refresh_, event);
    auto left = apply_refresh_step(step);
    // An aborted task is awaited, so it has ended before the caller starts another or changes the
    // credential.
    if (left && step.task == RefreshTask::Abort) (void)co_await left->join();
    co_return step;
  }
  // The same where nothing is aborted: only a token request and a stop
  // abort, and both go through advance_refresh().
  RefreshStep step_refresh(const RefreshEvent& event) {
    const auto step = transition(refresh_, event);
    (void)apply_refresh_step(step);
    return step;
  }
  // The only place that changes refresh_ and takes the task out of refresh_task_, which keeps the
  // two in agreement. It returns the handle of the task left behind, if any, so that
  // advance_refresh() can join it.
  std::optional<async::JoinHandle<void>> apply_refresh_step(const RefreshStep& step) {
    refresh_ = step.next;
    if (step.task == RefreshTask::Keep) return std::nullopt;
    // Emptied by exchange, so the slot is free for the task of the new phase.
    auto task = std::exchange(refresh_task_, std::nullopt);
    if (task && step.task == RefreshTask::Abort) task->abort();
    return task;
  }

  // Carries out what the state machine asked for. The machine itself only decides; starting timers
  // and requests happens here.
  asio::awaitable<void> follow_up(RefreshFollowUp next) {
    switch (next) {
      case RefreshFollowUp::None:
        break;
      case RefreshFollowUp::Schedule:
        co_await schedule_refresh();
        break;
      case RefreshFollowUp::Refresh:
        co_await start_refresh();
        break;
    }
  }

  void start_refresh_timer(async::Duration wait, bool retry) {
    const auto attempt = base::Uuid::random_v4();
    // The step comes before the spawn: if the current phase does not accept a timer, none is
    // started, and otherwise the phase already knows the attempt id when the timer fires.
    if (step_refresh(refresh_event::TimerStarted{attempt, retry}).ignored) return;
    refresh_task_ = runtime_->spawn(refresh_timer(clock_, wait, attempt, event_tx_));
  }

  // Works out when to refresh: at expiry less 30 s less the jitter. With 100 s left and a jitter
  // of 50 the wait is 20 s; with a jitter of 80 the moment has passed and the refresh starts at
  // once. Without a credential it does nothing.
  asio::awaitable<void> schedule_refresh() {
    if (!credential_) co_return;
    // After a start only the credential is loaded, not an access token, so the first refresh is
    // due immediately.
    if (!access_token_) {
      co_await start_refresh();
      co_return;
    }
    // Stays zero when the clock cannot be read, which leads to an immediate refresh.
    std::chrono::seconds lead{0};
    if (auto now = aclock_.now_seconds()) {
      // Guards the unsigned subtraction: a token already expired has zero seconds left, not a huge
      // number.
      const std::uint64_t remaining = access_token_expiry_ > *now ? access_token_expiry_ - *now : 0;
      const auto margin = static_cast<std::uint64_t>(kRefreshMargin.count());
      lead = std::chrono::seconds(remaining > margin ? remaining - margin : 0);
    }
    if (lead < refresh_jitter_ || lead - refresh_jitter_ == std::chrono::seconds::zero()) {
      co_await start_refresh();
      co_return;
    }
    // One sleep lasts 30 s at most, however far off the expiry is. With 3600 s left and a jitter
    // of 50 the distance is 3520 s, yet the timer is set to 30.
    const auto wait = std::min<std::chrono::seconds>(lead - refresh_jitter_, kRefreshMargin);
    start_refresh_timer(wait, false);
  }

  // Sends a refresh under an operation id that is on disk before the request leaves, so a retry or
  // a restart repeats the same operation and does not begin a second one. It does nothing unless
  // the refresh is idle and a credential is held.
  asio::awaitable<void> start_refresh() {
    if (!refresh_.idle() || !credential_) co_return;
    const auto source = credential_->auth_source;
    std::optional<RefreshOperationRecord> record;
    bool failed = false;
    auto loaded = co_await stores_.operation_load();
    if (!loaded) {
      failed = true;
    } else if (*loaded) {
      // A stored record is reused only if it belongs to the credential now held. One for another
      // credential is removed, and a record that cannot be compared counts as a store failure.
      auto matches = (*loaded)->matches(*credential_);
      if (!matches) {
        failed = true;
      } else if (*matches) {
        record = std::move(**loaded);
      } else {
        const auto removed = co_await stores_.operation_remove();
        if (!removed) {
          failed = true;
        } else {
          log("refresh_operation_stale_removed");
        }
      }
    }
    // No usable record was found, so a new id is drawn. It is used only if the save succeeds.
    if (!failed && !record) {
      auto fresh = RefreshOperationRecord::create(base::Uuid::random_v4(), *credential_);
      if (!fresh) {
        failed = true;
      } else {
        const bool saved = co_await stores_.operation_saved(*fresh);
        if (saved) record = std::move(*fresh);
        failed = !saved;
      }
    }
    // Without a stored operation id nothing is sent; the attempt is put off like a failed request
    // and the credential is kept.
    if (failed) {
      log(fmt::format("refresh_operation_store_failed auth_source={}", credentials::auth_source_text(source)));
      schedule_refresh_retry();
      co_return;
    }
    const auto attempt = base::Uuid::random_v4();
    if (step_refresh(refresh_event::RequestSent{attempt}).ignored) co_return;
    // The task gets its own clone of the refresh token and shared handles to the APIs, so it does
    // not depend on the coordinator's fields while it runs.
    refresh_task_ = runtime_->spawn(refresh_request(c_.standard_api, c_.dralvex_api, source,
                                                    credential_->refresh_token.clone(), record->operation_id, attempt,
                                                    event_tx_));
  }

  // Waits between half of the current delay and the whole of it, so endpoints that failed together
  // do not return together. A delay of 60 s gives a half of 30 and 31 possible offsets; a hash of
  // 100 becomes 100 modulo 31, which is 7, and the wait is 37 s.
  void schedule_refresh_retry() {
    if (!refresh_.idle()) return;
    const auto current = retry_delay_.take();
    const auto half = current / 2;
    const auto range = current - half;
    std::chrono::nanoseconds wait = current;
    if (range != std::chrono::nanoseconds::zero()) {
      const auto now = aclock_.now_seconds();
      // Hashing the current time changes the offset from one retry to the next. If the time is
      // unknown a fixed value is hashed, so there is still a wait.
      std::uint64_t h = refresh_jitter_seconds(endpoint_id_, now.value_or(std::numeric_limits<std::uint64_t>::max()));
      const auto n = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(range).count()) + 1;
      if (h >= n) h %= n;
      wait = half + std::chrono::seconds(h);
    }
    start_refresh_timer(std::chrono::duration_cast<async::Duration>(wait), true);
  }

  // Returns only once an aborted timer or request has ended, so the caller may change the
  // credential right after it.
  asio::awaitable<void> cancel_refresh_work() { (void)co_await advance_refresh(refresh_event::Stopped{}); }

  // Handles the end of a refresh request. Passing failures keep the credential and set a retry;
  // the rest give it up. A success has to be for the same identity and has to be saved before it
  // is used. The caller has already moved the refresh state past the request, which the retry
  // timer relies on.
  asio::awaitable<void> complete_refresh(TokenResult<TokenGrant> outcome) {
    if (!outcome) {
      const auto& e = outcome.error();
      using K = TokenApiError::Kind;
      bool retry = false;
      switch (e.kind()) {
        case K::TimedOut:
          log("auth_diagnostic category=refresh_timed_out");
          retry = true;
          break;
        case K::Transport:
          log("auth_diagnostic category=refresh_transport_failure");
          retry = true;
          break;
        case K::HttpStatus:
          // Request timeout, too many requests and server errors are worth repeating: 503 is
          // retried, while 401 or 404 ends in a new sign-in.
          retry = e.status() == 408 || e.status() == 429 || (e.status() >= 500 && e.status() <= 599);
          log(retry ? "auth_diagnostic category=refresh_http_retry" : "auth_diagnostic category=refresh_http_rejected");
          break;
        case K::InvalidGrant:
          log("auth_diagnostic category=refresh_invalid_grant");
          break;
        default:
          log("auth_diagnostic category=refresh_invalid_response");
          break;
      }
      if (retry) {
        schedule_refresh_retry();
      } else {
        (void)co_await require_reauthorization();
      }
      co_return;
    }
    auto& grant = *outcome;
    const auto& fresh = grant.credential;
    // A refresh may renew the credential but not turn it into another one: subject, source, agent
    // and endpoint must all stay the same. A credential dropped in the meantime fails the test
    // too.
    const bool same_identity = credential_ && fresh.check() == std::nullopt &&
                               credentials::subject_agrees(fresh.subject, fresh.auth_source) &&
                               fresh.endpoint_id == endpoint_id_ && fresh.subject == credential_->subject &&
                               fresh.auth_source == credential_->auth_source && fresh.agent_id == credential_->agent_id;
    if (!same_identity) {
      log("auth_diagnostic category=refresh_identity_mismatch");
      (void)co_await require_reauthorization();
      co_return;
    }
    auto persisted = co_await stores_.credential_persisted(fresh);
    if (!persisted) {
      log("auth_diagnostic category=refresh_persistence_failed");
      // An uncertain save may have left the new credential on disk, so that one is retired. Other
      // save failures give up the held credential through the usual path.
      if (persisted.error().kind() == StoreKind::DurabilityUncertain) {
        co_await retire_uncertain_credential(fresh);
        discard_credential(ErrorCode::credential_persistence_failed);
      } else {
        (void)co_await require_reauthorization();
      }
      co_return;
    }
    // Copied first, because fresh refers into the grant that the next line moves away.
    const auto source = fresh.auth_source;
    install(std::move(grant));
    step_refresh(refresh_event::Refreshed{});
    retry_delay_.reset();
    // The operation record goes only after the new credential is saved and installed. If the
    // process ends in between, the next start_refresh() compares the leftover record with the
    // credential.
    co_await stores_.operation_cleanup(source);
    log("auth_diagnostic category=refresh_succeeded");
    co_await schedule_refresh();
  }

  // Tells whether the held token outlives the validity asked for. A missing token or an unreadable
  // clock gives false, so the caller gets no token rather than a doubtful one.
  bool token_valid(const request::RequestAccessToken& req) {
    if (!access_token_) return false;
    auto now = aclock_.now();
    if (!now) return false;
    const auto min_validity =
        std::chrono::seconds(std::min<std::uint64_t>(req.min_validity_seconds, 1ull << 40)) +
        std::chrono::nanoseconds(req.min_validity_nanos);
    if (*now > std::chrono::nanoseconds::max() - min_validity) return false;
    const auto sum = *now + min_validity;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sum);
    // Rounding up keeps the promise strict: at 1000.2 s with 30 s wanted, the sum 1030.2 becomes
    // 1031, and a token that expires at 1030 is not enough.
    if (secs < sum) secs += std::chrono::seconds(1);  // rounded up to a whole second
    return access_token_expiry_ >= static_cast<std::uint64_t>(secs.count());
  }

  // Needs both a token and a credential, as it dereferences the two unchecked. The secret is
  // cloned because the coordinator goes on using its own.
  AccessTokenReply token_reply() const {
    return access_token_reply::Token{access_token_->clone(), credential_->subject, credential_->agent_id,
                                     access_token_expiry_, credential_->auth_source};
  }

  asio::awaitable<AccessTokenReply> answer_access_token_request(const request::RequestAccessToken& req) {
    if (!credential_) co_return access_token_reply::NotAuthenticated{};
    // The state machine weighs the token's validity, the force flag and the running phase. This
    // goes through advance_refresh() because a token request may abort the timer or request in
    // progress.
    const auto step = co_await advance_refresh(refresh_event::TokenRequested{token_valid(req), req.force});
    if (step.answer == TokenAnswer::Token) co_return token_reply();
    // Starts any work that is needed but does not wait for its result, so the caller hears Pending
    // at once and the coordinator stays free to serve the completion.
    co_await follow_up(step.follow_up);
    co_return access_token_reply::Pending{};
  }

  // --- sign-in ---
  asio::awaitable<void> abandon_login_attempt() {
    // The attempt is taken out first, so an event its task has already queued no longer matches
    // and is dropped. Nothing is published; that is left to the callers.
    auto attempt = std::exchange(login_, std::nullopt);
    if (attempt && attempt->task) {
      attempt->task->abort();
      (void)co_await attempt->task->join();
    }
  }

  // Publishes the signed-out state only from a state that belongs to a sign-in in progress, so a
  // state such as Authorized is not overwritten.
  asio::awaitable<void> cancel_login_attempt() {
    co_await abandon_login_attempt();
    using S = ServiceAuthState;
    if (std::holds_alternative<S::Preparing>(state_.value) || std::holds_alternative<S::Waiting>(state_.value) || std::holds_alternative<S::Finalizing>(state_.value)) {
      publish(S{S::Unauthenticated{}});
    }
  }

  static SignInReply rejected(BrowserAuthorizationError e) { return sign_in_reply::Rejected{e}; }
  static BrowserAuthorizationError command(desktop_protocol::CommandErrorCode code) {
    return BrowserAuthorizationError::command_rejected(code);
  }

  // Serves the sign-in commands by name. Status is open to all; reopen and cancel need an attempt
  // that was begun on the same connection, and an unknown name gets InvalidCommand.
  asio::awaitable<SignInReply> handle_sign_in_command(request::SignInCommand& cmd) {
    using C = desktop_protocol::CommandErrorCode;
    if (cmd.kind == "get_status") co_return sign_in_reply::Status{state_, cmd.request_id};
    if (cmd.kind == "begin_standard_login") {
      // A sign-in may not replace a credential of either source, nor overtake a revocation still
      // being carried out.
      if (credential_ || revocation_.pending()) co_return rejected(command(C::InvalidCommand));
      if (login_) co_return rejected(command(C::LoginAlreadyInProgress));
      if (!apply_auth_transition(Transition::BeginLogin)) co_return rejected(Kind::Unavailable);
      auto started = co_await c_.standard_api->begin_browser_authorization(endpoint_id_, display_name_);
      if (!started) {
        // Moves the state out of Preparing, so that a later begin_standard_login is accepted
        // again.
        publish_sign_in_failure(ErrorCode::browser_unavailable);
        co_return rejected(started.error());
      }
      const auto attempt = base::Uuid::random_v4();
      auto claim = std::make_shared<std::atomic<std::uint8_t>>(kClaimOpen);
      // The task may finish before login_ is set below. That does no harm, because its event waits
      // in the channel until this handler has returned.
      auto task = runtime_->spawn(callback_wait_task(std::move(started->callback_wait), attempt, claim, event_tx_));
      login_ = LoginAttempt{started->authorization_url, claim, attempt, cmd.owner, std::move(task)};
      if (!apply_auth_transition(Transition::AwaitBrowser, started->expires_at_unix_seconds)) {
        co_return rejected(Kind::Unavailable);
      }
      co_return sign_in_reply::LoginStarted{login_->authorization_url, cmd.request_id};
    }
    if (cmd.kind == "reopen_login") {
      if (!login_) co_return rejected(command(C::LoginNotInProgress));
      if (!login_->owner.same_connection(cmd.owner)) co_return rejected(command(C::NotAttemptOwner));
      co_return sign_in_reply::LoginStarted{login_->authorization_url, cmd.request_id};
    }
    if (cmd.kind == "cancel_login") {
      if (!login_) co_return rejected(command(C::LoginNotInProgress));
      if (!login_->owner.same_connection(cmd.owner)) co_return rejected(command(C::NotAttemptOwner));
      // Once the callback task has claimed the code the exchange goes ahead, and a cancel that
      // comes later is told that no sign-in is in progress.
      if (!claim_from_open(*login_->claim, kClaimReleased)) co_return rejected(command(C::LoginNotInProgress));
      co_await cancel_login_attempt();
      // The reply carries the state as it is after the cancel.
      co_return sign_in_reply::StateChanged{state_, cmd.request_id};
    }
    co_return rejected(command(C::InvalidCommand));
  }

  // The silent form of cancel_login: another owner, no attempt or a code already claimed is no
  // error, and the attempt is then left running.
  asio::awaitable<void> release_login_attempt(const AttemptOwner& owner) {
    if (login_ && login_->owner.same_connection(owner) && claim_from_open(*login_->claim, kClaimReleased)) {
      co_await cancel_login_attempt();
    }
  }

  // Expects login_ to be set, which serve() has checked through the attempt id. A code leads to
  // the exchange, a denial or expiry back to signed out, and other failures to a recoverable
  // error.
  asio::awaitable<void> handle_callback_received(CallbackOutcome outcome) {
    if (auto* code = std::get_if<callback_outcome::Code>(&outcome)) {
      (void)apply_auth_transition(Transition::CodeReceived);
      // The wait has already posted its result, so this join is short; it empties the slot for the
      // exchange task.
      if (auto task = std::exchange(login_->task, std::nullopt)) {
        (void)co_await task->join();
      }
      login_->task = runtime_->spawn(code_exchange_task(c_.standard_api, event_tx_, login_->attempt_id,
                                                        std::move(code->code), std::move(code->pending),
                                                        std::move(code->responder)));
      co_return;
    }
    // The browser already has its cancelled page from wait_for_callback(), so only the attempt and
    // the state remain to be cleared.
    if (std::holds_alternative<callback_outcome::Denied>(outcome)) {
      co_await cancel_login_attempt();
      co_return;
    }
    const auto error = std::get<callback_outcome::Failed>(outcome).error;
    if (error == BrowserAuthorizationError(Kind::Cancelled) || error == BrowserAuthorizationError(Kind::AuthorizationExpired)) {
      co_await cancel_login_attempt();
      co_return;
    }
    // Abandoned and not cancelled, so watchers go straight to the error and do not see a
    // signed-out state in between.
    co_await abandon_login_attempt();
    publish_sign_in_failure(ErrorCode::network_unavailable);
  }

  asio::awaitable<void> answer_browser(std::unique_ptr<CallbackResponder> responder, bool failed) {
    // No responder means that there is no browser connection to answer.
    if (!responder) co_return;
    // The answer runs as a task of its own so that the timeout gives up only the waiting, after
    // which the task can be aborted and joined.
    auto handle = runtime_->spawn(respond_task(std::move(responder), failed));
    auto answered = co_await async::timeout(*clock_, settings_.callback_response_timeout, handle.join());
    if (!answered) {
      // A browser that never takes the answer is given up on; the result
      // (ResponseFailed) is not used.
      handle.abort();
      (void)co_await handle.join();
    }
  }

  // Ends a sign-in: checks the grant, saves it, installs it, publishes the new state and only then
  // answers the browser, so the success page is not shown for a credential that could not be
  // stored.
  asio::awaitable<void> complete_sign_in(TokenResult<TokenGrant> outcome, std::unique_ptr<CallbackResponder> responder) {
    co_await abandon_login_attempt();
    // Stays true on each path but the last one, so a branch added later shows the failure page
    // unless it says otherwise.
    bool failed = true;
    if (!outcome) {
      using K = TokenApiError::Kind;
      switch (outcome.error().kind()) {
        case K::AuthorizationExpired:
          publish_sign_in_failure(ErrorCode::authorization_expired);
          break;
        case K::TimedOut:
        case K::Transport:
          publish_sign_in_failure(ErrorCode::network_unavailable);
          break;
        default:
          publish_sign_in_failure(ErrorCode::token_exchange_failed);
          break;
      }
    } else if (!acceptable(outcome->credential) ||
               !std::holds_alternative<credentials::StandardSubject>(outcome->credential.subject) ||
               !std::holds_alternative<ServiceAuthState::Finalizing>(state_.value)) {
      // Every check runs before anything is written.
      discard_credential(ErrorCode::credential_invalid);
    } else {
      // Nothing is in use yet at this point, so a failed save only has to clear the store and
      // publish the reason.
      auto persisted = co_await stores_.credential_persisted(outcome->credential);
      if (!persisted) {
        if (persisted.error().kind() == StoreKind::DurabilityUncertain) {
          co_await retire_uncertain_credential(outcome->credential);
        }
        discard_credential(ErrorCode::credential_persistence_failed);
      } else {
        const auto& subject = std::get<credentials::StandardSubject>(outcome->credential.subject);
        // Built before install(), because subject refers into the outcome that is moved there.
        ServiceAuthState authorized{ServiceAuthState::Authorized{subject.account_id, outcome->credential.agent_id}};
        install(std::move(*outcome));
        step_refresh(refresh_event::CredentialChanged{});
        co_await stores_.operation_cleanup(AuthSource::Standard);
        publish(std::move(authorized));
        co_await schedule_refresh();
        failed = false;
      }
    }
    // The coordinator serves nothing else meanwhile, and the response timeout bounds how long a
    // slow browser can hold it up.
    co_await answer_browser(std::move(responder), failed);
  }

  // Installs a credential obtained outside the browser sign-in. It is refused while a revocation
  // or a sign-in is under way, and also without an outbox, where a later revocation is recorded.
  asio::awaitable<CoordinatorResult> install_dralvex_credential(TokenGrant grant) {
    const auto refused = std::unexpected(BrowserAuthorizationError(Kind::Unavailable));
    if (!stores_.has_outbox() || revocation_.pending() || login_) co_return refused;
    const auto& fresh = grant.credential;
    if (fresh.auth_source != AuthSource::Dralvex || !acceptable(fresh)) co_return refused;
    // A held credential may only be renewed: the new one must have the same contract, tenant and
    // agent. A standard credential is never replaced here and has to be logged out first.
    if (credential_) {
      const auto* held = std::get_if<credentials::DralvexSubject>(&credential_->subject);
      const auto* next = std::get_if<credentials::DralvexSubject>(&fresh.subject);
      if (credential_->auth_source != AuthSource::Dralvex || !held || !next || held->contract_id != next->contract_id ||
          held->tenant_id != next->tenant_id || credential_->agent_id != fresh.agent_id) {
        co_return refused;
      }
    }
    // Stopped before the save, so a refresh of the old credential cannot finish later and
    // overwrite the new one.
    co_await cancel_refresh_work();
    const auto persisted = co_await stores_.credential_persisted(fresh);
    if (!persisted) {
      co_return std::unexpected(Kind::CredentialStoreUnavailable);
    }
    install(std::move(grant));
    step_refresh(refresh_event::CredentialChanged{});
    co_await stores_.operation_cleanup(AuthSource::Dralvex);
    // The service state speaks of the standard sign-in alone, so it reads signed out here; the
    // Dralvex credential shows in its own status just below.
    publish(ServiceAuthState{ServiceAuthState::Unauthenticated{}});
    republish_dralvex();
    co_await schedule_refresh();
    co_return CoordinatorResult{};
  }

  // Called when the credential was refused in use. Without a credential there is nothing to give
  // up and the answer is success, so a repeated report does no harm.
  asio::awaitable<CoordinatorResult> report_reauth_required() {
    if (!credential_) co_return CoordinatorResult{};
    log("auth_diagnostic category=transport_reauth_required");
    co_await cancel_refresh_work();
    co_return co_await require_reauthorization();
  }

  // --- serving ---
  asio::awaitable<void> serve(CoordinatorRequest req) {
    if (auto* r = std::get_if<request::SignInCommand>(&req)) {
      // The reply goes out after the handler has finished, so a client that then reads the
      // published state finds the result of its own request.
      auto reply = co_await handle_sign_in_command(*r);
      r->reply.send(std::move(reply));
    } else if (auto* r = std::get_if<request::ReleaseLoginAttempt>(&req)) {
      co_await release_login_attempt(r->owner);
      // Answered even if no attempt was released, because the sender waits only for the request to
      // have been dealt with.
      r->reply.send(std::monostate{});
    } else if (auto* r = std::get_if<request::RequestAccessToken>(&req)) {
      auto reply = co_await answer_access_token_request(*r);
      r->reply.send(std::move(reply));
    } else if (auto* r = std::get_if<request::ReportReauthRequired>(&req)) {
      auto reply = co_await report_reauth_required();
      r->reply.send(reply);
    } else if (auto* r = std::get_if<request::InstallDralvexCredential>(&req)) {
      auto reply = co_await install_dralvex_credential(std::move(r->grant));
      r->reply.send(reply);
    } else if (auto* r = std::get_if<request::DisconnectDralvex>(&req)) {
      auto reply = co_await revocation_.revoke(AuthSource::Dralvex, credential_);
      r->reply.send(reply);
    } else if (auto* r = std::get_if<request::LogoutStandard>(&req)) {
      auto reply = co_await revocation_.revoke(AuthSource::Standard, credential_);
      r->reply.send(reply);
    } else if (auto* r = std::get_if<request::CompleteDralvexRevocation>(&req)) {
      auto reply = co_await revocation_.complete_dralvex_revocation();
      r->reply.send(reply);
    }
  }

  // Tells events of the current attempt from late ones of an attempt that was cancelled or
  // replaced. Dropping a late event also drops the code and the responder in it.
  bool login_current(const base::Uuid& id) const { return login_ && login_->attempt_id == id; }

  asio::awaitable<void> serve(CoordinatorEvent ev) {
    if (auto* e = std::get_if<event::CallbackReceived>(&ev)) {
      if (login_current(e->attempt_id)) {
        co_await handle_callback_received(std::move(e->outcome));
      }
    } else if (auto* e = std::get_if<event::ExchangeCompleted>(&ev)) {
      if (login_current(e->attempt_id)) {
        co_await complete_sign_in(std::move(e->outcome), std::move(e->responder));
      }
    } else if (auto* e = std::get_if<event::RefreshCompleted>(&ev)) {
      // The result of a request that the refresh state no longer waits for is discarded unread.
      if (!step_refresh(refresh_event::RequestEnded{e->attempt_id}).ignored) {
        co_await complete_refresh(std::move(e->outcome));
      }
    } else if (auto* e = std::get_if<event::RefreshDue>(&ev)) {
      const auto step = step_refresh(refresh_event::TimerFired{e->attempt_id});
      co_await follow_up(step.follow_up);
    } else if (auto* e = std::get_if<event::DisconnectCompleted>(&ev)) {
      co_await revocation_.on_disconnect_completed(std::move(*e));
    } else if (auto* e = std::get_if<event::DisconnectRetryDue>(&ev)) {
      co_await revocation_.on_retry_due(*e);
    }
  }

  async::Runtime* runtime_;
  const async::Clock* clock_;
  CoordinatorCollaborators c_;
  CoordinatorSettings settings_;
  AuthorizationClock aclock_;
  base::Uuid endpoint_id_;
  std::string display_name_;
  CoordinatorStores stores_;

  // What is in use now; the store holds the same credential after a successful save.
  std::optional<AgentCredential> credential_;
  // Held in memory only and empty after a start. It is set and cleared together with its expiry,
  // in Unix seconds.
  std::optional<base::SecretString> access_token_;
  std::uint64_t access_token_expiry_ = 0;
  std::optional<LoginAttempt> login_;
  ServiceAuthState state_;
  DralvexCredentialStatus dralvex_;

  // Shared with the revocation through a pointer, so a successful refresh resets the delay for
  // both.
  RetryDelay retry_delay_;
  // Zero until the first grant is installed.
  std::chrono::seconds refresh_jitter_{0};
  RefreshState refresh_;
  // The timer or the request of refresh_'s phase; none when it is idle.
  std::optional<async::JoinHandle<void>> refresh_task_;

  async::ChannelReceiver<CoordinatorRequest> requests_;
  async::ChannelReceiver<CoordinatorEvent> events_;
  // Copied into each background task. The coordinator keeps one itself, so the event channel stays
  // open when no task is running.
  EventSender event_tx_;
  async::WatchSender<ServiceAuthState> state_tx_;
  async::WatchSender<DralvexCredentialStatus> dralvex_tx_;
  ClientStopReceiver stop_;
  // Last: it holds pointers to the stores, the retry delay and this host.
  CredentialRevocation revocation_;
};

// Takes the coordinator by value, so it lives in the coroutine's frame for as long as run() does.
asio::awaitable<void> run_coordinator(std::unique_ptr<Coordinator> coordinator) { co_await coordinator->run(); }

// An undecodable outbox: the credential and the refresh operation go, the
// outbox is renamed aside, and the agent starts signed out.
asio::awaitable<bool> quarantine_outbox(async::Runtime& runtime, const CoordinatorCollaborators& c) {
  // Without a way to set the outbox aside nothing is removed, and the start fails with the outbox
  // still in place.
  if (!c.quarantine_outbox) co_return false;
  auto credentials = c.credentials;
  auto operations = c.refresh_operations;
  auto rename = c.quarantine_outbox;
  auto job = [credentials, operations, rename] {
    // The order matters, since each step runs only if the one before it worked: the outbox is
    // renamed last, so a failure earlier leaves it to be found again at the next start.
    return credentials->remove().has_value() && operations->remove().has_value() && rename().has_value();
  };
  // The result when the job could not be run: not quarantined.
  auto not_done = [] { return false; };
  const bool quarantined = co_await on_blocking_pool(runtime, std::move(job), not_done);
  if (quarantined) c.log(kOutboxQuarantined);
  co_return quarantined;
}

}  // namespace

// The returned function shares ownership of the outbox, so it may be kept and called later.
QuarantineOutbox quarantine_revocation_outbox(std::shared_ptr<credentials::DralvexRevocationOutbox> outbox) {
  return [outbox = std::move(outbox)]() -> base::Result<void> {
    // Nothing left to set aside is as good as set aside.
    auto renamed = outbox->set_aside();
    if (!renamed) return std::unexpected(base::Error(renamed.error()));
    return {};
  };
}

// Brings the coordinator up in a fixed order: identity, outbox, credential, first states, then the
// channels and the task. The outbox comes before the credential because a pending revocation
// decides whether the credential may be loaded at all. Store access runs on the blocking pool.
asio::awaitable<std::expected<CoordinatorHandle, BrowserAuthorizationError>> StandardAuthorizationCoordinator::start(
    async::Runtime& runtime, const async::Clock& clock, CoordinatorCollaborators c, ClientStopReceiver stop,
    CoordinatorSettings settings) {
  if (!c.log) {
    const async::Clock* log_clock = &clock;
    // The default logger keeps the address of the clock, which must therefore outlive the
    // coordinator.
    c.log = [log_clock](std::string_view line) { client_log::log_event(line, *log_clock); };
  }

  AuthorizationClock aclock(clock);
  const auto now = aclock.now_seconds();

  // Lambdas below capture locals only, never the coroutine's parameters.
  const auto identity_source = c.identity;
  const auto credential_store = c.credentials;
  const auto outbox = c.revocation_outbox;
  auto identity_job = [identity_source] { return identity_source->resolve_endpoint_identity(); };
  auto unavailable = [] { return std::unexpected(Kind::EndpointUnavailable); };
  auto identity = co_await on_blocking_pool(runtime, std::move(identity_job), unavailable);
  // A nil id, a name that is not UTF-8 or one of white space only is treated like a missing
  // identity.
  if (!identity || identity->endpoint_id.is_nil() || !base::is_valid_utf8(identity->machine_display_name) ||
      base::trim_white_space(identity->machine_display_name).empty()) {
    co_return std::unexpected(Kind::EndpointUnavailable);
  }

  StartState start{*identity, std::nullopt, std::nullopt, {}, dralvex_status::Absent{}};
  enum class Outcome { Valid, Missing, Invalid, Revocation } outcome = Outcome::Missing;
  bool quarantined = false;
  if (outbox) {
    auto job = [outbox] { return outbox->load(); };
    auto loaded = co_await on_blocking_pool(runtime, std::move(job), lost_store_job);
    if (!loaded) {
      // An outbox that cannot be read, or set aside, is a store that cannot
      // be read: the start ends with the same line as the credential's.
      if (!outbox_undecodable(loaded.error())) {
        c.log(kStartupUnavailable);
        co_return std::unexpected(Kind::CredentialStoreUnavailable);
      }
      const bool set_aside = co_await quarantine_outbox(runtime, c);
      if (!set_aside) {
        c.log(kStartupUnavailable);
        co_return std::unexpected(Kind::CredentialStoreUnavailable);
      }
      quarantined = true;
    } else if (*loaded) {
      start.pending = std::move(**loaded);
      outcome = Outcome::Revocation;
    }
  }
  // After a quarantine the credential has just been removed, so it is not looked for and the start
  // counts as one without a credential.
  if (!start.pending && !quarantined) {
    const auto endpoint_id = identity->endpoint_id;
    auto job = [credential_store, endpoint_id] { return credential_store->load(endpoint_id); };
    auto loaded = co_await on_blocking_pool(runtime, std::move(job), lost_store_job);
    if (!loaded) {
      if (!credential_unusable(loaded.error())) {
        c.log(kStartupUnavailable);
        co_return std::unexpected(Kind::CredentialStoreUnavailable);
      }
      outcome = Outcome::Invalid;
    } else if (*loaded) {
      auto& credential = **loaded;
      // The expiry second itself is already too late: at 1000 a credential that expires at 1000 is
      // refused. An unreadable clock makes any credential unusable.
      const bool usable = !credential.check() && credential.endpoint_id == identity->endpoint_id && now &&
                          *now < credential.expires_at_unix_seconds;
      if (usable) {
        start.credential = std::move(credential);
        outcome = Outcome::Valid;
      } else {
        outcome = Outcome::Invalid;
      }
    }
  }

  using S = ServiceAuthState;
  switch (outcome) {
    case Outcome::Valid: {
      c.log(kStartupValid);
      const auto* standard = std::get_if<credentials::StandardSubject>(&start.credential->subject);
      // A Dralvex credential leaves the service state at its default, as only a standard sign-in
      // counts as authorized there.
      if (start.credential->auth_source == AuthSource::Standard && standard) {
        start.state = S{S::Authorized{standard->account_id, start.credential->agent_id}};
      }
      break;
    }
    case Outcome::Missing:
      c.log(kStartupMissing);
      break;
    case Outcome::Invalid:
      c.log(kStartupInvalid);
      start.state = S{S::ReauthRequired{ErrorCode::credential_invalid}};
      break;
    case Outcome::Revocation:
      c.log(kStartupRevocation);
      // A standard log-out still in progress shows as Finalizing, from which no new sign-in can
      // begin.
      if (is_standard(subject_of(*start.pending))) start.state = S{S::Finalizing{}};
      break;
  }
  start.dralvex = derive_dralvex_status(start.credential, start.pending);

  // Both watches start with the derived values, so a reader has a correct state before the
  // coordinator has run.
  auto [state_tx, state_rx] = async::Watch<ServiceAuthState>::create(start.state);
  auto [dralvex_tx, dralvex_rx] = async::Watch<DralvexCredentialStatus>::create(start.dralvex);
  auto [request_tx, request_rx] = async::Channel<CoordinatorRequest>::create(kRequestChannelCapacity);
  auto [event_tx, event_rx] = async::Channel<CoordinatorEvent>::create(kEventChannelCapacity);

  auto coordinator = std::make_unique<Coordinator>(runtime, clock, std::move(c), settings, std::move(start), aclock,
                                                   std::move(request_rx), std::move(event_rx), event_tx,
                                                   std::move(state_tx), std::move(dralvex_tx), stop);
  auto task = runtime.spawn(run_coordinator(std::move(coordinator)));
  co_return CoordinatorHandle{request_tx, state_rx, request_tx, stop, request_tx, dralvex_rx, std::move(task)};
}

// Waits for a free place in the request channel, and gives up with no permit when the channel is
// closed or the stop signal changes.
asio::awaitable<std::optional<async::ChannelPermit<CoordinatorRequest>>> reserve_request(const RequestSender& requests,
                                                                                       ClientStopReceiver& stop) {
  std::optional<async::ChannelPermit<CoordinatorRequest>> permit = requests.try_reserve();
  // A wake-up is no promise of a place, since another sender may take it first; hence the loop
  // tries again each time.
  while (!permit) {
    if (requests.is_closed()) co_return std::nullopt;
    const std::size_t woke = co_await async::select(when_changed(stop), when_writable(requests));
    if (woke == 0) co_return std::nullopt;
    permit = requests.try_reserve();
  }
  co_return permit;
}

// Asks the coordinator to release the owner's attempt and waits until it has been served. A stop
// ends both the wait for a place and the wait for the reply, so a caller is not left hanging at
// shutdown.
asio::awaitable<void> StandardAuthorizationCoordinator::request(RequestSender requests, AttemptOwner owner,
                                                                ClientStopReceiver stop) {
  auto slot = async::Oneshot<std::monostate>::create();
  auto reply = std::move(slot.second);
  CoordinatorRequest req{request::ReleaseLoginAttempt{owner, std::move(slot.first)}};
  auto permit = co_await reserve_request(requests, stop);
  if (!permit || !permit->send(std::move(req))) co_return;
  (void)co_await async::select(when_changed(stop), when_ready(reply));
}

}  // namespace vpntolvek::auth
