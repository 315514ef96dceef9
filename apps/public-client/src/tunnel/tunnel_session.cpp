#include "tunnel/tunnel_session.hpp"

#include <concepts>
#include <functional>
#include <limits>
#include <variant>

#include "tunnel/dralvex_session.hpp"
#include "tunnel/management_notices.hpp"
#include "tunnel/resource_stream_registry.hpp"
#include "tunnel/stream_table.hpp"
#include "vpntolvek/async/race.hpp"
#include "vpntolvek/async/moving_deadline.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/timeout.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"

namespace vpntolvek::tunnel {
namespace {

namespace msg = tunnel_protocol::messages;
using tunnel_protocol::StreamErrorCode;
using Kind = net::WebSocketEventKind;

TunnelSessionOutcome protocol_failure() { return outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant}; }
TunnelSessionOutcome network() { return outcome::Transient{TransportErrorCategory::Network}; }
TunnelSessionOutcome heartbeat_timeout() { return outcome::Transient{TransportErrorCategory::HeartbeatTimeout}; }
TunnelSessionOutcome server_unavailable() { return outcome::Transient{TransportErrorCategory::ServerUnavailable}; }

constexpr std::string_view kNotAuthorized = "resource is not authorized";

// Only a stream's own close or reset asks anything of its table once sent;
// the rest of a run (a coroutine call each) need not be shown to it.
bool ends_its_stream(const TunnelMessage& m) {
  return std::holds_alternative<msg::StreamClose>(m.value) || std::holds_alternative<msg::StreamReset>(m.value);
}

bool session_level_notice(const msg::TunnelError& e) {
  return !e.stream_id && (e.code == StreamErrorCode::forbidden || e.code == StreamErrorCode::internal_error);
}

// One lambda per kind (or group of kinds) for std::visit.
template <class... F>
struct Overloads : F... {
  using F::operator()...;
};

template <class M, class... Kinds>
concept OneOf = (std::same_as<M, Kinds> || ...);

// The stream kinds a resource stream or a plain stream may own by their id.
template <class M>
concept StreamKind = OneOf<M, msg::StreamData, msg::StreamFlush, msg::StreamWindowUpdate, msg::StreamClose,
                           msg::StreamReset>;

// The four management kinds the coordinator answers, forwarded whole.
using ManagementKind = std::variant<msg::ResourceManagementSnapshotPageMessage, msg::ResourceManagementRequestError,
                                    msg::ResourceManagementMutationResult, msg::ResourceManagementReceiptResult>;

template <class M, class Variant>
constexpr bool kAlternativeOf = false;
template <class M, class... Kinds>
constexpr bool kAlternativeOf<M, std::variant<Kinds...>> = OneOf<M, Kinds...>;

template <class M>
concept ManagementResult = kAlternativeOf<M, ManagementKind>;

// Kinds no component of the session owns: plain stream opens and their
// results, what only the agent sends, and the handshake's.
template <class M>
concept UnownedKind =
    OneOf<M, msg::StreamOpen, msg::StreamOpenResult, msg::ClientHello, msg::ServerWelcome, msg::ServerReject,
          msg::DralvexObservation, msg::ResourceDesiredStatePageRequest, msg::ResourceAgentAck,
          msg::ResourceRestrictionBatch, msg::ResourceManagementSnapshotRequest,
          msg::ResourceManagementMutationRequest, msg::ResourceManagementReceiptRequest>;

}  // namespace

async::Duration receive_deadline(std::uint64_t heartbeat_interval_ms) {
  using Rep = async::Duration::rep;
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  const Rep per_ms = std::chrono::duration_cast<async::Duration>(std::chrono::milliseconds(1)).count();
  if (heartbeat_interval_ms > static_cast<std::uint64_t>(kMax / per_ms)) return async::Duration::max();
  Rep interval = static_cast<Rep>(heartbeat_interval_ms) * per_ms;
  Rep extra = std::min(interval, std::chrono::duration_cast<async::Duration>(std::chrono::seconds(5)).count());
  Rep total = 0;
  if (__builtin_add_overflow(interval, interval, &total) || __builtin_add_overflow(total, extra, &total)) {
    return async::Duration::max();
  }
  return async::Duration(total);
}

