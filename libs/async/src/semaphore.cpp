#include "vpntolvek/async/semaphore.hpp"

#include <utility>

namespace vpntolvek::async {

struct Semaphore::State {
  mutable std::mutex mutex;
  std::size_t permits = 0;
  // Permits handed to woken waiters that have not taken them yet: a waiter
  // woken by a release owns one, so a newcomer cannot take it first.
  std::size_t reserved = 0;
  detail::WaitList waiters;
};

void SemaphorePermit::release() {
  if (sem_ == nullptr) return;
  std::exchange(sem_, nullptr)->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  auto s = state_;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(s->mutex);
    if (s->permits > s->reserved && s->waiters.empty()) {
      --s->permits;
      co_return SemaphorePermit(this);
    }
    waiter = s->waiters.enlist(s->mutex, s);
  }
  // A cancelled wait throws here, unlinked and holding nothing; once a
  // release has chosen this waiter the wake wins and the wait completes.
  co_await detail::suspend(waiter);
  std::lock_guard lock(s->mutex);
  --s->reserved;
  --s->permits;
  co_return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->permits <= state_->reserved || !state_->waiters.empty()) return std::nullopt;
  --state_->permits;
  return SemaphorePermit(this);
}

void Semaphore::give_back() {
  detail::Wakeups wake;
  std::lock_guard lock(state_->mutex);
  ++state_->permits;
  if (state_->permits > state_->reserved && state_->waiters.wake_one(wake)) ++state_->reserved;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits - state_->reserved;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vpntolvek::async
