#include "vpntolvek/async/select.hpp"

#include <random>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vpntolvek/async/timeout.hpp"

namespace vpntolvek::async {
namespace {

// Whether the waiter a kept select left on a source is still there, not
// woken (only a wake unlinks it while its ticket holds it). Read without
// the source's lock: a wake that this read misses was not yet notified to
// the core, whose own waiter is already enlisted by then and is woken by it.
bool still_enlisted(const detail::Ticket& ticket) {
  return ticket && !ticket.waiter()->woken.load(std::memory_order_acquire);
}

// `kept`: a kept select's tickets. A branch whose waiter is still on its
// source has not become ready since it was enlisted (found not ready),
// so it is not asked.
std::optional<std::size_t> pick_ready(std::span<const Branch> branches, bool biased,
                                      const std::vector<detail::Ticket>* kept = nullptr) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::size_t ready[16];
  std::vector<std::size_t> many;
  std::size_t count = 0;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (kept != nullptr && branches[i].keeps_waiter && still_enlisted((*kept)[i])) continue;
    if (!branches[i].is_ready()) continue;
    if (biased) return i;
    if (count < std::size(ready)) {
      ready[count] = i;
    } else {
      if (many.empty()) many.assign(ready, ready + count);
      many.push_back(i);
    }
    ++count;
  }
  if (count == 0) return std::nullopt;
  std::size_t chosen = std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
  return many.empty() ? ready[chosen] : many[chosen];
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
  }
}

using SpawnedWait = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                            std::declval<asio::awaitable<void>>(), asio::deferred));

}  // namespace

Branch when_due(const Clock& clock, SteadyTime deadline) {
  const Clock* c = &clock;
  return Branch{[c, deadline] { return c->steady_now() >= deadline; },
                [c, deadline] { return c->sleep_until(deadline); },
                [c, deadline](const std::shared_ptr<detail::SelectCore>& core) { return c->enlist_due(deadline, core); }};
}

namespace detail {
namespace {

// For branches that cannot leave a waiter (a socket's readiness): each
// branch's wait runs in a coroutine of its own, the first to end wins.
asio::awaitable<std::size_t> select_spawning(std::span<const Branch> branches, bool biased) {
  for (;;) {
    auto picked = pick_ready(branches, biased);
    if (picked) co_return *picked;
    auto executor = co_await asio::this_coro::executor;
    std::vector<SpawnedWait> waits;
    waits.reserve(branches.size());
    for (const auto& branch : branches) waits.push_back(asio::co_spawn(executor, branch.wait_ready(), asio::deferred));
    auto outcome = co_await asio::experimental::make_parallel_group(std::move(waits))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    throw_if_cancelled(state);
    const auto& order = std::get<0>(outcome);
    const auto& errors = std::get<1>(outcome);
    if (auto& first = errors[order[0]]) std::rethrow_exception(first);
    // Readiness is re-checked above: a wait may end without its source being ready.
  }
}

// One waiter on every branch's wait list, all waking the one suspended
// coroutine. Whatever ends the wait, the branch tickets unlink the waiters
// left behind, and a branch woken alone (for one free place) that does not
// win passes its wake on, as any abandoned wait does. `Held` is the
// branches the wait owns (a vector) or a view of the caller's.
template <class Held>
asio::awaitable<std::size_t> select_held(Held held, bool biased) {
  const std::span<const Branch> branches(held);
  for (const auto& branch : branches) {
    if (!branch.enlist) co_return co_await select_spawning(branches, biased);
  }
  std::shared_ptr<SelectCore> core;
  std::vector<Ticket> tickets;
  for (;;) {
    auto picked = pick_ready(branches, biased);
    if (picked) co_return *picked;
    if (!core) {
      core = std::make_shared<SelectCore>(co_await asio::this_coro::executor);
      tickets.resize(branches.size());
    }
    Ticket self;
    {
      std::lock_guard lock(core->mutex);
      self = core->waiting.enlist(core->mutex, core);
    }
    // Enlisted before the branches, so that no wake of theirs comes too early.
    bool ready_now = false;
    for (std::size_t i = 0; i < branches.size() && !ready_now; ++i) {
      tickets[i] = branches[i].enlist(core);
      ready_now = !tickets[i];
    }
    if (!ready_now) co_await suspend(self);
    self = Ticket{};
    auto state = co_await asio::this_coro::cancellation_state;
    throw_if_cancelled(state);
    picked = pick_ready(branches, biased);
    // The winner's wake is used by the caller; every other one is passed on.
    if (picked && tickets[*picked]) tickets[*picked].waiter()->resumed.store(true, std::memory_order_release);
    for (auto& ticket : tickets) ticket = Ticket{};
    if (picked) co_return *picked;
  }
}

// After a kept select looked: the waiters that were woken, and those of
// branches that cannot keep one, are released as select_held releases all
// of its own (the winner's wake used, any other passed on); a waiter still
// on its source stays for the next wait.
void settle(std::span<const Branch> branches, std::vector<Ticket>& tickets, std::optional<std::size_t> winner) {
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    Ticket& ticket = tickets[i];
    if (!ticket || (branches[i].keeps_waiter && still_enlisted(ticket))) continue;
    if (winner && *winner == i) ticket.waiter()->resumed.store(true, std::memory_order_release);
    ticket = Ticket{};
  }
}

}  // namespace