ReadItem classify_read_item(net::WebSocketEvent& event, std::size_t max_message_bytes) {
  switch (event.kind) {
    case Kind::End:
    case Kind::Close:
      return network();
    case Kind::Error: {
      auto kind = event.error ? event.error->kind() : net::WebSocketErrorKind::Network;
      if (kind == net::WebSocketErrorKind::Network || kind == net::WebSocketErrorKind::TimedOut) return network();
      return protocol_failure();
    }
    case Kind::Text:
      return protocol_failure();
    case Kind::Ping:
    case Kind::Pong:
      return std::monostate{};
    case Kind::Binary: {
      // A stream_data's payload stays in the storage it was read into, which
      // it keeps alive: it is not copied out.
      auto decoded =
          tunnel_protocol::decode_tunnel_message(event.data.owner(), event.data.bytes(), max_message_bytes, true);
      if (!decoded) return protocol_failure();
      // A stream's payload is the user's traffic passing through, not a
      // secret of the agent's: its message is released unwiped. Every other
      // kind may carry a token or a credential and stays wiped.
      if (std::holds_alternative<msg::StreamData>(decoded->value)) event.data.declassify();
      return std::move(*decoded);
    }
  }
  return protocol_failure();
}

std::optional<TunnelMessage> refuse_unexpected(const TunnelMessage& message) {
  auto open_refusal = [](std::uint64_t id, std::uint32_t window) {
    return TunnelMessage{msg::StreamOpenResult{.protocol_version = 1,
                                               .stream_id = id,
                                               .accepted = false,
                                               .error_code = StreamErrorCode::forbidden,
                                               .message = std::string(kNotAuthorized),
                                               .initial_window_bytes = window}};
  };
  auto error_refusal = [](std::uint64_t id) {
    return TunnelMessage{msg::TunnelError{.protocol_version = 1,
                                          .stream_id = id,
                                          .code = StreamErrorCode::forbidden,
                                          .message = std::string(kNotAuthorized)}};
  };
  return std::visit(
      [&](const auto& m) -> std::optional<TunnelMessage> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::StreamOpen> || std::is_same_v<M, msg::ResourceStreamOpen>) {
          return open_refusal(m.stream_id, m.initial_window_bytes);
        } else if constexpr (std::is_same_v<M, msg::StreamOpenResult> || std::is_same_v<M, msg::StreamData> ||
                             std::is_same_v<M, msg::StreamClose> || std::is_same_v<M, msg::StreamReset> ||
                             std::is_same_v<M, msg::StreamWindowUpdate> || std::is_same_v<M, msg::StreamFlush>) {
          return error_refusal(m.stream_id);
        } else {
          return std::nullopt;
        }
      },
      message.value);
}

boost::asio::awaitable<void> close_for_shutdown(net::WebSocketConnection& connection, const async::Clock& clock,
                                                async::Duration limit) {
  auto deadline = saturating_deadline(clock.steady_now(), limit);
  (void)co_await connection.close(1001, "service shutdown", clock, deadline);
}

namespace {
boost::asio::awaitable<bool> close_within(net::WebSocketConnection& connection, const async::Clock& clock,
                                          async::Duration limit) {
  co_await close_for_shutdown(connection, clock, limit);
  co_return true;
}
}  // namespace

// ------------------------------------------------------------------ loop

struct TunnelSession::Loop {
  explicit Loop(SessionParams params)
      : p(std::move(params)),
        clock(*p.clock),
        deadline_span(receive_deadline(p.heartbeat_interval_ms)),
        sender(p.connection, p.max_message_bytes, clock, deadline_span) {
    if (p.dralvex) {
      auto& d = *p.dralvex;
      dralvex.emplace(std::move(d.observations), std::move(d.initial_observation), d.overview_enabled,
                      d.connection_id, p.status, clock);
      if (dralvex->started_activated() && p.runtime != nullptr) {
        auto [tx, rx] = async::Channel<TunnelMessage>::create(kDataPlaneQueueCapacity);
        StreamTableConfig config{.target_host = std::string(kDralvexAppHost),
                                 .allowed_ports = {kDralvexAppPort},
                                 .connect_timeout = p.local_connect_timeout,
                                 .max_streams = p.stream_limit,
                                 .initial_window_bytes = p.initial_stream_window,
                                 .writes_at_turn_end = true};  // end_read_turn()
        streams.emplace(*p.runtime, std::move(config), std::move(tx), clock);
        data_plane.emplace(std::move(rx));
      }
    }
    build_registry();
    // Counted by the reader as it answers them: a ping read while the loop
    // is busy, and whose item finds the reader's channel full, counts too.
    p.connection.count_pings(kHeartbeatPingBytes);
  }

  // Open when the manager is bound and the pumps have a queue and a runtime.
  void build_registry() {
    auto& bound = p.bindings.registry;
    if (bound && bound->pump_sender && p.runtime != nullptr) {
      ResourceRegistryConfig config{.session_id = bound->session_id,
                                    .stream_limit = p.stream_limit,
                                    .initial_window_bytes = p.initial_stream_window,
                                    .writes_at_turn_end = true};  // end_read_turn()
      registry.emplace(*p.runtime, std::move(config), resources::manager_origin_port(bound->manager),
                       std::function<void()>{}, *bound->pump_sender, clock);
    } else if (p.runtime != nullptr) {
      registry.emplace(ResourceStreamRegistry::closed(*p.runtime, clock));
    } else {
      registry.reset();
    }
    if (registry && streams) {
      ResourceStreamRegistry* r = &*registry;
      StreamTable* t = &*streams;
      streams->share_ids_with([r](std::uint64_t id) { return r->holds(id); });
      registry->share_ids_with([t](std::uint64_t id) { return t->holds(id); });
    }
  }

