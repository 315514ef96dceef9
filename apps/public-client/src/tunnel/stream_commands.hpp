#pragma once
// The command queue of one tunnel stream: what the session hands the stream's
// write pump (Data, Flush, Close, Reset). It is bounded by bytes, not by
// count: Data is accepted while the queued bytes stay within the window the
// agent advertised (the server may not have more in flight), so a server that
// keeps its window never sees a reset however small its chunks are, and one
// that ignores it is reset with memory bounded by the window.
//
//   auto [tx, rx] = StreamCommands::create(window);
//   switch (tx.offer(StreamCommand::data(bytes))) { ... }     // never waits
//   auto next = rx.poll();                                   // a command, the end, or a listener
//
// Small Data is coalesced into the Data queued before it, and repeated
// Flushes into one, so the count of queued entries stays small. A 0-byte Data
// is dropped: it would only ask for a 0-byte window update, which is never
// sent. Once Close or Reset is queued nothing more is accepted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "vpntolvek/async/notify.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

// Data smaller than this joins the Data queued before it when that is
// small too. That bounds the entries (any two neighbours hold at least this
// much) and keeps each copy small: a full-sized payload is never copied to
// join another, since the writer hands the queued payloads to the
// connection as they are, in one gathered write.
inline constexpr std::size_t kCoalesceBelow = 4 * 1024;

enum class StreamCommandKind : std::uint8_t { Data, Flush, Close, Reset };

struct StreamCommand {
  StreamCommandKind kind = StreamCommandKind::Flush;
  tunnel_protocol::StreamBytes data;  // Data only

  static StreamCommand of_data(tunnel_protocol::StreamBytes bytes) {
    return StreamCommand{StreamCommandKind::Data, std::move(bytes)};
  }
  static StreamCommand of(StreamCommandKind kind) { return StreamCommand{kind, {}}; }
};

enum class OfferResult : std::uint8_t { Accepted, Full, Closed };

namespace detail {
struct CommandQueueState;
}

class StreamCommandSender;
class StreamCommandReceiver;

struct StreamCommands {
  // Data beyond `byte_limit` queued bytes is refused (Full).
  static std::pair<StreamCommandSender, StreamCommandReceiver> create(std::size_t byte_limit);
};

// Held by the session (one sender per stream, movable only).
class StreamCommandSender {
 public:
  StreamCommandSender(StreamCommandSender&&) noexcept = default;
  StreamCommandSender& operator=(StreamCommandSender&&) noexcept;
  ~StreamCommandSender();

  OfferResult offer(StreamCommand command) const;

 private:
  friend struct StreamCommands;
  explicit StreamCommandSender(std::shared_ptr<detail::CommandQueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CommandQueueState> s_;
};

// What the write pump found: a command, the end (the sender is gone and the
// queue is empty), or nothing yet and the listener the next offer completes.
struct CommandPoll {
  std::optional<StreamCommand> command;
  bool ended = false;
  std::optional<async::NotifyListener> listener;
};

class StreamCommandReceiver {
 public:
  StreamCommandReceiver(StreamCommandReceiver&&) noexcept = default;
  StreamCommandReceiver& operator=(StreamCommandReceiver&&) noexcept;
  ~StreamCommandReceiver();

  CommandPoll poll();
  // True once Close was queued: the Data before it is written without
  // window updates (the server ended the stream).
  bool closing() const;
  // The bytes of Data queued and closing(), in one look at the queue.
  struct Backlog {
    std::size_t bytes = 0;
    bool closing = false;
  };
  Backlog backlog() const;

 private:
  friend struct StreamCommands;
  explicit StreamCommandReceiver(std::shared_ptr<detail::CommandQueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CommandQueueState> s_;
};

}  // namespace vpntolvek::tunnel
