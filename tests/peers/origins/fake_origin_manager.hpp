#pragma once
// Stand-ins for the resource manager's side of a resource stream and for the
// coordinator's answer to a session's attach.
//
//   auto manager = FakeOriginManager::to(origin.port());           // every route to one origin
//   auto scripted = std::make_shared<FakeOriginManager>(std::vector<OriginScript>{...});
//   registry(..., manager, ...);                                   // as the OriginManagerPort
//   runtime.spawn(serve_manager_commands(&commands_rx, manager));  // behind a ResourceManagerHandle
//   runtime.spawn(answer_coordinator(&requests_rx, CoordinatorAnswer::Accept));
//
// Each open resolves and admits on a task of its own; scripts are used in the
// order the resolves come, the last one repeating. A resolve reports its
// script's index as the generation, and admit refuses a request that does not
// carry the generation and epoch its resolve gave.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "resources/management_coordinator.hpp"
#include "resources/resource_manager.hpp"
#include "resources/resource_origin.hpp"
#include "vpntolvek/async/async.hpp"

namespace vpntolvek::testing {

struct OriginScript {
  std::optional<resources::OriginAddress> address = std::nullopt;  // absent: the route is stale
  bool hold_resolve = false;         // the resolve is never answered
  bool refuse_admit = false;         // the route changed while connecting: admit refuses
  bool revoke_before_admit = false;  // admitted, but its revocation has already fired
  std::shared_ptr<async::WatchReceiver<bool>> admit_gate = nullptr;  // admit waits until it turns true
};

resources::OriginAddress loopback_origin(std::uint16_t port,
                                         resources::ResourceOriginScheme scheme = resources::ResourceOriginScheme::tcp);

class FakeOriginManager final : public resources::OriginManagerPort {
 public:
  static constexpr std::uint64_t kEpoch = 9;

  explicit FakeOriginManager(std::vector<OriginScript> scripts);
  static std::shared_ptr<FakeOriginManager> to(std::uint16_t port, resources::ResourceOriginScheme scheme =
                                                                       resources::ResourceOriginScheme::tcp);

  boost::asio::awaitable<std::optional<resources::ResolveReply>> resolve(
      base::Uuid session_id, resources::ResourceStreamRoute route) const override;
  boost::asio::awaitable<std::optional<resources::AdmitReply>> admit(
      resources::AdmissionRequest request) const override;

  std::size_t resolves() const;
  std::size_t admitted() const;
  // Fires the revocation of the `i`th admitted stream (its route changed).
  void revoke_admitted(std::size_t i) const;

 private:
  const OriginScript& script(std::size_t i) const;

  std::vector<OriginScript> scripts_;
  mutable std::mutex mutex_;
  mutable std::size_t calls_ = 0;
  // Held so the streams' revocation watches stay open.
  mutable std::vector<resources::RevocationSender> revocations_;
  mutable std::vector<async::OneshotSender<int>> held_;
};

// Serves a ResourceManagerHandle's commands with `manager`: binds every
// session, resolves and admits as `manager` does, one command at a time;
// other commands are dropped unanswered. Ends when every sender is gone.
boost::asio::awaitable<void> serve_manager_commands(async::ChannelReceiver<resources::ResourceManagerCommand>* rx,
                                                    std::shared_ptr<FakeOriginManager> manager);

// A resource_stream_open of the fixed test resource (ids in canonical form).
resources::TunnelMessage resource_stream_open(std::uint64_t stream_id, std::uint32_t initial_window_bytes);

enum class CoordinatorAnswer { Accept, Refuse };

// Answers every SessionStarted the coordinator gets; ends when every sender is gone.
boost::asio::awaitable<void> answer_coordinator(async::ChannelReceiver<resources::ResourceManagementMessage>* rx,
                                                CoordinatorAnswer answer);

}  // namespace vpntolvek::testing
