#include "vpntolvek/async/runtime.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vpntolvek::async {
namespace {

// The tasks that have not finished, so that shutdown can abort them.
struct Registry {
  std::mutex mutex;
  std::condition_variable emptied;
  std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> live;
  bool shutting_down = false;
};

// Completion of co_spawn: the task's own wrapper records its outcome; this
// covers a coroutine that never got to run it.
struct TaskDone {
  std::shared_ptr<detail::TaskCore> core;
  void operator()(std::exception_ptr) const {
    if (!core->is_finished()) core->finish([] {});
    // co_spawn leaves its cancellation handler (which holds the strand) in
    // the slot; the task state may outlive the runtime, its strand must not.
    core->cancel_signal.slot().clear();
  }
};

}  // namespace

struct Runtime::Impl {
  RuntimeOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  bool stopped = false;

  explicit Impl(RuntimeOptions o)
      : options(o),
        // A hint of 1 keeps locking (any number of threads may run the
        // context) but queues in-thread work privately and never wakes
        // another worker for it.
        io(o.keep_handoffs_on_thread ? 1 : static_cast<int>(o.worker_threads)),
        work(io.get_executor()),
        blocking(o.blocking_threads == 0 ? 1 : o.blocking_threads) {}

  // Returns false when the runtime is shutting down: the task must not start.
  bool enroll(const std::shared_ptr<detail::TaskCore>& core) {
    std::lock_guard lock(registry->mutex);
    if (registry->shutting_down) return false;
    registry->live.emplace(core.get(), core);
    std::weak_ptr<Registry> weak = registry;
    core->on_finish([weak, key = core.get()] {
      if (auto r = weak.lock()) {
        std::lock_guard lock(r->mutex);
        r->live.erase(key);
        if (r->live.empty()) r->emptied.notify_all();
      }
    });
    return true;
  }
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::thread::hardware_concurrency();
    if (options.worker_threads == 0) options.worker_threads = 1;
  }
  impl_ = std::make_unique<Impl>(options);
  impl_->threads.reserve(options.worker_threads);
  for (unsigned i = 0; i < options.worker_threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

std::size_t Runtime::worker_threads() const { return impl_->options.worker_threads; }

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(impl_->registry->mutex);
  return impl_->registry->live.size();
}

asio::any_io_executor Runtime::new_strand() const { return asio::make_strand(impl_->io); }

void Runtime::start(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body,
                    asio::any_io_executor strand) {
  if (!strand) strand = asio::make_strand(impl_->io);
  core->set_executor(strand);
  if (!impl_->enroll(core)) {
    core->finish([] {});  // never started: it ends as cancelled
    return;
  }
  // The cancellation slot is filled and emitted only on the strand, so an
  // abort that comes before the start (from shutdown) is never lost.
  asio::post(strand, [core, strand, body = std::move(body)]() mutable {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(core->cancel_signal.slot(), TaskDone{core}));
    if (core->abort_requested()) core->cancel_signal.emit(asio::cancellation_type::terminal);
  });
}

void Runtime::start_blocking(std::shared_ptr<detail::TaskCore> core, std::move_only_function<void()> job) {
  if (!impl_->enroll(core)) {
    core->finish([] {});
    return;
  }
  asio::post(impl_->blocking, std::move(job));
}

bool Runtime::shutdown() {
  if (impl_->stopped) return true;
  auto& registry = *impl_->registry;
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(registry.mutex);
    registry.shutting_down = true;
    for (auto& [key, weak] : registry.live) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
  }
  for (auto& core : live) core->abort();
  live.clear();
  bool ended;
  {
    std::unique_lock lock(registry.mutex);
    ended = registry.emptied.wait_for(lock, impl_->options.shutdown_grace, [&] { return registry.live.empty(); });
  }
  impl_->blocking.join();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->stopped = true;
  // Tasks that outlived the grace end here as cancelled, so that nobody
  // joins them for ever; their frames go with the io_context, whose shutdown
  // also takes their waiters off the channels, watches and clocks they wait
  // on. Forgetting the strand makes a later abort() or a handle dropped after
  // the runtime harmless.
  {
    std::lock_guard lock(registry.mutex);
    for (auto& [key, weak] : registry.live) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
  }
  for (auto& core : live) {
    auto strand = core->detach_executor();
    core->cancel_signal.slot().clear();  // no runtime thread runs: safe here
    core->finish([] {});  // its joiners see it cancelled instead of waiting for ever
  }
  return ended;
}

}  // namespace vpntolvek::async
