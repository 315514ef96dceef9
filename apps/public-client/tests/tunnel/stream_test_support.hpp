#pragma once
// What the plain-stream and resource-stream tests share: message builders,
// the next message of a pump queue, and loopback helpers with deadlines of
// real time (the pumps run against real sockets).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel::stream_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using tunnel_protocol::TunnelMessage;

inline const async::Clock &real() { return async::real_clock(); }

inline TunnelMessage data_msg(std::uint64_t id,
                              tunnel_protocol::StreamBytes bytes) {
  return TunnelMessage{tunnel_protocol::messages::StreamData{
      .protocol_version = 1, .stream_id = id, .data = std::move(bytes)}};
}
inline TunnelMessage update_msg(std::uint64_t id, std::uint32_t bytes) {
  return TunnelMessage{tunnel_protocol::messages::StreamWindowUpdate{
      .protocol_version = 1, .stream_id = id, .bytes = bytes}};
}
inline TunnelMessage close_msg(std::uint64_t id) {
  return TunnelMessage{
      tunnel_protocol::messages::StreamClose{1, id, std::nullopt}};
}
inline TunnelMessage reset_msg(std::uint64_t id) {
  return TunnelMessage{
      tunnel_protocol::messages::StreamReset{1, id, std::nullopt}};
}

// The next message the pumps queued within `limit` (nullopt: none came).
inline awaitable<std::optional<TunnelMessage>>
next_out(async::ChannelReceiver<TunnelMessage> &rx,
         async::Duration limit = 5s) {
  auto r = co_await async::timeout(real(), limit, rx.recv());
  if (!r || !*r)
    co_return std::nullopt;
  co_return std::move(**r);
}

inline awaitable<net::TcpStream> accept_one(net::TcpListener &l) {
  auto s = co_await l.accept(real(), async::deadline_after(real(), 5s));
  EXPECT_TRUE(s.has_value());
  co_return std::move(*s);
}

// Everything the peer sends until it closes, or 10 s pass without a byte.
inline awaitable<std::string> read_all(net::TcpStream &s) {
  std::string out;
  std::vector<std::uint8_t> buf(65'536);
  for (;;) {
    auto n =
        co_await s.read_some(buf, real(), async::deadline_after(real(), 10s));
    if (!n)
      co_return out;
    out.append(reinterpret_cast<const char *>(buf.data()), *n);
  }
}

inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &e :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The bytes of message `m` of `size` in a run the server sends, each run's
// bytes different from its neighbours'.
inline tunnel_protocol::StreamBytes turn_pattern(std::size_t m,
                                                 std::size_t size) {
  std::vector<std::uint8_t> chunk(size);
  for (std::size_t i = 0; i < size; ++i)
    chunk[i] = static_cast<std::uint8_t>(((m * size + i) * 2654435761u) >> 13);
  return tunnel_protocol::StreamBytes(chunk.begin(), chunk.end());
}

// The credit the pumps' window updates give back until `quiet` passes
// without a message; summed, since a pump on a strand of its own may give a
// run back in parts.
inline awaitable<std::uint64_t>
queued_credit(async::ChannelReceiver<TunnelMessage> &rx,
              async::Duration quiet = 200ms) {
  std::uint64_t credit = 0;
  while (auto m = co_await next_out(rx, quiet)) {
    if (auto *u = std::get_if<tunnel_protocol::messages::StreamWindowUpdate>(
            &m->value))
      credit += u->bytes;
  }
  co_return credit;
}

// Whether the peer's next bytes are exactly `expected` (5 s per read).
inline awaitable<bool> reads_exactly(net::TcpStream &s,
                                     const std::vector<std::uint8_t> &expected) {
  std::vector<std::uint8_t> got(expected.size());
  std::size_t at = 0;
  while (at < got.size()) {
    auto n = co_await s.read_some(std::span(got).subspan(at), real(),
                                  async::deadline_after(real(), 5s));
    if (!n)
      co_return false;
    at += *n;
  }
  co_return got == expected;
}

// Four messages of 16,000 bytes handled in one turn, by a table or registry
// whose caller ends its turns or not: what the turn's end gives back and
// what comes through the pumps' queue.
struct TurnCase {
  bool at_turn_end;
  std::vector<std::string> turn_updates;
  std::uint64_t queued_credit;
};
inline const TurnCase kTurnCases[] = {{true, {"update 64000"}, 0},
                                      {false, {}, 64'000}};

// Runs a scenario to its end; one that did not complete ends the test program.
template <class T> T run(async::Runtime &runtime, awaitable<T> op) {
  auto r = runtime.block_on(std::move(op));
  if (!r.is_value()) {
    ADD_FAILURE() << "scenario did not complete";
    std::abort();
  }
  return std::move(r.value());
}

} // namespace vpntolvek::tunnel::stream_test