  static constexpr std::size_t kDataPlaneQueueCapacity = 1024;

  SessionParams p;
  const async::Clock& clock;
  async::Duration deadline_span;
  MessageSender sender;
  async::SteadyTime last_item_at{};
  async::MovingDeadline receive_timer{clock,
                                      [this] { return item_waiting() ? async::SteadyTime::max() : receive_due(); }};
  // The server's heartbeat: a ping with an 8-byte payload.
  static constexpr std::size_t kHeartbeatPingBytes = 8;
  std::optional<DralvexSession> dralvex;
  // Plain streams: the table and the receiver of its pumps' messages.
  std::optional<StreamTable> streams;
  std::optional<async::ChannelReceiver<TunnelMessage>> data_plane;
  // Notices for the coordinator that found its queue full.
  ManagementNotices notices;
  // Resource streams; absent only without a runtime (no stream can run).
  std::optional<ResourceStreamRegistry> registry;
  bool registry_open() const { return registry && registry->is_open(); }

  bool stopped() const { return p.shutdown.borrow_or(true); }
  // From the last frame the connection's reader took, handled or not (a
  // ping it answered while the loop waited on a component counts).
  async::SteadyTime receive_due() const {
    return saturating_deadline(std::max(last_item_at, p.connection.last_received_at()), deadline_span);
  }
  bool item_waiting() { return p.connection.events().is_readable(); }

  // --------------------------------------------------------------- branches

  async::Branch shutdown_branch() {
    auto b = when_changed(p.shutdown);
    auto inner = b.is_ready;
    b.is_ready = [this, inner] { return stopped() || inner(); };
    return b;
  }
  // Runs only while no received item waits to be handled: an item the reader
  // has taken proves the peer alive. While one waits (a component holds the
  // loop up), the timer waits for good rather than spinning on a passed due.
  // The deadline is asked for at every look, as items come and go. One
  // timer serves every turn's select: a turn arms none and cancels none.
  async::Branch receive_timer_branch() { return receive_timer.branch(); }

  enum class Source {
    Shutdown,
    AckTimer,
    Observation,
    ReceiveTimer,
    OpenFinished,
    ManagerQueue,
    PumpQueue,
    Coordinator,
    Notices,
    DataPlane,
    Read
  };

  using Branches = async::NamedBranches<Source>;

  // The outbound queues of the components, which keep flowing while the
  // session waits on a component.
  void add_outbound(Branches& b) {
    if (p.bindings.registry) {
      b.add(Source::ManagerQueue, when_readable(p.bindings.registry->manager_queue));
      b.add(Source::PumpQueue, when_readable(p.bindings.registry->pump_queue));
    }
    if (p.bindings.coordinator) b.add(Source::Coordinator, when_readable(p.bindings.coordinator->outbound));
    if (p.bindings.coordinator && !notices.empty()) {
      b.add(Source::Notices, when_writable(p.bindings.coordinator->coordinator.request_sender()));
    }
  }

  // Which sources a turn waits on. The branches of one set stay valid while
  // it holds: each looks at its source afresh at every wait.
  unsigned turn_sources() const {
    unsigned key = 0;
    if (dralvex && dralvex->ack_pending()) key |= 1U << 0;
    if (registry_open() && registry->pending_count() > 0) key |= 1U << 1;
    if (p.bindings.registry) key |= 1U << 2;
    if (p.bindings.coordinator) key |= 1U << 3;
    if (p.bindings.coordinator && !notices.empty()) key |= 1U << 4;
    if (data_plane) key |= 1U << 5;
    return key;
  }

  Branches turn_branches() {
    Branches b;
    b.add(Source::Shutdown, shutdown_branch());
    if (dralvex) {
      if (dralvex->ack_pending()) b.add(Source::AckTimer, async::when_due(clock, [this] { return dralvex->ack_deadline(); }));
      b.add(Source::Observation, when_changed(dralvex->observations()));
    }
    b.add(Source::ReceiveTimer, receive_timer_branch());
    if (registry_open() && registry->pending_count() > 0) b.add(Source::OpenFinished, registry->when_open_finished());
    add_outbound(b);
    // The server's messages before the plain streams' output: a flood of
    // pump messages never holds back a ping, a reset or a page.
    b.add(Source::Read, when_readable(p.connection.events()));
    if (data_plane) b.add(Source::DataPlane, when_readable(*data_plane));
    return b;
  }

