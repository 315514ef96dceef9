/*
 * Plays the server end of a tunnel so that a test can drive a whole session from both sides. A
 * test builds its session from session_config and a grant, hands it to run_session, and meanwhile
 * awaits accept_session, whose connection it then passes to next_of for each message it expects.
 * Failures come back as an empty optional, not as a test assertion, so the caller has to check
 * each result.
 */
#pragma once
// What the whole-session tests share: the test server's side of the
// handshake, the settings and grant a test session connects with, and
// reading the agent's messages up to one kind.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnel/standard_tunnel_config.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "tunnel/tunnel_session.hpp"
#include "tunnel_server.hpp"

namespace vpntolvek::tunnel::session_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;

inline const async::Clock& real() { return async::real_clock(); }

// Accepts one agent: upgrade, its hello, a welcome with `session_id` that
// accepts `capabilities`.
inline awaitable<std::optional<testing::TunnelPeerConnection>> accept_session(testing::TunnelTestServer* server,
                                                                               std::string session_id,
                                                                               std::vector<std::string> capabilities) {
  // The server is held by raw pointer across every suspension here, so it must outlive this
  // coroutine; the strings are taken by value and need no such care.
  auto conn = co_await server->accept();
  if (!conn) co_return std::nullopt;
  const bool upgraded = co_await conn->upgrade(101);
  if (!upgraded) co_return std::nullopt;
  auto hello = co_await conn->read_hello();
  if (!hello) co_return std::nullopt;
  auto welcome = testing::welcome(std::move(session_id), 10000, std::move(capabilities));
  (void)co_await conn->send(welcome);
  // The result of the send is dropped, so a returned connection shows that the hello was read, not
  // that the welcome arrived.
  co_return std::move(conn);
}

// Taking the pointer by value keeps the session alive in the coroutine frame until run() has
// finished, even when the caller has moved on.
inline awaitable<SessionEnd> run_session(std::unique_ptr<RunningSession> session) { co_return co_await session->run(); }

// The next message of kind M the agent sends, skipping up to 63 others.
template <class M>
awaitable<std::optional<M>> next_of(testing::TunnelPeerConnection& peer) {
  // The 5000ms applies to each read, not to the whole search. Skipped messages are gone, so wait
  // for kinds in the order the agent sends them.
  for (int i = 0; i < 64; ++i) {
    auto m = co_await peer.read_message(5000ms);
    if (!m) co_return std::nullopt;
    if (auto* x = std::get_if<M>(&m->value)) co_return *x;
  }
  co_return std::nullopt;
}

inline StandardTunnelConfig session_config(std::string tunnel_url,
                                           std::uint64_t max_tunnel_message_bytes = 1048576) {
  return StandardTunnelConfig{.tunnel_url = std::move(tunnel_url),
                              .client_version = "1.2.3",
                              .ws_connect_timeout = 5000ms,
                              .ws_handshake_timeout = 5000ms,
                              .local_connect_timeout = 3000ms,
                              .max_tunnel_message_bytes = max_tunnel_message_bytes,
                              .max_tunnel_streams = 16,
                              .initial_stream_window_bytes = 65536};
}

inline AccessGrant standard_grant() {
  AccessGrant grant;
  grant.access_token = base::SecretString("secret-token");
  grant.agent_id = base::Uuid{{0xa}};
  grant.auth_source = credentials::AuthSource::Standard;
  grant.subject = credentials::StandardSubject{base::Uuid{{0xb}}};
  return grant;
}

inline AccessGrant dralvex_grant(std::uint64_t contract_id) {
  AccessGrant grant = standard_grant();
  // The source and the subject change together, so the two always name the same kind; token and
  // agent id stay those of the standard grant.
  grant.auth_source = credentials::AuthSource::Dralvex;
  grant.subject = credentials::DralvexSubject{base::Uuid{{0xb}}, contract_id};
  return grant;
}

}  // namespace vpntolvek::tunnel::session_test
