#include "tunnel/stream_pumps.hpp"

// g++ 12 takes the coroutine frames of the pumps, inlined into their spawn,
// for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tunnel/wire_text.hpp"

namespace vpntolvek::tunnel {

namespace msg = tunnel_protocol::messages;
using boost::asio::awaitable;

struct StreamHandle::Parts {
  std::uint64_t id = 0;
  StreamCommandSender commands;
  StreamCredit credit;
  async::WatchSender<bool> read_stop;
  async::WatchSender<bool> write_stop;
  async::JoinHandle<void> read_pump;
  async::JoinHandle<void> write_pump;
};

namespace {

// A stop signal is set when it holds true or its sender is gone.
bool is_set(const async::WatchReceiver<bool>& stop) { return stop.sender_gone() || stop.borrow(); }

struct ReadPump {
  std::uint64_t id;
  std::shared_ptr<StreamConnection> connection;
  async::ChannelSender<TunnelMessage> outgoing;
  StreamCredit credit;
  async::WatchReceiver<bool> stop;
  async::WatchSender<bool> stop_writer;  // a revocation ends the writer too
  std::optional<RevocationReceiver> revocation;
  const PumpTexts* texts;
  const async::Clock* clock;
};

struct WritePump {
  std::uint64_t id;
  std::shared_ptr<StreamConnection> connection;
  async::ChannelSender<TunnelMessage> outgoing;
  StreamCommandReceiver commands;
  std::uint32_t advertised_window;
  async::WatchReceiver<bool> stop;
  const PumpTexts* texts;
  const async::Clock* clock;
};

enum class Woke { Stop, Revoked, Ready };

bool revoked(const std::optional<RevocationReceiver>& r) { return r && (r->has_changed() || r->sender_gone()); }

// Waits for `ready`, the stop signal first and the revocation second.
awaitable<Woke> wait_for(async::WatchReceiver<bool>& stop, std::optional<RevocationReceiver>& revocation,
                         async::Branch ready) {
  std::vector<async::Branch> branches;
  branches.push_back(when_changed(stop));
  if (revocation) branches.push_back(when_changed(*revocation));
  branches.push_back(std::move(ready));
  auto chosen = async::detail::select_branches(std::move(branches), true);
  const std::size_t index = co_await std::move(chosen);
  if (index == 0) co_return Woke::Stop;
  if (revocation && index == 1) co_return Woke::Revoked;
  co_return Woke::Ready;
}

// Posts on the outgoing queue, waiting for room; false (the message dropped)
// when the stop signal is set first or the session is gone.
awaitable<bool> post(async::ChannelSender<TunnelMessage>& outgoing, async::WatchReceiver<bool>& stop,
                     TunnelMessage message) {
  for (;;) {
    if (is_set(stop)) co_return false;
    if (auto permit = outgoing.try_reserve()) co_return permit->send(std::move(message));
    if (outgoing.is_closed()) co_return false;
    std::optional<RevocationReceiver> none;
    auto woke = co_await wait_for(stop, none, when_writable(outgoing));
    (void)woke;  // the loop looks again
  }
}

TunnelMessage reset_message(std::uint64_t id, std::string reason) {
  return TunnelMessage{msg::StreamReset{.protocol_version = 1, .stream_id = id, .reason = std::move(reason)}};
}

// The pumps post through these, which build the message in a frame of their
// own that lives only while posting: a message (288 bytes) built in a pump's
// own body would stay in the pump's frame all the stream's idle life.
awaitable<bool> post_reset(async::ChannelSender<TunnelMessage>& outgoing, async::WatchReceiver<bool>& stop,
                           std::uint64_t id, std::string reason) {
  TunnelMessage reset = reset_message(id, std::move(reason));
  co_return co_await post(outgoing, stop, std::move(reset));
}

awaitable<bool> post_close(async::ChannelSender<TunnelMessage>& outgoing, async::WatchReceiver<bool>& stop,
                           std::uint64_t id, std::string_view reason) {
  TunnelMessage close{msg::StreamClose{.protocol_version = 1, .stream_id = id, .reason = std::string(reason)}};
  co_return co_await post(outgoing, stop, std::move(close));
}

awaitable<bool> post_data(async::ChannelSender<TunnelMessage>& outgoing, async::WatchReceiver<bool>& stop,
                          std::uint64_t id, tunnel_protocol::StreamBytes bytes) {
  TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = id, .data = std::move(bytes)}};
  co_return co_await post(outgoing, stop, std::move(data));
}

