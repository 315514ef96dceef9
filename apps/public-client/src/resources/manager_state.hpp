#pragma once
// The resource manager's vocabulary and state: its commands and replies,
// what its probe tasks report, and the state its task owns alone. The
// handlers of the other resource modules work on this state, one command at
// a time, on the manager's task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "resources/desired_state_document.hpp"
#include "resources/resource_helpers.hpp"
#include "resources/resource_stores.hpp"
#include "resources/restriction_document.hpp"
#include "resources/route_table.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/semaphore.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::resources {

namespace asio = boost::asio;

inline constexpr std::size_t kManagerQueueCapacity = 64;
inline constexpr std::size_t kHealthPermits = 8;

// The reply of a bind and of a holds update, and the failure of a desktop restriction.
enum class ManagerStatus : std::uint8_t { ok, session_gone, invalid, stale, persistence_failed };
std::string_view manager_status_name(ManagerStatus status);

// What handling one command does to the loop.
enum class Outcome : std::uint8_t { Continue, Discard, Fail };

// ------------------------------------------------------------ probes

enum class ProbeBatchKind : std::uint8_t { Full, Reprobe };

// Carried into a probe task and back unchanged.
struct ProbeBatchContext {
  base::Uuid session_id;
  std::uint64_t generation = 0;
  std::string token;
  ProbeBatchKind kind = ProbeBatchKind::Full;
  std::uint8_t attempt = 0;
};

// One item's verdict, in the form of its acknowledgement.
struct ProbeResult {
  AcceptedRoute item;
  tunnel_protocol::ResourceAckDisposition disposition;
  bool accepted() const { return disposition.value.index() == 0; }
};

// What one GET of an origin's "/" gave.
struct ProbeResponse {
  std::size_t header_block_bytes = 0;  // sum of name + value + 4 over the header fields
};
enum class ProbeFailure : std::uint8_t {
  ClientUnavailable,  // the client for the probe could not be built
  RequestFailed,      // connect, TLS, time-out or protocol
};

// The HTTP(S) client side of a probe. `get` sends one GET of "/" to
// "{scheme}://{ip}:{port}/" with "Host: ip:port", no proxy, no redirects, TLS
// checked against the system roots with the IP as the name (no SNI), reads
// the header block only (it may stop just above 65,536 bytes) and never the
// body. The connect is bounded by `connect_timeout` on `clock`; the caller
// bounds the whole request. Must be safe to cancel.
class OriginProber {
 public:
  virtual ~OriginProber() = default;
  virtual asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> get(const OriginAddress& origin,
                                                                          const async::Clock& clock,
                                                                          std::chrono::milliseconds connect_timeout) = 0;
};

// ------------------------------------------------------------ restrictions

// An explicit target of a restriction request.
struct RestrictionTarget {
  std::string resource_id;
  std::string deployment_id;
  std::string resource_revision_id;
  std::uint64_t deployment_generation = 0;
  std::uint64_t resource_revision_number = 0;
  bool operator==(const RestrictionTarget&) const = default;
};

// A desktop pause or delete.
struct RestrictionRequest {
  tunnel_protocol::ResourceRestrictionAction action = tunnel_protocol::ResourceRestrictionAction::pause;
  ResourceManagementIdentity requester;
  base::Uuid target_resource_id;
  std::uint64_t expected_generation = 0;
  std::optional<std::vector<RestrictionTarget>> targets;
};

// One operation id per target, or why not.
using RestrictionReply = std::expected<std::vector<base::Uuid>, ManagerStatus>;

// ------------------------------------------------------------ commands

// Stale when absent.
using ResolveReply = std::optional<ResolvedOrigin>;
// Refused when absent.
using AdmitReply = std::optional<AdmittedStream>;

