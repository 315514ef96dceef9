#include "vpntolvek/net/http_client.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net_support.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::run;
using vpntolvek::testing::TestCa;

class HttpClientTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir{"vt-http"};
  TestCa ca = TestCa::open(dir.path()).value();
  testing::TrustTestCa trust{ca};
  async::Runtime runtime;

  HttpClient client(HttpClientOptions options = {}, const async::Clock& clock = async::real_clock()) {
    return HttpClient::create(std::move(options), clock).value();
  }
};

HttpRequest get(const std::string& u) { return HttpRequest("GET", url::Url::parse(u).value()); }

asio::awaitable<std::expected<HttpReply, HttpError>> fetch(const HttpClient* c, HttpRequest r, std::size_t limit) {
  co_return co_await c->fetch(std::move(r), limit);
}

std::string shown(const std::expected<HttpReply, HttpError>& r) {
  if (r) return std::to_string(r->head.status) + " " + std::string(r->body.view());
  std::string out = r.error().diagnostic();
  base::Error error(r.error());
  for (const auto& c : error.causes()) out += ": " + c;
  return out;
}

TEST_F(HttpClientTest, SendsOnlyTheCallersHeadersInOrderAndReadsTheReply) {
  HttpPeer peer(dir.path(), R"("routes": {"/token": {"status": 201, "reason": "Created",
      "headers": [["Content-Type", "application/json"], ["X-Two", "a"], ["x-two", "b"]], "body": "{\"ok\":true}"}})");
  auto c = client();
  HttpRequest request("POST", url::Url::parse(peer.url("/token?grant=1#frag")).value());
  request.headers.push_back({"content-type", base::SecretString("application/x-www-form-urlencoded")});
  request.headers.push_back({"x-vpntolvek-client-version", base::SecretString("0.1.101")});
  request.body = base::SecretBytes(std::string_view("a=1&b=2"));
  auto reply = run(runtime, fetch(&c, std::move(request), 16384));
  ASSERT_TRUE(reply.has_value()) << shown(reply);
  EXPECT_EQ(reply->head.status, 201);
  EXPECT_EQ(reply->head.reason, "Created");
  EXPECT_EQ(std::string(reply->body.view()), "{\"ok\":true}");
  EXPECT_EQ(reply->head.content_length, 11u);
  EXPECT_EQ(reply->head.field("x-TWO"), "a");
  ASSERT_EQ(reply->head.fields.size(), 4u);
  EXPECT_EQ(reply->head.header_block_bytes, (12 + 16 + 4) + (5 + 1 + 4) * 2 + (14 + 2 + 4));
  auto log = peer.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(R"("method": "POST", "target": "/token?grant=1", "headers": [["Host", "127.0.0.1:)" +
                        std::to_string(peer.port()) +
                        R"("], ["content-type", "application/x-www-form-urlencoded"], )"
                        R"(["x-vpntolvek-client-version", "0.1.101"], ["Content-Length", "7"]])"),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[0].find(R"("body_length": 7)"), std::string::npos);
}

