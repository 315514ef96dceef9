/*
 * A byte-limited command queue between one sending and one receiving handle, which share a
 * mutex-guarded state. offer() queues or refuses at once and wakes the receiver; poll() gives the
 * next command, the end, or something to wait on. Each handle's destructor marks its side as gone,
 * which is how the other side learns of it.
 */
#include "tunnel/stream_commands.hpp"

namespace vpntolvek::tunnel {

namespace detail {
struct CommandQueueState {
  explicit CommandQueueState(std::size_t limit) : byte_limit(limit) {}
  mutable std::mutex mutex;
  // Made at the first command: an empty std::deque already holds about
  // 0.6 KB, and most streams of a busy session sit idle.
  std::optional<std::deque<StreamCommand>> queue;
  std::size_t byte_limit;
  // Sum of the Data bytes in the queue, never above byte_limit; Flush, Close and Reset cost
  // nothing, so a full queue still takes them.
  std::size_t queued_bytes = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool final_queued = false;  // Close or Reset is in; nothing follows it
  // Set by Close but not by Reset, and it stays set after the Close has been polled.
  bool closing = false;
  async::Notify changed;

  std::deque<StreamCommand>& commands() {
    if (!queue) queue.emplace();
    return *queue;
  }
  bool empty() const { return !queue || queue->empty(); }
};
}  // namespace detail

std::pair<StreamCommandSender, StreamCommandReceiver> StreamCommands::create(std::size_t byte_limit) {
  auto s = std::make_shared<detail::CommandQueueState>(byte_limit);
  return {StreamCommandSender(s), StreamCommandReceiver(s)};
}

StreamCommandSender& StreamCommandSender::operator=(StreamCommandSender&& other) noexcept {
  if (this != &other) {
    // The old state leaves through a temporary, whose destructor marks the sender gone and wakes
    // the receiver; overwriting s_ alone would skip both.
    StreamCommandSender old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

StreamCommandSender::~StreamCommandSender() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->sender_alive = false;
  }
  s_->changed.notify_waiters();
}

OfferResult StreamCommandSender::offer(StreamCommand command) const {
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive || s_->final_queued) return OfferResult::Closed;
    switch (command.kind) {
      case StreamCommandKind::Data: {
        const std::size_t n = command.data.size();
        if (n == 0) return OfferResult::Accepted;
        // Subtracting cannot wrap, as queued_bytes never exceeds the limit, while a sum could
        // overflow. With a limit of 100 and 60 queued, 40 bytes fit and 41 give Full.
        if (n > s_->byte_limit - s_->queued_bytes) return OfferResult::Full;
        s_->queued_bytes += n;
        auto& q = s_->commands();
        // Small neighbours merge to save queue entries; only the tail is tried, so order against a
        // Flush holds.
        if (!q.empty() && q.back().kind == StreamCommandKind::Data && q.back().data.size() < kCoalesceBelow &&
            n < kCoalesceBelow) {
          q.back().data.append(command.data);
        } else {
          q.push_back(std::move(command));
        }
        break;
      }
      case StreamCommandKind::Flush:
        // A Flush already at the tail covers this one, so nothing is added and no one is woken.
        if (!s_->empty() && s_->queue->back().kind == StreamCommandKind::Flush) return OfferResult::Accepted;
        s_->commands().push_back(std::move(command));
        break;
      case StreamCommandKind::Close:
        s_->closing = true;
        s_->final_queued = true;
        s_->commands().push_back(std::move(command));
        break;
      case StreamCommandKind::Reset:
        // Nothing queued before a reset is delivered.
        s_->commands().clear();
        s_->queued_bytes = 0;
        s_->final_queued = true;
        s_->commands().push_back(std::move(command));
        break;
    }
  }
  // Notified after the lock is released, so a woken receiver need not wait for this mutex.
  s_->changed.notify_waiters();
  return OfferResult::Accepted;
}

StreamCommandReceiver& StreamCommandReceiver::operator=(StreamCommandReceiver&& other) noexcept {
  if (this != &other) {
    StreamCommandReceiver old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

StreamCommandReceiver::~StreamCommandReceiver() {
  if (!s_) return;
  std::optional<std::deque<StreamCommand>> dropped;  // freed outside the lock
  std::lock_guard lock(s_->mutex);
  s_->receiver_alive = false;
  dropped.swap(s_->queue);
  s_->queued_bytes = 0;
}

CommandPoll StreamCommandReceiver::poll() {
  std::lock_guard lock(s_->mutex);
  if (!s_->empty()) {
    CommandPoll out;
    out.command.emplace(std::move(s_->queue->front()));
    s_->queue->pop_front();
    if (out.command->kind == StreamCommandKind::Data) s_->queued_bytes -= out.command->data.size();
    return out;
  }
  // Checked only once the queue is empty, so commands left by a departed sender are still
  // delivered before the end is reported.
  if (!s_->sender_alive) return CommandPoll{std::nullopt, true, std::nullopt};
  // listen() runs under the lock offer() needs, so no command can slip in between the empty check
  // and the wait.
  return CommandPoll{std::nullopt, false, s_->changed.listen()};
}

bool StreamCommandReceiver::closing() const {
  std::lock_guard lock(s_->mutex);
  return s_->closing;
}

StreamCommandReceiver::Backlog StreamCommandReceiver::backlog() const {
  // One lock for both values, so they describe the same moment.
  std::lock_guard lock(s_->mutex);
  return Backlog{.bytes = s_->queued_bytes, .closing = s_->closing};
}

}  // namespace vpntolvek::tunnel
