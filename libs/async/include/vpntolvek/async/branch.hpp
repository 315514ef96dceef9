#pragma once
// Branch: one arm of select(). It only observes readiness and never takes
// anything, so a branch that loses costs nothing. After select() returns an
// index, take from that source with its non-waiting call (try_recv(),
// borrow_and_update(), ...) or its waiting call, which then completes at once.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/detail/branch_function.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

struct Branch {
  // True when the source is ready now (checked without waiting).
  detail::BranchFunction<bool()> is_ready;
  // Completes when the source may have become ready; cancellable, consumes nothing.
  detail::BranchFunction<boost::asio::awaitable<void>()> wait_ready;
  // Optional, what makes a select cheap: under the source's lock, an empty
  // ticket when the source is ready now, else a waiter left on the source's
  // wait list with WaitList::enlist_select(..., core). A select whose
  // branches all have it spawns nothing; otherwise it runs each wait_ready
  // in a coroutine of its own.
  detail::BranchFunction<detail::Ticket(const std::shared_ptr<detail::SelectCore>& core)> enlist = {};
  // True when the waiter `enlist` leaves stays good until it is woken: the
  // source wakes every such waiter on each change that can make the branch
  // ready (an item, a value, a free place, an end). A select kept from one
  // wait to the next (select_biased_kept) then leaves it in place instead of
  // enlisting again, and does not ask `is_ready` while the waiter is there.
  // False for a deadline, whose waiter is armed for the time asked for when
  // it was enlisted; a caller that widens `is_ready` with a condition of
  // another source clears it.
  bool keeps_waiter = false;
};

}  // namespace vpntolvek::async
