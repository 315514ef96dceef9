#pragma once
// JoinSet<T, Tag>: a group of tasks joined in the order they end.
//
//   async::JoinSet<base::Result<void>, Component> set(runtime);
//   set.spawn(Component::Observer, observer.run(stop_rx));
//   for (;;) {
//     auto joined = co_await set.join_next();   // nullopt: the set is empty
//     if (!joined) break;
//     handle(joined->tag, std::move(joined->result));
//   }
//   auto drained = co_await set.drain(clock, 10s);      // stop path: wait, then abort the rest
//
// Each task is joined exactly once. join_next() is safe to cancel (nothing is
// taken unless it completes). Destroying the set aborts the tasks still in it.
// Use it from one task; for select() use when_ready(set).
//
// As a task group (JoinSetMode::Group), for tasks nobody joins one by one
// (one per stream of a session): a task that ends leaves the set at once and
// its result is dropped, so the set holds only running tasks.
// join_next()/drain() then give nothing but wait until the set is empty, and
// abort_all()/drain() stop the rest. Tasks of a group handle their own errors.
//
//   async::JoinSet<void> streams(runtime, async::JoinSetMode::Group);
//   streams.spawn(id, serve_stream(...));     // for every stream ever opened
//   co_await streams.drain(clock, 5s);        // at stop

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/task.hpp"
#include "vpntolvek/async/timeout.hpp"

namespace vpntolvek::async {

enum class JoinSetMode {
  Join,   // every task stays in the set until joined
  Group,  // a task leaves the set when it ends; its result is dropped
};

template <class T, class Tag = std::size_t>
class JoinSet {
 public:
  struct Joined {
    Tag tag;
    TaskResult<T> result;
  };
  struct Drained {
    std::vector<Joined> joined;  // in the order the tasks ended
    bool timed_out = false;      // some task was still running at the deadline and was aborted
  };

  explicit JoinSet(Runtime& runtime, JoinSetMode mode = JoinSetMode::Join)
      : runtime_(&runtime), s_(std::make_shared<State>()) {
    s_->group = mode == JoinSetMode::Group;
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void spawn(Tag tag, asio::awaitable<T> body) {
    auto handle = runtime_->spawn(std::move(body));
    auto task = handle.state_;
    std::uint64_t id;
    {
      std::lock_guard lock(s_->mutex);
      id = s_->next_id++;
      s_->running.emplace(id, Entry{std::move(tag), task});
    }
    std::weak_ptr<State> weak = s_;
    task->on_finish([weak, id] {
      if (auto s = weak.lock()) {
        std::shared_ptr<detail::TaskState<T>> gone;  // released after the unlock
        detail::Wakeups wake;
        std::lock_guard lock(s->mutex);
        if (s->group) {
          auto it = s->running.find(id);
          if (it == s->running.end()) return;
          gone = std::move(it->second.task);
          s->running.erase(it);
          if (s->running.empty()) s->waiters.wake_all(wake);
          return;
        }
        s->finished.push_back(id);
        s->waiters.wake_all(wake);
      }
    });
  }

  // Tasks not joined yet (running or finished; in a group: running).
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->running.size();
  }
  bool empty() const { return size() == 0; }

  // The next task to end, or nullopt when the set is empty.
  asio::awaitable<std::optional<Joined>> join_next() { return join_next_in(s_); }

  // The next task that has ended, if any.
  std::optional<Joined> try_join_next() { return take(*s_); }

  // Aborts every task of the set; they stay in it until joined.
  void abort_all() {
    std::lock_guard lock(s_->mutex);
    for (auto& [id, entry] : s_->running) entry.task->abort();
  }

  // Joins every task, waiting up to `grace` on `clock`; then aborts those
  // still running and joins them too.
  asio::awaitable<Drained> drain(const Clock& clock, Duration grace) {
    return drain_set(this, &clock, deadline_after(clock, grace));
  }

  // For select(): ready when join_next() would complete at once.
  friend Branch when_ready(JoinSet& set) {
    auto s = set.s_;
    return Branch{[s] {
                    std::lock_guard lock(s->mutex);
                    return !s->finished.empty() || s->running.empty();
                  },
                  [s] { return ready_in(s); },
                  [s](const std::shared_ptr<detail::SelectCore>& core) {
                    std::lock_guard lock(s->mutex);
                    if (!s->finished.empty() || s->running.empty()) return detail::Ticket{};
                    return s->waiters.enlist_select(s->mutex, s, core);
                  },
                  /*keeps_waiter=*/true};
  }

 private:
  struct Entry {
    Tag tag;
    std::shared_ptr<detail::TaskState<T>> task;
  };
  struct State {
    std::mutex mutex;
    std::map<std::uint64_t, Entry> running;
    std::deque<std::uint64_t> finished;
    detail::WaitList waiters;
    std::uint64_t next_id = 0;
    bool group = false;
  };

  // Takes a finished task, or returns nullopt; with `waiter` set, enlists when
  // there is none and the set is not empty.
  static std::optional<Joined> take(State& s, std::shared_ptr<State>* enlist = nullptr,
                                    detail::Ticket* waiter = nullptr) {
    std::lock_guard lock(s.mutex);
    if (s.finished.empty()) {
      if (enlist && !s.running.empty()) *waiter = s.waiters.enlist(s.mutex, *enlist);
      return std::nullopt;
    }
    auto it = s.running.find(s.finished.front());
    s.finished.pop_front();
    Joined joined{std::move(it->second.tag), it->second.task->take_result()};
    s.running.erase(it);
    return joined;
  }

  static asio::awaitable<std::optional<Joined>> join_next_in(std::shared_ptr<State> s) {
    for (;;) {
      detail::Ticket waiter;
      auto joined = take(*s, &s, &waiter);
      if (joined) co_return joined;
      if (!waiter) co_return std::nullopt;
      co_await detail::suspend(waiter);
    }
  }

  static asio::awaitable<void> ready_in(std::shared_ptr<State> s) {
    for (;;) {
      detail::Ticket waiter;
      {
        std::lock_guard lock(s->mutex);
        if (!s->finished.empty() || s->running.empty()) co_return;
        waiter = s->waiters.enlist(s->mutex, s);
      }
      co_await detail::suspend(waiter);
    }
  }

  static asio::awaitable<Drained> drain_set(JoinSet* self, const Clock* clock, SteadyTime deadline) {
    Drained out;
    for (;;) {
      auto next = co_await timeout_at(*clock, deadline, self->join_next());
      if (!next) {
        out.timed_out = true;
        break;
      }
      if (!*next) co_return out;
      out.joined.push_back(std::move(**next));
    }
    self->abort_all();
    for (;;) {
      auto next = co_await self->join_next();
      if (!next) break;
      out.joined.push_back(std::move(*next));
    }
    co_return out;
  }

  Runtime* runtime_;
  std::shared_ptr<State> s_;
};

}  // namespace vpntolvek::async
