// Running one operation on a connection's strand with a deadline: the call
// returns only once the operation has ended, whatever cancels it or the task
// that waits for it, and however often. The operation here ends only when
// the test lets it, so a call that returned early shows it at once.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

// The helper is private to the library; this test drives it directly.
#include "../src/detail/strand.hpp"
#include "vpntolvek/async/async.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using detail::Strand;

// Deaf to every cancellation: it ends when released, the way a socket read
// whose cancellation is still on its way ends a moment after the deadline.
asio::awaitable<int> deaf_until_released(async::OneshotReceiver<int> release, std::atomic<bool>* ended) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto value = co_await release.recv();
  ended->store(true);
  co_return value.value_or(0);
}

struct OnStrandSeen {
  std::atomic<bool> returned{false};
  std::atomic<bool> op_ended_first{false};
  std::string how;  // written before `returned`
};

asio::awaitable<void> wait_on_strand(Strand op_strand, const async::Clock* clock, async::SteadyTime deadline,
                                     async::OneshotReceiver<int> release, std::atomic<bool>* ended, OnStrandSeen* seen) {
  try {
    auto r = co_await detail::on_strand(op_strand, *clock, deadline, deaf_until_released(std::move(release), ended));
    seen->how = r ? "value" : "timed out";
  } catch (const boost::system::system_error& e) {
    seen->how = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
  seen->op_ended_first.store(ended->load());
  seen->returned.store(true);
}

struct OnStrandCase {
  const char* name;
  bool deadline_passes;     // before the cancellations start
  bool cancel_first;        // one cancellation before the deadline (or alone)
  bool cancel_while_waiting;  // cancellations over and over while the operation runs on
  const char* how;
};

TEST(OnStrand, ReturnsOnlyOnceTheOperationHasEnded) {
  const OnStrandCase cases[] = {
      // The shape of a probe: the request's deadline and the probe's own pass together.
      {"deadline then cancelled while waiting", true, false, true, "aborted"},
      {"cancelled, then again while waiting", false, true, true, "aborted"},
      {"cancelled then the deadline", true, true, false, "aborted"},
      {"deadline alone", true, false, false, "timed out"},
  };
  async::Runtime runtime;
  auto& context = static_cast<asio::io_context&>(asio::query(runtime.executor(), asio::execution::context));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::ManualClock clock;
    auto deadline = clock.steady_now() + 5s;
    auto [release_tx, release_rx] = async::Oneshot<int>::create();
    std::atomic<bool> ended{false};
    std::atomic<bool> done{false};
    OnStrandSeen seen;
    asio::cancellation_signal signal;
    auto task_strand = asio::make_strand(context);
    asio::co_spawn(task_strand,
                   wait_on_strand(asio::make_strand(context), &clock, deadline, std::move(release_rx), &ended, &seen),
                   asio::bind_cancellation_slot(signal.slot(), [&done](const std::exception_ptr&) { done = true; }));
    // Emitted on the task's own strand, and only while the task still waits.
    auto cancel = [&] {
      asio::post(task_strand, [&] {
        if (!seen.returned.load()) signal.emit(asio::cancellation_type::terminal);
      });
    };
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    if (c.cancel_first) cancel();
    if (c.deadline_passes) clock.advance(5s);
    // Long enough for a call that gives up early to show it, many times over.
    for (int i = 0; i < 100 && !seen.returned.load(); ++i) {
      if (c.cancel_while_waiting) cancel();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(seen.returned.load()) << "returned as " << seen.how << " with the operation running";
    release_tx.send(7);
    for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done.load());
    EXPECT_TRUE(seen.op_ended_first.load());
    EXPECT_EQ(seen.how, c.how);
  }
}

}  // namespace
}  // namespace vpntolvek::net
