#pragma once
// The session's side of the resource manager's and the management
// coordinator's queues: the handles the connector holds, the messages a
// session sends them, and a session's binding to each. The manager and the
// coordinator implement the receiving side.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

using tunnel_protocol::TunnelMessage;

// ------------------------------------------------------- resource manager

namespace manager_command {
// A tunnel_error without stream id, code forbidden or internal_error.
struct SessionTunnelError {
  base::Uuid session_id;
  tunnel_protocol::StreamErrorCode code{};
  std::string message;
};
struct DesiredStatePage {
  base::Uuid session_id;
  TunnelMessage::ResourceDesiredStatePage page;
};
struct AgentAckResult {
  base::Uuid session_id;
  TunnelMessage::ResourceAgentAckResult result;
};
struct RestrictionBatchResult {
  base::Uuid session_id;
  TunnelMessage::ResourceRestrictionBatchResult result;
};
}  // namespace manager_command

// What a session hands the resource manager.
using SessionManagerCommand =
    std::variant<manager_command::SessionTunnelError, manager_command::DesiredStatePage,
                 manager_command::AgentAckResult, manager_command::RestrictionBatchResult>;

inline constexpr std::size_t kManagerCommandCapacity = 64;
inline constexpr std::size_t kManagerQueueCapacity = 64;
inline constexpr std::size_t kPumpQueueCapacity = 1024;
inline constexpr std::size_t kCoordinatorQueueCapacity = 128;
inline constexpr std::size_t kCoordinatorRequestCapacity = 128;

// The manager handle given to sessions: its command sender and the
// session-ended signal (the id of a session that is gone).
struct ManagerHandles {
  async::ChannelSender<SessionManagerCommand> commands;
  async::WatchSender<std::optional<base::Uuid>> session_ended;
};

// A session's registry side of the manager: open while the session may carry
// resource streams. Messages the manager and the pumps want sent arrive on
// the two receivers.
struct RegistryBinding {
  base::Uuid session_id;
  async::ChannelSender<SessionManagerCommand> commands;
  async::ChannelReceiver<TunnelMessage> manager_queue;
  async::ChannelReceiver<TunnelMessage> pump_queue;
  async::WatchSender<std::optional<base::Uuid>> session_ended;
};

// -------------------------------------------------- management coordinator

// The coordinator's answer to a forwarded message: success, or the name of
// the error it failed with.
using ForwardReply = std::expected<void, std::string>;

// The four management kinds the coordinator answers, whole.
using ForwardedMessage =
    std::variant<TunnelMessage::ResourceManagementSnapshotPage, TunnelMessage::ResourceManagementRequestError,
                 TunnelMessage::ResourceManagementMutationResult, TunnelMessage::ResourceManagementReceiptResult>;

namespace management_message {
// A received management page or result, answered before the session reads on.
struct Forwarded {
  base::Uuid session_id;
  ForwardedMessage message;
  async::OneshotSender<ForwardReply> reply;
};
// A state_invalidated whose scope is not contract.
struct RefreshRequested {};
// A session-level forbidden or internal_error tunnel_error.
struct ControlPlaneUnavailable {
  base::Uuid session_id;
};
}  // namespace management_message

using ManagementMessage = std::variant<management_message::Forwarded, management_message::RefreshRequested,
                                       management_message::ControlPlaneUnavailable>;

struct CoordinatorHandles {
  async::ChannelSender<ManagementMessage> requests;
  // Gets the id of a session that dropped its binding.
  async::WatchSender<std::optional<base::Uuid>> session_closed;
};

// A session's binding to the coordinator: what it forwards, what the
// coordinator posts for it to send, and where it says that it is gone.
struct CoordinatorBinding {
  base::Uuid session_id;
  async::ChannelSender<ManagementMessage> requests;
  async::ChannelReceiver<TunnelMessage> outbound;
  async::WatchSender<std::optional<base::Uuid>> session_closed;
};

// The bindings a session starts with; absent ones mean a closed registry or
// no coordinator binding.
struct SessionBindings {
  std::optional<RegistryBinding> registry;
  std::optional<CoordinatorBinding> coordinator;
};

}  // namespace vpntolvek::tunnel
