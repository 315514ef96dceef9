/*
 * Small helpers for racing branches: finding a ready one, waiting for one through
 * select_branches(), a random bit, and turning a recorded cancellation into an exception.
 */
#include "vpntolvek/async/race.hpp"

#include <random>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "vpntolvek/async/select.hpp"

namespace vpntolvek::async {

std::vector<Branch> just(Branch branch) {
  std::vector<Branch> list;
  list.push_back(std::move(branch));
  return list;
}

namespace detail {

// Ties go to the lowest index: if branches 1 and 2 are both ready, the result is 1. An empty list
// gives nullopt.
std::optional<std::size_t> first_ready(const std::vector<Branch>& branches) {
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (branches[i].is_ready()) return i;
  }
  return std::nullopt;
}

asio::awaitable<void> wait_for_branch(std::vector<Branch> branches, std::size_t* out) {
  const std::size_t index = co_await select_branches(std::move(branches), true);
  *out = index;
}

bool race_coin() {
  // One generator per thread, so concurrent calls need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

void throw_if_race_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
  }
}

}  // namespace detail
}  // namespace vpntolvek::async
