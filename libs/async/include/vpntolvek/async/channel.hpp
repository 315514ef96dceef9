#pragma once
// Channel<T>: a bounded queue from any number of senders to one receiver.
//
//   auto [tx, rx] = Channel<Command>::create(64);
//   bool ok = co_await tx.send(cmd);          // waits for room; false: receiver gone
//   TrySend r = tx.try_send(cmd);             // never waits
//   co_await tx.drained();                    // until the receiver took everything
//   for (;;) { auto cmd = co_await rx.recv(); if (!cmd) break; ... }   // nullopt: closed and drained
//
//   // A pump that must not lose the frame it holds when its stop signal wins:
//   auto permit = co_await tx.reserve();  // cancel-safe
//   if (permit) permit->send(std::move(frame));
//   switch (co_await select_biased(when_changed(stop_rx), when_writable(tx))) {
//     case 0: ...                              // stop: `frame` is still ours
//     case 1: tx.try_send(std::move(frame));   // room (or Closed); only senders take room
//   }
//
// - Senders are counted (copy a sender to add one). When the last one is
//   dropped the channel closes, but the receiver still gets everything queued
//   before recv() reports the end.
// - Dropping the receiver discards what is queued and makes every send fail.
// - recv() and reserve() are safe to cancel (nothing is taken unless they
//   complete); send() is not: a cancelled send drops its value. Use reserve()
//   or when_writable(tx) wherever the wait can be cancelled.
// - A Permit holds one place of the capacity for its sender until it is used
//   (permit.send(value), which never waits) or dropped (the place is freed).
//   Queued items plus held permits never exceed the capacity.
// - For select() use when_readable(rx), then try_recv(): it is ready when an
//   item is queued or every sender is gone, so try_recv() may come back empty,
//   which then means "closed".

#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/deque.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

enum class TrySend { Sent, Full, Closed };

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
class ChannelPermit;

namespace detail {

// A channel's queue takes its places sixteen at a time. std::deque's blocks
// hold 512 bytes, which is one tunnel message: a message a push, and a
// block allocated and freed for each. This one also allocates nothing until
// the first push, which an idle stream's queues never see.
template <class T>
using ChannelQueue = boost::container::deque<T, void, boost::container::deque_options_t<boost::container::block_size<16U>>>;

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t c) : capacity(c) {}
  std::mutex mutex;
  ChannelQueue<T> queue;
  std::size_t capacity;
  std::size_t reserved = 0;  // places held by permits
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList readers;   // the receiver, waiting for an item or the close
  WaitList writers;   // senders waiting for room to take (send, reserve)
  WaitList writable;  // selects watching for room (when_writable); they take nothing
  WaitList drained;   // senders waiting until the receiver took everything (drained)

  // Under the mutex.
  bool has_room() const { return queue.size() + reserved < capacity; }
  // Under the mutex: one place became free.
  void place_freed(Wakeups& wake) {
    writers.wake_one(wake);
    writable.wake_all(wake);
    if (queue.empty()) drained.wake_all(wake);
  }
};

