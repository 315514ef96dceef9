#pragma once
// Channel<T>: a bounded queue from any number of senders to one receiver.
//
//   auto [tx, rx] = Channel<Command>::create(64);
//   bool ok = co_await tx.send(cmd);          // waits for room; false: receiver gone
//   TrySend r = tx.try_send(cmd);             // never waits
//   while (auto cmd = co_await rx.recv()) { ... }   // nullopt: closed and drained
//
// - Senders are counted (copy a sender to add one). When the last one is
//   dropped the channel closes, but the receiver still gets everything queued
//   before recv() reports the end.
// - Dropping the receiver discards what is queued and makes every send fail.
// - recv() is safe to cancel (nothing is taken unless it completes); send() is
//   not: a cancelled send drops its value. For select() use when_readable(rx),
//   then try_recv(), which then cannot come back empty.

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

enum class TrySend { Sent, Full, Closed };

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t c) : capacity(c) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList readers;  // the receiver, waiting for an item or the close
  WaitList writers;  // senders waiting for room
};

template <class T>
asio::awaitable<bool> channel_send(std::shared_ptr<ChannelState<T>> s, T value) {
  for (;;) {
    Ticket waiter;
    {
      Wakeups wake;
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive) co_return false;
      if (s->queue.size() < s->capacity) {
        s->queue.push_back(std::move(value));
        s->readers.wake_all(wake);
        co_return true;
      }
      waiter = s->writers.enlist(s->mutex, s);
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
        s->writers.wake_one(wake);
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

  // Queues `value` if there is room now; the value is dropped otherwise.
  TrySend try_send(T value) const {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return TrySend::Closed;
    if (s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(value));
    s_->readers.wake_all(wake);
    return TrySend::Sent;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }
  std::size_t capacity() const { return s_->capacity; }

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
    std::deque<T> dropped;  // destroyed after the unlock
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    dropped.swap(s_->queue);
    s_->writers.wake_all(wake);
  }

  // The next item; nullopt once every sender is gone and the queue is empty.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() { return detail::channel_recv<T>(s_, true); }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->queue.front()));
    s_->queue.pop_front();
    s_->writers.wake_one(wake);
    return item;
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
                  [s] { return detail::channel_readable<T>(s); }};
  }

 private:
  friend struct Channel<T>;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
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
