#include "vpntolvek/async/detail/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vpntolvek::async::detail {

Wakeups::~Wakeups() {
  for (auto& resume : resumes_) resume(false);
}

std::shared_ptr<Waiter> WaitList::enlist(std::mutex& mutex, std::shared_ptr<void> owner, std::int64_t order) {
  auto waiter = std::make_shared<Waiter>();
  waiter->mutex = &mutex;
  waiter->owner = std::move(owner);
  waiter->list = this;
  waiter->key = {order, next_seq_++};
  waiters_.emplace(waiter->key, waiter);
  return waiter;
}

void WaitList::wake(decltype(waiters_)::iterator it, Wakeups& out) {
  auto waiter = std::move(it->second);
  waiters_.erase(it);
  waiter->list = nullptr;
  waiter->woken = true;
  if (waiter->resume) out.add(std::move(waiter->resume));
}

void WaitList::wake_all(Wakeups& out) {
  while (!waiters_.empty()) wake(waiters_.begin(), out);
}

bool WaitList::wake_one(Wakeups& out) {
  if (waiters_.empty()) return false;
  wake(waiters_.begin(), out);
  return true;
}

void WaitList::wake_up_to(std::int64_t order, Wakeups& out) {
  while (!waiters_.empty() && waiters_.begin()->first.first <= order) wake(waiters_.begin(), out);
}

void WaitList::unlink(Waiter& waiter) {
  if (waiter.list != this) return;
  waiters_.erase(waiter.key);
  waiter.list = nullptr;
}

namespace {

// Lives in the coroutine's cancellation slot while it waits.
struct CancelWait {
  std::shared_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    std::move_only_function<void(bool)> resume;
    {
      std::lock_guard lock(*waiter->mutex);
      if (waiter->list == nullptr) return;  // already woken: the wake wins
      waiter->list->unlink(*waiter);
      resume = std::move(waiter->resume);
    }
    if (resume) resume(true);
  }
};

struct SuspendInitiation {
  std::shared_ptr<Waiter> waiter;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    std::move_only_function<void(bool)> resume =
        [handler = std::move(handler), work, slot](bool cancelled) mutable {
          asio::post(work, [handler = std::move(handler), slot, cancelled]() mutable {
            auto s = slot;
            if (s.is_connected()) s.clear();
            boost::system::error_code ec;
            if (cancelled) ec = asio::error::operation_aborted;
            std::move(handler)(ec);
          });
        };
    std::unique_lock lock(*waiter->mutex);
    if (waiter->woken || waiter->list == nullptr) {
      lock.unlock();
      resume(false);
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter});
    waiter->resume = std::move(resume);
  }
};

}  // namespace

asio::awaitable<void> suspend(std::shared_ptr<Waiter> waiter) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      SuspendInitiation{std::move(waiter)}, asio::use_awaitable);
}

}  // namespace vpntolvek::async::detail