  // The turn's branches, built again only when the set of sources changed:
  // a turn of the data path builds none.
  Branches* branches_for_turn() {
    const unsigned key = turn_sources();
    if (key != kept_sources) {
      kept_branches = turn_branches();
      kept_sources = key;
    }
    return &kept_branches;
  }
  Branches kept_branches;
  unsigned kept_sources = ~0U;

  // ------------------------------------------------------------- endings

  boost::asio::awaitable<TunnelSessionOutcome> shut_down() {
    co_await close_for_shutdown(p.connection, clock, kStopCloseLimit);
    co_return outcome::Shutdown{};
  }

  // ---------------------------------------------------------------- sends

  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> send(const TunnelMessage& m) {
    auto sent = co_await sender.send(m);
    if (!sent) co_return network();
    co_return std::nullopt;
  }

  // What is queued behind a first message leaves with it, in order: one
  // send for a run of messages instead of one each. A run is bounded so that
  // the other sources keep their turns.
  static constexpr std::size_t kRunMessages = 64;
  static constexpr std::size_t kReadRunItems = 64;
  static constexpr std::size_t kRunPayloadBytes = 256 * 1024;
  // Room for the usual run (a window's chunks) in the run's one allocation.
  static constexpr std::size_t kRunFirstRoom = 8;

  static std::vector<TunnelMessage> run_from(TunnelMessage first, async::ChannelReceiver<TunnelMessage>& queue) {
    std::vector<TunnelMessage> run;
    auto payload = [](const TunnelMessage& m) -> std::size_t {
      const auto* data = std::get_if<TunnelMessage::StreamData>(&m.value);
      return data != nullptr ? data->data.size() : 0;
    };
    run.reserve(kRunFirstRoom);
    std::size_t bytes = payload(first);
    run.push_back(std::move(first));
    queue.try_recv_while(run, [&](const TunnelMessage& next) {
      if (run.size() >= kRunMessages || bytes >= kRunPayloadBytes) return false;
      bytes += payload(next);
      return true;
    });
    return run;
  }

  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> send_run(const std::vector<TunnelMessage>& run) {
    auto sent = co_await sender.send_all(run);
    if (!sent) co_return network();
    co_return std::nullopt;
  }

  // A run of messages from a component queue, or the queue's end.
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> serve_outbound(Source source) {
    if (source == Source::Notices) {
      deliver_notices();
      co_return std::nullopt;
    }
    if (source == Source::ManagerQueue || source == Source::PumpQueue) {
      auto& q = source == Source::ManagerQueue ? p.bindings.registry->manager_queue : p.bindings.registry->pump_queue;
      auto item = q.try_recv();
      if (!item) {
        co_await close_registry();
        co_return std::nullopt;
      }
      const auto run = run_from(std::move(*item), q);
      auto ended = co_await send_run(run);
      if (ended) co_return ended;
      // A pump's own stream_close or stream_reset, once sent, ends its stream.
      if (source == Source::PumpQueue) {
        for (const auto& m : run) {
          if (ends_its_stream(m) && registry_open()) co_await registry->after_send(m);
        }
      }
      co_return std::nullopt;
    }
    auto item = p.bindings.coordinator->outbound.try_recv();
    if (!item) {
      drop_coordinator();
      co_return std::nullopt;
    }
    co_return co_await send(*item);
  }

  // -------------------------------------------------------------- bindings

  boost::asio::awaitable<void> close_registry() {
    if (registry_open()) co_await registry->close_all();
    if (!p.bindings.registry) co_return;
    p.bindings.registry->manager.end_session(p.bindings.registry->session_id);
    p.bindings.registry.reset();
  }
  void drop_coordinator() {
    if (!p.bindings.coordinator) return;
    p.bindings.coordinator->coordinator.session_closed(p.bindings.coordinator->session_id);
    p.bindings.coordinator.reset();
    notices.clear();
  }

  // Waits for a component while the outbound queues keep flowing and the
  // shutdown signal and the receive deadline keep watch. `make_op` starts
  // the operation, anew after each interruption (it must be safe to repeat).
  template <class T, class MakeOp>
  boost::asio::awaitable<std::variant<T, TunnelSessionOutcome>> await_component(MakeOp make_op) {
    using R = std::variant<T, TunnelSessionOutcome>;
    for (;;) {
      Branches b;
      b.add(Source::Shutdown, shutdown_branch());
      b.add(Source::ReceiveTimer, receive_timer_branch());
      add_outbound(b);
      auto op = make_op();
      auto raced = co_await async::race(std::move(op), b.list, async::RaceTie::Branch);
      if (raced.index() == 0) co_return R(std::in_place_index<0>, std::move(std::get<0>(raced)));
      Source source = b.names[std::get<1>(raced)];
      if (source == Source::Shutdown) {
        p.shutdown.borrow_and_update();
        if (!stopped()) continue;
        TunnelSessionOutcome closed = co_await shut_down();
        co_return R(closed);
      }
      if (source == Source::ReceiveTimer) co_return R(heartbeat_timeout());
      std::optional<TunnelSessionOutcome> ended = co_await serve_outbound(source);
      if (ended) co_return R(*ended);
    }
  }

