#pragma once
// Tasks: what Runtime::spawn returns.
//
//   JoinHandle<T> h = runtime.spawn(work(args));   // work is a named coroutine
//   TaskResult<T> r = co_await h.join();            // value, cancelled or panicked
//
// - Dropping a JoinHandle detaches the task: it keeps running.
// - abort() works from any thread; the task ends as cancelled at its next
//   co_await (an exception then unwinds it, so its destructors run).
// - join() may itself be cancelled (for example by timeout()) without
//   affecting the task, which can then still be aborted and joined.
// - A task that lets an exception escape ends as panicked; the result keeps
//   the exception and its what().

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

enum class TaskOutcome { Value, Cancelled, Panicked };

// How a task ended. For T = void the value is std::monostate.
template <class T>
class TaskResult {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static TaskResult value(Value v) { return TaskResult(std::in_place_index<0>, std::move(v)); }
  static TaskResult cancelled() { return TaskResult(std::in_place_index<1>); }
  static TaskResult panicked(std::exception_ptr exception, std::string message) {
    return TaskResult(std::in_place_index<2>, Panic{std::move(exception), std::move(message)});
  }

  TaskOutcome outcome() const { return static_cast<TaskOutcome>(v_.index()); }
  bool is_value() const { return v_.index() == 0; }
  bool is_cancelled() const { return v_.index() == 1; }
  bool is_panicked() const { return v_.index() == 2; }

  // Preconditions: is_value().
  Value& value() & { return std::get<0>(v_); }
  const Value& value() const& { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }

  // Preconditions: is_panicked(). The escaped exception and its what() (or
  // "unknown exception").
  std::exception_ptr panic() const { return std::get<2>(v_).exception; }
  const std::string& panic_message() const { return std::get<2>(v_).message; }

 private:
  struct Panic {
    std::exception_ptr exception;
    std::string message;
  };
  template <std::size_t I, class... A>
  explicit TaskResult(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  std::variant<Value, std::monostate, Panic> v_;
};

namespace detail {

// The untyped part of a task's shared state.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore() = default;

  // Thread-safe. Flags the task and cancels its current wait on its strand.
  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  bool is_finished() const;

  // Runs `hook` once the task has finished (at once if it has).
  void on_finish(std::function<void()> hook);
  // Blocks the calling thread (not a runtime thread) until the task finished.
  void wait_blocking();

  // Stores the outcome (first call wins) and wakes every joiner.
  void finish(const std::function<void()>& store);

  // A waiter for the end of the task, or null when it has finished; with
  // `select`, a waiter that notifies that select.
  Ticket enlist_joiner(const std::shared_ptr<SelectCore>* select = nullptr);

  // Set by the runtime before the task starts; cleared when the task
  // finishes or its runtime shuts down, so that an abort() or a handle that
  // outlives the runtime never touches its strand. Guarded by mutex_.
  void set_executor(asio::any_io_executor strand);
  // Forgets the strand (under mutex_) and returns it to be dropped by the caller.
  asio::any_io_executor detach_executor();
  asio::cancellation_signal cancel_signal;    // emitted only on the strand

 protected:
  mutable std::mutex mutex_;

 private:
  std::condition_variable finished_cv_;
  asio::any_io_executor executor_;  // the task's strand; empty for blocking work
  WaitList joiners_;
  std::vector<std::function<void()>> hooks_;
  bool finished_ = false;
  std::atomic<bool> abort_requested_{false};
};

// The message of a panic: what() of a std::exception, else "unknown exception".
std::string describe_exception(const std::exception_ptr& e);

template <class T>
class TaskState final : public TaskCore {
 public:
  using Value = typename TaskResult<T>::Value;

  void set_value(Value v) {
    finish([&] { result_.emplace(TaskResult<T>::value(std::move(v))); });
  }
  void set_exception(std::exception_ptr e) {
    finish([&] {
      if (abort_requested()) {
        result_.emplace(TaskResult<T>::cancelled());
      } else {
        result_.emplace(TaskResult<T>::panicked(e, describe_exception(e)));
      }
    });
  }
  void set_cancelled() {
    finish([&] { result_.emplace(TaskResult<T>::cancelled()); });
  }
  // Preconditions: is_finished(). Moves the result out; a second take gives cancelled.
  TaskResult<T> take_result() {
    std::lock_guard lock(mutex_);
    if (!result_) return TaskResult<T>::cancelled();
    auto r = std::move(*result_);
    result_.reset();
    return r;
  }

 private:
  std::optional<TaskResult<T>> result_;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->set_value(std::monostate{});
    } else {
      T value = co_await std::move(body);
      state->set_value(std::move(value));
    }
  } catch (...) {
    state->set_exception(std::current_exception());
  }
}

template <class T>
asio::awaitable<TaskResult<T>> join_task(std::shared_ptr<TaskState<T>> state) {
  for (;;) {
    auto waiter = state->enlist_joiner();
    if (!waiter) co_return state->take_result();
    co_await suspend(waiter);
  }
}

asio::awaitable<void> wait_task_finished(std::shared_ptr<TaskCore> core);

}  // namespace detail

// Aborts a task from anywhere; copyable, and it does not keep the result.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() = default;  // detaches

  // An empty handle (default-constructed, moved from or detached) counts as
  // finished and ignores abort(); join() needs a valid handle.
  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  void abort() const {
    if (state_) state_->abort();
  }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  // Leaves the task running on its own.
  void detach() { state_.reset(); }

  // Waits for the end of the task and takes its result. Cancelling this wait
  // leaves the task alone. The result can be taken once.
  asio::awaitable<TaskResult<T>> join() const { return detail::join_task<T>(state_); }

  // The same for a thread outside the runtime (tests, main()).
  TaskResult<T> join_blocking() const {
    state_->wait_blocking();
    return state_->take_result();
  }

  // For select(): ready once the task has finished; join() then completes at once.
  friend Branch when_ready(const JoinHandle& h) {
    auto core = std::static_pointer_cast<detail::TaskCore>(h.state_);
    return Branch{[core] { return core->is_finished(); }, [core] { return detail::wait_task_finished(core); },
                  [core](const std::shared_ptr<detail::SelectCore>& select) { return core->enlist_joiner(&select); },
                  /*keeps_waiter=*/true};
  }

 private:
  template <class U, class Tag>
  friend class JoinSet;
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace vpntolvek::async
