#include "vpntolvek/async/detail/wait.hpp"

#include <cstddef>
#include <iterator>
#include <utility>

#include "vpntolvek/async/resume_here.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vpntolvek::async {

namespace {
thread_local bool resume_here = false;
}  // namespace

ResumeHere::ResumeHere() : outer_(resume_here) { resume_here = true; }
ResumeHere::~ResumeHere() { resume_here = outer_; }

bool detail::take_resume_here() noexcept { return std::exchange(resume_here, false); }

}  // namespace vpntolvek::async

namespace vpntolvek::async::detail {

// Every waiter suspended with a resumption that posts to one execution
// context. When the context shuts down (an io_context being destroyed, after
// its runtime stopped) the registry takes each resumption back and unlinks
// its waiter, so that a task left suspended past its runtime leaves nothing
// on a channel, watch or clock that a later send would post to a destroyed
// context. The handlers go with the context's own shutdown.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Under the waiter's mutex. False once the context is shutting down.
  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (spare_.empty()) {
      waiter->registry_entry = entries_.insert(entries_.end(), waiter);
    } else {
      entries_.splice(entries_.end(), spare_, spare_.begin());
      waiter->registry_entry = std::prev(entries_.end());
      *waiter->registry_entry = waiter;
    }
    waiter->registry = this;
    return true;
  }

  // Under the waiter's mutex.
  void remove(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    // Once closed the entries belong to shutdown(), which skips this waiter.
    if (!closed_) {
      // Every suspension adds an entry and every resumption removes it: the
      // entry is kept for the next one rather than freed and allocated again.
      if (spare_.size() < kSpareEntries) {
        waiter.registry_entry->reset();
        spare_.splice(spare_.begin(), entries_, waiter.registry_entry);
      } else {
        entries_.erase(waiter.registry_entry);
      }
    }
    waiter.registry = nullptr;
  }

 private:
  void shutdown() override {
    std::list<std::weak_ptr<Waiter>> entries;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      entries.swap(entries_);
    }
    for (auto& entry : entries) {
      auto waiter = entry.lock();
      if (!waiter) continue;
      std::move_only_function<void(bool)> resume;  // destroyed after the unlock
      {
        std::lock_guard lock(*waiter->mutex);
        if (waiter->registry != this) continue;
        waiter->registry = nullptr;
        if (waiter->list != nullptr) waiter->list->unlink(*waiter);
        resume = std::move(waiter->resume);
        waiter->resume = nullptr;
      }
    }
  }

  static constexpr std::size_t kSpareEntries = 256;

  std::mutex mutex_;
  std::list<std::weak_ptr<Waiter>> entries_;
  std::list<std::weak_ptr<Waiter>> spare_;  // empty entries, for the next add()
  bool closed_ = false;
};

asio::execution_context::id WaiterRegistry::id;

std::move_only_function<void(bool)> take_resume(Waiter& waiter) {
  if (waiter.registry != nullptr) waiter.registry->remove(waiter);
  auto resume = std::move(waiter.resume);
  waiter.resume = nullptr;
  return resume;
}

Wakeups::~Wakeups() {
  for (auto& resume : resumes_) resume(false);
}

void Ticket::release() noexcept {
  if (!waiter_) return;
  auto waiter = std::move(waiter_);
  Wakeups wake;  // runs after the unlock
  std::lock_guard lock(*waiter->mutex);
  if (waiter->list != nullptr) {
    waiter->list->unlink(*waiter);
    if (waiter->registry != nullptr) waiter->registry->remove(*waiter);
  } else if (waiter->woken_alone && !waiter->resumed.load(std::memory_order_acquire)) {
    // Woken for one free place and gone without looking: hand the wake on.
    waiter->woken_alone = false;
    waiter->home->wake_one(wake);
  }
}