  // ------------------------------------------------------------- routing

  // What handling a received message gives: the outcome that ends the
  // session, or nothing, and the loop reads on.
  using Handled = boost::asio::awaitable<std::optional<TunnelSessionOutcome>>;

  // Who takes a message the server sent: first by the stream it names, then
  // by its kind, one handler each. `route` and the lambdas it visits only
  // choose: what they return is the owner's coroutine, which takes the
  // message (or its part) by value and runs when the read branch awaits it.
  // So a message costs no coroutine frame on its way to its owner, and
  // nothing here may hand a coroutine a reference into `m`, which is gone
  // once `route` returns.
  Handled route(TunnelMessage m) {
    // By stream id first. Resource streams and plain streams share one id
    // space and the stream kinds, so the registry claims a message by the
    // stream it names before the kind is looked at, in two cases:
    // - a tunnel_error naming a stream it holds, or naming any stream once
    //   it is closed (it absorbs them);
    // - data, a flush, a window update, a close or a reset for a stream the
    //   open registry holds. Data, a flush or an update for a stream still
    //   opening is no one's yet: dropped, or "stream not found" from the
    //   stream table of a session that has one.
    switch (registry_claim(m)) {
      case Claim::Stream: return to_registry(std::move(m));
      case Claim::Opening: return streams ? to_streams(std::move(m)) : read_on();
      case Claim::None: break;
    }
    // Then by kind, one handler each; a kind left out does not compile.
    using M = TunnelMessage;
    using Manager = resources::ResourceManagerHandle;
    return std::visit(
        Overloads{
            [&](const M::TunnelError& e) -> Handled {
              if (session_level_notice(e)) return report_session_error(m.kind_name());
              // One message about no stream of ours must not end a session
              // that carries plain streams (every such end stops the agent):
              // the table takes it and changes nothing.
              if (streams) return to_streams(std::move(m));
              if (e.stream_id) return read_on();  // no resource stream holds it: dropped
              return end_with(protocol_failure());
            },
            [&](const M::ResourceStreamOpen&) { return registry ? to_registry(std::move(m)) : refuse(std::move(m)); },
            [&](M::ResourceDesiredStatePage& page) {
              return to_manager(m.kind_name(), &Manager::forward_desired_state_page, std::move(page));
            },
            [&](M::ResourceAgentAckResult& ack) {
              return to_manager(m.kind_name(), &Manager::forward_agent_ack_result, std::move(ack));
            },
            [&](M::ResourceRestrictionBatchResult& batch) {
              return to_manager(m.kind_name(), &Manager::forward_restriction_batch_result, std::move(batch));
            },
            [&](ManagementResult auto& result) {
              return forward_to_management(m.kind_name(), ManagementKind(std::move(result)));
            },
            [&](const M::StateInvalidated& invalidated) { return on_state_invalidated(invalidated.scope); },
            [&](M::DralvexObservationAck& ack) { return dralvex ? on_dralvex_ack(ack) : unclaimed(std::move(m)); },
            [&](M::DralvexPolicyStatus& policy) {
              return dralvex ? on_dralvex_policy(std::move(policy)) : unclaimed(std::move(m));
            },
            [&](M::DralvexOverviewStatus& overview) {
              return dralvex ? on_dralvex_overview(std::move(overview)) : unclaimed(std::move(m));
            },
            [&](StreamKind auto&) { return unclaimed(std::move(m)); },  // not the registry's
            [&](UnownedKind auto&) { return unclaimed(std::move(m)); },
        },
        m.value);
  }

  // What the registry makes of a message by the stream it names: nothing,
  // its stream's, or a stream of its still opening.
  enum class Claim { None, Stream, Opening };

  Claim registry_claim(const TunnelMessage& m) const {
    if (!registry) return Claim::None;
    const ResourceStreamRegistry& r = *registry;
    return std::visit(
        Overloads{
            [&](const msg::TunnelError& e) {
              return e.stream_id && (!r.is_open() || r.holds(*e.stream_id)) ? Claim::Stream : Claim::None;
            },
            [&]<StreamKind K>(const K& x) {
              if (!r.is_open() || !r.holds(x.stream_id)) return Claim::None;
              constexpr bool ends = OneOf<K, msg::StreamClose, msg::StreamReset>;
              return ends || r.is_active(x.stream_id) ? Claim::Stream : Claim::Opening;
            },
            [](const auto&) { return Claim::None; },
        },
        m.value);
  }

