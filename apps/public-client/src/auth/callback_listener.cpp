/*
 * Runs the loopback half of a browser sign-in. start_browser_authorization() draws the PKCE
 * values, binds a port, builds the URL to open and returns an unstarted wait_for_callback(). That
 * wait takes connections one after another: read_head() collects the request head,
 * parse_callback_request() judges it, and answer() sends a page and closes the connection. A
 * request that carries a code is not answered there; its open connection moves into a
 * SocketCallbackResponder, so the browser gets its final page once the caller knows the result.
 */
#include "auth/callback_listener.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "auth/loopback.hpp"

namespace vpntolvek::auth {
namespace {

namespace asio = boost::asio;
using ErrorKind = BrowserAuthorizationError::Kind;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool from_loopback_v4(const net::TcpStream& stream) {
  const auto peer = stream.peer_address();
  return peer && peer->ip.starts_with("127.") && peer->ip.find(':') == std::string::npos;
}

// Writes one whole answer within the timeout, then ends the connection.
asio::awaitable<bool> answer(net::TcpStream& stream, std::string_view bytes, std::chrono::milliseconds timeout,
                             const async::Clock& clock) {
  auto written = co_await stream.write_all(as_bytes(bytes), clock, async::deadline_after(clock, timeout));
  // The write side is shut only after a complete answer; a failed or timed-out write goes straight
  // to the close.
  if (written) (void)stream.shutdown_write();
  stream.close();
  co_return written.has_value();
}

enum class HeadRead { Complete, Refused, Expired };

asio::awaitable<HeadRead> read_head(net::TcpStream& stream, CallbackHeadReader& reader, const CallbackWait& wait,
                                    const async::Clock& clock) {
  // Set once for the whole head, not per read, so a peer that sends a byte at a time cannot
  // stretch it. The sign-in's own deadline wins when it is nearer.
  const auto read_deadline = std::min(wait.deadline, async::deadline_after(clock, wait.read_timeout));
  std::array<std::uint8_t, kCallbackReadChunk> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer, clock, read_deadline);
    if (!n) {
      // A timeout has two meanings: past the sign-in's deadline the whole wait is over, before it
      // only this connection was too slow and the next one may still succeed.
      if (n.error().kind() == net::TcpErrorKind::TimedOut && clock.steady_now() >= wait.deadline) {
        co_return HeadRead::Expired;
      }
      co_return HeadRead::Refused;
    }
    const auto status = reader.append({reinterpret_cast<const char*>(buffer.data()), *n});
    // The chunk may hold the authorization code, so it is wiped as soon as the reader has taken
    // it.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    if (status == CallbackHeadReader::Status::Complete) co_return HeadRead::Complete;
    if (status != CallbackHeadReader::Status::NeedMore) co_return HeadRead::Refused;
  }
}

}  // namespace

asio::awaitable<CallbackOutcome> wait_for_callback(CallbackWait wait, const async::Clock& clock) {
  const std::string host = fmt::format("127.0.0.1:{}", wait.listener.port());
  const std::string bad_request = bad_request_response();
  for (std::size_t accepted = 0;; ++accepted) {
    // Refused connections count too, so a stream of bad requests ends the sign-in with
    // CallbackFailed instead of keeping it busy until the deadline.
    if (accepted == kMaxCallbackConnections) co_return callback_outcome::Failed{ErrorKind::CallbackFailed};
    auto stream = co_await wait.listener.accept(clock, wait.deadline);
    if (!stream) {
      if (stream.error().kind() == net::TcpErrorKind::TimedOut) {
        co_return callback_outcome::Failed{ErrorKind::AuthorizationExpired};
      }
      co_return callback_outcome::Failed{ErrorKind::CallbackFailed};
    }
    if (!from_loopback_v4(*stream)) {
      co_await answer(*stream, bad_request, wait.read_timeout, clock);
      continue;
    }
    CallbackHeadReader reader;
    const auto head = co_await read_head(*stream, reader, wait, clock);
    if (head == HeadRead::Expired) co_return callback_outcome::Failed{ErrorKind::AuthorizationExpired};
    if (head == HeadRead::Refused) {
      co_await answer(*stream, bad_request, wait.read_timeout, clock);
      continue;
    }
    auto request = parse_callback_request(reader.head(), host, wait.state.view());
    if (std::holds_alternative<callback_request::Invalid>(request)) {
      co_await answer(*stream, bad_request, wait.read_timeout, clock);
      continue;
    }
    if (std::holds_alternative<callback_request::Denied>(request)) {
      const bool sent = co_await answer(*stream, see_other_response(wait.targets.cancelled), wait.read_timeout, clock);
      // If the browser never got the cancelled page, the outcome is a failure and not a denial,
      // and the coordinator then reports an error instead of a plain sign-out.
      if (!sent) co_return callback_outcome::Failed{ErrorKind::CallbackFailed};
      co_return callback_outcome::Denied{};
    }
    auto& code = std::get<callback_request::Code>(request);
    co_return callback_outcome::Code{
        std::move(code.code), std::move(wait.pending),
        std::make_unique<SocketCallbackResponder>(std::move(*stream), wait.targets.authorized, wait.targets.failed,
                                                  wait.read_timeout, clock)};
  }
}

