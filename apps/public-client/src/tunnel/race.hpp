#pragma once
// One operation raced against select branches (the stop signal, a deadline,
// a queue of our own): whichever completes first wins and the other is
// cancelled and awaited. Used only with operations whose cancellation loses
// nothing we still need (an access request, a queue send of a copy, a reply
// wait): a completed operation is never thrown away.
//
//   auto r = co_await race(authorizer.access_token(...), {when_changed(stop)}, Tie::Random);
//   if (r.index() == 1) { /* branch std::get<1>(r) was ready first */ }

#include <exception>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vpntolvek/async/select.hpp"

namespace vpntolvek::tunnel {

// Which side wins when both are ready. Branch: a branch ready before the
// start wins without starting the operation. Operation: the operation is
// always started. Random: also a coin between a completed operation and a
// ready branch.
enum class Tie { Branch, Operation, Random };

namespace race_detail {

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> op, std::optional<T>* out) {
  T value = co_await std::move(op);
  out->emplace(std::move(value));
}

inline std::optional<std::size_t> first_ready(const std::vector<async::Branch>& branches) {
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (branches[i].is_ready()) return i;
  }
  return std::nullopt;
}

inline boost::asio::awaitable<void> wait_branches(std::vector<async::Branch> branches, std::size_t* out) {
  std::size_t index = co_await async::detail::select_branches(std::move(branches), true);
  *out = index;
}

}  // namespace race_detail

// One branch as a list (braced lists inside co_await trip g++ 12).
inline std::vector<async::Branch> just(async::Branch branch) {
  std::vector<async::Branch> list;
  list.push_back(std::move(branch));
  return list;
}

template <class T>
boost::asio::awaitable<std::variant<T, std::size_t>> race(boost::asio::awaitable<T> op,
                                                          std::vector<async::Branch> branches, Tie tie) {
  namespace asio = boost::asio;
  if (tie == Tie::Branch) {
    if (auto ready = race_detail::first_ready(branches)) co_return std::variant<T, std::size_t>(std::in_place_index<1>, *ready);
  }
  std::optional<T> result;
  std::size_t index = 0;
  auto executor = co_await asio::this_coro::executor;
  std::vector<async::Branch> copy = branches;
  auto outcome = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, race_detail::store<T>(std::move(op), &result), asio::deferred),
                     asio::co_spawn(executor, race_detail::wait_branches(std::move(copy), &index), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
  }
  const auto& op_error = std::get<1>(outcome);
  if (result) {
    // A random tie may drop a completed answer (the caller asks again); the
    // other ties keep it, so an operation that has taken effect is never lost.
    if (tie == Tie::Random) {
      if (auto ready = race_detail::first_ready(branches)) {
        thread_local std::minstd_rand rng{std::random_device{}()};
        if ((rng() & 1) != 0) co_return std::variant<T, std::size_t>(std::in_place_index<1>, *ready);
      }
    }
    co_return std::variant<T, std::size_t>(std::in_place_index<0>, std::move(*result));
  }
  if (std::get<0>(outcome)[0] == 0 && op_error) std::rethrow_exception(op_error);
  co_return std::variant<T, std::size_t>(std::in_place_index<1>, index);
}

}  // namespace vpntolvek::tunnel