template <class T>
asio::awaitable<bool> channel_send(std::shared_ptr<ChannelState<T>> s, T value) {
  for (;;) {
    Ticket waiter;
    {
      Wakeups wake;
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive) co_return false;
      if (s->has_room()) {
        s->queue.push_back(std::move(value));
        s->readers.wake_all(wake);
        co_return true;
      }
      waiter = s->writers.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

template <class T>
asio::awaitable<std::optional<ChannelPermit<T>>> channel_reserve(std::shared_ptr<ChannelState<T>> s) {
  for (;;) {
    Ticket waiter;
    {
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive) co_return std::nullopt;
      if (s->has_room()) {
        ++s->reserved;
        co_return ChannelPermit<T>(s);
      }
      waiter = s->writers.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

template <class T>
asio::awaitable<void> channel_drained(std::shared_ptr<ChannelState<T>> s) {
  for (;;) {
    Ticket waiter;
    {
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive || s->queue.empty()) co_return;
      waiter = s->drained.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

template <class T>
asio::awaitable<void> channel_writable(std::shared_ptr<ChannelState<T>> s) {
  for (;;) {
    Ticket waiter;
    {
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive || s->has_room()) co_return;
      waiter = s->writable.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

// `take` false: only wait until recv() would complete at once (for select()).
template <class T>
asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> s, bool take) {
  for (;;) {
    Ticket waiter;
    {
      Wakeups wake;
      std::lock_guard lock(s->mutex);
      if (!s->queue.empty()) {
        if (!take) co_return std::nullopt;
        std::optional<T> item(std::move(s->queue.front()));
        s->queue.pop_front();
        s->place_freed(wake);
        co_return item;
      }
      if (s->senders == 0) co_return std::nullopt;
      waiter = s->readers.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

template <class T>
asio::awaitable<void> channel_readable(std::shared_ptr<ChannelState<T>> s) {
  auto ignored = co_await channel_recv<T>(std::move(s), false);
  (void)ignored;
}

}  // namespace detail

template <class T>
struct Channel {
  using Sender = ChannelSender<T>;
  using Receiver = ChannelReceiver<T>;
  using Permit = ChannelPermit<T>;
  // Preconditions: capacity >= 1 (the product uses 8 to 1024).
  static std::pair<Sender, Receiver> create(std::size_t capacity);
};

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~ChannelSender() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) s_->readers.wake_all(wake);
  }

  // Waits for room and queues `value`; false when the receiver is gone.
  [[nodiscard]] asio::awaitable<bool> send(T value) const { return detail::channel_send<T>(s_, std::move(value)); }

  // Waits for room and holds one place for this sender; nullopt when the
  // receiver is gone. Safe to cancel: a place is held only once it completes.
  [[nodiscard]] asio::awaitable<std::optional<ChannelPermit<T>>> reserve() const {
    return detail::channel_reserve<T>(s_);
  }

  // Holds a place if there is room now.
  std::optional<ChannelPermit<T>> try_reserve() const {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive || !s_->has_room()) return std::nullopt;
    ++s_->reserved;
    return ChannelPermit<T>(s_);
  }

  // Queues `value` if there is room now; the value is dropped otherwise.
  TrySend try_send(T value) const {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return TrySend::Closed;
    if (!s_->has_room()) return TrySend::Full;
    s_->queue.push_back(std::move(value));
    s_->readers.wake_all(wake);
    return TrySend::Sent;
  }

  // Queues the leading values there is room for, in order, and wakes the
  // receiver once for all of them; returns how many it took (moved from).
  std::size_t try_send_all(std::span<T> values) const {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return 0;
    std::size_t sent = 0;
    while (sent < values.size() && s_->has_room()) s_->queue.push_back(std::move(values[sent++]));
    if (sent > 0) s_->readers.wake_all(wake);
    return sent;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }
  std::size_t capacity() const { return s_->capacity; }
  // Nothing queued: the receiver took everything sent so far.
  bool empty() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.empty();
  }
  // Items queued and places held: what the receiver has yet to take.
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size() + s_->reserved;
  }
  // Waits until nothing is queued or the receiver is gone: for a sender
  // that runs ahead of its receiver only so far. Safe to cancel.
  [[nodiscard]] asio::awaitable<void> drained() const { return detail::channel_drained<T>(s_); }

  // For select(): ready when a send would not wait (room, or the receiver is
  // gone). Takes nothing: follow it with try_send() or try_reserve(), which
  // may still find the place taken by another sender.
  friend Branch when_writable(const ChannelSender& tx) {
    auto s = tx.s_;
    return Branch{[s] {
                    std::lock_guard lock(s->mutex);
                    return !s->receiver_alive || s->has_room();
                  },
                  [s] { return detail::channel_writable<T>(s); },
                  [s](const std::shared_ptr<detail::SelectCore>& core) {
                    std::lock_guard lock(s->mutex);
                    if (!s->receiver_alive || s->has_room()) return detail::Ticket{};
                    return s->writable.enlist_select(s->mutex, s, core);
                  },
                  /*keeps_waiter=*/true};
  }

 private:
  friend struct Channel<T>;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!s_) return;
    detail::ChannelQueue<T> dropped;  // destroyed after the unlock
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    dropped.swap(s_->queue);
    s_->writers.wake_all(wake);
    s_->writable.wake_all(wake);
    s_->drained.wake_all(wake);
  }

  // The next item; nullopt once every sender is gone and the queue is empty.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() { return detail::channel_recv<T>(s_, true); }

  // The next item if one is queued now; nullopt when none is (after
  // when_readable(rx) that means every sender is gone).
  std::optional<T> try_recv() {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->queue.front()));
    s_->queue.pop_front();
    s_->place_freed(wake);
    return item;
  }

  // Moves queued items to `out`, in order, while `take` says yes to the
  // next one, under one lock; `take` runs under the channel's lock and must
  // not touch the channel. How many it moved.
  template <class F>
  std::size_t try_recv_while(std::vector<T>& out, F&& take) {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    std::size_t moved = 0;
    while (!s_->queue.empty() && take(std::as_const(s_->queue.front()))) {
      out.push_back(std::move(s_->queue.front()));
      s_->queue.pop_front();
      s_->place_freed(wake);  // each freed place wakes a sender of its own
      ++moved;
    }
    return moved;
  }

  // What when_readable(rx) sees, looked at without building the branch: an
  // item is queued, or every sender is gone.
  bool is_readable() const {
    std::lock_guard lock(s_->mutex);
    return !s_->queue.empty() || s_->senders == 0;
  }

  // True when every sender is gone and nothing is left to take.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0 && s_->queue.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

  // For select(): ready when recv() would complete at once (an item or the end).
  friend Branch when_readable(ChannelReceiver& rx) {
    auto s = rx.s_;
    return Branch{[s] {
                    std::lock_guard lock(s->mutex);
                    return !s->queue.empty() || s->senders == 0;
                  },
                  [s] { return detail::channel_readable<T>(s); },
                  [s](const std::shared_ptr<detail::SelectCore>& core) {
                    std::lock_guard lock(s->mutex);
                    if (!s->queue.empty() || s->senders == 0) return detail::Ticket{};
                    return s->readers.enlist_select(s->mutex, s, core);
                  },
                  /*keeps_waiter=*/true};
  }

 private:
  friend struct Channel<T>;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// One place of a channel's capacity held for a sender (see reserve()).
