#pragma once
// The resource management coordinator's state and what it does with each
// event: a tunnel session starting or ending, a forwarded server message, a
// desktop mutation, a refresh, the once-a-second time-out pass, shutdown.
// One event at a time, on one task; the world is reached only through the
// ports below, so tests drive it with fakes on a manual clock.
//
//   ManagementCoordinatorCore core(std::move(ports));
//   co_await core.start();                              // loads (or sets aside) the journal
//   auto r = co_await core.session_started(start);     // then forwarded(), desktop_mutation(), tick(), ...

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "resources/management_journal.hpp"
#include "resources/management_projection.hpp"
#include "resources/manager_state.hpp"
#include "resources/resource_manager.hpp"
#include "resources/resource_stores.hpp"
#include "resources/route_table.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::resources {

inline constexpr std::chrono::seconds kManagementRequestTimeout{15};
inline constexpr std::chrono::seconds kManagerReplyTimeout{15};
inline constexpr std::size_t kSnapshotPageLimit = 32;
inline constexpr std::size_t kReceiptRequestsPerPass = 32;

inline constexpr std::string_view kJournalQuarantinedLine =
    "schema_version=1 component=public_client event_kind=resource_management_journal_quarantined outcome=failed "
    "reason_category=invalid";
inline constexpr std::string_view kCacheQuarantinedLine =
    "schema_version=1 component=public_client event_kind=resource_management_cache_quarantined outcome=failed "
    "reason_category=invalid";
inline constexpr std::string_view kJournalSetAsideFailedLine =
    "schema_version=1 component=public_client event_kind=resource_management_journal_set_aside_failed "
    "outcome=failed reason_category=store";
inline constexpr std::string_view kJournalSaveFailedLine =
    "schema_version=1 component=public_client event_kind=resource_management_journal_save_failed outcome=failed "
    "reason_category=store";
// Followed by "too_large", "invalid" or "store".
inline constexpr std::string_view kCacheSaveFailedPrefix =
    "schema_version=1 component=public_client event_kind=resource_management_cache_save_failed outcome=failed "
    "reason_category=";

// The management files, awaited: production runs them on the blocking pool.
class ManagementStorePort {
 public:
  using Error = ResourceManagementStoreError;
  virtual ~ManagementStorePort() = default;
  virtual asio::awaitable<StoreOutcome<std::optional<ResourceManagementCacheEnvelope>, Error>> load_cache() = 0;
  virtual asio::awaitable<StoreOutcome<void, Error>> save_cache(ResourceManagementCacheEnvelope envelope) = 0;
  virtual asio::awaitable<StoreOutcome<std::optional<ResourceManagementJournalEnvelope>, Error>> load_journal() = 0;
  virtual asio::awaitable<StoreOutcome<void, Error>> save_journal(ResourceManagementJournalEnvelope envelope) = 0;
  virtual asio::awaitable<StoreOutcome<bool, Error>> set_aside_journal() = 0;
};

// The store's calls on `runtime`'s blocking pool; a job that did not finish is `ProtectedStore`.
std::shared_ptr<ManagementStorePort> blocking_store_port(async::Runtime& runtime,
                                                         std::shared_ptr<ResourceManagementStore> store);
// The store's calls made on the calling task (for tests and tools).
std::shared_ptr<ManagementStorePort> inline_store_port(std::shared_ptr<ResourceManagementStore> store);

// The resource manager's holds command. Absent reply: the manager or its reply has gone.
class ManagementManagerPort {
 public:
  virtual ~ManagementManagerPort() = default;
  virtual asio::awaitable<std::optional<ManagerStatus>> apply_management_holds(ResourceManagementIdentity identity,
                                                                               std::vector<ManagementHold> holds) = 0;
};
std::shared_ptr<ManagementManagerPort> manager_port(ResourceManagerHandle handle);

struct ManagementPorts {
  async::Runtime* runtime = nullptr;
  const async::Clock* clock = nullptr;
  base::Uuid endpoint_id;
  std::shared_ptr<ManagementStorePort> store;
  std::shared_ptr<ManagementManagerPort> manager;  // may be absent
  std::optional<ProjectionSender> projection;      // required
  std::optional<async::WatchReceiver<bool>> shutdown;  // ends a wait for the manager; may be absent
  ResourceLog log;                                 // client log lines
  std::function<base::Uuid()> request_ids;         // fresh request ids
};

// What a tunnel session brings when the server accepted it.
struct SessionStart {
  ResourceManagementIdentity identity;
  base::Uuid session_id;
  OutgoingSender outgoing;
  bool management_capable = false;
  bool restrictions_capable = false;
  bool descriptions_capable = false;
};

struct PendingRequest {
  base::Uuid operation_id;
  async::SteadyTime deadline;
};
using PendingRequests = std::unordered_map<base::Uuid, PendingRequest, UuidHash>;

