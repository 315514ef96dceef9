/*
 * Connects the TLS client to a loopback server with certificates from a test CA, and checks which
 * are accepted, which server name is sent, when decrypted bytes count as readable and where the
 * trusted roots come from. The path is a TCP connect, a handshake that takes over the stream, then
 * reads. Roots are found through SSL_CERT_FILE and SSL_CERT_DIR, so those variables must be set
 * before a context is created; the fixture points them at the test CA, and one test overrides them
 * again.
 */
#include "vpntolvek/net/tls_client.hpp"

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "net_support.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using vpntolvek::testing::CertificateRequest;
using vpntolvek::testing::TestCa;

struct Outcome {
  bool ok = false;
  std::string text;  // the greeting, or the error's diagnostic and causes
};

// One absolute deadline covers connect, handshake and read, so the whole exchange gets 5 s. The
// same host string is used for connecting and for the handshake, where the certificate is checked
// against it.
asio::awaitable<Outcome> connect_and_read(std::string host, std::uint16_t port, TlsClientContext context) {
  const auto& clock = async::real_clock();
  auto deadline = clock.steady_now() + 5s;
  auto tcp = co_await connect_tcp(host, port, {}, clock, deadline);
  if (!tcp) co_return Outcome{false, tcp.error().diagnostic()};
  auto tls = co_await tls_handshake(std::move(*tcp), context, host, clock, deadline);
  if (!tls) {
    Outcome out{false, tls.error().diagnostic()};
    // The reason for a refusal, such as a name mismatch, is in the cause, so it is appended for
    // the test to search.
    if (auto cause = tls.error().cause()) out.text += ": " + cause->message();
    co_return out;
  }
  std::array<std::uint8_t, 64> buf{};
  // One read suffices: the server sends its six bytes in a single small write.
  auto n = co_await tls->read_some(buf, clock, deadline);
  if (!n) co_return Outcome{false, n.error().diagnostic()};
  co_return Outcome{true, std::string(reinterpret_cast<const char*>(buf.data()), *n)};
}

// Reads the greeting one byte at a time, each read only once the stream is readable.
asio::awaitable<std::string> read_when_readable(std::uint16_t port, TlsClientContext context) {
  const auto& clock = async::real_clock();
  auto deadline = clock.steady_now() + 5s;
  auto tcp = co_await connect_tcp("127.0.0.1", port, {}, clock, deadline);
  if (!tcp) co_return "connect failed";
  auto tls = co_await tls_handshake(std::move(*tcp), context, "127.0.0.1", clock, deadline);
  if (!tls) co_return "handshake failed";
  std::string out;
  for (;;) {
    // The deadline is the second choice, so a stream that wrongly looks idle ends as "(timed out)"
    // instead of hanging.
    auto chosen = co_await async::select_biased(when_readable(*tls), async::when_due(clock, deadline));
    if (chosen != 0) co_return out + " (timed out)";
    std::array<std::uint8_t, 1> one{};
    auto n = co_await tls->read_some(one, clock, deadline);
    // The end of the stream is readable too, so after the sixth byte the loop comes round once
    // more and leaves here.
    if (!n) co_return out;
    out.push_back(static_cast<char>(one[0]));
  }
}

// The member order matters: the CA lives in the directory, and the trust override needs the CA's
// root file. Destruction runs backwards, so the runtime stops before the environment is restored
// and the directory goes last.
class TlsClientTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir{"vt-tls"};
  TestCa ca = TestCa::open(dir.path()).value();
  testing::TrustTestCa trust{ca};
  async::Runtime runtime;
};

struct Case {
  const char* name;
  CertificateRequest cert;
  // The address the server listens on; `host` is what the client connects to and verifies, so the
  // two may differ.
  const char* server_ip;
  const char* host;
  const char* expect;  // "" when it must succeed; else a piece of the cause
  const char* sni;
};

