#pragma once
// The tunnel server's data plane, for tests and benches: opens plain or
// resource streams, sends data within the window the agent advertised (or
// beyond it, on purpose), window updates, flushes, closes and resets, and
// reads the agent's messages while it keeps each stream's books: the agent
// may send a stream no more bytes than the server granted (the open's window
// plus every update sent), and the server may send no more than the agent
// granted. Received bytes are hashed per stream.
//
//   DataPlanePeer dp(conn);
//   co_await dp.open_resource(1, 256 * 1024);
//   auto m = co_await dp.next();          // accounted; nullopt at the end or after `limit`
//   co_await dp.grant(1, n);              // a stream_window_update the books remember
//   EXPECT_FALSE(dp.stream(1).violated);

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tunnel_server.hpp"
#include "vpntolvek/base/hex.hpp"

namespace vpntolvek::testing {

struct StreamBooks {
  std::uint64_t granted_to_agent = 0;  // what the agent may send us in total
  std::uint64_t received = 0;
  std::uint64_t granted_to_us = 0;     // the agent's advertised window plus its updates
  std::uint64_t sent = 0;
  bool opened = false;                 // an accepting stream_open_result came
  bool violated = false;               // the agent sent more than it was granted
  std::optional<std::string> ended;    // "close <reason>" or "reset <reason>"
  base::Sha256 received_hash;

  std::uint64_t window_left_for_us() const { return granted_to_us > sent ? granted_to_us - sent : 0; }
};

class DataPlanePeer {
 public:
  explicit DataPlanePeer(TunnelPeerConnection& connection) : c_(&connection) {}

  boost::asio::awaitable<bool> open_plain(std::uint64_t id, std::uint16_t port, std::uint32_t window);
  boost::asio::awaitable<bool> open_resource(std::uint64_t id, std::uint32_t window,
                                             std::string resource_id = "a0b1c2d3-0000-4000-8000-000000000001",
                                             std::string deployment_id = "a0b1c2d3-0000-4000-8000-000000000002",
                                             std::string revision_id = "a0b1c2d3-0000-4000-8000-000000000003");
  // Refuses (false, nothing sent) data beyond the agent's window unless `beyond`.
  boost::asio::awaitable<bool> send_data(std::uint64_t id, std::span<const std::uint8_t> bytes, bool beyond = false);
  boost::asio::awaitable<bool> grant(std::uint64_t id, std::uint32_t bytes);
  boost::asio::awaitable<bool> flush(std::uint64_t id);
  boost::asio::awaitable<bool> close(std::uint64_t id);
  boost::asio::awaitable<bool> reset(std::uint64_t id);

  // The agent's next message, entered in the books.
  boost::asio::awaitable<std::optional<TunnelMessage>> next(milliseconds limit = milliseconds(5000));

  StreamBooks& stream(std::uint64_t id) { return books_[id]; }
  TunnelPeerConnection& connection() { return *c_; }

 private:
  TunnelPeerConnection* c_;
  std::map<std::uint64_t, StreamBooks> books_;
};

}  // namespace vpntolvek::testing
