/*
 * Exercises the client side of a request channel whose other end is a small coroutine standing in
 * for the coordinator. A call on the authorization object sends a request carrying a reply slot,
 * then waits for the answer. The tests cover an answered request, a dropped slot, a missing
 * receiver and a stop signal that is set or has lost its sender. They pin down which of these mean
 * shutting down and which mean unavailable.
 */
#include "auth/transport_authorization.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::auth {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Answers one request the way the test says, or drops its reply slot.
awaitable<void> answer_one(async::ChannelReceiver<CoordinatorRequest> rx, bool drop,
                           std::uint64_t* seen_seconds, std::uint32_t* seen_nanos) {
  auto req = co_await rx.recv();
  // Returning here destroys the request together with its reply slot, which the waiting caller
  // sees as a slot dropped without an answer.
  if (!req || drop) co_return;
  if (auto* token = std::get_if<request::RequestAccessToken>(&*req)) {
    *seen_seconds = token->min_validity_seconds;
    *seen_nanos = token->min_validity_nanos;
    token->reply.send(access_token_reply::Pending{});
  } else if (auto* reauth = std::get_if<request::ReportReauthRequired>(&*req)) {
    reauth->reply.send(std::unexpected(BrowserAuthorizationError::Kind::CredentialStoreUnavailable));
  }
}


TEST(TransportAuthorizationTest, ForwardsRequestsAndAnswers) {
  async::Runtime runtime;
  auto [tx, rx] = async::Channel<CoordinatorRequest>::create(kRequestChannelCapacity);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  StandardTransportAuthorization auth(tx, stop_rx);
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  // The server is spawned before block_on waits for the reply, as nothing else takes requests from
  // the channel. It writes through pointers to the test's locals, so it is joined before they go
  // out of scope.
  auto server = runtime.spawn(answer_one(std::move(rx), false, &seconds, &nanos));
  auto reply = runtime.block_on(auth.access_token(90s + 5ns, true)).value();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(std::holds_alternative<access_token_reply::Pending>(*reply));
  // The duration is split into whole seconds and the rest: 90s + 5ns arrives as 90 and 5.
  EXPECT_EQ(seconds, 90u);
  EXPECT_EQ(nanos, 5u);
  (void)runtime.block_on(server.join());
}

TEST(TransportAuthorizationTest, StoppingAndGoneCoordinator) {
  async::Runtime runtime;
  {
    // Stop already set: nothing is sent.
    auto [tx, rx] = async::Channel<CoordinatorRequest>::create(kRequestChannelCapacity);
    auto [stop_tx, stop_rx] = async::Watch<bool>::create(true);
    StandardTransportAuthorization auth(tx, stop_rx);
    auto reply = runtime.block_on(auth.access_token(90s, false)).value();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(std::holds_alternative<access_token_reply::ShuttingDown>(*reply));
    EXPECT_FALSE(rx.try_recv().has_value());
    // With the same stop signal set, access_token succeeds with ShuttingDown, whereas this call
    // returns the Unavailable error.
    EXPECT_EQ(runtime.block_on(auth.report_reauth_required()).value().error(),
              BrowserAuthorizationError(BrowserAuthorizationError::Kind::Unavailable));
  }
  {
    // Reply slot dropped while the client runs: unavailable.
    auto [tx, rx] = async::Channel<CoordinatorRequest>::create(kRequestChannelCapacity);
    auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
    StandardTransportAuthorization auth(tx, stop_rx);
    std::uint64_t s = 0;
    std::uint32_t n = 0;
    auto server = runtime.spawn(answer_one(std::move(rx), true, &s, &n));
    auto reply = runtime.block_on(auth.access_token(90s, false)).value();
    EXPECT_EQ(reply.error(), BrowserAuthorizationError(BrowserAuthorizationError::Kind::Unavailable));
    (void)runtime.block_on(server.join());
  }
  {
    // Coordinator gone and the stop signal's sender gone: shutting down.
    auto [tx, rx] = async::Channel<CoordinatorRequest>::create(kRequestChannelCapacity);
    // Holds a copy of the receiver beyond the inner scope, where stop_tx is destroyed. The last
    // value stays false, so the lost sender, not a stop value, leads to ShuttingDown. In the case
    // above the sender is still alive and the result is Unavailable.
    std::optional<async::WatchReceiver<bool>> stop;
    {
      auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
      stop.emplace(stop_rx);
    }
    StandardTransportAuthorization auth(tx, *stop);
    { auto dropped = std::move(rx); }
    auto reply = runtime.block_on(auth.access_token(90s, false)).value();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(std::holds_alternative<access_token_reply::ShuttingDown>(*reply));
  }
  {
    auto [tx, rx] = async::Channel<CoordinatorRequest>::create(kRequestChannelCapacity);
    auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
    StandardTransportAuthorization auth(tx, stop_rx);
    std::uint64_t s = 0;
    std::uint32_t n = 0;
    auto server = runtime.spawn(answer_one(std::move(rx), false, &s, &n));
    // The coordinator's own error, CredentialStoreUnavailable, reaches the caller and is
    // recognised by its value 16.
    EXPECT_EQ(runtime.block_on(auth.report_reauth_required()).value().error().value(), 16);
    (void)runtime.block_on(server.join());
  }
}

}  // namespace
}  // namespace vpntolvek::auth
