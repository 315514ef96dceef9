/*
 * Plays the server's side of tunnel streams and keeps flow-control totals for each stream id in
 * books_. The sending methods build one message each and return the connection's send result,
 * while next() is where the agent's messages change the totals. The window for send_data()
 * therefore grows only as the caller keeps reading: open a stream, call next() until its result
 * arrives, then send.
 */
#include "data_plane_peer.hpp"

namespace vpntolvek::testing {

namespace msg = tunnel_protocol::messages;
using boost::asio::awaitable;

// Fresh books drop any totals left from an earlier stream with this id. The grant is entered
// before the message leaves, so the agent's first bytes are measured against it.
awaitable<bool> DataPlanePeer::open_plain(std::uint64_t id, std::uint16_t port, std::uint32_t window) {
  books_[id] = StreamBooks{};
  books_[id].granted_to_agent = window;
  TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = id, .target_port = port,
                                     .initial_window_bytes = window}};
  co_return co_await c_->send(open);
}

awaitable<bool> DataPlanePeer::open_resource(std::uint64_t id, std::uint32_t window, std::string resource_id,
                                             std::string deployment_id, std::string revision_id) {
  books_[id] = StreamBooks{};
  books_[id].granted_to_agent = window;
  TunnelMessage open{msg::ResourceStreamOpen{.protocol_version = 1,
                                             .stream_id = id,
                                             .resource_id = std::move(resource_id),
                                             .deployment_id = std::move(deployment_id),
                                             .deployment_generation = 1,
                                             .resource_revision_id = std::move(revision_id),
                                             .resource_revision_number = 1,
                                             .initial_window_bytes = window}};
  co_return co_await c_->send(open);
}

// With 1000 bytes granted and 600 sent, 400 more pass and 401 are refused. Before an accepting
// open result the window is 0, so only empty data passes without `beyond`.
awaitable<bool> DataPlanePeer::send_data(std::uint64_t id, std::span<const std::uint8_t> bytes, bool beyond) {
  auto& b = books_[id];
  if (!beyond && bytes.size() > b.window_left_for_us()) co_return false;
  // Counted before the send and also for `beyond`, so an overrun leaves the window at 0 until
  // updates exceed the total sent.
  b.sent += bytes.size();
  TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = id,
                                     .data = tunnel_protocol::StreamBytes(bytes.begin(), bytes.end())}};
  co_return co_await c_->send(data);
}

awaitable<bool> DataPlanePeer::grant(std::uint64_t id, std::uint32_t bytes) {
  books_[id].granted_to_agent += bytes;
  TunnelMessage update{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = id, .bytes = bytes}};
  co_return co_await c_->send(update);
}

awaitable<bool> DataPlanePeer::flush(std::uint64_t id) {
  TunnelMessage m{msg::StreamFlush{1, id}};
  co_return co_await c_->send(m);
}

// Leaves the books alone: `ended` records how the agent ended the stream, not this side.
awaitable<bool> DataPlanePeer::close(std::uint64_t id) {
  TunnelMessage m{msg::StreamClose{1, id, std::nullopt}};
  co_return co_await c_->send(m);
}

awaitable<bool> DataPlanePeer::reset(std::uint64_t id) {
  TunnelMessage m{msg::StreamReset{1, id, std::nullopt}};
  co_return co_await c_->send(m);
}

awaitable<std::optional<TunnelMessage>> DataPlanePeer::next(milliseconds limit) {
  auto m = co_await c_->read_message(limit);
  if (!m) co_return m;
  if (auto* r = std::get_if<msg::StreamOpenResult>(&m->value)) {
    auto& b = books_[r->stream_id];
    b.opened = r->accepted;
    // Assigned rather than added, as this is the starting window; later updates add to it.
    if (r->accepted) b.granted_to_us = r->initial_window_bytes;
  } else if (auto* d = std::get_if<msg::StreamData>(&m->value)) {
    auto& b = books_[d->stream_id];
    b.received += d->data.size();
    // Compares running totals: with 1000 granted, byte 1001 sets the flag. A later grant does not
    // clear it; reopening the id does.
    if (b.received > b.granted_to_agent) b.violated = true;
    b.received_hash.update(std::span<const std::uint8_t>(d->data.data(), d->data.size()));
  } else if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value)) {
    books_[u->stream_id].granted_to_us += u->bytes;
  } else if (auto* c = std::get_if<msg::StreamClose>(&m->value)) {
    // Without a reason the text is "close " with its trailing space, which comparisons must
    // include.
    books_[c->stream_id].ended = "close " + c->reason.value_or("");
  } else if (auto* r2 = std::get_if<msg::StreamReset>(&m->value)) {
    books_[r2->stream_id].ended = "reset " + r2->reason.value_or("");
  }
  co_return m;
}

}  // namespace vpntolvek::testing
