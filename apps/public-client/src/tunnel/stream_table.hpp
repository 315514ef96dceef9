#pragma once
// The plain streams of one tunnel session: admission of stream_open, the
// connection to the local target (127.0.0.1, port 2080), delivery of the
// server's data, flushes, window updates, closes and resets to the streams,
// the removal of a stream once its own stream_close or stream_reset has been
// sent, and the teardown of everything when the session ends.
//
//   StreamTable table(runtime, config, outgoing_tx, clock);
//   auto replies = co_await table.handle_message(std::move(message));   // send them in order
//   co_await table.after_send(sent);     // every message of the outgoing queue, once sent
//   co_await table.close_all();          // on every way out of the session
//
// Every operation runs on the session task and may hold it up: the local
// connect (up to the connect timeout) and a reset's teardown (about 1 s at
// most). A server stream_close drains off the session task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnel/stream_pumps.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"

namespace vpntolvek::tunnel {

// The local Dralvex web application: the one target of a Dralvex session's
// plain streams.
inline constexpr std::string_view kDralvexAppHost = "127.0.0.1";
inline constexpr std::uint16_t kDralvexAppPort = 2080;

struct StreamTableConfig {
  std::string target_host{kDralvexAppHost};
  std::vector<std::uint16_t> allowed_ports{kDralvexAppPort};
  std::chrono::milliseconds connect_timeout{};
  std::uint64_t max_streams = 0;
  std::uint32_t initial_window_bytes = 0;
  // The caller calls end_turn() after each run of handled messages: the
  // streams' connections and pumps then run on the caller's strand, and
  // their data is held for it and written at the turn's end. A caller that
  // does not goes through the pumps' queues, each stream on a strand of its own.
  bool writes_at_turn_end = false;
};

// Connects to a local target; failures carry "failed to connect local target {host}:{port}".
boost::asio::awaitable<std::expected<net::TcpStream, net::TcpError>> connect_local_target(
    std::string host, std::uint16_t port, const async::Clock& clock, async::SteadyTime deadline,
    bool on_caller_strand = false);

class StreamTable {
 public:
  StreamTable(async::Runtime& runtime, StreamTableConfig config, async::ChannelSender<TunnelMessage> outgoing,
              const async::Clock& clock);
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;
  ~StreamTable();

  boost::asio::awaitable<std::vector<TunnelMessage>> handle_message(TunnelMessage message);
  // A stream_data for an open stream, held for end_turn() in the caller's
  // call as handle_message() holds it: then no reply is due and no stream
  // ends. False, with `data` untouched, when handle_message() must take it.
  bool hold_now(TunnelMessage::StreamData& data);
  boost::asio::awaitable<void> after_send(const TunnelMessage& sent);
  // Writes what the turn's stream_data left held for each stream and gives
  // the window updates that are then due, to be sent (writes_at_turn_end).
  std::vector<TunnelMessage> end_turn();
  boost::asio::awaitable<void> close_all();

  bool holds(std::uint64_t stream_id) const { return open_.contains(stream_id); }
  std::size_t size() const { return open_.size(); }
  // Ids the session's resource streams hold: an open of one is a duplicate.
  void share_ids_with(std::function<bool(std::uint64_t)> other_kind_holds) {
    other_kind_holds_ = std::move(other_kind_holds);
  }

 private:
  boost::asio::awaitable<std::vector<TunnelMessage>> open_stream(TunnelMessage::StreamOpen open);
  std::vector<TunnelMessage> update_window(std::uint64_t id, std::uint32_t bytes, std::vector<StreamHandle>& reset);
  std::vector<TunnelMessage> queue_command(std::uint64_t id, StreamCommand command,
                                           std::vector<StreamHandle>& reset);
  void close_stream(std::uint64_t id, StreamCommandKind kind, std::vector<TunnelMessage>& replies,
                    std::vector<StreamHandle>& reset);
  void start_drain(StreamHandle handle);
  void note_held(std::uint64_t id);

  async::Runtime* runtime_;
  StreamTableConfig config_;
  async::ChannelSender<TunnelMessage> outgoing_;
  std::shared_ptr<RecentWriters> writers_ = std::make_shared<RecentWriters>();
  const async::Clock* clock_;
  std::unordered_map<std::uint64_t, StreamHandle> open_;
  std::function<bool(std::uint64_t)> other_kind_holds_;
  async::JoinSet<void> drains_;
  std::vector<std::uint64_t> held_by_;  // the streams that hold data for end_turn()
};

}  // namespace vpntolvek::tunnel
