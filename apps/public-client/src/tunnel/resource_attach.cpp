/*
 * Introduces a new session to the coordinator and then the manager, each by the same exchange:
 * create a queue, send its sending end along with a one-shot reply sender, and wait for the answer
 * under a time limit. The receiving end goes into the returned binding only once the answer is
 * good. Either component may be absent from the request, and its binding then stays empty.
 */
#include "tunnel/resource_attach.hpp"

#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/timeout.hpp"

// g++ 12 takes inlined coroutine frames for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {

using boost::asio::awaitable;

namespace {

// Holds the request by reference across its awaits; attach_resource_subsystems owns it by value in
// its own frame, which keeps it alive until this finishes.
awaitable<std::optional<CoordinatorBinding>> bind_coordinator(const AttachRequest& request, const async::Clock& clock) {
  const auto& coordinator = *request.coordinator;
  auto [out_tx, out_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  auto [reply_tx, reply_rx] = async::Oneshot<resources::Reply<void>>::create();
  resources::ResourceManagementMessage started{resources::management_message::SessionStarted{
      resources::SessionStart{.identity = request.identity,
                              .session_id = request.session_id,
                              .outgoing = std::move(out_tx),
                              .management_capable = request.management_capable,
                              .restrictions_capable = request.restrictions_capable,
                              .descriptions_capable = request.descriptions_capable},
      std::move(reply_tx)}};
  const bool sent = co_await coordinator.request_sender().send(std::move(started));
  if (!sent) co_return std::nullopt;
  auto wait = reply_rx.recv();
  auto reply = co_await async::timeout(clock, kAttachReplyLimit, std::move(wait));
  if (!reply) {
    // The start message was already queued, so the coordinator may still act on it after the wait
    // has ended; this tells it that the session is over.
    coordinator.session_closed(request.session_id);  // a late success is dropped
    co_return std::nullopt;
  }
  // Two checks remain after the time limit: whether an answer arrived at all, and whether that
  // answer reports success.
  if (!*reply || !**reply) co_return std::nullopt;
  co_return CoordinatorBinding{request.session_id, coordinator, std::move(out_rx)};
}

awaitable<std::optional<RegistryBinding>> bind_manager(const AttachRequest& request, const async::Clock& clock) {
  const auto& manager = *request.manager;
  auto [manager_tx, manager_rx] = async::Channel<TunnelMessage>::create(kManagerQueueCapacity);
  auto [reply_tx, reply_rx] = async::Oneshot<resources::ManagerStatus>::create();
  resources::ResourceManagerCommand bind{
      resources::command::BindSession{request.binding, std::move(manager_tx), std::move(reply_tx)}};
  const bool sent = co_await manager.command_sender().send(std::move(bind));
  if (!sent) co_return std::nullopt;
  auto wait = reply_rx.recv();
  auto reply = co_await async::timeout(clock, kAttachReplyLimit, std::move(wait));
  if (!reply) {
    manager.end_session(request.session_id);  // a late bind is discarded
    co_return std::nullopt;
  }
  if (!*reply || **reply != resources::ManagerStatus::ok) co_return std::nullopt;
  // Created only after the manager has accepted. The manager was given manager_tx alone; both ends
  // of this second queue stay in the binding.
  auto [pump_tx, pump_rx] = async::Channel<TunnelMessage>::create(kPumpQueueCapacity);
  co_return RegistryBinding{request.session_id, manager, std::move(manager_rx), std::move(pump_rx),
                            std::move(pump_tx)};
}

}  // namespace

awaitable<SessionBindings> attach_resource_subsystems(AttachRequest request, const async::Clock& clock) {
  SessionBindings bound;
  if (request.coordinator) {
    auto coordinator = co_await bind_coordinator(request, clock);
    // Returns with both bindings empty, so the manager never hears of a session the coordinator
    // did not confirm.
    if (!coordinator) co_return bound;
    bound.coordinator = std::move(coordinator);
  }
  if (request.manager) {
    auto registry = co_await bind_manager(request, clock);
    // A failed manager binding still returns the coordinator's. An empty registry means either
    // that it failed or that no manager was requested, so the caller has to compare with its
    // request.
    bound.registry = std::move(registry);
  }
  co_return bound;
}

// An attach cancelled during an await never reaches its timeout branch, which would have told the
// component. Both are signalled here, however far the attach had got. Since attaching takes the
// request by value, the caller must keep a copy for this call.
void abandon_attach(const AttachRequest& request) {
  if (request.coordinator) request.coordinator->session_closed(request.session_id);
  if (request.manager) request.manager->end_session(request.session_id);
}

}  // namespace vpntolvek::tunnel
