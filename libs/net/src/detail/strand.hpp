#pragma once
// Private to libs/net: the strand every connection runs on, and running one
// operation there with a deadline.

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/timeout.hpp"

namespace vpntolvek::net::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A new strand on the io_context that runs the calling task.
inline asio::awaitable<Strand> new_strand() {
  auto executor = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  co_return asio::make_strand(context);
}

// The strand of the calling task, or a new one when the task runs on none.
inline asio::awaitable<Strand> caller_strand() {
  auto executor = co_await asio::this_coro::executor;
  if (const auto* own = executor.target<Strand>()) co_return *own;
  co_return co_await new_strand();
}

// How the operation on the strand ended: its value, or what it threw.
template <class T>
using Ended = std::variant<T, std::exception_ptr>;

template <class T>
asio::awaitable<void> report_end(asio::awaitable<T> op, async::OneshotSender<Ended<T>> tx) {
  std::optional<Ended<T>> ended;
  try {
    auto value = co_await std::move(op);
    ended.emplace(std::in_place_index<0>, std::move(value));
  } catch (...) {
    ended.emplace(std::in_place_index<1>, std::current_exception());
  }
  tx.send(std::move(*ended));
}

// Runs `op` on `strand`; async::TimedOut when `deadline` passed first. The
// operation has ended when this returns, however it returns (the deadline,
// or our own task cancelled): it works on what the caller owns.
//
// The operation is cancelled through a signal of our own, kept alive until
// both the posted emit and the spawned coroutine are done with it. Asio 1.81's co_spawn forwards a cancellation to
// another executor by posting a lambda that points into its handler, which
// the awaiting frame may free first (a crash when a deadline and the
// operation's end meet).
template <class T>
asio::awaitable<std::expected<T, async::TimedOut>> on_strand(const Strand& strand, const async::Clock& clock,
                                                             async::SteadyTime deadline, asio::awaitable<T> op) {
  // A task already on the stream's strand with no deadline (a stream's own
  // pumps) runs the operation itself: no hop there and back, no timer. Its
  // own cancellation reaches the operation directly.
  if (deadline == async::SteadyTime::max() && strand.running_in_this_thread()) {
    std::optional<T> value;
    value.emplace(co_await std::move(op));
    std::expected<T, async::TimedOut> out(std::in_place, std::move(*value));
    co_return out;
  }
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto slot = async::Oneshot<Ended<T>>::create();
  auto rx = std::move(slot.second);
  // The completion handler keeps the signal alive until the spawned
  // coroutine has let go of it: the answer comes before that.
  asio::co_spawn(strand, report_end<T>(std::move(op), std::move(slot.first)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
  std::optional<std::optional<Ended<T>>> got;
  std::exception_ptr aborted;
  try {
    // A select rather than timeout(): each write of a busy connection waits
    // here, and a select spawns no coroutines and throws nothing when the
    // answer comes first. The answer wins a tie with the deadline.
    if (deadline == async::SteadyTime::max()) {
      auto r = co_await rx.recv();
      got.emplace(std::move(r));
    } else {
      auto chosen = co_await async::select_biased(when_ready(rx), async::when_due(clock, deadline));
      if (chosen == 0) {
        auto r = co_await rx.recv();
        got.emplace(std::move(r));
      }
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  if (!got) {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    // Our own cancellation must not cut this wait short, not even one that
    // comes while it waits (a race around the caller whose own deadline
    // passes now too): the operation ends promptly once cancelled, and only
    // then may the caller free what it works on. Such a cancellation is
    // thrown once the operation has ended; a cancelled recv() leaves the
    // answer for the next one.
    bool cancelled_while_waiting = false;
    for (;;) {
      co_await asio::this_coro::reset_cancellation_state();
      try {
        auto last = co_await rx.recv();
        (void)last;
        break;
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        cancelled_while_waiting = true;
      }
    }
    if (aborted) std::rethrow_exception(aborted);
    if (cancelled_while_waiting) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::unexpected(async::TimedOut{});
  }
  // A closed reply cannot happen: report_end always answers.
  if (!*got) throw boost::system::system_error(asio::error::operation_aborted);
  auto& ended = **got;
  if (ended.index() == 1) std::rethrow_exception(std::get<1>(ended));
  co_return std::move(std::get<0>(ended));
}

// A cancelled operation must end as an exception, so that timeout() and task
// aborts see a cancellation and not a completed operation.
inline void throw_if_aborted(const ErrorCode& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The system's text of an error, for the cause of our errors (never peer data).
inline std::string describe(const ErrorCode& ec) { return ec.message(); }

}  // namespace vpntolvek::net::detail