Ticket WaitList::enlist(std::mutex& mutex, std::shared_ptr<void> owner, std::int64_t order) {
  auto waiter = std::make_shared<Waiter>();
  waiter->mutex = &mutex;
  waiter->owner = std::move(owner);
  waiter->list = this;
  waiter->home = this;
  waiter->key = {order, next_seq_++};
  waiters_.insert(*waiter);
  return Ticket(std::move(waiter));
}

Ticket WaitList::enlist_select(std::mutex& mutex, std::shared_ptr<void> owner,
                               const std::shared_ptr<SelectCore>& core, std::int64_t order) {
  auto ticket = enlist(mutex, std::move(owner), order);
  ticket.waiter()->resume = [core](bool) { core->notify(); };
  return ticket;
}

void SelectCore::notify() {
  Wakeups wake;
  std::lock_guard lock(mutex);
  waiting.wake_all(wake);
}

// The waiter stays alive after it leaves the list: its ticket owns it, and
// releasing the ticket needs the mutex the caller holds.
void WaitList::wake(Links::iterator it, Wakeups& out, bool alone) {
  Waiter& waiter = *it;
  waiters_.erase(it);
  waiter.list = nullptr;
  waiter.woken.store(true, std::memory_order_release);
  waiter.woken_alone = alone;
  if (waiter.resume) out.add(take_resume(waiter));
}

void WaitList::wake_all(Wakeups& out) {
  while (!waiters_.empty()) wake(waiters_.begin(), out, false);
}

bool WaitList::wake_one(Wakeups& out) {
  if (waiters_.empty()) return false;
  wake(waiters_.begin(), out, true);
  return true;
}

void WaitList::wake_up_to(std::int64_t order, Wakeups& out) {
  while (!waiters_.empty() && waiters_.begin()->key.first <= order) wake(waiters_.begin(), out, false);
}

void WaitList::unlink(Waiter& waiter) {
  if (waiter.list != this) return;
  waiters_.erase(waiters_.iterator_to(waiter));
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
      resume = take_resume(*waiter);
    }
    if (resume) resume(true);
  }
};

// The executor a task's resumption holds: its strand, with work counted.
using TrackedStrand = decltype(asio::prefer(std::declval<asio::strand<asio::io_context::executor_type>>(),
                                            asio::execution::outstanding_work.tracked));

struct SuspendInitiation {
  std::shared_ptr<Waiter> waiter;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    // The raw pointer is safe: the handler owns the coroutine frame, which
    // owns the ticket, which owns the waiter.
    Waiter* self = waiter.get();
    std::move_only_function<void(bool)> resume =
        [handler = std::move(handler), work, slot, self](bool cancelled) mutable {
          auto go_on = [handler = std::move(handler), slot, cancelled, self]() mutable {
            auto s = slot;
            if (s.is_connected()) s.clear();
            boost::system::error_code ec;
            if (cancelled) {
              ec = asio::error::operation_aborted;
            } else {
              self->resumed.store(true, std::memory_order_release);
            }
            std::move(handler)(ec);
          };
          // Under a ResumeHere, from the task's own strand: in this call.
          if (!cancelled && take_resume_here()) {
            const auto* strand = work.template target<TrackedStrand>();
            if (strand != nullptr && strand->running_in_this_thread()) {
              asio::dispatch(work, std::move(go_on));
              return;
            }
          }
          // A continuation of whoever woke it: woken from a runtime thread,
          // the task runs next on that thread (or on one already awake)
          // instead of waking an idle one for each hand-over. From any other
          // thread this is a plain post.
          asio::defer(work, std::move(go_on));
        };
    std::unique_lock lock(*waiter->mutex);
    if (waiter->woken.load(std::memory_order_relaxed) || waiter->list == nullptr) {
      lock.unlock();
      resume(false);
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter});
    waiter->resume = std::move(resume);
    auto& context = asio::query(executor, asio::execution::context);
    asio::use_service<WaiterRegistry>(context).add(waiter);
  }
};

}  // namespace

asio::awaitable<void> suspend(const Ticket& ticket) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      SuspendInitiation{ticket.waiter()}, asio::use_awaitable);
}

}  // namespace vpntolvek::async::detail
