// The origin connection against real origins on loopback (a TCP echo, the
// test origins' TLS echo with an IP-only or a name-only certificate from the
// test CA) and the fake manager scripted per case.
#include "resources/resource_origin.hpp"

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_origin_manager.hpp"
#include "test_ca.hpp"
#include "test_origin.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/testing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::resources {
namespace {

using namespace std::chrono_literals;
using tunnel_protocol::StreamErrorCode;

using vpntolvek::testing::FakeOriginManager;
using vpntolvek::testing::loopback_origin;
using vpntolvek::testing::OriginScript;

// The manager gets a list holding this one script, so a case is described by the single address
// and refusal it passes in.
std::shared_ptr<FakeOriginManager> manager_of(OriginScript script) {
  return std::make_shared<FakeOriginManager>(std::vector<OriginScript>{std::move(script)});
}

// "ok <echo>" or "<code> <message>".
asio::awaitable<std::string> open_and_echo(std::shared_ptr<const OriginManagerPort> manager) {
  const auto& clock = async::real_clock();
  // The numbers differ on purpose: 4096 must come back as the accepted result's window and 777 as
  // the connection's send credit, so a mix-up of the two fields fails the checks below.
  OriginRequest request{.stream_id = 5, .route = {}, .initial_window = 4096, .initial_send_credit = 777};
  auto opened = co_await run_resource_origin_stream(request, manager, &clock);
  // A failed open ends here as text, so for the refusing cases the returned string is the whole
  // verdict and the expectations below are not reached.
  if (!opened) {
    co_return std::string(base::code_wire(opened.error().code)) + " " + opened.error().message;
  }
  EXPECT_TRUE(opened->result.accepted);
  EXPECT_EQ(opened->result.initial_window_bytes, 4096u);
  EXPECT_EQ(opened->initial_send_credit, 777u);
  std::array<std::uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  std::array<std::uint8_t, 16> buf{};
  const auto deadline = async::deadline_after(clock, 5s);
  std::size_t n = 0;
  // The connection is a variant whose alternative follows from the origin's scheme. If it is not a
  // plain TCP stream it has to be TLS, since std::get would throw on anything else.
  if (auto* tcp = std::get_if<net::TcpStream>(&opened->connection)) {
    (void)co_await tcp->write_all(ping, clock, deadline);
    auto r = co_await tcp->read_some(buf, clock, deadline);
    // A failed or timed-out read counts as zero bytes, which turns the answer into "ok " and fails
    // the comparison with "ok ping" without throwing.
    n = r.value_or(0);
  } else {
    auto& tls = std::get<net::TlsStream>(opened->connection);
    (void)co_await tls.write_all(ping, clock, deadline);
    auto r = co_await tls.read_some(buf, clock, deadline);
    n = r.value_or(0);
  }
  co_return "ok " + std::string(reinterpret_cast<const char*>(buf.data()), n);
}

// Serves one connection with one read and one write, then ends. The listener is borrowed through a
// pointer, so the caller has to join this task before the listener goes out of scope.
asio::awaitable<void> echo_once(net::TcpListener* listener) {
  const auto& clock = async::real_clock();
  auto s = co_await listener->accept(clock, async::deadline_after(clock, 5s));
  if (!s) co_return;
  std::array<std::uint8_t, 64> buf{};
  auto n = co_await s->read_some(buf, clock, async::deadline_after(clock, 5s));
  if (n) (void)co_await s->write_all({buf.data(), *n}, clock, async::deadline_after(clock, 5s));
}

// Whether the origin saw a connection that then closed before any byte came.
asio::awaitable<bool> closed_unused(net::TcpListener* listener) {
  const auto& clock = async::real_clock();
  auto s = co_await listener->accept(clock, async::deadline_after(clock, 5s));
  if (!s) co_return false;
  std::array<std::uint8_t, 8> buf{};
  auto n = co_await s->read_some(buf, clock, async::deadline_after(clock, 5s));
  // Just one outcome gives true: the read fails with Closed. A received byte, a read that times
  // out or an accept that never happens all give false.
  co_return !n && n.error().kind() == net::TcpErrorKind::Closed;
}

asio::awaitable<net::TcpListener> bind_loopback() { co_return (co_await net::TcpListener::bind("127.0.0.1")).value(); }

TEST(ResourceOrigin, TcpOriginsConnectAndFailuresGiveTheirCodes) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto listener = runtime.block_on(bind_loopback()).value();
  // Started before the stream is opened, because block_on below returns only after the reply has
  // been read or its deadline has passed. Joining it afterwards leaves the listener free for the
  // watcher.
  auto echo = runtime.spawn(echo_once(&listener));

  auto ok = manager_of({.address = loopback_origin(listener.port(), ResourceOriginScheme::tcp)});
  EXPECT_EQ(runtime.block_on(open_and_echo(ok)).value(), "ok ping");
  EXPECT_TRUE(echo.join_blocking().is_value());

  auto stale = manager_of({});  // no route: nothing is connected
  EXPECT_EQ(runtime.block_on(open_and_echo(stale)).value(), "forbidden stale_route");

  // The route changed while connecting: the manager refuses and our connection closes.
  auto watcher = runtime.spawn(closed_unused(&listener));
  // This script does hand out an address, so a connection is made before the refusal. The text
  // equals that of the missing route, and the watcher's result is what shows that a connection was
  // opened and then dropped unused.
  auto revoked = manager_of({.address = loopback_origin(listener.port(), ResourceOriginScheme::http), .refuse_admit = true});
  EXPECT_EQ(runtime.block_on(open_and_echo(revoked)).value(), "forbidden stale_route");
  EXPECT_TRUE(watcher.join_blocking().value());

  std::uint16_t free_port = 0;
  {
    // Binding and then dropping a listener yields a port number that nobody is listening on, so
    // the connect is refused.
    auto gone = runtime.block_on(bind_loopback()).value();
    free_port = gone.port();
  }
  auto nobody = manager_of({.address = loopback_origin(free_port, ResourceOriginScheme::http)});
  EXPECT_EQ(runtime.block_on(open_and_echo(nobody)).value(), "internal_error origin_connect_failed");
}

TEST(ResourceOrigin, HttpsOriginsMustNameTheirIpAddress) {
  platform::testing::TempDir dir("vt-origin");
  auto ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // The environment now names the test CA's root and no certificate directory, so both
  // certificates chain to the same root and the name inside them is what separates the two cases.
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    vpntolvek::testing::CertificateRequest cert;
    const char* expect;
  };
  // The origin is addressed by its loopback IP. A certificate carrying that IP passes and the echo
  // runs; one with a DNS name alone fails with the same code and message as a refused connect.
  for (const Case& c : {Case{"ip", vpntolvek::testing::TestCa::ip_only(), "ok ping"},
                        Case{"dns", vpntolvek::testing::TestCa::dns_only(), "internal_error origin_connect_failed"}}) {
    auto cert = ca.issue(c.name, c.cert).value();
    auto origin = runtime.block_on(vpntolvek::testing::TestOrigin::start(runtime, {.kind = vpntolvek::testing::OriginKind::Echo, .tls = cert}));
    ASSERT_TRUE(origin.is_value() && origin.value().has_value());
    auto manager = manager_of({.address = loopback_origin(origin.value()->port(), ResourceOriginScheme::https)});
    EXPECT_EQ(runtime.block_on(open_and_echo(manager)).value(), c.expect) << c.name;
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vpntolvek::resources
