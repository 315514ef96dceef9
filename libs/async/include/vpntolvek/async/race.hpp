#pragma once
// race(): one operation against select branches (the stop signal, a
// deadline, a queue of our own). Whichever completes first wins; the other
// side is cancelled and awaited before race() returns.
//
//   auto stop = async::just(when_changed(stop_rx));
//   auto r = co_await async::race(authorizer.access_token(...), std::move(stop), async::RaceTie::Random);
//   if (r.index() == 1) { /* branch std::get<1>(r) was ready first; the request was cancelled */ }
//
// Use it only with operations whose cancellation loses nothing the caller
// still needs (a reply wait, an access request, a Channel::send of a copy):
// a cancelled operation has not taken effect, and an operation that
// completed is kept (except by RaceTie::Random, below). An exception of the
// operation propagates; cancelling the race cancels both sides.
//
// g++ 12: build the operation and the branch list as named locals before
// the co_await (`just(branch)` makes a one-branch list); braced lists and
// temporaries inside the awaited expression were destroyed twice.

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vpntolvek/async/branch.hpp"

namespace vpntolvek::async {

// Which side wins when both are ready.
// - Branch: a branch ready before the start wins without starting the operation.
// - Operation: the operation is always started; once it has completed it wins.
// - Random: like Operation, and a coin decides between a completed
//   operation and a branch ready by then (the caller must be able to repeat
//   the operation; its answer is then dropped).
enum class RaceTie { Branch, Operation, Random };

// The operation's value (index 0) or the index of the branch that won (index 1).
template <class T>
using RaceResult = std::variant<T, std::size_t>;

// A branch list of one.
std::vector<Branch> just(Branch branch);

namespace detail {

std::optional<std::size_t> first_ready(const std::vector<Branch>& branches);
// Waits until a branch is ready (in list order when several are) and stores its index.
asio::awaitable<void> wait_for_branch(std::vector<Branch> branches, std::size_t* out);
bool race_coin();
// Throws operation_aborted when the awaiting task has been cancelled.
void throw_if_race_cancelled(const asio::cancellation_state& state);

template <class T>
asio::awaitable<void> store_race_value(asio::awaitable<T> op, std::optional<T>* out) {
  T value = co_await std::move(op);
  out->emplace(std::move(value));
}

}  // namespace detail

template <class T>
asio::awaitable<RaceResult<T>> race(asio::awaitable<T> op, std::vector<Branch> branches, RaceTie tie) {
  if (tie == RaceTie::Branch) {
    if (auto ready = detail::first_ready(branches)) co_return RaceResult<T>(std::in_place_index<1>, *ready);
  }
  std::optional<T> result;
  std::size_t index = 0;
  auto executor = co_await asio::this_coro::executor;
  std::vector<Branch> waited = branches;
  auto store = asio::co_spawn(executor, detail::store_race_value<T>(std::move(op), &result), asio::deferred);
  auto wait = asio::co_spawn(executor, detail::wait_for_branch(std::move(waited), &index), asio::deferred);
  auto outcome = co_await asio::experimental::make_parallel_group(std::move(store), std::move(wait))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  detail::throw_if_race_cancelled(state);
  if (result) {
    if (tie == RaceTie::Random) {
      if (auto ready = detail::first_ready(branches)) {
        if (detail::race_coin()) co_return RaceResult<T>(std::in_place_index<1>, *ready);
      }
    }
    co_return RaceResult<T>(std::in_place_index<0>, std::move(*result));
  }
  const auto& order = std::get<0>(outcome);
  const auto& op_error = std::get<1>(outcome);
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  co_return RaceResult<T>(std::in_place_index<1>, index);
}

}  // namespace vpntolvek::async
