#pragma once
// The Dralvex observer: one task that owns everything the agent knows about
// the local Dralvex installation and the user's decision to enrol it. It runs
// observation cycles on the injected clock, keeps the intent, derives the
// lifecycle, answers the commands of its queue and feeds the tunnel session
// with the latest observation.
//
//   auto started = DralvexObserver::spawn(runtime, clock, options, identity, links);
//   started->handle.status();                     // for the desktop connections
//   started->tunnel_observation.borrow();         // for the tunnel session

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/coordinator_messages.hpp"
#include "dralvex/dralvex_enrollment.hpp"
#include "dralvex/dralvex_errors.hpp"
#include "dralvex/intent_store.hpp"
#include "dralvex/lifecycle.hpp"
#include "dralvex/observer_handle.hpp"
#include "dralvex/site_probe.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::dralvex {

struct DralvexObserverOptions {
  std::chrono::nanoseconds first_retry_delay = std::chrono::seconds(3);
  std::chrono::nanoseconds second_retry_delay = std::chrono::seconds(15);
  std::chrono::nanoseconds observation_period = std::chrono::seconds(60);
  std::chrono::nanoseconds confirmation_delay = std::chrono::seconds(10);
  std::chrono::nanoseconds activation_hold = std::chrono::seconds(120);
  std::chrono::nanoseconds max_period_jitter = std::chrono::seconds(5);
  bool automatic_enrollment = true;
};

// The fixed per-endpoint share of the period: the id's two big-endian halves
// XORed, modulo (max_period_jitter + 1 ns).
std::chrono::nanoseconds period_jitter(const base::Uuid& endpoint_id, std::chrono::nanoseconds max_period_jitter);

// What the tunnel reports to the server, with the status revision it came with.
struct DralvexTunnelObservation {
  std::optional<tunnel_protocol::DralvexObservationStatus> status;
  std::uint64_t sequence = 1;
  bool operator==(const DralvexTunnelObservation&) const = default;
};

// Where the observer leaves what the desktop's operational view shows of the
// local installation, and ends the Dralvex session context that view keeps.
class DralvexObservationSlot {
 public:
  virtual ~DralvexObservationSlot() = default;
  // After every cycle: the status it wrote, whose revision orders the
  // observations (the activation carries the contract).
  virtual void record(const DralvexSnapshot& observation) = 0;
  // Whenever the lifecycle is neither "connected" nor "restricted".
  virtual void clear() = 0;
};

using DralvexPolicyView = std::optional<tunnel_protocol::messages::DralvexPolicyStatus>;

struct DralvexObserverLinks {
  std::shared_ptr<const DralvexLocalSource> source;
  std::shared_ptr<DralvexIntentStore> store;
  std::shared_ptr<const DralvexEnrollmentApi> enrollment;
  auth::RequestSender coordinator;
  async::WatchReceiver<auth::DralvexCredentialStatus> credential_status;
  async::WatchReceiver<auth::ServiceAuthState> standard_state;
  std::optional<async::WatchReceiver<DralvexPolicyView>> policy;
  std::shared_ptr<DralvexObservationSlot> observation_slot;  // may be null
  async::WatchReceiver<bool> shutdown;
};

struct StartedDralvexObserver {
  DralvexObserverHandle handle;
  async::WatchReceiver<DralvexTunnelObservation> tunnel_observation;
  async::JoinHandle<std::expected<void, DralvexObserverError>> task;
};

class DralvexObserver {
 public:
  // Checks the display name (trimmed not empty, under 256 bytes, no control
  // characters), then starts the observer. `clock` must outlive the task.
  static std::expected<StartedDralvexObserver, DralvexObserverError> spawn(
      async::Runtime& runtime, const async::Clock& clock, DralvexObserverOptions options, base::Uuid endpoint_id,
      std::string display_name, DralvexObserverLinks links);

  // The same without the name check.
  static std::expected<StartedDralvexObserver, DralvexObserverError> start(
      async::Runtime& runtime, const async::Clock& clock, DralvexObserverOptions options, base::Uuid endpoint_id,
      std::string display_name, DralvexObserverLinks links);
};

}  // namespace vpntolvek::dralvex
