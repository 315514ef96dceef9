/*
 * Opens the tunnel: connects over TLS WebSocket, sends a hello with the access token and the
 * offered capabilities, and turns the server's first message into a ready session or an outcome. A
 * refusal over payload or capabilities closes the connection and starts again on a new one with a
 * shorter list, until next_capability_level has no further step. The waits for connecting,
 * sending, the first message and that close all yield to the shutdown signal. The token lives
 * across these retries and is wiped once no further hello can follow.
 */
#include "tunnel/tunnel_handshake.hpp"

#include <algorithm>
#include <array>

#include "vpntolvek/async/race.hpp"
#include "tunnel/tunnel_session.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"

namespace vpntolvek::tunnel {
namespace {

namespace msg = tunnel_protocol::messages;
using tunnel_protocol::ServerRejectCode;

TunnelSessionOutcome invalid_local() { return outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}; }
TunnelSessionOutcome protocol_failure() { return outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant}; }
TunnelSessionOutcome network() { return outcome::Transient{TransportErrorCategory::Network}; }
TunnelSessionOutcome server_unavailable() { return outcome::Transient{TransportErrorCategory::ServerUnavailable}; }

// The capability each level removes, level 1 first.
constexpr std::array<std::string_view, 8> kRemovedAtLevel = {
    "state_invalidation.v1",
    "custom_http_resources.descriptions_v1",
    "dralvex_overview_v1",
    "custom_http_resources.management_restrictions_v1",
    "custom_http_resources.management_v1",
    "custom_http_resources.restriction_v1",
    "custom_http_resources.cutover_v1",
    "custom_http_resources.v1"};

bool holds(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool accepted(const msg::ServerWelcome& welcome, std::string_view name) {
  return std::find(welcome.accepted_capabilities.begin(), welcome.accepted_capabilities.end(), name) !=
         welcome.accepted_capabilities.end();
}

// With every sender gone there is no value to borrow, and the default of true makes that count as
// a stop.
bool stopped(const ShutdownReceiver& shutdown) { return shutdown.borrow_or(true); }

// A plain change branch would sleep through a stop that was already set and seen, so readiness
// also looks at the current value. The old predicate is copied out first because the new one calls
// it. The branch keeps a pointer to the receiver, which must outlive the wait.
async::Branch stop_branch(ShutdownReceiver& shutdown) {
  auto b = when_changed(shutdown);
  auto inner = b.is_ready;
  ShutdownReceiver* rx = &shutdown;
  b.is_ready = [rx, inner] { return stopped(*rx) || inner(); };
  return b;
}

// Connect, racing the shutdown signal (which wins a tie) and the deadline.
using Connected = std::expected<net::WebSocketConnection, net::WebSocketError>;

// The URL and TLS context are taken by value so they live in the coroutine's own frame; the
// pointer given to connect_websocket points at that copy.
boost::asio::awaitable<Connected> connect(url::Url url, std::optional<net::TlsClientContext> tls,
                                          net::WebSocketOptions options, const async::Clock* clock,
                                          async::SteadyTime deadline) {
  co_return co_await net::connect_websocket(url, tls ? &*tls : nullptr, options, *clock, deadline);
}

// Works through pointers, so the connection and the encoded hello must stay in place until this
// has finished. The error detail is dropped: the caller only needs to know whether the send
// succeeded.
boost::asio::awaitable<bool> send_hello(net::WebSocketConnection* ws, const base::SecretBytes* hello,
                                        const async::Clock* clock, async::SteadyTime deadline) {
  auto sent = co_await ws->send_binary(hello->bytes(), *clock, deadline);
  co_return sent.has_value();
}

// The first message, or the outcome that ended the wait.
using FirstMessage = std::variant<TunnelMessage, TunnelSessionOutcome>;

// Item covers both a tunnel message and an outcome that ended the connection; the FirstMessage
// beside it tells which.
enum class Wait { Shutdown, TimedOut, Item };

// The close after a refused capability list: at most 5 s.
boost::asio::awaitable<bool> close_briefly(net::WebSocketConnection* ws, const async::Clock* clock) {
  co_await close_for_shutdown(*ws, *clock, kCloseLimit);
  co_return true;
}

}  // namespace

