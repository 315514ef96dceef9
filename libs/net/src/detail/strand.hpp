#pragma once
// Private to libs/net: the strand every connection runs on, and running one
// operation there with a deadline.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "vpntolvek/async/clock.hpp"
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

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on `strand`; async::TimedOut when `deadline` passed first (the
// operation is then cancelled and has ended).
template <class T>
asio::awaitable<std::expected<T, async::TimedOut>> on_strand(const Strand& strand, const async::Clock& clock,
                                                             async::SteadyTime deadline, asio::awaitable<T> op) {
  // co_spawn's answer must be default-constructible: hence the optional.
  auto r = co_await async::timeout_at(clock, deadline,
                                      asio::co_spawn(strand, optional_of<T>(std::move(op)), asio::use_awaitable));
  if (!r) co_return std::unexpected(async::TimedOut{});
  co_return std::move(**r);
}

// A cancelled operation must end as an exception, so that timeout() and task
// aborts see a cancellation and not a completed operation.
inline void throw_if_aborted(const ErrorCode& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The system's text of an error, for the cause of our errors (never peer data).
inline std::string describe(const ErrorCode& ec) { return ec.message(); }

}  // namespace vpntolvek::net::detail