TEST_F(HttpClientTest, TheCallersHostReplacesOursInItsPlace) {
  HttpPeer peer(dir.path(), R"("default": {"status": 204, "reason": "No Content"})");
  auto c = client();
  auto request = get(peer.url("/health"));
  request.headers.push_back({"Accept", base::SecretString("*/*")});
  request.headers.push_back({"Host", base::SecretString("10.0.0.7:8443")});
  auto reply = run(runtime, fetch(&c, std::move(request), 0));
  ASSERT_TRUE(reply.has_value()) << shown(reply);
  EXPECT_EQ(reply->head.status, 204);
  EXPECT_NE(peer.log()[0].find(R"("headers": [["Accept", "*/*"], ["Host", "10.0.0.7:8443"]])"), std::string::npos)
      << peer.log()[0];
}

TEST_F(HttpClientTest, HttpsVerifiesTheServerAndSendsSniForNames) {
  auto cert = ca.issue("server", TestCa::loopback()).value();
  HttpPeer peer(dir.path(),
                R"("tls": {"cert": ")" + cert.cert.string() + R"(", "key": ")" + cert.key.string() +
                    R"("}, "default": {"body": "secure"})");
  auto c = client();
  EXPECT_EQ(shown(run(runtime, fetch(&c, get(peer.url("/", "https", "localhost")), 100))), "200 secure");
  EXPECT_EQ(shown(run(runtime, fetch(&c, get(peer.url("/", "https", "127.0.0.1")), 100))), "200 secure");
  auto log = peer.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(R"("sni": "localhost")"), std::string::npos);
  EXPECT_NE(log[1].find(R"("sni": null)"), std::string::npos);
}

TEST_F(HttpClientTest, ARedirectComesBackUnlessAPolicyFollowsIt) {
  std::string routes = R"("routes": {"/start": {"status": 302, "reason": "Found", "headers": [["Location", "/r1"]]})";
  for (int i = 1; i <= 11; ++i) {
    routes += ", \"/r" + std::to_string(i) + "\": {\"status\": 307, \"headers\": [[\"Location\", \"/r" +
              std::to_string(i + 1) + "\"]]}";
  }
  routes += R"(, "/r12": {"body": "arrived"}, "/ten": {"status": 302, "headers": [["Location", "/r3"]]}})";
  HttpPeer peer(dir.path(), routes);

  auto plain = client();
  auto reply = run(runtime, fetch(&plain, get(peer.url("/start")), 100));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->head.status, 302);
  EXPECT_EQ(reply->head.field("location"), "/r1");
  EXPECT_EQ(peer.log().size(), 1u);  // its target was never contacted

  std::vector<std::string> judged;
  HttpClientOptions follow;
  follow.redirects = RedirectPolicy{10, [&judged](const url::Url& u) {
                                      judged.push_back(u.pathname());
                                      return true;
                                    }};
  auto following = client(follow);
  // /ten: ten hops to /r12.
  EXPECT_EQ(shown(run(runtime, fetch(&following, get(peer.url("/ten")), 100))), "200 arrived");
  EXPECT_EQ(judged.size(), 10u);
  // /start: eleven hops; the eleventh is refused before it is judged or sent.
  judged.clear();
  auto before = peer.log().size();
  EXPECT_EQ(shown(run(runtime, fetch(&following, get(peer.url("/start?q=1")), 100))),
            "RedirectRefused: more than 10 redirects");
  EXPECT_EQ(judged.size(), 10u);
  EXPECT_EQ(peer.log().size() - before, 11u);

  HttpClientOptions refuse;
  refuse.redirects = RedirectPolicy{10, [](const url::Url& u) { return u.pathname() != "/r2"; }};
  auto refusing = client(refuse);
  EXPECT_EQ(shown(run(runtime, fetch(&refusing, get(peer.url("/r1")), 100))),
            "RedirectRefused: refused location http://127.0.0.1:" + std::to_string(peer.port()) + "/r2");
}

TEST_F(HttpClientTest, TheBodyLimitIsExactAnnouncedOrNot) {
  HttpPeer peer(dir.path(), R"("routes": {
      "/fits": {"body_size": 16384}, "/over": {"body_size": 16385},
      "/fits-chunked": {"body_size": 16384, "chunked": true, "chunk_size": 1000},
      "/over-chunked": {"body_size": 16385, "chunked": true, "chunk_size": 1000},
      "/over-unannounced": {"body_size": 16385, "no_length": true}})");
  auto c = client();
  for (std::string path : {"/fits", "/fits-chunked"}) {
    auto reply = run(runtime, fetch(&c, get(peer.url(path)), 16384));
    ASSERT_TRUE(reply.has_value()) << path << " " << shown(reply);
    EXPECT_EQ(reply->body.size(), 16384u);
  }
  for (std::string path : {"/over", "/over-chunked", "/over-unannounced"}) {
    EXPECT_EQ(shown(run(runtime, fetch(&c, get(peer.url(path)), 16384))), "BodyTooLarge") << path;
  }
}

asio::awaitable<std::string> head_only(const HttpClient* c, HttpRequest r) {
  auto response = co_await c->send(std::move(r));
  if (!response) co_return response.error().diagnostic();
  co_return std::to_string(response->head().status);
}

asio::awaitable<std::string> chunks(const HttpClient* c, HttpRequest r) {
  auto response = co_await c->send(std::move(r));
  if (!response) co_return response.error().diagnostic();
  std::string out;
  auto done = co_await response->read_body_chunks([&out](std::span<const std::uint8_t> piece) {
    out += std::to_string(piece.size()) + ",";
    return out.size() < 12;
  });
  co_return done ? out : done.error().diagnostic();
}

// The most a TCP sysctl lets one socket buffer ("min default max"); 0 unread.
std::uint64_t most_buffered(const char* sysctl) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + sysctl);
  std::uint64_t least = 0, usual = 0, most = 0;
  in >> least >> usual >> most;
  return most;
}

TEST_F(HttpClientTest, HeadOnlyClosesAfterTheHeadAndChunksCanStopEarly) {
  // The peer sees the close only as a failed send, so the body must be more
  // than its send buffer and our receive buffer can hold between them, or a
  // peer that runs ahead of a slow close finishes with every byte buffered.
  const auto body = most_buffered("tcp_wmem") + most_buffered("tcp_rmem") + (1U << 20);
  ASSERT_GT(body, 1U << 20) << "the socket buffer sysctls were unreadable";
  HttpPeer peer(dir.path(), R"("routes": {"/big": {"body_size": )" + std::to_string(body) +
                                R"(, "chunk_size": 65536}}, "default": {"status": 404})");
  auto c = client();
  EXPECT_EQ(run(runtime, head_only(&c, get(peer.url("/big")))), "200");
  EXPECT_TRUE(peer.wait_for(R"("event": "aborted", )"));
  EXPECT_EQ(run(runtime, chunks(&c, get(peer.url("/big")))).substr(0, 6), "65536,");
}

TEST_F(HttpClientTest, TheHeaderLimitIsTheCallers) {
  HttpPeer peer(dir.path(), R"("default": {"pad_headers": 70000, "body": "padded"})");
  HttpClientOptions probe;
  probe.header_limit = 512 * 1024;
  auto raised = client(probe);
  auto reply = run(runtime, fetch(&raised, get(peer.url("/")), 100));
  ASSERT_TRUE(reply.has_value()) << shown(reply);
  EXPECT_GT(reply->head.header_block_bytes, 65536u);
  auto plain = client();
  EXPECT_EQ(shown(run(runtime, fetch(&plain, get(peer.url("/")), 100))), "HeadTooLarge");
}

TEST_F(HttpClientTest, BadAnswersGiveAClearKind) {
  struct Case {
    const char* name;
    std::string route;
    const char* expect;  // the start of shown()
  } cases[] = {
      {"bad status line", R"({"raw": "HTTP/1.1 2x0 OK\r\n\r\n"})", "Protocol"},
      {"bad chunk size", R"({"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"})", "Protocol"},
      {"wrong length", R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"})", "Protocol"},
      {"doubled length", R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"})", "Protocol"},
      {"chunked and length",
       R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"})",
       "Protocol"},
      {"control byte in Location", R"({"raw": "HTTP/1.1 302 Found\r\nLocation: /a\u0001b\r\n\r\n"})", "Protocol"},
      {"1 MB header line", R"({"pad_headers": 0, "headers": [["X-Long", ")" + std::string(1 << 20, 'a') + R"("]]})",
       "HeadTooLarge"},
      {"short body", R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"})", "Protocol"},
      {"reset", R"({"rst": true})", "Io"},
      {"HTTP/1.0 until close", R"({"raw": "HTTP/1.0 200 OK\r\n\r\nold"})", "200 old"},
  };
  std::string routes = "\"routes\": {";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    routes += (i ? ", " : "") + std::string("\"/") + std::to_string(i) + "\": " + cases[i].route;
  }
  HttpPeer peer(dir.path(), routes + "}");
  HttpClientOptions options;
  options.redirects = RedirectPolicy{10, [](const url::Url&) { return true; }};
  auto c = client(options);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto out = shown(run(runtime, fetch(&c, get(peer.url("/" + std::to_string(i))), 100)));
    EXPECT_EQ(out.substr(0, std::string(cases[i].expect).size()), cases[i].expect) << cases[i].name << ": " << out;
  }
}

asio::awaitable<std::string> shown_fetch(const HttpClient* c, HttpRequest r, std::size_t limit) {
  co_return shown(co_await c->fetch(std::move(r), limit));
}

// One deadline over the whole request: a silent peer and a dripping body
// both end at it, on the client's clock.
TEST_F(HttpClientTest, SilentAndDrippingPeersEndAtTheOneDeadline) {
  HttpPeer peer(dir.path(), R"("routes": {"/silent": {"silent": true},
      "/drip": {"body_size": 100, "chunk_size": 1, "drip_ms": 20}})");
  async::ManualClock clock;
  HttpClientOptions options;
  options.timeout = 500ms;
  auto c = client(options, clock);
  for (std::string path : {"/silent", "/drip"}) {
    SCOPED_TRACE(path);
    auto h = runtime.spawn(shown_fetch(&c, get(peer.url(path)), 1000));
    ASSERT_TRUE(peer.wait_for("\"target\": \"" + path + "\""));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(499ms);
    EXPECT_FALSE(h.is_finished());
    clock.advance(1ms);
    EXPECT_EQ(h.join_blocking().value(), "TimedOut");
  }
}

// Whichever step fails, neither the credential nor the body shows.
TEST_F(HttpClientTest, NoErrorTextHoldsAHeaderValueOrTheBody) {
  auto untrusted = ca.issue("untrusted", TestCa::untrusted()).value();
  HttpPeer peer(dir.path(), R"("routes": {
      "/bad": {"raw": "HTTP/1.1 2x0 secret-xyz\r\n\r\n"},
      "/head": {"pad_headers": 70000},
      "/body": {"body": "secret-xyz secret-xyz"},
      "/redirect": {"status": 302, "headers": [["Location", "http://user:secret-xyz@127.0.0.1:1/x?secret-xyz"]]},
      "/reset": {"rst": true}})");
  HttpPeer tls_peer(dir.path(), R"("tls": {"cert": ")" + untrusted.cert.string() + R"(", "key": ")" +
                                   untrusted.key.string() + R"("}, "default": {})", "tls");
  std::uint16_t closed_port = 0;
  {
    auto l = runtime.block_on(TcpListener::bind("127.0.0.1")).value();
    closed_port = l->port();
  }
  HttpClientOptions options;
  options.redirects = RedirectPolicy{10, [](const url::Url&) { return false; }};
  auto c = client(options);
  std::vector<std::string> urls{peer.url("/bad"), peer.url("/head"), peer.url("/body"), peer.url("/redirect"),
                                peer.url("/reset"), tls_peer.url("/", "https", "localhost"),
                                "http://127.0.0.1:" + std::to_string(closed_port) + "/?secret-xyz"};
  for (const auto& u : urls) {
    HttpRequest request("POST", url::Url::parse(u).value());
    request.headers.push_back({"Authorization", base::SecretString("Bearer secret-token")});
    request.body = base::SecretBytes(std::string_view("secret-xyz"));
    auto r = run(runtime, fetch(&c, std::move(request), 5));
    ASSERT_FALSE(r.has_value()) << u;
    std::string all = r.error().diagnostic();
    base::Error error(r.error());
    for (const auto& line : error.chain()) all += "\n" + line;
    EXPECT_EQ(all.find("secret"), std::string::npos) << u << ": " << all;
  }
}

}  // namespace
}  // namespace vpntolvek::net
