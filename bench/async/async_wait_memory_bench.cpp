// Memory per waiting task and the time to wake and join them all, for the
// waits an idle stream keeps: a plain recv() on its own channel, a shared
// Watch, a sleep, a two-branch select_biased (watch + own channel), and the
// same with a deadline on the manual clock as a third branch.
//
// The heap is measured by counting every operator new of the process; the
// RSS from /proc/self/statm. Both are reported per task.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "vpntolvek/async/async.hpp"

namespace {

using namespace vpntolvek;
using namespace std::chrono_literals;

// Sums the sizes callers asked for, without the headers or malloc's own overhead. Relaxed order is
// enough because it is only a sum and guards no other data.
std::atomic<std::size_t> heap_now{0};

// The alignment also rounds the header's size up to a multiple of it, so the memory after the
// header is aligned as well as malloc's own result.
struct alignas(std::max_align_t) Header {
  std::size_t size;
};

void* counted_alloc(std::size_t size) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) throw std::bad_alloc();
  h->size = size;
  heap_now.fetch_add(size, std::memory_order_relaxed);
  return h + 1;
}

void counted_free(void* p) {
  // Deleting null is allowed, so this check must come before stepping back to the header.
  if (!p) return;
  auto* h = static_cast<Header*>(p) - 1;
  heap_now.fetch_sub(h->size, std::memory_order_relaxed);
  std::free(h);
}

}  // namespace

// These forms must be replaced together: a pointer from counted_alloc lies behind a header, and
// passing it straight to free would be invalid. The sized deletes ignore their size because the
// header already holds it.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

std::size_t rss_bytes() {
  // The second field of statm is the resident size in pages. If the file cannot be opened or read,
  // the result is 0.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

enum Wait { Recv, SharedWatch, Sleep, SelectBiased, SelectWithDeadline };

boost::asio::awaitable<void> wait_one(Wait kind, async::ChannelReceiver<int> rx, async::WatchReceiver<int> watch,
                               const async::ManualClock* clock, std::atomic<int>* waiting) {
  // Counted before the wait begins, so a full count means that all tasks have started, not that
  // all are suspended. The receivers are parameters by value and live in the coroutine frame for
  // the whole wait.
  waiting->fetch_add(1);
  switch (kind) {
    case Recv: {
      auto item = co_await rx.recv();
      (void)item;
      break;
    }
    case SharedWatch: {
      bool changed = co_await watch.changed();
      (void)changed;
      break;
    }
    case Sleep: co_await async::sleep(*clock, 1h); break;
    case SelectBiased: {
      auto index = co_await async::select_biased(when_changed(watch), when_readable(rx));
      (void)index;
      break;
    }
    case SelectWithDeadline: {
      auto index = co_await async::select_biased(when_changed(watch), async::when_due(*clock, clock->steady_now() + 1h),
                                                 when_readable(rx));
      (void)index;
      break;
    }
  }
}

void BM_WaitingTasks(benchmark::State& state) {
  const auto kind = static_cast<Wait>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  double heap_per_task = 0, rss_per_task = 0, wake_ms = 0;
  for (auto _ : state) {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    async::ManualClock clock;
    auto [watch_tx, watch_rx] = async::Watch<int>::create(0);
    std::atomic<int> waiting{0};
    std::vector<async::ChannelSender<int>> senders;
    std::vector<async::JoinHandle<void>> tasks;
    // Reserved before the first heap reading, so the growth of these vectors is not charged to the
    // tasks.
    senders.reserve(count);
    tasks.reserve(count);
    const std::size_t heap_before = heap_now.load();
    const std::size_t rss_before = rss_bytes();
    for (int i = 0; i < count; ++i) {
      auto [tx, rx] = async::Channel<int>::create(8);
      // The sender must be kept: dropping it would close the channel and end the task's recv at
      // once.
      senders.push_back(std::move(tx));
      tasks.push_back(runtime.spawn(wait_one(kind, std::move(rx), watch_rx, &clock, &waiting)));
    }
    while (waiting.load() < count) std::this_thread::sleep_for(1ms);
    // The manual clock can count its sleepers, so the waits that involve it are confirmed here;
    // the others rely on the fixed pause below.
    if (kind == Sleep || kind == SelectWithDeadline) clock.wait_for_sleepers(static_cast<std::size_t>(count), 60s);
    std::this_thread::sleep_for(50ms);  // let the last ones reach their wait
    heap_per_task = double(heap_now.load() - heap_before) / count;
    rss_per_task = double(rss_bytes() - rss_before) / count;
    const auto start = std::chrono::steady_clock::now();
    // Each kind is woken by its own event: destroying the senders closes the channels, two hours
    // pass the one-hour sleep, and a new watch value wakes the rest, including the select with a
    // deadline.
    switch (kind) {
      case Recv: senders.clear(); break;
      case Sleep: clock.advance(2h); break;
      default: watch_tx.send(1); break;
    }
    for (auto& t : tasks) (void)t.join_blocking();
    wake_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["heap_per_task_B"] = heap_per_task;
  state.counters["rss_per_task_B"] = rss_per_task;
  state.counters["wake_join_ms"] = wake_ms;
}

void wait_args(benchmark::internal::Benchmark* b) {
  // Five kinds with two task counts give ten runs.
  for (int kind : {Recv, SharedWatch, Sleep, SelectBiased, SelectWithDeadline}) {
    for (int count : {10'000, 100'000}) b->Args({kind, count});
  }
}

}  // namespace

// One iteration is enough because the results are the counters. The time of the iteration itself
// also includes the setup and the fixed pause.
BENCHMARK(BM_WaitingTasks)->ArgNames({"wait", "tasks"})->Apply(wait_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