template <class T>
class ChannelPermit {
 public:
  ChannelPermit(ChannelPermit&& other) noexcept : s_(std::move(other.s_)) {}
  ChannelPermit& operator=(ChannelPermit other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ChannelPermit(const ChannelPermit&) = delete;
  ~ChannelPermit() { release(); }

  // Queues `value` in the held place without waiting and uses the permit up;
  // false (the value dropped) when the receiver is gone or it was used.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    detail::Wakeups wake;
    std::lock_guard lock(s->mutex);
    --s->reserved;
    if (!s->receiver_alive) return false;
    s->queue.push_back(std::move(value));
    s->readers.wake_all(wake);
    return true;
  }

  // False once used (or moved from).
  bool valid() const { return s_ != nullptr; }

 private:
  template <class U>
  friend class ChannelSender;
  template <class U>
  friend asio::awaitable<std::optional<ChannelPermit<U>>> detail::channel_reserve(
      std::shared_ptr<detail::ChannelState<U>> s);
  explicit ChannelPermit(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    detail::Wakeups wake;
    std::lock_guard lock(s->mutex);
    --s->reserved;
    if (s->receiver_alive) s->place_freed(wake);
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> Channel<T>::create(std::size_t capacity) {
  assert(capacity >= 1);
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  ChannelReceiver<T> rx(s);
  return {ChannelSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace vpntolvek::async
