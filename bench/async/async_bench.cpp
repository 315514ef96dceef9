// Figures for the asynchronous kit: a channel between two tasks, and spawn +
// join of a trivial task, on one thread and across threads.

#include <benchmark/benchmark.h>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::async {
namespace {

asio::awaitable<void> produce(ChannelSender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    bool sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

asio::awaitable<long> consume(ChannelReceiver<int> rx) {
  long sum = 0;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    sum += *item;
  }
  co_return sum;
}

// One producer and one consumer task; items per second. Arguments: capacity,
// worker threads (1: both tasks on one thread, no cross-thread wake-ups).
void BM_Channel(benchmark::State& state) {
  Runtime runtime(RuntimeOptions{.worker_threads = static_cast<unsigned>(state.range(1))});
  const int items = 100000;
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = Channel<int>::create(capacity);
    auto consumer = runtime.spawn(consume(std::move(rx)));
    auto producer = runtime.spawn(produce(std::move(tx), items));
    benchmark::DoNotOptimize(producer.join_blocking().is_value());
    benchmark::DoNotOptimize(consumer.join_blocking().value());
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_Channel)
    ->ArgNames({"capacity", "threads"})
    ->Args({8, 1})
    ->Args({128, 1})
    ->Args({8, 4})
    ->Args({128, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

asio::awaitable<int> trivial(int v) { co_return v; }

asio::awaitable<long> spawn_and_join(Runtime* runtime, int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) {
    auto h = runtime->spawn(trivial(i));
    auto r = co_await h.join();
    sum += r.value();
  }
  co_return sum;
}

// Spawn then join, one after the other, from inside a task. Argument: worker threads.
void BM_SpawnJoin(benchmark::State& state) {
  Runtime runtime(RuntimeOptions{.worker_threads = static_cast<unsigned>(state.range(0))});
  const int count = 10000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.block_on(spawn_and_join(&runtime, count)).value());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SpawnJoin)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<long> spawn_many_join_all(Runtime* runtime, int count) {
  JoinSet<int, int> set(*runtime);
  for (int i = 0; i < count; ++i) set.spawn(i, trivial(i));
  long sum = 0;
  for (;;) {
    auto joined = co_await set.join_next();
    if (!joined) break;
    sum += joined->result.value();
  }
  co_return sum;
}

// Many tasks in flight at once through a JoinSet. Argument: worker threads.
void BM_JoinSetFanOut(benchmark::State& state) {
  Runtime runtime(RuntimeOptions{.worker_threads = static_cast<unsigned>(state.range(0))});
  const int count = 10000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.block_on(spawn_many_join_all(&runtime, count)).value());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_JoinSetFanOut)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vpntolvek::async

BENCHMARK_MAIN();