awaitable<bool> post_window_update(async::ChannelSender<TunnelMessage>& outgoing, async::WatchReceiver<bool>& stop,
                                   std::uint64_t id, std::uint32_t bytes) {
  TunnelMessage update{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = id, .bytes = bytes}};
  co_return co_await post(outgoing, stop, std::move(update));
}

awaitable<void> report_revoked(ReadPump& p) {
  p.stop_writer.send(true);
  std::string reason = "stale_route";
  auto sent = co_await post_reset(p.outgoing, p.stop, p.id, std::move(reason));
  (void)sent;
}

awaitable<void> run_read_pump(ReadPump p) {
  for (;;) {
    // Credit first: nothing is allocated or read without it.
    std::uint32_t taken = 0;
    while (taken == 0) {
      if (is_set(p.stop)) co_return;
      if (revoked(p.revocation)) {
        co_await report_revoked(p);
        co_return;
      }
      auto poll = p.credit.try_take(kStreamReadChunk);
      if (!poll) co_return;  // the credit is closed
      if (poll->taken > 0) {
        taken = poll->taken;
        break;
      }
      auto woke = co_await wait_for(p.stop, p.revocation, when_notified(*poll->listener));
      (void)woke;  // the loop looks again, in priority order
    }
    // Then readiness: the buffer exists only once there is something to read.
    Woke woke = co_await wait_for(p.stop, p.revocation, p.connection->readable());
    if (woke == Woke::Stop && is_set(p.stop)) co_return;
    if (woke == Woke::Revoked) {
      co_await report_revoked(p);
      co_return;
    }
    tunnel_protocol::StreamBytes buffer(taken);
    auto n = co_await p.connection->read_some(buffer, *p.clock);
    if (!n) {
      (void)p.credit.grant(taken);
      auto reason = pump_reason(p.texts->read_failed, p.texts->with_error_text, n.error());
      auto sent = co_await post_reset(p.outgoing, p.stop, p.id, std::move(reason));
      (void)sent;
      co_return;
    }
    if (*n == 0) {
      (void)p.credit.grant(taken);
      auto sent = co_await post_close(p.outgoing, p.stop, p.id, p.texts->eof);
      (void)sent;
      co_return;
    }
    if (*n < taken) (void)p.credit.grant(taken - static_cast<std::uint32_t>(*n));
    buffer.resize(*n);
    const bool sent = co_await post_data(p.outgoing, p.stop, p.id, std::move(buffer));
    if (!sent) co_return;
  }
}

// Ending the writer ends the connection's sending direction: the peer reads
// the end of input (also when the pump is aborted).
struct EndsSending {
  StreamConnection* connection;
  ~EndsSending() { connection->shutdown_write(); }
};

awaitable<void> run_write_pump(WritePump p) {
  EndsSending ends{p.connection.get()};
  std::optional<RevocationReceiver> none;
  // Window updates are gathered: written bytes are given back once half the
  // window has been written, or as soon as nothing more is queued, so a
  // server that has sent its whole window always gets it back.
  const std::uint64_t report_at = std::max<std::uint64_t>(p.advertised_window / 2, 1);
  std::uint64_t unreported = 0;
  for (;;) {
    if (is_set(p.stop)) co_return;
    CommandPoll next = p.commands.poll();
    if (next.ended) co_return;
    if (!next.command) {
      auto woke = co_await wait_for(p.stop, none, when_notified(*next.listener));
      (void)woke;
      continue;
    }
    StreamCommand& command = *next.command;
    switch (command.kind) {
      case StreamCommandKind::Data: {
        auto written = co_await p.connection->write_all(command.data, *p.clock);
        if (!written) {
          auto reason = pump_reason(p.texts->write_failed, p.texts->with_error_text, written.error());
          auto sent = co_await post_reset(p.outgoing, p.stop, p.id, std::move(reason));
          (void)sent;
          co_return;
        }
        // After the server's stream_close the stream has no window left to refill.
        if (p.commands.closing()) break;
        unreported += command.data.size();
        if (unreported < report_at && p.commands.queued_bytes() > 0) break;
        // One update carries at most 2^32 - 1 bytes.
        while (unreported > 0) {
          const auto bytes = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(unreported, std::numeric_limits<std::uint32_t>::max()));
          unreported -= bytes;
          const bool sent = co_await post_window_update(p.outgoing, p.stop, p.id, bytes);
          if (!sent) co_return;
        }
        break;
      }
      case StreamCommandKind::Flush:
        break;  // nothing is buffered above the connection
      case StreamCommandKind::Close:
      case StreamCommandKind::Reset:
        co_return;  // `ends` shuts the sending direction down
    }
  }
}