namespace command {

struct AdmitStream {
  AdmissionRequest request;
  async::OneshotSender<AdmitReply> reply;
};
struct ApplyManagementHolds {
  ResourceManagementIdentity identity;
  std::vector<ManagementHold> holds;
  async::OneshotSender<ManagerStatus> reply;
};
struct BindSession {
  SessionBinding binding;
  OutgoingSender outgoing;
  async::OneshotSender<ManagerStatus> reply;
};
struct DesiredStatePage {
  base::Uuid session_id;
  std::string token;
  std::vector<ResourceDesiredStateItem> items;
  std::optional<std::string> next_cursor;
};
struct AgentAckResult {
  base::Uuid session_id;
  std::string resource_id;
  std::string deployment_id;
  tunnel_protocol::ResourceAckResultOutcome outcome = tunnel_protocol::ResourceAckResultOutcome::recorded;
};
struct RestrictionBatchResult {
  base::Uuid session_id;
  std::vector<tunnel_protocol::ResourceRestrictionResult> results;
};
struct ReprobeItem {
  ProbeBatchContext context;
  AcceptedRoute item;
};
struct ProbeResults {
  ProbeBatchContext context;
  std::vector<ProbeResult> results;
};
struct SessionResourceError {
  base::Uuid session_id;
};
struct RestartSync {
  base::Uuid session_id;
};
struct SyncFollowUp {
  base::Uuid session_id;
  std::uint64_t generation = 0;
};
struct SendRestrictionBatch {
  base::Uuid session_id;
  std::uint8_t attempt = 0;
};
struct StalenessTimer {
  base::Uuid session_id;
  std::uint64_t epoch = 0;
  bool empty = false;
};
struct DesktopRestriction {
  RestrictionRequest request;
  async::OneshotSender<RestrictionReply> reply;
};
struct ResolveStreamOrigin {
  base::Uuid session_id;
  ResourceStreamRoute route;
  async::OneshotSender<ResolveReply> reply;
};
// The delayed first page request after a pass ended by a server rule violation.
struct ViolationRestart {
  base::Uuid session_id;
  std::uint64_t generation = 0;
};
// A page request still unanswered after its deadline.
struct PageRequestDeadline {
  base::Uuid session_id;
  std::uint64_t serial = 0;
};

}  // namespace command

using ResourceManagerCommand =
    std::variant<command::AdmitStream, command::ApplyManagementHolds, command::BindSession,
                 command::DesiredStatePage, command::AgentAckResult, command::RestrictionBatchResult,
                 command::ReprobeItem, command::ProbeResults, command::SessionResourceError, command::RestartSync,
                 command::SyncFollowUp, command::SendRestrictionBatch, command::StalenessTimer,
                 command::DesktopRestriction, command::ResolveStreamOrigin, command::ViolationRestart,
                 command::PageRequestDeadline>;
using CommandSender = async::ChannelSender<ResourceManagerCommand>;
using CommandReceiver = async::ChannelReceiver<ResourceManagerCommand>;

// One client log line (redaction and stamping are the sink's).
using ResourceLog = std::function<void(std::string)>;

// ------------------------------------------------------------ state

struct ManagerState {
  ManagerState(CommandSender own_commands, async::WatchReceiver<bool> shutdown_signal)
      : commands(std::move(own_commands)), shutdown(std::move(shutdown_signal)) {}

  async::Runtime* runtime = nullptr;
  const async::Clock* clock = nullptr;
  std::shared_ptr<ResourceCacheStore> cache_store;
  std::shared_ptr<ResourceRestrictionStore> restriction_store;  // may be absent

  std::optional<ResourceCacheEnvelope> cache;
  std::optional<ResourceRestrictionEnvelope> restrictions;  // absent without a usable store
  bool restrictions_quarantined = false;                    // the file did not read: publish nothing
  std::optional<RouteTable> table;
  std::optional<KeptHolds> holds;

  CommandSender commands;  // our own: the queue never closes while the task runs
  std::shared_ptr<async::Semaphore> health;
  std::shared_ptr<OriginProber> prober;
  ResourceLog log;
  async::WatchReceiver<bool> shutdown;  // ends waits for room in a session queue
};

// Sends one message on the bound session's queue, waiting for room; false
// when the queue is closed or shutdown came first.
// `make` builds the message (twice when the queue is full at first).
asio::awaitable<bool> send_to_session(ManagerState& state, std::function<TunnelMessage()> make);

template <class M>
asio::awaitable<bool> send_message(ManagerState& state, M message) {
  return send_to_session(state, [m = std::move(message)] { return TunnelMessage{typename TunnelMessage::Value(m)}; });
}

// Starts a task that sleeps `delay` on the manager's clock and then sends
// `command` to the manager; a closed queue ends it quietly.
void spawn_timer(ManagerState& state, async::Duration delay, ResourceManagerCommand command);

// The store operations, run on the blocking pool and awaited.
asio::awaitable<std::expected<void, ResourceCacheError>> save_desired_state(ManagerState& state,
                                                                            const ResourceCacheEnvelope& envelope);
asio::awaitable<std::expected<void, ResourceRestrictionStoreError>> save_restrictions(
    ManagerState& state, const ResourceRestrictionEnvelope& envelope);

// The retry rule: 2^min(attempt-1, 5) s (attempt 0 as 1), at most 30 s, plus
// below 30 s a jitter of h mod 250 ms, h = h * 31 + byte over `jitter_key`.
async::Duration retry_delay(std::uint8_t attempt, std::span<const std::uint8_t> jitter_key);
std::uint64_t jitter_hash(std::span<const std::uint8_t> bytes);

// Held back: a kept hold of the table's identity, or a local restriction of
// it, names the item's resource at a generation at least the item's.
bool held_back(const ManagerState& state, const std::string& resource_id, std::uint64_t resource_generation);

}  // namespace vpntolvek::resources