asio::awaitable<std::size_t> select_branches(std::vector<Branch> branches, bool biased) {
  return select_held(std::move(branches), biased);
}

// select_held over branches kept by the caller, whose waiters outlive the
// wait. A waiter kept from an earlier wait and woken before this one's own
// waiter was enlisted finds no one to wake: it is then seen unlinked here,
// enlisted again, and that finds its source ready. One woken after it wakes
// this wait.
asio::awaitable<std::size_t> select_kept(std::span<const Branch> branches, KeptWaits& kept, bool biased) {
  for (const auto& branch : branches) {
    if (!branch.enlist) co_return co_await select_spawning(branches, biased);
  }
  kept.tickets.resize(branches.size());
  for (;;) {
    auto picked = pick_ready(branches, biased, &kept.tickets);
    if (picked) {
      settle(branches, kept.tickets, picked);
      co_return *picked;
    }
    if (!kept.core) kept.core = std::make_shared<SelectCore>(co_await asio::this_coro::executor);
    const auto& core = kept.core;
    Ticket self;
    {
      std::lock_guard lock(core->mutex);
      self = core->waiting.enlist(core->mutex, core);
    }
    bool ready_now = false;
    for (std::size_t i = 0; i < branches.size() && !ready_now; ++i) {
      if (branches[i].keeps_waiter && still_enlisted(kept.tickets[i])) continue;
      kept.tickets[i] = branches[i].enlist(core);
      ready_now = !kept.tickets[i];
    }
    if (!ready_now) co_await suspend(self);
    self = Ticket{};
    auto state = co_await asio::this_coro::cancellation_state;
    throw_if_cancelled(state);
    picked = pick_ready(branches, biased, &kept.tickets);
    settle(branches, kept.tickets, picked);
    if (picked) co_return *picked;
  }
}

asio::awaitable<bool> race_deadline(const Clock* clock, SteadyTime deadline, asio::awaitable<void> body) {
  auto executor = co_await asio::this_coro::executor;
  auto outcome = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(body), asio::deferred),
                     asio::co_spawn(executor, clock->sleep_until(deadline), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(outcome);
  const auto& body_error = std::get<1>(outcome);
  const auto& sleep_error = std::get<2>(outcome);
  if (!body_error) co_return true;  // completed: never thrown away
  auto state = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(state);
  if (order[0] == 1 && !sleep_error) co_return false;  // the deadline came first
  std::rethrow_exception(body_error);
}

}  // namespace detail
}  // namespace vpntolvek::async
