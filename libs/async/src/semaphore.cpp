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

namespace {

// Lives in acquire()'s frame after its ticket, so it runs first when the frame
// goes: a release that chose this waiter but was never taken (the task was
// cancelled between the wake and its resumption) moves on to the next waiter,
// or back to the free permits when nobody waits.
struct UntakenWake {
  Semaphore::State* state;
  const detail::Ticket* ticket;
  bool taken = false;
  ~UntakenWake();
};

}  // namespace

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  auto s = state_;
  detail::Ticket ticket;
  {
    std::lock_guard lock(s->mutex);
    if (s->permits > s->reserved && s->waiters.empty()) {
      --s->permits;
      co_return SemaphorePermit(this);
    }
    ticket = s->waiters.enlist(s->mutex, s);
  }
  UntakenWake untaken{s.get(), &ticket};
  // A cancelled wait throws here, unlinked and holding nothing; once a
  // release has chosen this waiter the wake wins and the wait completes.
  co_await detail::suspend(ticket);
  untaken.taken = true;
  std::lock_guard lock(s->mutex);
  --s->reserved;
  --s->permits;
  co_return SemaphorePermit(this);
}

UntakenWake::~UntakenWake() {
  if (taken || !*ticket) return;
  detail::Wakeups wake;
  std::lock_guard lock(state->mutex);
  auto& waiter = *ticket->waiter();
  if (waiter.list != nullptr || !waiter.woken_alone) return;  // still linked: the ticket unlinks it
  // Taken over here, so the ticket does not hand the wake on a second time.
  waiter.woken_alone = false;
  --state->reserved;
  if (state->permits > state->reserved && state->waiters.wake_one(wake)) ++state->reserved;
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
