#pragma once
// The resource streams of one tunnel session: admission of
// resource_stream_open, the origin opens (route, connection, admission by the
// resource manager, all within 5 s), the pumps of every opened stream, the
// delivery of the server's data, flushes, window updates, closes and resets,
// the removal once a stream's own stream_close or stream_reset was sent, and
// the teardown of everything when the session ends.
//
//   ResourceStreamRegistry registry(runtime, config, manager_port, end_session, pump_tx, clock);
//   auto routed = co_await registry.handle_message(message);   // handled? then send routed.replies
//   select ... registry.when_open_finished() ... -> auto replies = registry.finish_open();
//   co_await registry.after_send(sent);    // every message of the pump queue, once sent
//   auto updates = registry.end_turn();    // after a run of handled messages (writes_at_turn_end)
//   co_await registry.close_all();         // once; the registry then refuses every open
//
// Each open runs as a task of its own, on the strand of the caller that
// handed the registry the open, and so do the connection and the pumps of
// the stream: the caller's turn writes the server's data to an origin that
// keeps up itself (StreamHandle::hold), and end_turn() gives the window
// updates then due. Each open carries a token: its outcome
// counts only while the pending entry of its stream id still holds that
// token, so an open reset and re-opened under the same id never gets the
// first open's connection, nor a result for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "resources/resource_origin.hpp"
#include "tunnel/stream_pumps.hpp"
#include "vpntolvek/async/async.hpp"

namespace vpntolvek::tunnel {

inline constexpr std::chrono::seconds kOriginOpenLimit{5};

struct ResourceRegistryConfig {
  base::Uuid session_id;
  std::uint64_t stream_limit = 0;
  std::uint32_t initial_window_bytes = 0;
  // The caller calls end_turn() after each run of handled messages: the
  // streams' data is then held for it and written at the turn's end. A
  // caller that does not goes through the pumps' queues.
  bool writes_at_turn_end = false;
};

// The result of offering a message: not handled means it concerns no stream
// of this registry and the session treats it as its own rules say.
struct RegistryRouting {
  bool handled = false;
  std::vector<TunnelMessage> replies;
};

class ResourceStreamRegistry {
 public:
  // An open registry. `end_session` tells the resource manager that the
  // session is gone (it does not wait).
  ResourceStreamRegistry(async::Runtime& runtime, ResourceRegistryConfig config,
                         std::shared_ptr<const resources::OriginManagerPort> manager,
                         std::function<void()> end_session, async::ChannelSender<TunnelMessage> pump_queue,
                         const async::Clock& clock);
  // A closed registry: every open is refused as not authorized.
  static ResourceStreamRegistry closed(async::Runtime& runtime, const async::Clock& clock);
  ResourceStreamRegistry(ResourceStreamRegistry&&) noexcept;
  ResourceStreamRegistry& operator=(ResourceStreamRegistry&&) noexcept;
  ~ResourceStreamRegistry();

  bool is_open() const;
  // Whether the id is pending or active here.
  bool holds(std::uint64_t stream_id) const;
  bool is_active(std::uint64_t stream_id) const;
  std::size_t active_count() const;
  std::size_t pending_count() const;
  // Ids the session's plain streams hold: an open of one is a duplicate.
  void share_ids_with(std::function<bool(std::uint64_t)> other_kind_holds);

  boost::asio::awaitable<RegistryRouting> handle_message(TunnelMessage message);
  // A stream_data for an active stream, held for end_turn() in the caller's
  // call as handle_message() holds it: then no reply is due and no stream
  // ends. False, with `data` untouched, when handle_message() must take it.
  bool hold_now(TunnelMessage::StreamData& data);

  // Ready when an origin open has finished; then call finish_open().
  async::Branch when_open_finished();
  std::vector<TunnelMessage> finish_open();

  boost::asio::awaitable<void> after_send(const TunnelMessage& sent);
  // Writes what the turn's stream_data left held for each stream and gives
  // the window updates that are then due, to be sent.
  std::vector<TunnelMessage> end_turn();
  boost::asio::awaitable<void> close_all();

  struct State;

 private:
  explicit ResourceStreamRegistry(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vpntolvek::tunnel
