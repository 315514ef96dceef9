#pragma once
// One tunnel session after its handshake: a select loop that, in fixed
// priority, watches the shutdown signal, the receive deadline, the messages
// the resource components want sent and the received frames; routes every
// received message to its owner; refuses data-plane messages it cannot
// serve; and ends with a TunnelSessionOutcome and its heartbeat count. A
// Dralvex session also reports the local observation and records the
// server's policy and overviews.
//
//   TunnelSession session(std::move(params));
//   SessionEnd end = co_await session.run();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tunnel/dralvex_observation_report.hpp"
#include "tunnel/message_sender.hpp"
#include "tunnel/resource_attach.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_bindings.hpp"
#include "tunnel/tunnel_connector.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/net/websocket_client.hpp"

namespace vpntolvek::tunnel {

// 2 x interval + min(interval, 5 s), saturating at the largest duration.
async::Duration receive_deadline(std::uint64_t heartbeat_interval_ms);

// What only a Dralvex session carries.
struct DralvexSessionParams {
  DralvexObservationReceiver observations;
  DralvexSlotValue initial_observation;  // the value the handshake read
  bool overview_enabled = false;
  base::Uuid connection_id;              // registered when overview_enabled
};

struct SessionParams {
  net::WebSocketConnection connection;
  std::size_t max_message_bytes = 0;
  std::uint64_t heartbeat_interval_ms = 0;
  std::uint64_t stream_limit = 0;
  std::uint32_t initial_stream_window = 0;
  std::chrono::milliseconds local_connect_timeout{};
  ShutdownReceiver shutdown;
  TransportStatus status;
  SessionBindings bindings;
  std::optional<DralvexSessionParams> dralvex;
  const async::Clock* clock = nullptr;
  // Spawns the pumps of plain streams; a session without one has no stream table.
  async::Runtime* runtime = nullptr;
  // Bound before the first frame is read; the result replaces `bindings`.
  std::optional<AttachRequest> attach = std::nullopt;
};

// The close of a stop: 1001 "service shutdown", then the peer's close, the
// end of the stream or a read error, within `limit`.
boost::asio::awaitable<void> close_for_shutdown(net::WebSocketConnection& connection, const async::Clock& clock,
                                                async::Duration limit);

inline constexpr std::chrono::seconds kStopCloseLimit{2};
inline constexpr std::chrono::seconds kCloseLimit{5};

// What one received WebSocket item means before routing: read on (ping,
// pong), a decoded message, or the outcome that ends the read. The item's
// bytes stay wiped on release unless they decoded as a stream_data.
using ReadItem = std::variant<std::monostate, TunnelMessage, TunnelSessionOutcome>;
ReadItem classify_read_item(net::WebSocketEvent& event, std::size_t max_message_bytes);

// The refusal of a data-plane message the session cannot serve; nullopt
// when the kind has none.
std::optional<TunnelMessage> refuse_unexpected(const TunnelMessage& message);

class TunnelSession final : public RunningSession {
 public:
  explicit TunnelSession(SessionParams params);
  ~TunnelSession() override;
  boost::asio::awaitable<SessionEnd> run() override;
  // The TCP_USER_TIMEOUT the kernel holds for the session's socket.
  boost::asio::awaitable<std::optional<std::chrono::milliseconds>> socket_user_timeout() const;

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace vpntolvek::tunnel