// A Dralvex grant whose slot is empty or not activated offers nothing at all, and the hello then
// goes out with an empty list.
std::vector<std::string_view> build_capability_list(credentials::AuthSource source, const DralvexSlotValue& slot) {
  if (source == credentials::AuthSource::Standard) {
    return {tunnel_protocol::standard_capabilities.begin(), tunnel_protocol::standard_capabilities.end()};
  }
  if (slot && slot->activated()) {
    return {tunnel_protocol::dralvex_capabilities.begin(), tunnel_protocol::dralvex_capabilities.end()};
  }
  return {};
}

// Levels add up: level 2 removes the first two table entries, state_invalidation.v1 and
// custom_http_resources.descriptions_v1, and level 0 removes nothing. A name missing from the
// table is allowed at every level.
bool capability_allowed_at_level(std::uint8_t level, std::string_view capability) {
  for (std::uint8_t i = 0; i < level && i < kRemovedAtLevel.size(); ++i) {
    if (kRemovedAtLevel[i] == capability) return false;
  }
  return true;
}

// Picks the level to retry with after a refusal at this one, or nothing when giving up. The result
// is always higher than the input and at most 8, which is what ends the retry loop. Levels 0 and 1
// step on without looking at what was offered.
std::optional<std::uint8_t> next_capability_level(std::uint8_t level, std::span<const std::string_view> offered) {
  switch (level) {
    case 0: return 1;
    case 1: return 2;
    case 2:
      // Level 3 would change nothing for a list without dralvex_overview_v1, so such a list jumps
      // straight to level 4, provided it still holds the capability removed there.
      if (holds(offered, "dralvex_overview_v1")) return 3;
      if (holds(offered, "custom_http_resources.management_restrictions_v1")) return 4;
      return std::nullopt;
    default:
      // This guard also keeps the table index below in range: level 7 reads the last entry, index
      // 7, and level 8 would read past the end.
      if (level >= 8) return std::nullopt;
      // Levels 3 to 7 go on when the capability the next level removes is still offered.
      if (holds(offered, kRemovedAtLevel[level])) return static_cast<std::uint8_t>(level + 1);
      return std::nullopt;
  }
}

// Separates failures worth a plain retry from those needing another step first. Of the HTTP
// answers to the upgrade, 401 asks for a fresh token, 403 for a new sign-in, 426 for an update,
// while 429 and 500 to 599 count as a server that is unavailable for now. Any other status, 404
// for instance, is a protocol failure.
TunnelSessionOutcome classify_connect_error(const net::WebSocketError& error) {
  switch (error.kind()) {
    case net::WebSocketErrorKind::Network:
    case net::WebSocketErrorKind::Closed:
      return network();
    case net::WebSocketErrorKind::TimedOut:
      return server_unavailable();
    case net::WebSocketErrorKind::InvalidRequest:
      return invalid_local();
    case net::WebSocketErrorKind::HttpStatus: {
      auto status = error.status();
      if (status == 401) return outcome::RefreshAccess{};
      if (status == 403) return outcome::ReauthRequired{};
      if (status == 426) return outcome::UpdateRequired{};
      if (status == 429 || (status >= 500 && status <= 599)) return server_unavailable();
      return protocol_failure();
    }
    case net::WebSocketErrorKind::Protocol:
      return protocol_failure();
  }
  return protocol_failure();
}

// The first two codes get here only after the capability fallback has run out of levels; before
// that open_tunnel_session answers them with a retry.
TunnelSessionOutcome reject_outcome(ServerRejectCode code) {
  switch (code) {
    case ServerRejectCode::invalid_payload:
    case ServerRejectCode::unsupported_capability:
      return invalid_local();
    case ServerRejectCode::unsupported_version: return outcome::UpdateRequired{};
    case ServerRejectCode::auth_failed: return outcome::RefreshAccess{};
    case ServerRejectCode::reauth_required: return outcome::ReauthRequired{};
    case ServerRejectCode::control_plane_unavailable:
    case ServerRejectCode::internal_error:
      return server_unavailable();
  }
  return invalid_local();
}