// One snapshot being paged in.
struct SnapshotFetch {
  base::Uuid request_id;
  async::SteadyTime deadline;
  std::optional<std::string> token;
  std::optional<tunnel_protocol::ResourceManagementSnapshotPage> header;  // the first page, without its items
  std::vector<tunnel_protocol::ResourceManagementItem> items;
  std::unordered_set<std::string> resource_ids;
  bool duplicated = false;  // once two items share an id, every later page is refused too
  OperationIdSet settled;
};

struct ManagementSession {
  ManagementSession(ResourceManagementIdentity who, base::Uuid id, OutgoingSender out, bool management,
                    bool restrictions, bool descriptions)
      : identity(std::move(who)),
        session_id(id),
        outgoing(std::move(out)),
        management_capable(management),
        restrictions_capable(management && restrictions),
        descriptions_capable(management && descriptions) {}

  ResourceManagementIdentity identity;
  base::Uuid session_id;
  OutgoingSender outgoing;
  bool management_capable = false;
  bool restrictions_capable = false;
  bool descriptions_capable = false;
  std::optional<SnapshotFetch> snapshot;
  bool refresh_again = false;
  bool snapshot_confirmed = false;
  OperationIdSet settled_restriction_operations;
  PendingRequests pending_mutation_requests;
  PendingRequests pending_receipt_requests;
};

class ManagementCoordinatorCore {
 public:
  explicit ManagementCoordinatorCore(ManagementPorts ports);
  ManagementCoordinatorCore(const ManagementCoordinatorCore&) = delete;
  ManagementCoordinatorCore& operator=(const ManagementCoordinatorCore&) = delete;

  // Loads the journal; an unreadable one is logged, set aside and replaced by
  // an empty one. Fails (`Store`) only when no journal can be made at all.
  asio::awaitable<Reply<void>> start();

  // A failed start is ended again (its failure to save is logged).
  asio::awaitable<Reply<void>> session_started(SessionStart start);
  // A failure publishes its reason.
  asio::awaitable<void> refresh();
  asio::awaitable<Reply<base::Uuid>> desktop_mutation(tunnel_protocol::ResourceManagementMutation mutation);
  asio::awaitable<Reply<void>> forwarded(base::Uuid session_id, tunnel_protocol::TunnelMessage message);
  void control_plane_unavailable(const base::Uuid& session_id);
  asio::awaitable<void> tick();
  // Whether a pass of tick() could find anything to do: a session with a
  // snapshot or a request waiting for its deadline, or receipts left to ask
  // for. Otherwise the pass is skipped and its timer need not run.
  bool wants_tick() const;

  // Ends the session (all of it when `session_id` is absent): its unanswered
  // mutations wait for a receipt, the journal is saved and "offline" shown.
  // A failed save is logged, still shows "offline", and is `Store`.
  asio::awaitable<Reply<void>> end_session(std::optional<base::Uuid> session_id);

  const ResourceManagementJournalEnvelope& journal() const { return journal_; }
  const ManagementSession* session() const { return session_ ? &*session_ : nullptr; }

 private:
  enum class Queued { Sent, Full, Closed };
  Queued queue(tunnel_protocol::TunnelMessage message);
  void log(std::string_view line) const;
  void publish_reason(std::string reason);
  void publish_pending_operations();
  async::SteadyTime deadline() const;

  asio::awaitable<Reply<void>> start_session(SessionStart start);
  asio::awaitable<Reply<void>> push_restriction_operations();
  asio::awaitable<Reply<void>> request_snapshot();
  asio::awaitable<Reply<void>> snapshot_page(tunnel_protocol::TunnelMessage::ResourceManagementSnapshotPage message);
  asio::awaitable<Reply<void>> complete_snapshot();
  Reply<void> request_error(const tunnel_protocol::TunnelMessage::ResourceManagementRequestError& message);
  asio::awaitable<Reply<void>> settle(bool receipt, const std::string& request_text, const std::string& operation_text,
                                      ResourceOperationPhase phase, std::optional<std::string> code);
  asio::awaitable<Reply<void>> set_phase(base::Uuid operation_id, ResourceOperationPhase phase,
                                         std::optional<std::string> code);
  asio::awaitable<Reply<void>> resume_unfinished_operations();
  // Receipt requests for the identity's "awaiting_receipt" entries that have
  // none registered, in journal order, at most one pass's worth.
  Reply<void> send_missing_receipt_requests();
  Reply<void> send_receipt_request(const base::Uuid& operation_id);
  asio::awaitable<Reply<void>> save(ResourceManagementJournalEnvelope journal);

  ProjectionSender& projection() { return *ports_.projection; }

  ManagementPorts ports_;
  ResourceManagementJournalEnvelope journal_;
  std::optional<ManagementSession> session_;
  std::uint64_t highest_published_generation_ = 0;
};

}  // namespace vpntolvek::resources