  // A message no owner took: the plain streams' table's in a session that
  // has one (it answers for streams it does not hold), else refused, or the
  // end of the session when its kind has no refusal.
  Handled unclaimed(TunnelMessage m) { return streams ? to_streams(std::move(m)) : refuse(std::move(m)); }

  Handled refuse(TunnelMessage m) {
    auto refusal = refuse_unexpected(m);
    // A kind only the agent sends, a handshake kind, or a Dralvex kind in a
    // standard session.
    if (!refusal) co_return protocol_failure();
    co_return co_await send(*refusal);
  }

  static Handled read_on() { co_return std::nullopt; }
  static Handled end_with(TunnelSessionOutcome outcome) { co_return outcome; }

  Handled report_session_error(std::string_view kind) {
    auto report = [](const resources::ResourceManagerHandle& manager, base::Uuid id) {
      return manager.report_session_resource_error(id);
    };
    std::optional<TunnelSessionOutcome> ended = co_await to_manager(kind, report);
    if (ended) co_return ended;
    if (p.bindings.coordinator) {
      notify_management(resources::management_message::ControlPlaneUnavailable{p.bindings.coordinator->session_id});
    }
    co_return std::nullopt;
  }

  Handled on_state_invalidated(tunnel_protocol::StateInvalidationScope scope) {
    if (scope != tunnel_protocol::StateInvalidationScope::contract) {
      notify_management(resources::management_message::RefreshRequested{});
    }
    co_return std::nullopt;
  }

  Handled on_dralvex_ack(msg::DralvexObservationAck ack) {
    std::optional<TunnelSessionOutcome> ended = co_await dralvex->on_ack(ack, sender);
    co_return ended;
  }
  Handled on_dralvex_policy(msg::DralvexPolicyStatus policy) { co_return dralvex->on_policy(policy); }
  Handled on_dralvex_overview(msg::DralvexOverviewStatus overview) {
    dralvex->on_overview(overview);
    co_return std::nullopt;
  }

  // Hands a resource-manager kind to the manager; the session survives a
  // manager that cannot take it. `make_send` starts one send to the manager
  // (made anew when another branch cut the last one short).
  template <class MakeSend>
  Handled to_manager(std::string_view kind, MakeSend make_send) {
    if (!p.bindings.registry) {
      p.status.note_dropped_resource_message(kind, "registry_closed");
      co_return std::nullopt;
    }
    const resources::ResourceManagerHandle manager = p.bindings.registry->manager;
    const base::Uuid id = p.bindings.registry->session_id;
    auto op = [&manager, &make_send, id]() { return make_send(manager, id); };
    auto r = co_await await_component<bool>(std::move(op));
    if (r.index() == 1) co_return std::get<1>(r);
    if (!std::get<0>(r)) {
      p.status.note_dropped_resource_message(kind, "registry_closed");
      co_await close_registry();
    }
    co_return std::nullopt;
  }

  // A kind the manager owns, sent through the handle's `forward` (with a copy
  // of the message for each try).
  template <class Kind>
  using ManagerForward = boost::asio::awaitable<bool> (resources::ResourceManagerHandle::*)(base::Uuid, Kind) const;

  template <class Kind>
  Handled to_manager(std::string_view kind, ManagerForward<Kind> forward, Kind message) {
    auto send = [forward, message = std::move(message)](const resources::ResourceManagerHandle& manager,
                                                        base::Uuid id) { return (manager.*forward)(id, message); };
    return to_manager(kind, std::move(send));
  }

  Handled forward_to_management(std::string_view kind, ManagementKind received) {
    const ManagementKind m = std::move(received);  // a local: the request lambda below refers to it
    if (!p.bindings.coordinator) {
      p.status.note_dropped_resource_message(kind, "no_binding");
      co_return std::nullopt;
    }
    const resources::ManagementRequestSender requests = p.bindings.coordinator->coordinator.request_sender();
    const base::Uuid id = p.bindings.coordinator->session_id;
    // A send cut short by another branch has not delivered its value (nor
    // its reply slot): the next try sends a fresh one.
    std::optional<async::OneshotReceiver<resources::Reply<void>>> reply_rx;
    auto send_request = [this, &requests, &reply_rx, &m, id]() {
      auto slot = async::Oneshot<resources::Reply<void>>::create();
      reply_rx.emplace(std::move(slot.second));
      TunnelMessage message = std::visit([](const auto& x) { return TunnelMessage{TunnelMessage::Value(x)}; }, m);
      return send_after_notices(requests, resources::ResourceManagementMessage{resources::management_message::Forwarded{
                                              id, std::move(message), std::move(slot.first)}});
    };
    auto sent = co_await await_component<bool>(std::move(send_request));
    if (sent.index() == 1) co_return std::get<1>(sent);
    if (!std::get<0>(sent)) {
      p.status.note_dropped_resource_message(kind, "no_binding");
      drop_coordinator();
      co_return std::nullopt;
    }
    auto wait_reply = [&reply_rx]() { return reply_rx->recv(); };
    auto r = co_await await_component<std::optional<resources::Reply<void>>>(std::move(wait_reply));
    if (r.index() == 1) co_return std::get<1>(r);
    auto& answer = std::get<0>(r);
    if (!answer) {
      p.status.note_dropped_resource_message(kind, "no_binding");
      drop_coordinator();
    } else if (!*answer) {
      const auto& text = base::kind_text(resources::kResourceManagementErrorTexts, answer->error().kind());
      p.status.note_dropped_resource_message(kind, text.name);
    }
    co_return std::nullopt;
  }