// Serves both as a settings check, where the result is dropped, and as the source of the parsed
// URL for the attempt.
std::expected<url::Url, TunnelSessionOutcome> check_tunnel_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(invalid_local());
  // Not even plain ws on loopback: any local user may bind the port first
  // and would read the access token sent in the upgrade.
  if (parsed->scheme() != "wss") return std::unexpected(invalid_local());
  return std::move(*parsed);
}

namespace {

// Reads until the first tunnel message, the deadline or a stop.
boost::asio::awaitable<std::pair<Wait, FirstMessage>> read_first(net::WebSocketConnection& ws,
                                                                  ShutdownReceiver& shutdown,
                                                                  const async::Clock& clock,
                                                                  async::SteadyTime deadline, std::size_t max_bytes) {
  for (;;) {
    // Order is priority: a stop beats the deadline, and the deadline beats a message that is ready
    // at the same moment. The deadline is a fixed point in time, so going round the loop does not
    // extend it.
    auto waiting = async::select_biased(stop_branch(shutdown), async::when_due(clock, deadline),
                                        when_readable(ws.events()));
    std::size_t which = co_await std::move(waiting);
    if (which == 0) {
      // Marks the change as seen; otherwise the same change would keep this branch ready and the
      // loop would spin. A change that leaves the value false is not a stop, and reading goes on.
      shutdown.borrow_and_update();
      if (stopped(shutdown)) co_return std::pair{Wait::Shutdown, FirstMessage(outcome::Shutdown{})};
      continue;
    }
    if (which == 1) co_return std::pair{Wait::TimedOut, FirstMessage(server_unavailable())};
    auto event = ws.events().try_recv();
    // Readable but with nothing to take means the event queue has ended, so the connection is
    // gone.
    if (!event) co_return std::pair{Wait::Item, FirstMessage(network())};
    // An item that is neither a message nor an outcome is dropped and the wait continues under the
    // same deadline.
    ReadItem item = classify_read_item(*event, max_bytes);
    if (auto* m = std::get_if<TunnelMessage>(&item)) co_return std::pair{Wait::Item, FirstMessage(std::move(*m))};
    if (auto* o = std::get_if<TunnelSessionOutcome>(&item)) co_return std::pair{Wait::Item, FirstMessage(*o)};
  }
}

}  // namespace

