#pragma once
// Watch<T>: the latest value of something, seen by any number of receivers.
//
//   auto [tx, rx] = Watch<bool>::create(false);   // e.g. a stop signal
//   tx.send(true);                                // always stored, even with no receiver
//   bool now = rx.borrow();                       // a copy of the latest value
//   const bool changed = co_await rx.changed();
//   if (!changed) { /* every sender is gone */ }
//
// - changed() completes once per value the receiver has not seen yet (several
//   sends before it looks count as one change) and returns false once every
//   sender is gone and nothing new is left to see.
// - Senders and receivers are copyable; a copy of a receiver starts with the
//   same seen value, subscribe() on a sender starts with the current value seen.
// - Dropping the last sender wakes every receiver.
// - changed() is safe to cancel; for select() use when_changed(rx).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};

// `mark` false: only wait until there is something to see (for select()).
template <class T>
asio::awaitable<bool> watch_changed(std::shared_ptr<WatchState<T>> s, std::uint64_t* seen, bool mark) {
  for (;;) {
    Ticket waiter;
    {
      std::lock_guard lock(s->mutex);
      if (s->version != *seen) {
        if (mark) *seen = s->version;
        co_return true;
      }
      if (s->senders == 0) co_return false;
      waiter = s->waiters.enlist(s->mutex, s);
    }
    co_await suspend(waiter);
  }
}

template <class T>
asio::awaitable<void> watch_ready(std::shared_ptr<WatchState<T>> s, std::uint64_t* seen) {
  bool ignored = co_await watch_changed<T>(std::move(s), seen, false);
  (void)ignored;
}

}  // namespace detail

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> create(T initial);
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : s_(other.s_), seen_(other.seen_) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : s_(std::move(other.s_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(s_, other.s_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->receivers;
  }

  // A copy of the latest value; borrow_and_update() also marks it seen.
  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  T borrow_and_update() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }
  bool sender_gone() const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0;
  }
  // The latest value, or `when_gone` once every sender is gone: a stop
  // signal's "stopping or abandoned" in one look, not two.
  T borrow_or(T when_gone) const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0 ? std::move(when_gone) : s_->value;
  }
  // What changed() would end on at once: a value not seen yet, or every
  // sender gone.
  bool changed_or_gone() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_ || s_->senders == 0;
  }

  // True: a value not seen yet is there (now marked seen; read it with
  // borrow()). False: every sender is gone. The receiver must outlive the wait.
  [[nodiscard]] asio::awaitable<bool> changed() { return detail::watch_changed<T>(s_, &seen_, true); }

  // For select(): ready when changed() would complete at once.
  friend Branch when_changed(WatchReceiver& rx) {
    auto* self = &rx;
    return Branch{[self] { return self->changed_or_gone(); },
                  [self] { return detail::watch_ready<T>(self->s_, &self->seen_); },
                  [self](const std::shared_ptr<detail::SelectCore>& core) {
                    auto& s = *self->s_;
                    std::lock_guard lock(s.mutex);
                    if (s.version != self->seen_ || s.senders == 0) return detail::Ticket{};
                    return s.waiters.enlist_select(s.mutex, self->s_, core);
                  },
                  /*keeps_waiter=*/true};
  }

 private:
  friend class WatchSender<T>;
  friend struct Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {
    ++s_->receivers;  // under the caller's lock
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) s_->waiters.wake_all(wake);
  }

  // Stores `value` and wakes every receiver waiting in changed().
  void send(T value) {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.wake_all(wake);
  }

  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(s_->mutex);
    return WatchReceiver<T>(s_, s_->version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  friend struct Watch<T>;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> Watch<T>::create(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s, 0);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace vpntolvek::async
