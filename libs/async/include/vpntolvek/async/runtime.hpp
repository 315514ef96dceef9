#pragma once
// Runtime: a multi-threaded io_context (one thread per core by default), one
// strand per task, and a separate pool for blocking work.
//
//   async::Runtime runtime;                          // or Runtime(RuntimeOptions::dedicated())
//   auto h = runtime.spawn(serve(std::move(rx)));    // a named coroutine, arguments by value
//   auto r = runtime.spawn_blocking([path] { return read_file(path); });
//   runtime.block_on(main_task(...));                // from main() or a test thread
//
// Every task runs on its own strand, so its own code never runs on two
// threads at once; tasks talk through Channel, Watch and Oneshot.
// shutdown() (also run by the destructor) aborts every task still running,
// waits for them to end up to `shutdown_grace`, then stops and joins the
// threads. A task spawned once shutdown has begun never starts and ends as
// cancelled. Blocking work cannot be interrupted: keep it bounded.

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/task.hpp"

namespace vpntolvek::async {

struct RuntimeOptions {
  // Threads running tasks; 0 means one per core.
  unsigned worker_threads = 0;
  // Threads running spawn_blocking() work.
  unsigned blocking_threads = 8;
  // How long shutdown() lets aborted tasks end before it stops the threads.
  std::chrono::milliseconds shutdown_grace{5000};
  // Work a task hands on from a worker thread (a wake-up, a completed
  // operation) stays with that thread instead of waking an idle worker for
  // it; idle workers wake only for work from outside (blocking work, timers
  // of other threads, signals). For a process that idles most of its life:
  // one event costs one thread's wake-up, not a chain across the pool. The
  // price is less help from other workers while one is busy.
  bool keep_handoffs_on_thread = false;

  // One worker thread, for a component that wants a thread of its own.
  static RuntimeOptions dedicated() { return RuntimeOptions{1, 1, std::chrono::milliseconds(5000)}; }
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts `body` as a task on a new strand.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    start(state, detail::run_task<T>(state, std::move(body)));
    return JoinHandle<T>(state);
  }

  // Starts `body` as a task on `strand` (from new_strand(), or the caller's
  // own `co_await asio::this_coro::executor`): tasks that touch one object
  // (the two pumps of a TLS connection) then never run at the same time and
  // need no strand hop between them.
  template <class T>
  JoinHandle<T> spawn_on(asio::any_io_executor strand, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    start(state, detail::run_task<T>(state, std::move(body)), std::move(strand));
    return JoinHandle<T>(state);
  }

  // A new strand of this runtime's io_context, for spawn_on().
  asio::any_io_executor new_strand() const;

  // Runs `fn()` on the blocking pool. abort() cancels it only if it has not
  // started yet; an exception from fn ends it as panicked.
  template <class F>
  auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    start_blocking(state, [state, fn = std::move(fn)]() mutable {
      if (state->abort_requested()) {
        state->set_cancelled();
        return;
      }
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          state->set_value(std::monostate{});
        } else {
          state->set_value(fn());
        }
      } catch (...) {
        state->set_exception(std::current_exception());
      }
    });
    return JoinHandle<T>(state);
  }

  // Runs `body` as a task and blocks the calling thread until it ends.
  // Never call it from a runtime thread.
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    return spawn(std::move(body)).join_blocking();
  }

  // The io_context's executor, for I/O objects created outside a task.
  // Inside a task use `co_await asio::this_coro::executor` (its strand).
  asio::any_io_executor executor() const;
  std::size_t worker_threads() const;
  // Tasks (and blocking jobs) that have not finished.
  std::size_t live_tasks() const;

  // Aborts every task, waits up to shutdown_grace, stops and joins the
  // threads. Idempotent; never call it from a runtime thread. Returns false
  // when some task had not ended within the grace period.
  bool shutdown();

  struct Impl;

 private:
  void start(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body,
             asio::any_io_executor strand = {});
  void start_blocking(std::shared_ptr<detail::TaskCore> core, std::move_only_function<void()> job);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vpntolvek::async