// The arguments are taken by value because the operation is lazy and may start after the caller's
// own objects are gone. The clock and runtime are still plain pointers and must outlive the
// attempt and the session it returns.
boost::asio::awaitable<ConnectResult> open_tunnel_session(ConnectorInputs inputs, AccessGrant grant,
                                                          ShutdownReceiver shutdown) {
  using R = ConnectResult;
  const auto& config = inputs.config;
  const async::Clock& clock = *inputs.clock;
  if (!check_connector_settings(config, inputs.endpoint_id)) co_return std::unexpected(invalid_local());
  auto url = check_tunnel_url(config.tunnel_url);
  CO_RETURN_IF_ERROR(url);
  if (stopped(shutdown)) co_return std::unexpected(TunnelSessionOutcome(outcome::Shutdown{}));
  const bool dralvex = grant.auth_source == credentials::AuthSource::Dralvex;
  if (dralvex) inputs.status.publish_policy(policy_state::None{});
  // Read once and kept for the whole attempt, so the capability list and the session's initial
  // observation come from the same value even if a newer one arrives during the handshake.
  DralvexSlotValue slot = inputs.observations.borrow();
  const std::vector<std::string_view> full = build_capability_list(grant.auth_source, slot);
  const std::size_t max_bytes = static_cast<std::size_t>(config.max_tunnel_message_bytes);
  // Starts at 0 for each attempt, so a fallback reached earlier is not remembered. As the level
  // only rises, up to 8, one attempt opens at most nine connections.
  std::uint8_t level = 0;

  for (;;) {
    // Connect.
    auto deadline = saturating_deadline(clock.steady_now(), config.ws_connect_timeout);
    auto context = net::TlsClientContext::create();
    CO_RETURN_IF_ERROR(context, network());
    std::optional<net::TlsClientContext> tls(std::move(*context));
    // The session runs in this task and is the connection's one user: on one
    // strand, its sends go to the connection in its own call.
    net::WebSocketOptions options{
        .max_message_bytes = max_bytes, .tcp_user_timeout = std::nullopt, .on_caller_strand = true};
    auto connecting = connect(*url, tls, options, &clock, deadline);
    auto stop_branches = async::just(stop_branch(shutdown));
    // Index 0 holds the connection result, index 1 means the stop won. On a tie the stop is taken,
    // and a connection that was just made is not used.
    auto raced = co_await async::race(std::move(connecting), std::move(stop_branches), async::RaceTie::Branch);
    if (raced.index() == 1) co_return std::unexpected(TunnelSessionOutcome(outcome::Shutdown{}));
    Connected connected = std::move(std::get<0>(raced));
    if (!connected) {
      if (connected.error().kind() == net::WebSocketErrorKind::TimedOut) co_return std::unexpected(server_unavailable());
      co_return std::unexpected(classify_connect_error(connected.error()));
    }
    net::WebSocketConnection ws = std::move(*connected);

    // Hello.
    std::vector<std::string_view> offered;
    // Filters the full list afresh instead of shrinking the last one. The result is also what
    // next_capability_level judges, so it must match what the hello really carries.
    for (auto name : full) {
      if (capability_allowed_at_level(level, name)) offered.push_back(name);
    }
    auto hello = tunnel_protocol::encode_client_hello(grant.access_token.view(), config.client_version, offered,
                                                      std::nullopt, max_bytes);
    CO_RETURN_IF_ERROR(hello, invalid_local());
    {
      // Sending and waiting for the answer have separate limits. With a handshake timeout of 10 s,
      // the send may take 10 s and the first message another 10 s.
      auto send_deadline = saturating_deadline(clock.steady_now(), config.ws_handshake_timeout);
      auto sending = send_hello(&ws, &*hello, &clock, send_deadline);
      auto stop_branches = async::just(stop_branch(shutdown));
      auto sent = co_await async::race(std::move(sending), std::move(stop_branches), async::RaceTie::Branch);
      // Must come after the race, since send_hello reads these bytes through a pointer.
      hello = base::SecretBytes();  // wiped now, whatever happens next
      if (sent.index() == 1) {
        co_await close_for_shutdown(ws, clock, kStopCloseLimit);
        co_return std::unexpected(TunnelSessionOutcome(outcome::Shutdown{}));
      }
      if (!std::get<0>(sent)) {
        // A send that fails while the agent is stopping is reported as the stop, not as a network
        // error that would call for a reconnect.
        if (stopped(shutdown)) co_return std::unexpected(TunnelSessionOutcome(outcome::Shutdown{}));
        co_return std::unexpected(network());
      }
    }

    // The server's first message.
    auto first_deadline = saturating_deadline(clock.steady_now(), config.ws_handshake_timeout);
    auto reading = read_first(ws, shutdown, clock, first_deadline, max_bytes);
    auto [wait, first] = co_await std::move(reading);
    if (wait == Wait::Shutdown) {
      co_await close_for_shutdown(ws, clock, kStopCloseLimit);
      co_return std::unexpected(TunnelSessionOutcome(outcome::Shutdown{}));
    }
    if (auto* ended = std::get_if<TunnelSessionOutcome>(&first)) co_return std::unexpected(*ended);
    TunnelMessage message = std::move(std::get<TunnelMessage>(first));

    if (auto* reject = std::get_if<msg::ServerReject>(&message.value)) {
      // Only these two codes can be cured by offering less. Other codes, and these two once no
      // level is left, fall through to reject_outcome below.
      if (reject->code == ServerRejectCode::invalid_payload || reject->code == ServerRejectCode::unsupported_capability) {
        if (auto next = next_capability_level(level, offered)) {
          // Outside a stop the close waits at most 5 s; a stop meanwhile ends the attempt.
          auto closing = close_briefly(&ws, &clock);
          auto stop_branches = async::just(stop_branch(shutdown));
          // On a tie the close counts as finished, which is why the stop flag is checked again
          // before another connection is opened.
          auto closed = co_await async::race(std::move(closing), std::move(stop_branches), async::RaceTie::Operation);
          if (closed.index() == 1 || stopped(shutdown)) {
            co_return std::unexpected(TunnelSessionOutcome(outcome::Shutdown{}));
          }
          // A first refusal at level 0 leads to a hello without state_invalidation.v1, and a
          // second one to a hello that also lacks custom_http_resources.descriptions_v1.
          level = *next;
          continue;
        }
      }
    }
    // It can't be wiped earlier, because a retry above encodes it into the next hello.
    grant.access_token = base::SecretString();  // no longer needed: wiped
    if (auto* reject = std::get_if<msg::ServerReject>(&message.value)) co_return std::unexpected(reject_outcome(reject->code));
    auto* welcome = std::get_if<msg::ServerWelcome>(&message.value);
    if (!welcome) co_return std::unexpected(protocol_failure());
    // This id becomes the session id of the bindings and of the Dralvex session, so a missing or
    // nil one is refused before anything is bound to it.
    auto connection_id = base::parse_uuid(welcome->connection_id);
    if (!connection_id || connection_id->is_nil()) co_return std::unexpected(protocol_failure());
    // A send that makes no progress for the receive deadline ends the
    // connection in the kernel, as silence from the server ends the session.
    const auto user_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(receive_deadline(welcome->heartbeat_interval_ms));
    const bool limited = co_await ws.set_tcp_user_timeout(user_timeout);
    if (!limited) co_return std::unexpected(network());

    // Takes over the connection and the shutdown receiver; neither may be used in this function
    // after this point.
    SessionParams params{.connection = std::move(ws),
                         .max_message_bytes = max_bytes,
                         .heartbeat_interval_ms = welcome->heartbeat_interval_ms,
                         .stream_limit = config.max_tunnel_streams,
                         .initial_stream_window = config.initial_stream_window_bytes,
                         .local_connect_timeout = config.local_connect_timeout,
                         .shutdown = std::move(shutdown),
                         .status = inputs.status,
                         .bindings = {},
                         .dralvex = std::nullopt,
                         .clock = &clock,
                         .runtime = inputs.runtime};
    // The manager is bound only if the server accepted custom_http_resources.v1. The coordinator
    // is bound without that condition and is told through the flags below what the server
    // accepted.
    const bool manager_bound = accepted(*welcome, "custom_http_resources.v1") && inputs.manager && inputs.endpoint_id;
    const bool coordinator_bound = inputs.coordinator && inputs.endpoint_id;
    // With neither side to bind, attach stays empty.
    if (manager_bound || coordinator_bound) {
      const resources::StoreSubject subject{grant.subject};
      AttachRequest attach{
          .session_id = *connection_id,
          .coordinator = coordinator_bound ? inputs.coordinator : std::nullopt,
          .identity = resources::ResourceManagementIdentity{subject, *inputs.endpoint_id, grant.agent_id,
                                                            grant.auth_source},
          .management_capable = accepted(*welcome, "custom_http_resources.management_v1"),
          .restrictions_capable = accepted(*welcome, "custom_http_resources.management_restrictions_v1"),
          .descriptions_capable = accepted(*welcome, "custom_http_resources.descriptions_v1"),
          .manager = manager_bound ? inputs.manager : std::nullopt,
          .binding = resources::SessionBinding{.session_id = *connection_id,
                                               .subject = subject,
                                               .agent_id = grant.agent_id,
                                               .endpoint_id = *inputs.endpoint_id,
                                               .auth_source = grant.auth_source,
                                               .restriction_capability =
                                                   accepted(*welcome, "custom_http_resources.restriction_v1")}};
      params.attach.emplace(std::move(attach));
    }
    if (dralvex) {
      const auto* tenant = std::get_if<credentials::DralvexSubject>(&grant.subject);
      // Acceptance alone is not enough: the status needs the contract id, which only a Dralvex
      // subject carries. Without it the session still runs, with the overview off.
      bool overview = accepted(*welcome, "dralvex_overview_v1") && tenant != nullptr;
      if (overview) inputs.status.begin_dralvex_session(*connection_id, grant.agent_id, tenant->contract_id);
      params.dralvex = DralvexSessionParams{.observations = inputs.observations,
                                            .initial_observation = slot,
                                            .overview_enabled = overview,
                                            .connection_id = *connection_id};
    }
    // The session is only built here; nothing more is read or sent until its owner awaits run().
    co_return R(std::make_unique<TunnelSession>(std::move(params)));
  }
}

}  // namespace vpntolvek::tunnel
