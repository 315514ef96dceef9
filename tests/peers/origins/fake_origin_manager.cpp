/*
 * Plays the resource manager and the coordinator for tests of resource streams, answering from a
 * list of scripts. Each resolve takes the next call number, which picks its script and travels
 * back as the generation; the later admit carries that number and so finds the same script again.
 * An accepted admit leaves a revocation sender behind, which a test can fire to revoke the stream.
 * The call number, the kept senders and the held resolves sit behind one mutex, which is released
 * before every co_await. Two loops at the end feed these answers, or a fixed coordinator verdict,
 * to command channels.
 */
#include "fake_origin_manager.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

namespace vpntolvek::testing {

namespace asio = boost::asio;

resources::OriginAddress loopback_origin(std::uint16_t port, resources::ResourceOriginScheme scheme) {
  return resources::OriginAddress{{127, 0, 0, 1}, port, scheme};
}

// An empty list becomes one default script, whose absent address makes each resolve report a stale
// route. The list must not stay empty, because script() computes size() - 1.
FakeOriginManager::FakeOriginManager(std::vector<OriginScript> scripts) : scripts_(std::move(scripts)) {
  if (scripts_.empty()) scripts_.emplace_back();
}

std::shared_ptr<FakeOriginManager> FakeOriginManager::to(std::uint16_t port, resources::ResourceOriginScheme scheme) {
  return std::make_shared<FakeOriginManager>(std::vector<OriginScript>{OriginScript{.address = loopback_origin(port, scheme)}});
}

// Clamps to the last script: with two scripts, calls 0, 1 and 2 use scripts 0, 1 and 1. It needs
// no lock, since scripts_ does not change after construction.
const OriginScript& FakeOriginManager::script(std::size_t i) const { return scripts_[std::min(i, scripts_.size() - 1)]; }

std::size_t FakeOriginManager::resolves() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Each successful admit stores exactly one sender, so the size is the number of admitted streams;
// refused ones leave no trace.
std::size_t FakeOriginManager::admitted() const {
  std::lock_guard lock(mutex_);
  return revocations_.size();
}

asio::awaitable<std::optional<resources::ResolveReply>> FakeOriginManager::resolve(base::Uuid session_id,
                                                                                   resources::ResourceStreamRoute) const {
  std::size_t i = 0;
  {
    // The number is taken and advanced under one lock, so two resolves at once cannot share a
    // script position or a generation.
    std::lock_guard lock(mutex_);
    i = calls_++;
  }
  const OriginScript& s = script(i);
  if (s.hold_resolve) {
    auto [tx, rx] = async::Oneshot<int>::create();
    {
      std::lock_guard lock(mutex_);
      // With the sender parked here and never used, the recv below stays pending for as long as
      // the manager keeps it.
      held_.push_back(std::move(tx));
    }
    auto never = co_await rx.recv();
    (void)never;
    co_return std::nullopt;
  }
  if (!s.address) co_return resources::ResolveReply{};
  // The generation is the unclamped call number. With two scripts the third resolve reports
  // generation 2 although it used script 1, and admit's own script() call maps 2 back to script 1.
  co_return resources::ResolveReply{resources::ResolvedOrigin{{}, session_id, *s.address, i, kEpoch}};
}

asio::awaitable<std::optional<resources::AdmitReply>> FakeOriginManager::admit(
    resources::AdmissionRequest request) const {
  {
    std::lock_guard lock(mutex_);
    // Only generations already handed out pass: after two resolves 0 and 1 are accepted and 2 is
    // refused.
    if (request.epoch != kEpoch || request.generation >= calls_) co_return resources::AdmitReply{};
  }
  const OriginScript& s = script(request.generation);
  if (s.admit_gate) {
    // Each admit waits on its own copy of the receiver, so several admits can share one gate. If
    // changed() fails the wait ends and the admission goes on as if the gate had opened.
    auto gate = *s.admit_gate;
    while (!gate.borrow()) {
      auto changed = co_await gate.changed();
      if (!changed) break;
    }
  }
  if (s.refuse_admit) co_return resources::AdmitReply{};
  auto [tx, rx] = async::Watch<std::uint64_t>::create(0);
  // Sent before the receiver is handed out, so the stream finds the value already moved from 0 to
  // 1.
  if (s.revoke_before_admit) tx.send(1);
  {
    std::lock_guard lock(mutex_);
    revocations_.push_back(std::move(tx));
  }
  resources::TunnelMessage::StreamOpenResult result{.protocol_version = 1,
                                         .stream_id = request.stream_id,
                                         .accepted = true,
                                         .error_code = std::nullopt,
                                         .message = std::nullopt,
                                         .initial_window_bytes = request.initial_window};
  co_return resources::AdmitReply{resources::AdmittedStream{result, std::move(rx), request.initial_send_credit}};
}

// The index follows the order of admission, not of resolves: if the first open is refused and the
// second admitted, the second is number 0. An index not admitted yet is ignored.
void FakeOriginManager::revoke_admitted(std::size_t i) const {
  std::lock_guard lock(mutex_);
  if (i < revocations_.size()) revocations_[i].send(1);
}

// The caller keeps *rx alive until this ends. Each command is awaited before the next is received,
// so a held resolve or a closed gate also stalls the commands behind it.
asio::awaitable<void> serve_manager_commands(async::ChannelReceiver<resources::ResourceManagerCommand>* rx,
                                             std::shared_ptr<FakeOriginManager> manager) {
  std::vector<resources::OutgoingSender> outgoing;  // kept: the sessions' manager queues stay open
  for (;;) {
    auto m = co_await rx->recv();
    if (!m) co_return;
    if (auto* bind = std::get_if<resources::command::BindSession>(&*m)) {
      outgoing.push_back(bind->outgoing);
      bind->reply.send(resources::ManagerStatus::ok);
    } else if (auto* resolve = std::get_if<resources::command::ResolveStreamOrigin>(&*m)) {
      auto reply = co_await manager->resolve(resolve->session_id, resolve->route);
      if (reply) resolve->reply.send(std::move(*reply));
    } else if (auto* admit = std::get_if<resources::command::AdmitStream>(&*m)) {
      auto reply = co_await manager->admit(admit->request);
      if (reply) admit->reply.send(std::move(*reply));
    }
  }
}

resources::TunnelMessage resource_stream_open(std::uint64_t stream_id, std::uint32_t initial_window_bytes) {
  return resources::TunnelMessage{
      tunnel_protocol::messages::ResourceStreamOpen{.protocol_version = 1,
                                                    .stream_id = stream_id,
                                                    .resource_id = "a0b1c2d3-0000-4000-8000-000000000001",
                                                    .deployment_id = "a0b1c2d3-0000-4000-8000-000000000002",
                                                    .deployment_generation = 1,
                                                    .resource_revision_id = "a0b1c2d3-0000-4000-8000-000000000003",
                                                    .resource_revision_number = 1,
                                                    .initial_window_bytes = initial_window_bytes}};
}

asio::awaitable<void> answer_coordinator(async::ChannelReceiver<resources::ResourceManagementMessage>* rx,
                                         CoordinatorAnswer answer) {
  for (;;) {
    auto m = co_await rx->recv();
    if (!m) co_return;
    if (auto* started = std::get_if<resources::management_message::SessionStarted>(&*m)) {
      if (answer == CoordinatorAnswer::Accept) {
        started->reply.send(resources::Reply<void>{});
      } else {
        started->reply.send(std::unexpected(
            resources::ResourceManagementError(resources::ResourceManagementErrorKind::Unavailable)));
      }
    }
  }
}

}  // namespace vpntolvek::testing
