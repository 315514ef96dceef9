/*
 * Tracks one task's end and its cancellation under a single mutex. finish() takes effect once: it
 * stores the outcome, sets finished_, gives up the executor, then wakes suspended joiners, blocked
 * threads and hooks. Whoever registers later sees finished_ under the same mutex and does not
 * wait, so no completion is missed.
 */
#include "vpntolvek/async/task.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace vpntolvek::async::detail {

void TaskCore::set_executor(asio::any_io_executor strand) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(strand);
}

asio::any_io_executor TaskCore::detach_executor() {
  std::lock_guard lock(mutex_);
  return std::exchange(executor_, asio::any_io_executor());
}

void TaskCore::abort() {
  abort_requested_.store(true, std::memory_order_release);
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    strand = executor_;
  }
  // Blocking work, a finished task or a runtime gone: only the flag.
  if (!strand) return;
  // The cancellation signal is not thread-safe: emit it on the task's strand,
  // and never after the task has finished.
  asio::post(strand, [self = shared_from_this()] {
    if (!self->is_finished()) self->cancel_signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// The hook runs once, outside the mutex so it may call back into this object: on the finishing
// thread, or right here if the task has already ended.
void TaskCore::on_finish(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return finished_; });
}

void TaskCore::finish(const std::function<void()>& store) {
  std::vector<std::function<void()>> hooks;
  asio::any_io_executor strand;  // dropped after the unlock
  {
    // Declared before the lock so that it is destroyed after the unlock: its destructor runs the
    // joiners' resumptions, which may need this mutex.
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Runs before finished_ is set, so whoever sees the flag finds the outcome stored; it must not
    // lock mutex_ again.
    store();
    finished_ = true;
    strand = std::exchange(executor_, asio::any_io_executor());
    joiners_.wake_all(wake);
    hooks.swap(hooks_);
    finished_cv_.notify_all();
  }
  for (auto& hook : hooks) hook();
}

// An empty ticket means already finished, which a select takes as ready.
Ticket TaskCore::enlist_joiner(const std::shared_ptr<SelectCore>* select) {
  std::lock_guard lock(mutex_);
  if (finished_) return Ticket{};
  if (select != nullptr) return joiners_.enlist_select(mutex_, shared_from_this(), *select);
  return joiners_.enlist(mutex_, shared_from_this());
}

asio::awaitable<void> wait_task_finished(std::shared_ptr<TaskCore> core) {
  for (;;) {
    auto waiter = core->enlist_joiner();
    if (!waiter) co_return;
    co_await suspend(waiter);
  }
}

// Rethrowing is how the type is recovered; `e` must not be null.
std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vpntolvek::async::detail