  // What the coordinator is told goes in the order it happened: a forwarded
  // message waits behind the notices kept for it.
  boost::asio::awaitable<bool> send_after_notices(const resources::ManagementRequestSender& requests,
                                                  resources::ResourceManagementMessage message) {
    const bool delivered = co_await notices.deliver(requests);
    if (!delivered) co_return false;
    co_return co_await requests.send(std::move(message));
  }

  void notify_management(ManagementNotice notice) {
    if (!p.bindings.coordinator) return;
    auto r = notices.post(std::move(notice), p.bindings.coordinator->coordinator.request_sender());
    if (r == async::TrySend::Closed) drop_coordinator();
  }
  void deliver_notices() {
    if (!p.bindings.coordinator) return;
    if (notices.offer(p.bindings.coordinator->coordinator.request_sender()) == async::TrySend::Closed) {
      drop_coordinator();
    }
  }

  // ------------------------------------------------------- resource streams

  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> to_registry(TunnelMessage m) {
    auto routed = co_await registry->handle_message(std::move(m));
    for (const auto& reply : routed.replies) {
      auto ended = co_await send(reply);
      if (ended) co_return ended;
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> serve_open_finished() {
    auto replies = registry->finish_open();
    for (const auto& reply : replies) {
      auto ended = co_await send(reply);
      if (ended) co_return ended;
    }
    co_return std::nullopt;
  }

  // Binds the session before its first read; the shutdown signal and the
  // receive deadline keep watch meanwhile.
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> attach() {
    if (!p.attach) co_return std::nullopt;
    const AttachRequest request = *p.attach;
    auto op = attach_resource_subsystems(request, clock);
    std::vector<async::Branch> watch;
    watch.push_back(shutdown_branch());
    watch.push_back(receive_timer_branch());
    auto raced = co_await async::race(std::move(op), std::move(watch), async::RaceTie::Operation);
    if (raced.index() == 0) {
      p.bindings = std::move(std::get<0>(raced));
      build_registry();
      co_return std::nullopt;
    }
    abandon_attach(request);
    if (std::get<1>(raced) == 1) co_return heartbeat_timeout();
    TunnelSessionOutcome closed = co_await shut_down();
    co_return closed;
  }

  // ---------------------------------------------------------- plain streams

  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> to_streams(TunnelMessage m) {
    auto replies = co_await streams->handle_message(std::move(m));
    for (const auto& reply : replies) {
      auto ended = co_await send(reply);
      if (ended) co_return ended;
    }
    co_return std::nullopt;
  }

  // A run of the pumps' messages: sent, then the table learns of each (a
  // sent stream_close or stream_reset ends that stream).
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> serve_data_plane() {
    auto item = data_plane->try_recv();
    if (!item) co_return std::nullopt;  // the table holds a sender: not reached
    const auto run = run_from(std::move(*item), *data_plane);
    auto ended = co_await send_run(run);
    if (ended) co_return ended;
    for (const auto& m : run) {
      if (ends_its_stream(m)) co_await streams->after_send(m);
    }
    co_return std::nullopt;
  }

  // After a run of received messages: the data the streams held is written
  // to their origins and local targets, and the window updates then due
  // leave in one send, in the same turn.
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> end_read_turn() {
    std::vector<TunnelMessage> updates;
    if (registry_open()) updates = registry->end_turn();
    if (streams) {
      auto more = streams->end_turn();
      updates.insert(updates.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    if (updates.empty()) co_return std::nullopt;
    co_return co_await send_run(updates);
  }

  // The read branch: one item the reader has taken, as far as it goes
  // without a coroutine. What is left is a message for route() to take (or
  // the session's end). The usual message, a stream_data its stream holds
  // for the turn's end, is done here: through route() it cost two coroutine
  // frames and two moves of the message, more than holding it does.
  ReadItem take_one() {
    auto event = p.connection.events().try_recv();
    if (!event) return network();
    last_item_at = std::max(last_item_at, event->received_at);
    ReadItem item = classify_read_item(*event, p.max_message_bytes);
    if (std::holds_alternative<std::monostate>(item)) {
      // The count has stopped at its largest value: one more cannot be told.
      if (event->kind == Kind::Ping && event->data.size() == kHeartbeatPingBytes &&
          p.connection.counted_pings() == std::numeric_limits<std::uint64_t>::max()) {
        return protocol_failure();
      }
      return item;
    }
    if (auto* m = std::get_if<TunnelMessage>(&item); m && held_now(*m)) return std::monostate{};
    return item;
  }

  // A stream_data held by its stream in the caller's call, where route()
  // would have had it held; false when route() must take it.
  bool held_now(TunnelMessage& m) {
    auto* data = std::get_if<msg::StreamData>(&m.value);
    if (data == nullptr) return false;
    switch (registry_claim(m)) {
      case Claim::Stream: return registry->hold_now(*data);
      case Claim::Opening: return false;
      case Claim::None: return streams && streams->hold_now(*data);
    }
    return false;
  }

  // ----------------------------------------------------------------- run

  boost::asio::awaitable<TunnelSessionOutcome> body() {
    last_item_at = clock.steady_now();
    {
      std::optional<TunnelSessionOutcome> ended = co_await attach();
      if (ended) co_return *ended;
    }
    if (dralvex) {
      std::optional<TunnelSessionOutcome> ended = co_await dralvex->start(sender);
      if (ended) co_return *ended;
    }
    for (;;) {
      auto chosen = async::select_biased_kept(branches_for_turn());
      const Source source = co_await std::move(chosen);
      switch (source) {
        case Source::Shutdown:
          p.shutdown.borrow_and_update();
          if (stopped()) {
            TunnelSessionOutcome closed = co_await shut_down();
            co_return closed;
          }
          break;
        case Source::AckTimer:
          co_return server_unavailable();
        case Source::Observation: {
          auto step = co_await dralvex->on_observation_change(sender);
          if (auto* ended = std::get_if<TunnelSessionOutcome>(&step)) co_return *ended;
          if (std::holds_alternative<ActivationFlipped>(step)) {
            // The close waits at most 5 s; a stop meanwhile ends the session as a stop.
            auto close_op = close_within(p.connection, clock, kCloseLimit);
            auto stop_branches = async::just(shutdown_branch());
            auto closed = co_await async::race(std::move(close_op), std::move(stop_branches), async::RaceTie::Operation);
            if (closed.index() == 1 && stopped()) co_return outcome::Shutdown{};
            co_return network();
          }
          break;
        }
        case Source::ReceiveTimer:
          co_return heartbeat_timeout();
        case Source::OpenFinished: {
          std::optional<TunnelSessionOutcome> ended = co_await serve_open_finished();
          if (ended) co_return *ended;
          break;
        }
        case Source::ManagerQueue:
        case Source::PumpQueue:
        case Source::Coordinator:
        case Source::Notices: {
          std::optional<TunnelSessionOutcome> ended = co_await serve_outbound(source);
          if (ended) co_return *ended;
          break;
        }
        case Source::DataPlane: {
          std::optional<TunnelSessionOutcome> ended = co_await serve_data_plane();
          if (ended) co_return *ended;
          break;
        }
        case Source::Read: {
          // What the reader handed over together is handled together, in
          // order, before the next wait: a run of stream_data reaches each
          // stream's writer at once, which writes it in one go and returns
          // its credit in one update. Bounded, so that the other sources
          // keep their turns.
          for (std::size_t handled = 0; handled < kReadRunItems; ++handled) {
            if (handled > 0 && (!item_waiting() || stopped())) break;
            ReadItem item = take_one();
            if (auto* ended = std::get_if<TunnelSessionOutcome>(&item)) co_return *ended;
            if (auto* m = std::get_if<TunnelMessage>(&item)) {
              std::optional<TunnelSessionOutcome> ended = co_await route(std::move(*m));
              if (ended) co_return *ended;
            }
          }
          std::optional<TunnelSessionOutcome> ended = co_await end_read_turn();
          if (ended) co_return *ended;
          break;
        }
      }
    }
  }

  boost::asio::awaitable<SessionEnd> run() {
    TunnelSessionOutcome ended = co_await body();
    // Every way out ends the plain streams; nothing is sent for them.
    if (streams) co_await streams->close_all();
    co_await close_registry();
    drop_coordinator();
    if (dralvex) dralvex->finish();
    co_return SessionEnd{ended, p.connection.counted_pings()};
  }
};

TunnelSession::TunnelSession(SessionParams params) : loop_(std::make_unique<Loop>(std::move(params))) {}
TunnelSession::~TunnelSession() = default;

boost::asio::awaitable<SessionEnd> TunnelSession::run() { return loop_->run(); }

boost::asio::awaitable<std::optional<std::chrono::milliseconds>> TunnelSession::socket_user_timeout() const {
  return loop_->p.connection.tcp_user_timeout();
}

}  // namespace vpntolvek::tunnel