asio::awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>> start_browser_authorization(
    const url::Url& authorize_url, std::chrono::milliseconds read_timeout, const async::Clock& clock,
    base::Uuid endpoint_id, std::string machine_display_name) {
  // One value serves every early return, so the caller cannot tell a bad name from a port that
  // could not be bound.
  const BrowserAuthorizationError unavailable(ErrorKind::BrowserUnavailable);
  if (endpoint_id.is_nil() || !valid_machine_display_name(machine_display_name)) co_return std::unexpected(unavailable);
  auto pkce = generate_pkce();
  if (!pkce) co_return std::unexpected(unavailable);
  auto targets = browser_targets(authorize_url);
  // Port 0 lets the system pick a free port; the redirect address below must be built from the
  // port it chose.
  auto listener = co_await net::TcpListener::bind("127.0.0.1", 0);
  if (!listener) co_return std::unexpected(unavailable);
  const auto deadline = async::deadline_after(clock, kBrowserAuthorizationLifetime);
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  if (!url::Url::parse(redirect_uri)) co_return std::unexpected(unavailable);
  // The challenge and the URL read the verifier and the state, so both must be made before these
  // are moved into pending and wait.
  const std::string challenge = code_challenge_s256(pkce->code_verifier.view());
  std::string url = authorization_url(authorize_url, endpoint_id, machine_display_name, redirect_uri,
                                      pkce->state.view(), challenge);

  // The lifetime is measured on two clocks: the steady deadline ends the wait, while this system
  // time is what the caller and the pending exchange see.
  const auto expires_at = clock.system_now() + kBrowserAuthorizationLifetime;
  const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(expires_at.time_since_epoch()).count();
  // A time before 1970 would wrap to a huge number in the unsigned cast below.
  if (unix_seconds < 0) co_return std::unexpected(unavailable);

  PendingBrowserAuthorization pending{redirect_uri, std::move(pkce->code_verifier), expires_at, endpoint_id};
  CallbackWait wait{std::move(*listener), deadline, read_timeout, std::move(pkce->state), std::move(targets),
                    std::move(pending)};
  co_return BrowserAuthorization{std::move(url), static_cast<std::uint64_t>(unix_seconds),
                                 wait_for_callback(std::move(wait), clock)};
}

SocketCallbackResponder::SocketCallbackResponder(net::TcpStream stream, std::string authorized, std::string failed,
                                                 std::chrono::milliseconds write_timeout, const async::Clock& clock)
    : stream_(std::move(stream)),
      authorized_(std::move(authorized)),
      failed_(std::move(failed)),
      write_timeout_(write_timeout),
      clock_(&clock) {}

// answer() closes the stream whether or not the write succeeds, so a responder can serve one
// reply; a further call would find the connection closed.
asio::awaitable<std::expected<void, BrowserAuthorizationError>> SocketCallbackResponder::respond(bool failed) {
  const bool sent =
      co_await answer(stream_, see_other_response(failed ? failed_ : authorized_), write_timeout_, *clock_);
  if (!sent) co_return std::unexpected(BrowserAuthorizationError(ErrorKind::ResponseFailed));
  co_return std::expected<void, BrowserAuthorizationError>{};
}

}  // namespace vpntolvek::auth