TEST_F(TlsClientTest, VerifiesChainAndNameAndSendsSniOnlyForNames) {
  // The ip-only and dns-only rows mirror each other: the server is reachable in both, but the
  // certificate lacks the kind of name the client asked for.
  const Case cases[] = {
      {"loopback-v4", TestCa::loopback(), "127.0.0.1", "127.0.0.1", "", ""},
      {"loopback-v6", TestCa::loopback(), "::1", "::1", "", ""},
      {"loopback-name", TestCa::loopback(), "127.0.0.1", "localhost", "", "localhost"},
      {"ip-only", TestCa::ip_only(), "127.0.0.1", "localhost", "hostname mismatch", "localhost"},
      {"dns-only", TestCa::dns_only(), "127.0.0.1", "127.0.0.1", "IP address mismatch", ""},
      {"expired", TestCa::expired(), "127.0.0.1", "localhost", "certificate has expired", "localhost"},
      {"untrusted", TestCa::untrusted(), "127.0.0.1", "localhost", "self-signed certificate in certificate chain",
       "localhost"},
      {"wrong-host", TestCa::wrong_host(), "127.0.0.1", "localhost", "hostname mismatch", "localhost"},
  };
  auto context = TlsClientContext::create();
  ASSERT_TRUE(context.has_value());
  // Exactly the test CA and none of the system's roots, or the refusals below would prove less.
  EXPECT_EQ(context->root_count(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ca.issue(c.name, c.cert).value();
    testing::TlsTestServer server(cert, c.server_ip);
    auto out = run(runtime, connect_and_read(c.host, server.port(), *context));
    if (std::string(c.expect).empty()) {
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_EQ(out.text, "hello\n");
    } else {
      EXPECT_FALSE(out.ok);
      // The refusal must come from the handshake, not from a failed connect or read.
      EXPECT_NE(out.text.find("Handshake"), std::string::npos) << out.text;
      EXPECT_NE(out.text.find(c.expect), std::string::npos) << out.text;
    }
    // A fresh server per case means one recorded handshake. For an address the expected list is
    // one empty string, not an empty list; refused certificates still have their name recorded.
    EXPECT_EQ(server.names(1), std::vector<std::string>{c.sni});
  }
}

TEST_F(TlsClientTest, ReadinessCountsPlaintextAlreadyDecrypted) {
  auto cert = ca.issue("ready", TestCa::loopback()).value();
  testing::TlsTestServer server(cert);
  auto context = TlsClientContext::create().value();
  // The whole greeting comes in one record: after the first byte the rest is
  // buffered above the socket and must still count as readable.
  EXPECT_EQ(run(runtime, read_when_readable(server.port(), context)), "hello\n");
}

TEST_F(TlsClientTest, RootsNamingNoCertificateFailBeforeConnecting) {
  auto empty_file = dir.path() / "empty.pem";
  std::ofstream(empty_file) << "not a certificate\n";
  auto empty_dir = dir.path() / "empty-dir";
  std::filesystem::create_directory(empty_dir);
  auto ca_dir = dir.path() / "ca-dir";
  std::filesystem::create_directory(ca_dir);
  // OpenSSL's own directory lookup goes by hashed file names; this copy has an ordinary one and
  // must be found all the same.
  std::filesystem::copy_file(ca.root_file(), ca_dir / "root.pem");
  {
    // The fixture has already removed SSL_CERT_DIR, so this file is the only source named.
    testing::EnvOverride file("SSL_CERT_FILE", empty_file.string());
    auto r = TlsClientContext::create();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TlsErrorKind::NoRoots);
  }
  {
    testing::EnvOverride file("SSL_CERT_FILE", std::nullopt);
    testing::EnvOverride d("SSL_CERT_DIR", empty_dir.string());
    auto r = TlsClientContext::create();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TlsErrorKind::NoRoots);
  }
  {
    // Loaded anew per context: the directory now names the CA.
    testing::EnvOverride file("SSL_CERT_FILE", std::nullopt);
    // The list is separated by colons, and its first directory holds no certificate: that must not
    // stop the second from being used.
    testing::EnvOverride d("SSL_CERT_DIR", empty_dir.string() + ":" + ca_dir.string());
    auto r = TlsClientContext::create();
    ASSERT_TRUE(r.has_value());
    auto cert = ca.issue("dir", TestCa::loopback()).value();
    testing::TlsTestServer server(cert);
    EXPECT_TRUE(run(runtime, connect_and_read("localhost", server.port(), *r)).ok);
  }
}

}  // namespace
}  // namespace vpntolvek::net
