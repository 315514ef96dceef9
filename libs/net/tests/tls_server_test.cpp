/*
 * Exercises the TLS server side against the library's own client over loopback, with certificates
 * issued by a test CA. The tests that connect bind a listener, spawn the server coroutine on the
 * fixture's runtime, block on the client coroutine and then join the server. Both ends report
 * their outcome as a string, so a mismatch shows which step failed. Bad cipher suites and bad key
 * files are checked at context creation alone, with no connection made.
 */
#include "vpntolvek/net/tls_server.hpp"

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "../src/detail/tls_impl.hpp"
#include "net_support.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using vpntolvek::testing::TestCa;

const async::Clock& clock_() { return async::real_clock(); }

// Accepts one connection, answers its first line in upper case; `suite`, when
// given, receives the name of the cipher suite the session runs.
asio::awaitable<std::string> serve_one(TcpListener* listener, TlsServerContext context, std::string* suite = nullptr) {
  // One absolute deadline is shared by accept, handshake, read and write, so the whole exchange
  // has 5 s, not 5 s for each step.
  auto deadline = clock_().steady_now() + 5s;
  auto tcp = co_await listener->accept(clock_(), deadline);
  if (!tcp) co_return "accept failed";
  auto tls = co_await tls_accept(std::move(*tcp), context, clock_(), deadline);
  if (!tls) co_return "handshake: " + tls.error().diagnostic();
  // The session has a current cipher only once a suite is negotiated, so this is read after the
  // handshake has succeeded.
  if (suite != nullptr) *suite = SSL_CIPHER_get_name(SSL_get_current_cipher(tls->impl().stream.native_handle()));
  std::array<std::uint8_t, 64> buf{};
  // Nothing looks for a line end: whatever this single read brings, up to 64 bytes, is upper-cased
  // and sent back.
  auto n = co_await tls->read_some(buf, clock_(), deadline);
  if (!n) co_return "read failed";
  for (std::size_t i = 0; i < *n; ++i) buf[i] = static_cast<std::uint8_t>(std::toupper(buf[i]));
  auto w = co_await tls->write_all({buf.data(), *n}, clock_(), deadline);
  co_return w ? "served" : "write failed";
}

// Returns the server's answer, or a fixed phrase naming the step that failed; tests compare these
// phrases literally.
asio::awaitable<std::string> ask(std::uint16_t port, std::string text) {
  auto deadline = clock_().steady_now() + 5s;
  auto context = TlsClientContext::create();
  if (!context) co_return "no roots";
  auto tcp = co_await connect_tcp("127.0.0.1", port, {}, clock_(), deadline);
  if (!tcp) co_return "connect failed";
  auto tls = co_await tls_handshake(std::move(*tcp), *context, "127.0.0.1", clock_(), deadline);
  if (!tls) co_return "client handshake failed";
  auto w = co_await tls->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, clock_(), deadline);
  if (!w) co_return "write failed";
  std::array<std::uint8_t, 64> buf{};
  auto n = co_await tls->read_some(buf, clock_(), deadline);
  if (!n) co_return "read failed";
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

class TlsServerTest : public ::testing::Test {
 protected:
  // Declaration order matters: the CA is opened inside this directory and the trust override takes
  // the CA. Destruction runs in reverse, so the runtime goes first and the directory last.
  platform::testing::TempDir dir{"vt-tls-server"};
  TestCa ca = TestCa::open(dir.path()).value();
  testing::TrustTestCa trust{ca};
  async::Runtime runtime;
};

TEST_F(TlsServerTest, OurClientVerifiesTheServerAndBytesFlowBothWays) {
  auto cert = ca.issue("server", TestCa::loopback()).value();
  auto context = TlsServerContext::create(cert.cert, cert.key);
  ASSERT_TRUE(context.has_value()) << context.error().diagnostic();
  auto listener = runtime.block_on(TcpListener::bind("127.0.0.1")).value().value();
  // The task keeps a pointer to this local listener, so it has to be joined before the test
  // returns.
  auto server = runtime.spawn(serve_one(&listener, *context));
  auto answer = runtime.block_on(ask(listener.port(), "hello")).value();
  EXPECT_EQ(answer, "HELLO");
  EXPECT_EQ(server.join_blocking().value(), "served");
}

TEST_F(TlsServerTest, TheServersOrderOfSuitesChoosesOverTheClientsOffer) {
  auto cert = ca.issue("server", TestCa::loopback()).value();
  struct Case {
    std::string order;
    std::string chosen;
  };
  // Our client offers OpenSSL's defaults, AES-256-GCM first: with no order of
  // its own the server takes that, with one its first suite the client offers.
  const Case cases[] = {
      {"", "TLS_AES_256_GCM_SHA384"},
      {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    auto context = TlsServerContext::create(cert.cert, cert.key, {.tls13_ciphersuites = c.order});
    ASSERT_TRUE(context.has_value()) << context.error().diagnostic();
    // The server coroutine accepts a single connection, so each case needs its own listener and
    // task.
    auto listener = runtime.block_on(TcpListener::bind("127.0.0.1")).value().value();
    std::string suite;
    auto server = runtime.spawn(serve_one(&listener, *context, &suite));
    EXPECT_EQ(runtime.block_on(ask(listener.port(), "hello")).value(), "HELLO");
    EXPECT_EQ(server.join_blocking().value(), "served");
    // The server task writes this string, so it is read only after the join above.
    EXPECT_EQ(suite, c.chosen) << "order '" << c.order << "'";
  }
  auto unknown = TlsServerContext::create(cert.cert, cert.key, {.tls13_ciphersuites = "TLS_NO_SUCH_SUITE"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), TlsErrorKind::Handshake);
}

TEST_F(TlsServerTest, AKeyThatIsNotTheCertificatesIsRefused) {
  auto one = ca.issue("one", TestCa::loopback()).value();
  auto other = ca.issue("other", TestCa::loopback()).value();
  // Each file is valid by itself and comes from the same CA; only the pairing is wrong.
  auto mixed = TlsServerContext::create(one.cert, other.key);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().kind(), TlsErrorKind::Handshake);
  auto missing = TlsServerContext::create(dir.path() / "absent.pem", one.key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TlsErrorKind::Handshake);
}

TEST_F(TlsServerTest, AClientThatDoesNotTrustTheServerEndsTheHandshakeOnBothSides) {
  auto cert = ca.issue("untrusted", TestCa::untrusted()).value();
  auto context = TlsServerContext::create(cert.cert, cert.key).value();
  auto listener = runtime.block_on(TcpListener::bind("127.0.0.1")).value().value();
  auto server = runtime.spawn(serve_one(&listener, context));
  // A client checks the certificate before sending its Finished message, so the server is still
  // inside its handshake when the client gives up.
  EXPECT_EQ(runtime.block_on(ask(listener.port(), "hello")).value(), "client handshake failed");
  EXPECT_TRUE(server.join_blocking().value().starts_with("handshake: ")) << "the server saw the client give up";
}

}  // namespace
}  // namespace vpntolvek::net
