#pragma once
// The one suspension primitive every type of the kit is built on: a list of
// coroutines waiting on a condition of a shared state, guarded by that
// state's mutex. A waiter is woken either by the state or by cancellation of
// its coroutine, never both; cancellation takes nothing from the state, which
// is what makes every wait of the kit safe to cancel.
//
// A wait is held by a Ticket in the waiting coroutine's frame. However the
// wait ends (woken, cancelled while suspended, or never suspended because the
// task was cancelled already and the co_await threw before it began), the
// ticket's destructor leaves the list clean: it unlinks a waiter still linked,
// and passes a wake_one() it received but never resumed with to the next
// waiter, so a room or an item is never announced to a task that is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

namespace vpntolvek::async {
namespace asio = boost::asio;
}  // namespace vpntolvek::async

namespace vpntolvek::async::detail {

class WaitList;
class WaiterRegistry;
struct SelectCore;

// One coroutine suspended (or about to suspend) on a WaitList. The list
// links it in place (no node of its own); the Ticket owns it and unlinks it.
struct Waiter {
  boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> hook;
  std::mutex* mutex = nullptr;   // the owner's mutex
  std::shared_ptr<void> owner;   // keeps the owner, and so the mutex, alive
  WaitList* list = nullptr;      // set while linked
  WaitList* home = nullptr;      // the list it was enlisted on
  std::pair<std::int64_t, std::uint64_t> key{};
  // Set under the owner's mutex; a kept select reads it without (select.cpp).
  std::atomic<bool> woken{false};
  bool woken_alone = false;      // by wake_one(): the wake must not be lost
  std::atomic<bool> resumed{false};  // the coroutine went on after a wake
  // Set once the coroutine is suspended; posts its resumption.
  std::move_only_function<void(bool cancelled)> resume;
  // While `resume` is set: the registry of the execution context it posts to,
  // which takes it back when that context shuts down.
  WaiterRegistry* registry = nullptr;
  std::list<std::weak_ptr<Waiter>>::iterator registry_entry;
};

// Moves the resumption out of a waiter (under its mutex) and forgets its registration.
std::move_only_function<void(bool)> take_resume(Waiter& waiter);

// Resumptions collected under a lock and run when this object is destroyed.
// Declare it before the lock_guard so that it runs after the unlock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

  void add(std::move_only_function<void(bool)> resume) { resumes_.push_back(std::move(resume)); }

 private:
  // Most wakes resume one or two waiters: they need no allocation.
  boost::container::small_vector<std::move_only_function<void(bool)>, 2> resumes_;
};

// Owns one enlisted waiter for the waiting coroutine; see the top comment.
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
  Ticket(Ticket&& other) noexcept : waiter_(std::move(other.waiter_)) {}
  Ticket& operator=(Ticket&& other) noexcept {
    if (this != &other) {
      release();
      waiter_ = std::move(other.waiter_);
    }
    return *this;
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { release(); }

  explicit operator bool() const { return waiter_ != nullptr; }
  const std::shared_ptr<Waiter>& waiter() const { return waiter_; }

 private:
  void release() noexcept;
  std::shared_ptr<Waiter> waiter_;
};

// Waiters ordered by (order, arrival). Every member needs the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Links a new waiter; `owner` must own `mutex`.
  Ticket enlist(std::mutex& mutex, std::shared_ptr<void> owner, std::int64_t order = 0);
  // Links a waiter for a select(): no coroutine suspends on it; a wake
  // notifies `core` at once, whose own waiter is the selecting coroutine.
  Ticket enlist_select(std::mutex& mutex, std::shared_ptr<void> owner, const std::shared_ptr<SelectCore>& core,
                       std::int64_t order = 0);

  void wake_all(Wakeups& out);
  bool wake_one(Wakeups& out);
  // Wakes every waiter whose order is at most `order`, lowest first.
  void wake_up_to(std::int64_t order, Wakeups& out);

  void unlink(Waiter& waiter);
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  // The lowest order of a linked waiter; only meaningful when not empty.
  std::int64_t first_order() const { return waiters_.begin()->key.first; }

 private:
  struct KeyOf {
    using type = std::pair<std::int64_t, std::uint64_t>;
    const type& operator()(const Waiter& w) const { return w.key; }
  };
  using Links = boost::intrusive::set<
      Waiter, boost::intrusive::member_hook<Waiter, decltype(Waiter::hook), &Waiter::hook>,
      boost::intrusive::key_of_value<KeyOf>, boost::intrusive::constant_time_size<true>>;

  void wake(Links::iterator it, Wakeups& out, bool alone);

  Links waiters_;
  std::uint64_t next_seq_ = 0;
};

// One waiting select(): the selecting coroutine waits on `waiting`; each
// branch leaves a waiter (enlist_select) on its source's list that wakes it.
// Several branches may wake it; select() then looks which ones are ready.
struct SelectCore {
  explicit SelectCore(asio::any_io_executor e) : executor(std::move(e)) {}
  std::mutex mutex;
  WaitList waiting;
  asio::any_io_executor executor;  // the selecting task's, for timers
  void notify();
};

// Suspends the calling coroutine until the ticket's waiter is woken.
// Completes at once when it was woken already; throws
// boost::system::system_error with operation_aborted when the coroutine is
// cancelled first. The ticket must stay alive until the co_await ends.
asio::awaitable<void> suspend(const Ticket& ticket);

}  // namespace vpntolvek::async::detail
