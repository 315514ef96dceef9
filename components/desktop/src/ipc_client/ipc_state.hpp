#pragma once
// The desktop app's picture of the agent: the link state, the latest records
// the agent pushed, and the events the bridge has not taken yet. The IPC
// worker is the only writer; the bridge takes copies with `take_view`. Every
// change runs the change notifier once, after the lock is released, on the
// writer's thread.
//
// Two facts outlive a lost connection: the agent version of the last
// successful handshake and the category of the last failure (the update
// hand-over may run while the link is down).

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::ipc_client {

namespace dp = desktop_protocol;

enum class DesktopAvailability : std::uint8_t {
  Connecting,
  Connected,
  ServiceUnavailable,
  UntrustedServer,
  IncompatibleProtocol,
};
// "connecting", "connected", "serviceUnavailable", ... (the page's texts).
std::string_view availability_text(DesktopAvailability availability);

enum class IpcFailureCategory : std::uint8_t { Io, Protocol, IncompatibleProtocol, HandshakeRejected, UntrustedServer };
// "io", "protocol", "incompatible_protocol", "handshake_rejected", "untrusted_server".
std::string_view category_text(IpcFailureCategory category);
// The link state a failure of this category leaves.
DesktopAvailability availability_after(IpcFailureCategory category);

inline constexpr std::size_t kEventQueueLimit = 32;

struct DesktopIpcView {
  DesktopAvailability availability = DesktopAvailability::Connecting;
  bool desktop_update_available = false;
  bool resource_management = false;
  std::optional<dp::ServiceAuthState> auth_state;
  std::optional<dp::DralvexLifecycleSnapshot> dralvex_lifecycle;
  std::optional<dp::OperationalSnapshot> operational_snapshot;
  std::optional<dp::ResourceManagementPageV3> management_page;
  std::vector<dp::DesktopEvent> events;
  std::vector<dp::ResourceDesktopEventV3> resource_events;
  // Kept across disconnects.
  std::optional<std::string> last_agent_binary_version;
  std::optional<IpcFailureCategory> last_failure;
};

class DesktopIpcState {
 public:
  using ChangeNotifier = std::function<void()>;

  explicit DesktopIpcState(ChangeNotifier notifier = {});
  DesktopIpcState(const DesktopIpcState&) = delete;
  DesktopIpcState& operator=(const DesktopIpcState&) = delete;

  // Any state but Connected drops every record and queued event.
  void set_availability(DesktopAvailability availability);
  // A connection that ended with `category`: its link state, and the
  // category remembered.
  void record_failure(IpcFailureCategory category);
  // A completed handshake; an agent version other than ours means an update.
  void mark_connected(std::string_view agent_binary_version, bool resource_management);

  // One received frame read by the negotiated version (2 to 5) and applied;
  // false when it does not read or is a hello (nothing applied, no notice).
  bool apply_server_message(std::uint16_t version, json::Value frame);
  void apply_event(dp::DesktopEvent event);
  void apply_resource_event(dp::ResourceDesktopEventV3 event);

  // Copies of the values; the queued events are moved out.
  DesktopIpcView take_view();

 private:
  void notify() const;
  void clear_received();

  mutable std::mutex mutex_;
  DesktopIpcView view_;
  std::deque<dp::DesktopEvent> events_;
  std::deque<dp::ResourceDesktopEventV3> resource_events_;
  ChangeNotifier notifier_;
};

// True when the frame, read as a ServerMessageV3, is a "management_changed" resource event.
bool is_management_changed_frame(const json::Value& frame);

}  // namespace vpntolvek::ipc_client
