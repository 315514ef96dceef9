#pragma once
// Oneshot<T>: one answer from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = Oneshot<Answer>::create();
//   reply_tx.send(answer);                     // false: nobody waits any more
//   std::optional<Answer> a = co_await reply_rx.recv();
//   if (!a) { /* closed without an answer: the sender was dropped */ }
//
// Both ends are move-only. recv() is safe to cancel; for select() use
// when_ready(rx), then recv() completes at once.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

template <class T>
asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> s, bool take) {
  for (;;) {
    Ticket waiter;
    {
      std::lock_guard lock(s->mutex);
      if (s->value || !s->sender_alive) {
        if (!take) co_return std::nullopt;
        std::optional<T> v = std::move(s->value);
        s->value.reset();
        co_return v;
      }
      waiter = s->waiters.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

template <class T>
asio::awaitable<void> oneshot_ready(std::shared_ptr<OneshotState<T>> s) {
  auto ignored = co_await oneshot_recv<T>(std::move(s), false);
  (void)ignored;
}

}  // namespace detail

template <class T>
struct Oneshot {
  using Sender = OneshotSender<T>;
  using Receiver = OneshotReceiver<T>;
  static std::pair<Sender, Receiver> create();
};

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Delivers the answer; false when the receiver is gone (or it was sent).
  bool send(T value) {
    if (!s_) return false;
    bool delivered;
    {
      detail::Wakeups wake;
      std::lock_guard lock(s_->mutex);
      delivered = s_->receiver_alive;
      if (delivered) s_->value.emplace(std::move(value));
      s_->sender_alive = false;
      s_->waiters.wake_all(wake);
    }
    s_.reset();
    return delivered;
  }

  // True once the receiver is gone: nobody will read an answer.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  friend struct Oneshot<T>;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void close() {
    if (!s_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lock(s_->mutex);
      s_->sender_alive = false;
      s_->waiters.wake_all(wake);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::optional<T> dropped;  // destroyed after the unlock
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    dropped.swap(s_->value);
  }

  // The answer, or nullopt when the sender was dropped without one.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() { return detail::oneshot_recv<T>(s_, true); }

  // True when recv() would complete at once.
  bool is_ready() const {
    std::lock_guard lock(s_->mutex);
    return s_->value.has_value() || !s_->sender_alive;
  }

  friend Branch when_ready(OneshotReceiver& rx) {
    auto s = rx.s_;
    return Branch{[s] {
                    std::lock_guard lock(s->mutex);
                    return s->value.has_value() || !s->sender_alive;
                  },
                  [s] { return detail::oneshot_ready<T>(s); },
                  [s](const std::shared_ptr<detail::SelectCore>& core) {
                    std::lock_guard lock(s->mutex);
                    if (s->value.has_value() || !s->sender_alive) return detail::Ticket{};
                    return s->waiters.enlist_select(s->mutex, s, core);
                  },
                  /*keeps_waiter=*/true};
  }

 private:
  friend struct Oneshot<T>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> Oneshot<T>::create() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  OneshotReceiver<T> rx(s);
  return {OneshotSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace vpntolvek::async
