#pragma once
// The shared record of how the tunnel is doing. One handle per process,
// cheap to copy; the supervisor writes the transport state, the handshake and
// the Dralvex session write the Dralvex parts, the desktop reads snapshots
// and subscribes. Every part has its own lock; nothing awaits under one.
//
//   auto status = TransportStatus::create(data_dir, clock);   // data_dir: the client log's, or nullopt
//   status.begin_attempt(agent_id);
//   status.set_state(TransportState::Connecting);
//   auto rx = status.subscribe();            // sees the next change first

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/dralvex_operational_status.hpp"
#include "tunnel_types/transport.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"

namespace vpntolvek::tunnel {

using tunnel_types::TransportState;

// The status record; a copy of it is the snapshot's `transport`.
struct TransportStatusRecord {
  TransportState state = TransportState::Idle;
  std::uint64_t attempts = 0;
  std::uint64_t transitions = 0;
  std::optional<std::uint64_t> last_backoff_ms;
  std::optional<std::string> last_error_category;
  std::optional<std::uint64_t> latest_rtt_ms;  // nothing sets it
  bool operator==(const TransportStatusRecord&) const = default;
};

// The machine name shown to the desktop: COMPUTERNAME when set and valid
// UTF-8, else the kernel's host name when valid UTF-8, else empty.
std::string machine_name_from_environment();

class TransportStatus {
 public:
  // `log_dir`: the product data directory whose client log receives the
  // transition lines; nullopt writes none.
  static TransportStatus create(std::optional<std::filesystem::path> log_dir, const base::Clock& clock,
                                std::string machine_name = machine_name_from_environment());

  void begin_attempt(const base::Uuid& agent_id);
  void record_failure(const base::Uuid& agent_id, std::string_view category, std::uint64_t cap_ms);
  void set_state(TransportState state);

  TransportStatusRecord record() const;
  std::optional<base::Uuid> agent_id() const;
  async::WatchReceiver<TransportState> state_watch() const;

  desktop_protocol::OperationalSnapshot snapshot() const;
  async::WatchReceiver<desktop_protocol::OperationalSnapshot> subscribe() const;

  // The Dralvex policy watch; publishing changes it only when the value differs.
  async::WatchReceiver<DralvexPolicyState> policy_watch() const;
  void publish_policy(const DralvexPolicyState& policy);

  // The Dralvex status of the snapshot; each publishes the whole snapshot.
  void begin_dralvex_session(const base::Uuid& connection_id, const base::Uuid& agent_id, std::uint64_t contract_id);
  void end_dralvex_connection(const base::Uuid& connection_id);
  void record_dralvex_observation(const desktop_protocol::DralvexSnapshot& observation);
  void clear_dralvex_session();
  void record_dralvex_policy(const DralvexPolicyState& policy);
  bool record_dralvex_overview(const base::Uuid& connection_id, std::uint64_t sequence,
                               const tunnel_protocol::OverviewWire& overview, bool route_ready,
                               std::uint64_t received_at_unix_seconds);

  // One client-log line "resource_message_dropped kind={} reason={}" per
  // kind and reason per minute, when the status has a client log.
  void note_dropped_resource_message(std::string_view kind, std::string_view reason);

  struct Shared;

 private:
  explicit TransportStatus(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  template <class F>
  auto with_operational(F&& change);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vpntolvek::tunnel
