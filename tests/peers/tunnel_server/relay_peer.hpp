#pragma once
// The tunnel server's relay mode, for benches and live demos: it serves one
// agent over WebSocket (wss with a certificate, or ws), publishes one route
// per target through desired-state pages, answers the agent's acks
// "recorded", and turns each TCP client of a target's user port into one
// resource_stream_open on that route. Bytes go both ways within the windows
// each side advertised: the peer sends no more than the agent granted and
// grants the agent a window back as it writes to the client (half the
// window at a time), and it reads a client only with credit of half the
// agent's window (at most a chunk): neither side's sends shrink to the size
// of the other's smallest writes. The agent's
// stream_close ends the client's writing side, its stream_reset the client's
// connection; the client's end of input is a stream_close, its error a reset.
//
//   auto relay = (co_await RelayPeer::bind(runtime, {.origin_ports = {5201}, .tls = cert})).value();
//   auto served = runtime.spawn(relay.serve(stop_rx));        // one agent, until stop or its end
//   // the agent connects to relay.tunnel_url(); clients use relay.user_port(0)
//   co_await relay.wait_routes(10s);                          // every route accepted
//
// Written for throughput, a turn at a time (relay_wire.hpp): every whole
// frame a read of the agent brought is handled before the next read, each
// stream_data's bytes go from where they were read straight to the client's
// queue and its writer is woken once per turn; a client is read for up to
// four messages of credit at once, each message encoded straight into the
// outbox that one writer sends whole; nothing is logged per frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "test_ca.hpp"

namespace vpntolvek::testing {

struct RelayPeerOptions {
  std::vector<std::uint16_t> origin_ports;     // one tcp route to 127.0.0.1:port each
  std::uint32_t window = 1U << 20;             // what each open grants the agent
  std::size_t chunk = 16384;                   // the largest stream_data the peer sends
  std::optional<IssuedCertificate> tls;        // wss when set
  std::string tls13_ciphersuites{};            // the server's order; empty: the client's
  std::uint64_t heartbeat_ms = 30000;          // in the welcome; the peer pings at a third of it
};

struct RelayCounters {
  std::atomic<std::uint64_t> streams_opened{0};
  std::atomic<std::uint64_t> streams_refused{0};
  std::atomic<std::uint64_t> bytes_to_agent{0};
  std::atomic<std::uint64_t> bytes_from_agent{0};
  std::atomic<std::uint64_t> data_to_agent{0};    // stream_data messages, for their mean size
  std::atomic<std::uint64_t> data_from_agent{0};
  std::atomic<std::uint64_t> updates_from_agent{0};
  std::atomic<std::uint64_t> window_violations{0};  // the agent sent more than granted
  // Updates that gave back more of a stream than the peer had sent on it:
  // credit for bytes the agent cannot have written yet.
  std::atomic<std::uint64_t> updates_ahead_of_data{0};
  std::atomic<std::uint64_t> closes_from_agent{0};
  std::atomic<std::uint64_t> resets_from_agent{0};  // stream_reset, or a tunnel_error naming a stream
  std::atomic<std::uint64_t> bytes_to_clients{0};
};

class RelayPeer {
 public:
  // Binds the tunnel listener and one user port per target; tasks go to `runtime`.
  static boost::asio::awaitable<std::optional<RelayPeer>> bind(async::Runtime& runtime, RelayPeerOptions options);

  std::uint16_t tunnel_port() const;
  std::string tunnel_url() const;  // "wss://127.0.0.1:P/tunnel" (or ws)
  std::uint16_t user_port(std::size_t target) const;
  // The route of target `i` as its opens name it.
  std::string resource_id(std::size_t target) const;

  // Serves the first agent that connects; ends when `stop` turns true or the
  // agent's connection ends. False when no agent completed the handshake.
  boost::asio::awaitable<bool> serve(async::WatchReceiver<bool> stop);
  // True once the agent accepted every route, within `limit`.
  boost::asio::awaitable<bool> wait_routes(std::chrono::milliseconds limit);

  const RelayCounters& counters() const;

  struct State;
  explicit RelayPeer(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vpntolvek::testing
