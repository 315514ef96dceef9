#pragma once
// select(): wait until one of several sources is ready, then take from it.
//
//   switch (co_await async::select_biased(when_changed(stop_rx),
//                                         when_due(clock, receive_deadline),
//                                         when_readable(frames_rx))) {
//     case 0: ...                             // stop signal changed (or its sender is gone)
//     case 1: ...                             // the deadline passed
//     case 2: {                               // an item, or every sender is gone
//       auto frame = frames_rx.try_recv();
//       if (!frame) { /* closed */ } ...
//     }
//   }
//
// Branches watch readiness only, so the losers lose nothing: nothing is ever
// taken from a channel, a watch or a socket because another branch won.
// - select():        among branches ready together, each is equally likely.
// - select_biased(): the first ready branch in argument order always wins.
// Cancelling the select (abort, timeout) cancels every branch wait.
// Only the task that takes from a source should select on it.

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::async {

namespace detail {
asio::awaitable<std::size_t> select_branches(std::vector<Branch> branches, bool biased);

// What a select kept across waits leaves between them: its core, and the
// waiter of each branch that keeps one (Branch::keeps_waiter) still on its
// source's list. A wait enlists again only the branches whose waiter was
// woken or used, so a loop over many sources pays per wait for the one that
// woke it rather than for all of them. Released with the branches.
struct KeptWaits {
  std::shared_ptr<SelectCore> core;
  std::vector<Ticket> tickets;
};

// The same over branches the caller owns, which must outlive the wait.
asio::awaitable<std::size_t> select_kept(std::span<const Branch> branches, KeptWaits& kept, bool biased);
}  // namespace detail

// Ready once `clock` has reached `deadline`.
Branch when_due(const Clock& clock, SteadyTime deadline);

// Ready once `clock` has reached the deadline `due()` gives, asked again
// each time the select looks rather than once when the branch is made: for
// a deadline that moves, as a receive deadline that every frame read pushes
// back. One that moves later while the select waits costs one wake at the
// old deadline, after which the select waits for the new one; one that moves
// earlier is seen at the select's next look. SteadyTime::max() never comes.
// `due` runs on the selecting task and must not wait.
//
//   b.add(Source::Receive, when_due(clock, [this] { return idle ? SteadyTime::max() : last_read + limit; }));
template <class Due>
  requires std::is_invocable_r_v<SteadyTime, const Due&>
Branch when_due(const Clock& clock, Due due) {
  const Clock* c = &clock;
  return Branch{[c, due] { return c->steady_now() >= due(); }, [c, due] { return c->sleep_until(due()); },
                [c, due](const std::shared_ptr<detail::SelectCore>& core) { return c->enlist_due(due(), core); }};
}

// The index of a ready branch, drawn at random among the ready ones.
template <class... B>
asio::awaitable<std::size_t> select(B... branches) {
  static_assert(sizeof...(B) > 0, "select() needs at least one branch");
  return detail::select_branches(std::vector<Branch>{Branch(std::move(branches))...}, false);
}

// The index of the first ready branch in argument order.
template <class... B>
asio::awaitable<std::size_t> select_biased(B... branches) {
  static_assert(sizeof...(B) > 0, "select_biased() needs at least one branch");
  return detail::select_branches(std::vector<Branch>{Branch(std::move(branches))...}, true);
}

// Branches named by the caller's own enum, for a select whose set of
// sources changes from one wait to the next. The select answers with the
// name, so adding a source cannot renumber the others, and a source not
// waited on this time is simply left out.
//
//   enum class Source { Stop, Deadline, Frame };
//   async::NamedBranches<Source> b;
//   b.add(Source::Stop, when_changed(stop_rx));
//   if (deadline) b.add(Source::Deadline, when_due(clock, *deadline));
//   b.add(Source::Frame, when_readable(frames_rx));
//   auto chosen = async::select_biased(std::move(b));
//   switch (co_await std::move(chosen)) { case Source::Stop: ... }
template <class Name>
struct NamedBranches {
  std::vector<Branch> list;
  std::vector<Name> names;
  detail::KeptWaits kept;  // select_biased_kept's, between its waits

  void add(Name name, Branch branch) {
    list.push_back(std::move(branch));
    names.push_back(name);
  }
};

// The name of the first ready branch in the order they were added; there
// must be at least one.
template <class Name>
asio::awaitable<Name> select_biased(NamedBranches<Name> branches) {
  const std::size_t index = co_await detail::select_branches(std::move(branches.list), true);
  co_return branches.names[index];
}

// The same over branches the caller keeps from one wait to the next, for a
// loop that waits on the same sources turn after turn: nothing is built per
// wait, and a branch whose waiter was not woken keeps it on its source for
// the next wait. Every branch must look at its source afresh each time
// (when_due with a `due` function for a deadline that changes), and
// `*branches` must stay alive and unchanged until the wait ends. Only one
// task may wait on them at a time.
//
//   if (key != kept_key) { kept = build(key); kept_key = key; }
//   switch (co_await async::select_biased_kept(&kept)) { ... }
template <class Name>
asio::awaitable<Name> select_biased_kept(NamedBranches<Name>* branches) {
  const std::size_t index = co_await detail::select_kept(branches->list, branches->kept, true);
  co_return branches->names[index];
}

}  // namespace vpntolvek::async
