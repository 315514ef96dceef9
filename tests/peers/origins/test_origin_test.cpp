// Each origin kind as a client on loopback sees it, and the TLS origin with
// an IP-only certificate of the test CA.
#include "test_origin.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"
#include "vpntolvek/platform/testing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

const async::Clock& real() { return async::real_clock(); }

// "<bytes read> <how the read ended>" after writing "ping" and ending output
// (or, without `send`, only reading: a write racing a reset may take its error).
template <class Stream>
awaitable<std::string> ping_and_read(Stream& s, async::Duration limit, bool send = true) {
  std::array<std::uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  if (send) {
    (void)co_await s.write_all(ping, real(), async::deadline_after(real(), 5s));
    // Echo and sink stop only when the client ends its output; without this the read below would
    // run into its deadline instead of seeing Closed.
    s.shutdown_write();
  }
  std::size_t got = 0;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    // The deadline is renewed for each read, so limit bounds one silence and not the whole
    // exchange.
    auto n = co_await s.read_some(buf, real(), async::deadline_after(real(), limit));
    if (!n) co_return std::to_string(got) + " " + std::string(n.error().diagnostic());
    got += *n;
  }
}

awaitable<std::string> tcp_round(TestOrigin* origin, async::Duration limit, bool send) {
  auto s = co_await net::connect_tcp("127.0.0.1", origin->port(), {}, real(), async::deadline_after(real(), 5s));
  if (!s) co_return "connect failed";
  // Gives TcpStream the shape ping_and_read expects, dropping the result of shutdown_write, which
  // the template calls as a bare statement. It only refers to the stream, which lives in this
  // coroutine until the round is over.
  struct Tcp {
    net::TcpStream& s;
    auto write_all(std::span<const std::uint8_t> b, const async::Clock& c, async::SteadyTime d) { return s.write_all(b, c, d); }
    auto read_some(std::span<std::uint8_t> b, const async::Clock& c, async::SteadyTime d) { return s.read_some(b, c, d); }
    void shutdown_write() { (void)s.shutdown_write(); }
  } tcp{*s};
  co_return co_await ping_and_read(tcp, limit, send);
}

// Failure comes back as an empty optional for the test to assert on: gtest's ASSERT macros use a
// plain return, which a coroutine does not allow.
awaitable<std::optional<TestOrigin>> start_origin(async::Runtime* runtime, OriginOptions options) {
  auto o = co_await TestOrigin::start(*runtime, std::move(options));
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error());
  if (!o) co_return std::nullopt;
  co_return std::move(*o);
}

TEST(TestOrigin, EachKindBehavesAsNamed) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    async::Duration limit;
    const char* expect;
  };
  // Echo returns the 4 bytes of "ping", and source sends its 10 whatever it receives. Sink and
  // half-closer send nothing and close once the client has ended, giving 0. The never-reader stays
  // silent, so its short limit is simply how long the test waits for the timeout.
  for (const Case& c : {Case{"echo", 5s, "4 Closed"}, Case{"sink", 5s, "0 Closed"}, Case{"source", 5s, "10 Closed"},
                        Case{"half-closer", 5s, "0 Closed"}, Case{"rst", 5s, "0 Io"},
                        Case{"never-reader", 100ms, "0 TimedOut"}}) {
    // The value() here unwraps what block_on returns; whether the origin started is the optional
    // inside, checked next.
    auto origin = runtime.block_on(start_origin(&runtime, {.kind = *origin_kind_from_name(c.name), .source_bytes = 10}))
                      .value();
    ASSERT_TRUE(origin.has_value());
    // Compared as text, because two const char pointers would compare by address.
    const bool rst = c.name == std::string_view("rst");
    const auto seen = runtime.block_on(tcp_round(&*origin, c.limit, !rst)).value();
    // On loopback the origin's reset can land before the client's connect
    // has read back its socket error: the connect itself then fails, which
    // is that same reset seen one step earlier.
    if (rst && seen == "connect failed") {
      EXPECT_EQ(origin->counters().bytes_out, 0u);
    } else {
      EXPECT_EQ(seen, c.expect) << c.name;
    }
    // Each case has a fresh origin, so its single client makes the count exactly 1. The accept
    // loop counts before it acts on the connection, so a reset one is included.
    EXPECT_EQ(origin->counters().accepted, 1u) << c.name;
  }
  EXPECT_FALSE(origin_kind_from_name("nothing"));
}

awaitable<std::string> tls_round(TestOrigin* origin) {
  auto tcp = co_await net::connect_tcp("127.0.0.1", origin->port(), {}, real(), async::deadline_after(real(), 5s));
  if (!tcp) co_return "connect failed";
  auto context = net::TlsClientContext::create();
  if (!context) co_return "no roots";
  // The server name is the IP address itself, so the handshake depends on a certificate issued for
  // an address and not for a host name.
  auto tls = co_await net::tls_handshake(std::move(*tcp), *context, "127.0.0.1", real(), async::deadline_after(real(), 5s));
  if (!tls) co_return "handshake failed";
  co_return co_await ping_and_read(*tls, 5s);
}

TEST(TestOrigin, TlsOriginEchoesOverTheTestCa) {
  platform::testing::TempDir dir("vt-origins");
  // The root of this CA has to be in SSL_CERT_FILE before tls_round creates its client context,
  // which is given no roots of its own.
  auto ca = TestCa::open(dir.path()).value();
  ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto origin =
      runtime.block_on(start_origin(&runtime, {.kind = OriginKind::Echo, .tls = ca.issue("ip", TestCa::ip_only()).value()}))
          .value();
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(runtime.block_on(tls_round(&*origin)).value(), "4 Closed");
  // Settled by now: the origin adds the echoed bytes before it goes back to reading, and it closes
  // only after that read has seen the client's end.
  EXPECT_EQ(origin->counters().bytes_out, 4u);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vpntolvek::testing
