#pragma once
// Notify: wakes the tasks that wait at the moment it is raised and stores
// no permit for a task that starts waiting later.
//
//   auto notify = std::make_shared<Notify>();
//   // under the lock of the state the wait is about:
//   NotifyListener listener = notify->listen();      // registered from here on
//   // release the lock, then
//   co_await listener.wait();                         // or select on when_notified(listener)
//   ...
//   notify->notify_waiters();                         // after changing the state
//
// A listener taken before a change and a raise never misses that raise, even
// when it starts waiting after it: listen() is the registration, wait() only
// the suspension. A listener completes once; take a new one for the next
// round. Waits are safe to cancel and take nothing.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

namespace detail {
struct NotifyState {
  std::mutex mutex;
  std::uint64_t epoch = 0;  // raises so far
  WaitList waiters;
};
}  // namespace detail

class NotifyListener;

class Notify {
 public:
  Notify() : s_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes every listener taken before this call.
  void notify_waiters();
  // A listener that a later notify_waiters() completes.
  NotifyListener listen() const;

 private:
  std::shared_ptr<detail::NotifyState> s_;
};

class NotifyListener {
 public:
  // True once the notify was raised after listen().
  bool notified() const;
  // Completes once the notify was raised after listen().
  [[nodiscard]] asio::awaitable<void> wait() const;

  friend Branch when_notified(const NotifyListener& listener);

 private:
  friend class Notify;
  NotifyListener(std::shared_ptr<detail::NotifyState> s, std::uint64_t epoch) : s_(std::move(s)), epoch_(epoch) {}
  std::shared_ptr<detail::NotifyState> s_;
  std::uint64_t epoch_;
};

}  // namespace vpntolvek::async
