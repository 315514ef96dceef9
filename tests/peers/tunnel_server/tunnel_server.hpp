#pragma once
// The tunnel server's side of one connection, for tests: accept (or refuse)
// the upgrade, read the agent's messages decoded by the project's codec, send
// messages and raw frames. Every step has a deadline on the peer's own clock
// (a real one, so that a test's manual clock never holds the peer up), and
// every connection, message, frame and close is written to an event log.
//
// The agent reaches it over wss only: the server's certificate comes from a
// test CA made once per process, and binding points SSL_CERT_FILE at that
// CA, so the agent under test trusts this server and no other.
//
//   auto server = co_await TunnelTestServer::bind(log);
//   auto conn = co_await server->accept(5s);
//   co_await conn->upgrade();
//   auto hello = co_await conn->read_hello();
//   co_await conn->send(welcome("c0ffee00-0000-4000-8000-000000000001", 10000, {...}));

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "raw_ws_server.hpp"
#include "test_ca.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_server.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::testing {

using tunnel_protocol::TunnelMessage;
using std::chrono::milliseconds;

// Time-stamped lines ("accept", "hello caps=a,b", "recv stream_open_result",
// "close 1001 service shutdown", ...), shared by the server and its connections.
class TunnelEventLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  bool contains(std::string_view prefix) const;
  std::size_t count(std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<std::string> lines_;
};

// What the peer read from the agent.
struct PeerRead {
  enum Kind { Message, Ping, Pong, Close, Text, Other, End } kind = End;
  std::optional<TunnelMessage> message;  // Message
  std::uint16_t close_code = 0;          // Close
  std::string close_reason;
  std::string payload;
};

class TunnelPeerConnection {
 public:
  TunnelPeerConnection(net::TlsStream stream, std::shared_ptr<TunnelEventLog> log)
      : raw_(std::move(stream)), log_(std::move(log)) {}

  // Reads the upgrade and answers it: 101 with the right key, or `status`
  // with an empty body. False when the request did not come.
  boost::asio::awaitable<bool> upgrade(int status = 101, milliseconds limit = milliseconds(5000));
  const UpgradeRequest& request() const { return request_; }

  // The next frame from the agent, decoded; pings are answered.
  boost::asio::awaitable<PeerRead> read(milliseconds limit = milliseconds(5000));
  // The next tunnel message, skipping pings and pongs.
  boost::asio::awaitable<std::optional<TunnelMessage>> read_message(milliseconds limit = milliseconds(5000));
  boost::asio::awaitable<std::optional<TunnelMessage::ClientHello>> read_hello(milliseconds limit = milliseconds(5000));

  boost::asio::awaitable<bool> send(const TunnelMessage& message, milliseconds limit = milliseconds(5000));
  boost::asio::awaitable<bool> send_frame(const RawFrame& frame, milliseconds limit = milliseconds(5000));
  boost::asio::awaitable<bool> send_raw(std::string bytes, milliseconds limit = milliseconds(5000));
  boost::asio::awaitable<bool> ping(std::string payload, milliseconds limit = milliseconds(5000));
  boost::asio::awaitable<bool> close(std::uint16_t code, std::string reason, milliseconds limit = milliseconds(5000));
  // Waits for the agent to end the stream; true if it did.
  boost::asio::awaitable<bool> wait_end(milliseconds limit);
  // Ends the TCP stream at once, without a TLS close_notify: the agent reads
  // a cut connection.
  void reset() { raw_.close(); }
  // Ends the connection as a server does after the close handshake: the TLS
  // close_notify (and the agent's, within `limit`), then the TCP stream.
  boost::asio::awaitable<void> finish(milliseconds limit = milliseconds(2000));

 private:
  RawWebSocketPeer raw_;
  std::shared_ptr<TunnelEventLog> log_;
  UpgradeRequest request_;
};

class TunnelTestServer {
 public:
  static boost::asio::awaitable<std::optional<TunnelTestServer>> bind(std::shared_ptr<TunnelEventLog> log,
                                                                      std::string ip = "127.0.0.1");
  std::uint16_t port() const { return listener_.port(); }
  // "wss://127.0.0.1:P/tunnel", or with the host the server was bound to.
  std::string url(std::string_view path = "/tunnel") const;
  // The certificate every server of this process presents (for another
  // server the same tests trust); nullopt when the test CA failed.
  static std::optional<IssuedCertificate> certificate();
  boost::asio::awaitable<std::optional<TunnelPeerConnection>> accept(milliseconds limit = milliseconds(5000));
  const std::shared_ptr<TunnelEventLog>& log() const { return log_; }

 private:
  TunnelTestServer(net::TcpListener listener, std::string host, net::TlsServerContext tls,
                   std::shared_ptr<TunnelEventLog> log)
      : listener_(std::move(listener)), host_(std::move(host)), tls_(std::move(tls)), log_(std::move(log)) {}
  net::TcpListener listener_;
  std::string host_;
  net::TlsServerContext tls_;
  std::shared_ptr<TunnelEventLog> log_;
};

// Message builders with the usual defaults.
TunnelMessage welcome(std::string connection_id, std::uint64_t heartbeat_ms, std::vector<std::string> accepted = {});
TunnelMessage reject(tunnel_protocol::ServerRejectCode code, std::string message = "refused");
// The encoded payload of a message (what one binary frame carries).
std::string encode(const TunnelMessage& message);

}  // namespace vpntolvek::testing
