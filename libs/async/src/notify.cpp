/*
 * Wakes waiting coroutines and selects by raising an epoch counter. A listener keeps the epoch it
 * was created at and counts as notified once the shared one differs, so a notification sent
 * between listen() and wait() is not missed.
 */
#include "vpntolvek/async/notify.hpp"

namespace vpntolvek::async {

namespace {
asio::awaitable<void> wait_raised(std::shared_ptr<detail::NotifyState> s, std::uint64_t epoch) {
  for (;;) {
    detail::Ticket ticket;
    {
      // Comparing and enlisting under one lock leaves no gap for notify_waiters(). A listener
      // taken at epoch 3 returns at once if the epoch is already 4; otherwise it queues and
      // compares again after each wake.
      std::lock_guard lock(s->mutex);
      if (s->epoch != epoch) co_return;
      ticket = s->waiters.enlist(s->mutex, s);
    }
    co_await detail::suspend(ticket);
  }
}
}  // namespace

void Notify::notify_waiters() {
  detail::Wakeups wake;
  std::lock_guard lock(s_->mutex);
  ++s_->epoch;
  s_->waiters.wake_all(wake);
}

NotifyListener Notify::listen() const {
  std::lock_guard lock(s_->mutex);
  return NotifyListener(s_, s_->epoch);
}

bool NotifyListener::notified() const {
  std::lock_guard lock(s_->mutex);
  return s_->epoch != epoch_;
}

asio::awaitable<void> NotifyListener::wait() const { return wait_raised(s_, epoch_); }

Branch when_notified(const NotifyListener& listener) {
  auto s = listener.s_;
  auto epoch = listener.epoch_;
  return Branch{[s, epoch] {
                  std::lock_guard lock(s->mutex);
                  return s->epoch != epoch;
                },
                [s, epoch] { return wait_raised(s, epoch); },
                [s, epoch](const std::shared_ptr<detail::SelectCore>& core) {
                  std::lock_guard lock(s->mutex);
                  if (s->epoch != epoch) return detail::Ticket{};
                  return s->waiters.enlist_select(s->mutex, s, core);
                },
                /*keeps_waiter=*/true};
}

}  // namespace vpntolvek::async
