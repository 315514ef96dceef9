#pragma once
// A session's bindings to the resource manager and to the resource
// management coordinator: the handles the connector holds and hands to every
// session, and what a bound session keeps of each (the queues the component
// posts on for the session to send, and the session id it is bound under).
// The manager and the coordinator own the receiving side of their requests.

#include <cstddef>
#include <optional>

#include "resources/management_coordinator.hpp"
#include "resources/resource_manager.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

using tunnel_protocol::TunnelMessage;

// The session's own queues: manager to session, origin pumps to session,
// coordinator to session.
inline constexpr std::size_t kManagerQueueCapacity = 64;
inline constexpr std::size_t kPumpQueueCapacity = 1024;
inline constexpr std::size_t kCoordinatorQueueCapacity = 128;

// A session's registry side of the manager: open while the session may carry
// resource streams. Messages the manager and the pumps want sent arrive on
// the two receivers; the session's end goes to the manager's session-ended
// signal.
struct RegistryBinding {
  base::Uuid session_id;
  resources::ResourceManagerHandle manager;
  async::ChannelReceiver<TunnelMessage> manager_queue;
  async::ChannelReceiver<TunnelMessage> pump_queue;
  // What the origin pumps post on; without it the session carries no
  // resource streams (the registry stays closed).
  std::optional<async::ChannelSender<TunnelMessage>> pump_sender = std::nullopt;
};

// A session's binding to the coordinator (after its SessionStarted was
// answered with success): what it forwards, what the coordinator posts for it
// to send, and the id it tells the coordinator's session-closed watch when it
// drops the binding.
struct CoordinatorBinding {
  base::Uuid session_id;
  resources::ResourceManagementCoordinator coordinator;
  async::ChannelReceiver<TunnelMessage> outbound;
};

// The bindings a session starts with; absent ones mean a closed registry or
// no coordinator binding.
struct SessionBindings {
  std::optional<RegistryBinding> registry;
  std::optional<CoordinatorBinding> coordinator;
};

}  // namespace vpntolvek::tunnel