// Waits for the task until `deadline`, then aborts it and waits for its end.
awaitable<void> await_task_exit(const async::JoinHandle<void>& task, const async::Clock& clock,
                                async::SteadyTime deadline) {
  if (task.is_finished()) co_return;
  auto joined = co_await async::timeout_at(clock, deadline, task.join());
  if (joined) co_return;
  task.abort();
  auto ended = co_await task.join();
  (void)ended;
}

}  // namespace

std::string pump_reason(std::string_view reason, bool with_error_text, std::string_view error) {
  if (!with_error_text) return std::string(reason);
  return wire_text(fmt::format("{}: {}", reason, error), reason);
}

StreamHandle::StreamHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StreamHandle::StreamHandle(StreamHandle&&) noexcept = default;

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    abandon();
    parts_ = std::move(other.parts_);
  }
  return *this;
}

StreamHandle::~StreamHandle() { abandon(); }

void StreamHandle::abandon() noexcept {
  if (!parts_) return;
  parts_->credit.close();
  parts_->read_stop.send(true);
  parts_->write_stop.send(true);
  parts_->read_pump.abort();
  parts_->write_pump.abort();
  parts_.reset();
}

std::uint64_t StreamHandle::id() const { return parts_->id; }
OfferResult StreamHandle::offer(StreamCommand command) const { return parts_->commands.offer(std::move(command)); }
const StreamCredit& StreamHandle::credit() const { return parts_->credit; }

StreamHandle start_stream_pumps(async::Runtime& runtime, PumpStart start) {
  auto [commands_tx, commands_rx] = StreamCommands::create(start.advertised_window);
  auto [read_stop_tx, read_stop_rx] = async::Watch<bool>::create(false);
  auto [write_stop_tx, write_stop_rx] = async::Watch<bool>::create(false);
  auto strand = start.connection->strand();
  ReadPump reader{start.stream_id,  start.connection,       start.outgoing, start.credit, std::move(read_stop_rx),
                  write_stop_tx,    std::move(start.revocation), start.texts, start.clock};
  WritePump writer{start.stream_id,         start.connection, std::move(start.outgoing), std::move(commands_rx),
                   start.advertised_window, std::move(write_stop_rx), start.texts, start.clock};
  auto parts = std::make_unique<StreamHandle::Parts>(StreamHandle::Parts{
      .id = start.stream_id,
      .commands = std::move(commands_tx),
      .credit = start.credit,
      .read_stop = std::move(read_stop_tx),
      .write_stop = std::move(write_stop_tx),
      .read_pump = runtime.spawn_on(strand, run_read_pump(std::move(reader))),
      .write_pump = runtime.spawn_on(strand, run_write_pump(std::move(writer))),
  });
  return StreamHandle(std::move(parts));
}

awaitable<void> tear_down_streams(std::vector<StreamHandle> handles, StreamCommandKind command,
                                  const async::Clock& clock) {
  for (auto& h : handles) {
    auto& parts = h.parts();
    parts.credit.close();
    (void)parts.commands.offer(StreamCommand::of(command));
    parts.read_stop.send(true);
    parts.write_stop.send(true);
  }
  // One deadline for all: the pumps are awaited together, not one after another.
  const auto deadline = async::deadline_after(clock, kPumpExitLimit);
  for (auto& h : handles) {
    co_await await_task_exit(h.parts().read_pump, clock, deadline);
    co_await await_task_exit(h.parts().write_pump, clock, deadline);
  }
}

awaitable<void> drain_closed_stream(StreamHandle handle, const async::Clock* clock) {
  auto& parts = handle.parts();
  parts.credit.close();
  (void)parts.commands.offer(StreamCommand::of(StreamCommandKind::Close));
  parts.read_stop.send(true);
  const auto read_deadline = async::deadline_after(*clock, kPumpExitLimit);
  const auto write_deadline = async::deadline_after(*clock, kCloseDrainLimit);
  co_await await_task_exit(parts.read_pump, *clock, read_deadline);
  co_await await_task_exit(parts.write_pump, *clock, write_deadline);
}

}  // namespace vpntolvek::tunnel
