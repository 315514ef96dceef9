/*
 * Exercises the loopback listener that receives a browser's sign-in callback, over real TCP
 * connections. The fixture starts an authorization, reads the port and state back out of the URL
 * it produced and runs the wait as a task; the tests then send raw request bytes and join that
 * task for its outcome. Cases about time use a clock moved by hand, so long limits pass without
 * real waiting. The case of a peer with another local address runs in a child process with its own
 * network namespace, started by an outer test.
 */
#include "auth/callback_listener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../credentials/fixtures.hpp"
#include "auth/loopback.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::auth {
namespace {

using namespace std::chrono_literals;
namespace ct = credentials::test;
namespace asio = boost::asio;
using ErrorKind = BrowserAuthorizationError::Kind;

const auto kEndpoint = base::parse_canonical_uuid("11111111-1111-4111-8111-111111111111").value();
// The `x=1` must not survive into the built URL, whose parameter names the first test compares as
// a whole list.
const auto kAuthorize = url::Url::parse("https://app.example.test:8443/authorize?x=1#f").value();

// A blocking browser stand-in: sends raw bytes and reads the whole answer;
// from `source` when given (an address of this machine).
std::string send_raw(std::uint16_t port, const std::string& bytes, bool half_close = false,
                     const char* source = nullptr) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // Only a given source needs the socket opened and bound by hand; port 0 leaves the choice of
  // local port to the system. Otherwise connect opens the socket itself.
  if (source != nullptr) {
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
  }
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // Errors here are not checked, because the listener may answer and close before it has taken all
  // the bytes. The tests judge by the answer.
  asio::write(socket, asio::buffer(bytes), ec);
  // Closes the sending side only: the listener sees the end of the input while the answer can
  // still be read.
  if (half_close) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  std::array<char, 4096> buffer{};
  // Reads until the stream ends or fails, so the call returns only after the listener has closed
  // the connection.
  for (;;) {
    const auto n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer.data(), n);
  }
  return answer;
}

// A running authorization as a test sees it: `port` and `state` are parsed out of `url`, and
// `wait` is the task that ends with the outcome.
struct Started {
  std::uint16_t port = 0;
  std::string state;
  std::string url;
  std::uint64_t expires_at = 0;
  async::JoinHandle<CallbackOutcome> wait;
};

class CallbackListenerTest : public ::testing::Test {
 protected:
  async::Runtime runtime;

  Started start(const async::Clock& clock, std::chrono::milliseconds read_timeout = 2s) {
    auto begun = runtime.block_on(start_browser_authorization(kAuthorize, read_timeout, clock, kEndpoint, "Posto 7"));
    EXPECT_TRUE(begun.is_value());
    auto& result = begun.value();
    EXPECT_TRUE(result.has_value());
    Started s;
    s.url = result->authorization_url;
    s.expires_at = result->expires_at_unix_seconds;
    for (const auto& [k, v] : url::Url::parse(s.url).value().search_params()) {
      if (k == "state") s.state = v;
      // The port sits in a URL that is itself a parameter value, so that value is parsed a second
      // time.
      if (k == "redirect_uri") s.port = static_cast<std::uint16_t>(url::Url::parse(v).value().port().value());
    }
    // Spawned rather than blocked on, which leaves the test's thread free to play the browser with
    // blocking sockets.
    s.wait = runtime.spawn(std::move(result->callback_wait));
    return s;
  }

  // `extra_headers` must consist of whole lines ending in CRLF, as the empty line that closes the
  // head follows directly.
  std::string request(const Started& s, const std::string& query, const std::string& extra_headers = "") const {
    return "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n" +
           extra_headers + "\r\n";
  }
};

TEST_F(CallbackListenerTest, TheAuthorizationUrlNamesTheListener) {
  async::ManualClock clock;
  auto s = start(clock);
  auto url = url::Url::parse(s.url).value();
  // Of the 45 characters, 40 run up to and including the `?`, so the new query starts with
  // `client_id` right there.
  EXPECT_EQ(url.href().substr(0, 45), "https://app.example.test:8443/authorize?clien");
  std::vector<std::string> keys;
  for (const auto& [k, v] : url.search_params()) keys.push_back(k);
  // Order matters in this comparison, and the next check relies on it: index 3 is `redirect_uri`.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "endpoint_id", "machine_display_name", "redirect_uri", "state",
                                            "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(url.search_params()[3].second, "http://127.0.0.1:" + std::to_string(s.port) + "/callback");
  // The manual clock stands still, so the expiry can be compared exactly: its time in whole
  // seconds plus 900.
  EXPECT_EQ(s.expires_at, static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
                                  .count()) +
                              900);
  EXPECT_FALSE(s.wait.is_finished());
  // No browser comes in this test, so the wait is cancelled and joined instead of being left
  // pending.
  s.wait.abort();
  EXPECT_TRUE(s.wait.join_blocking().is_cancelled());
}

TEST_F(CallbackListenerTest, RefusedRequestsGetTheExactPageAndTheWaitGoesOn) {
  auto s = start(async::real_clock());
  const std::string code = ct::token(0x52);
  const std::string good = "code=" + code + "&state=" + s.state;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  // Pads a good request to exactly `size` bytes with one header placed before the closing CRLF.
  // The filler is what remains after the head, the 7 bytes of `X-Pad: ` and the header's own CRLF:
  // a head of 200 bytes padded to 8,193 gets 7,984 letters. `size` must exceed the head by at
  // least 9, or the unsigned subtraction wraps.
  const auto big_head = [&](std::size_t size) {
    std::string head = request(s, good);
    const std::string filler = "X-Pad: ";
    head.insert(head.size() - 2, filler + std::string(size - head.size() - filler.size() - 2, 'p') + "\r\n");
    return head;
  };
  ASSERT_EQ(big_head(8193).size(), 8193u);
  // These 14 requests share one wait, and sixteen refused connections end a wait. Two more entries
  // would use it up, and the good request further down would no longer get its answer.
  const std::map<std::string, std::string> refused{
      {"localhost", "GET /callback?" + good + " HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port) + "\r\n\r\n"},
      {"two hosts", request(s, good, host)},
      {"content-length 0", request(s, good, "Content-Length: 0\r\n")},
      {"http/1.0", "GET /callback?" + good + " HTTP/1.0\r\n" + host + "\r\n"},
      {"8193-byte head", big_head(8193)},
      {"bytes after head", request(s, good) + "x"},
      {"wrong state", request(s, "code=" + code + "&state=" + ct::token(0x53))},
      {"42-character code", request(s, "code=" + code.substr(1) + "&state=" + s.state)},
      {"code twice", request(s, good + "&code=" + code)},
      {"code and error", request(s, good + "&error=access_denied")},
      {"other error", request(s, "error=server_error&state=" + s.state)},
      {"escaped path", "GET /%63allback?" + good + " HTTP/1.1\r\n" + host + "\r\n"},
      {"invalid utf-8", request(s, good, "X-Bad: \xff\r\n")},
      {"closed early", "GET /callback"},
  };
  for (const auto& [name, bytes] : refused) {
    // Only the truncated request needs the half-close; without it the listener would wait for the
    // rest of the head until the read timeout of 2 seconds.
    EXPECT_EQ(send_raw(s.port, bytes, name == "closed early"), bad_request_response()) << name;
  }
  // The loop compares against the helper's own page, so this checks a literal part of that page as
  // well.
  ASSERT_NE(bad_request_response().find("Content-Length: 155\r\n"), std::string::npos);
  EXPECT_FALSE(s.wait.is_finished());

  // A head of exactly 8,192 bytes is read; the browser hears nothing until respond().
  asio::io_context io;
  asio::ip::tcp::socket browser(io);
  browser.connect({asio::ip::make_address("127.0.0.1"), s.port});
  // One byte shorter than the refused head, which pins the limit from both sides.
  asio::write(browser, asio::buffer(big_head(8192)));
  auto outcome = s.wait.join_blocking();
  ASSERT_TRUE(outcome.is_value());
  auto* got = std::get_if<callback_outcome::Code>(&outcome.value());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code.view(), code);
  EXPECT_EQ(got->pending.endpoint_id, kEndpoint);
  EXPECT_EQ(got->pending.redirect_uri, "http://127.0.0.1:" + std::to_string(s.port) + "/callback");
  auto responded = runtime.block_on(got->responder->respond(false));
  ASSERT_TRUE(responded.is_value() && responded.value().has_value());
  std::string answer;
  boost::system::error_code ec;
  // Without a completion condition this reads until the listener closes the connection. `ec` then
  // normally holds end-of-file, so it is not checked.
  asio::read(browser, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer, see_other_response("https://app.example.test:8443/desktop/authorized"));
  // Written out literally, because the comparison above would not notice a mistake inside
  // see_other_response itself.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 See Other\r\nLocation: https://app.example.test:8443/desktop/authorized\r\n"));
}

TEST_F(CallbackListenerTest, ADenialSendsTheBrowserToTheCancelledPage) {
  auto s = start(async::real_clock());
  // The full answer arrives without any call to respond(): a denial is answered by the wait
  // itself, whereas a code leaves the browser waiting for the caller.
  EXPECT_EQ(send_raw(s.port, request(s, "error=access_denied&state=" + s.state)),
            see_other_response("https://app.example.test:8443/desktop/authorization-cancelled"));
  auto outcome = s.wait.join_blocking();
  ASSERT_TRUE(outcome.is_value());
  EXPECT_TRUE(std::holds_alternative<callback_outcome::Denied>(outcome.value()));
}

TEST_F(CallbackListenerTest, SixteenRefusedConnectionsEndTheWait) {
  auto s = start(async::real_clock());
  // The sixteenth connection still gets its page; the wait fails only after that, by count and not
  // by time.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(send_raw(s.port, "GET / HTTP/1.1\r\n\r\n"), bad_request_response()) << i;
  auto outcome = s.wait.join_blocking();
  ASSERT_TRUE(outcome.is_value());
  auto* failed = std::get_if<callback_outcome::Failed>(&outcome.value());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.value(), 20);
}

TEST_F(CallbackListenerTest, ASilentPeerIsCutAtTheReadTimeoutAndTheSignInExpiresAt900Seconds) {
  async::ManualClock clock;
  auto s = start(clock, 10s);
  std::string answer;
  // Runs on its own thread because send_raw blocks until the listener gives up, and that needs the
  // clock moved from this one.
  std::thread browser([&] { answer = send_raw(s.port, "GET /callback?code="); });
  // Wait (real time, bounded) until the head read's own deadline is armed.
  for (int i = 0; i < 2000 && clock.next_deadline() != clock.steady_now() + 10s; ++i) std::this_thread::sleep_for(1ms);
  // Also catches a loop that ran out of its 2,000 tries. Moving the clock before the read has set
  // its deadline would place that deadline 10 seconds after the new time, and the browser would
  // stay blocked.
  ASSERT_EQ(clock.next_deadline(), clock.steady_now() + 10s);
  clock.advance(10s);
  browser.join();
  EXPECT_EQ(answer, bad_request_response());
  EXPECT_FALSE(s.wait.is_finished());
  // The wait must be sleeping on the clock again before the clock moves on.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Together with the 10 seconds already passed this makes 900: the limit counts from the start of
  // the sign-in, and a refused connection does not renew it.
  clock.advance(890s);
  auto outcome = s.wait.join_blocking();
  ASSERT_TRUE(outcome.is_value());
  auto* failed = std::get_if<callback_outcome::Failed>(&outcome.value());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind(), ErrorKind::AuthorizationExpired);
}

// A peer outside 127.0.0.0/8 that reaches the listener (an address of this
// machine on `lo`) gets the refusal page before anything of its request is
// read, even a request that would have been the answer; the wait goes on.
constexpr const char* kInNamespace = "VT_AUTH_IN_NAMESPACE";
// Used twice, as the address the shell command adds to `lo` and as the source the inner test binds
// to, so the two must agree.
constexpr const char* kOtherLocalAddress = "10.77.0.9";

TEST_F(CallbackListenerTest, APeerOutsideTheLoopbackNetGetsTheRefusalPage) {
  if (std::getenv(kInNamespace) == nullptr) {
    GTEST_SKIP() << "runs inside the namespace of CallbackListenerNamespace.OtherLocalAddress";
  }
  // The variable alone is no proof: nothing goes to the private address
  // unless this process has a network namespace of its own.
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  auto s = start(async::real_clock());
  const std::string good = request(s, "code=" + ct::token(0x52) + "&state=" + s.state);
  EXPECT_EQ(send_raw(s.port, good, false, kOtherLocalAddress), bad_request_response());
  EXPECT_FALSE(s.wait.is_finished());
  // The same request from 127.0.0.1 is the answer.
  asio::io_context io;
  asio::ip::tcp::socket browser(io);
  browser.connect({asio::ip::make_address("127.0.0.1"), s.port});
  asio::write(browser, asio::buffer(good));
  auto outcome = s.wait.join_blocking();
  ASSERT_TRUE(outcome.is_value());
  EXPECT_NE(std::get_if<callback_outcome::Code>(&outcome.value()), nullptr);
}

// The outer test: the case above in a network namespace of its own, where
// `lo` also holds a private address.
TEST(CallbackListenerNamespace, OtherLocalAddress) {
  // Keeps a child process from starting children of its own if it is ever run without the filter
  // below.
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "already inside";
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv(kInNamespace, "1", 1);
  // A new network namespace begins with `lo` down, so the script raises it before adding the
  // address. After `sh -c`, the first argument following the script is `$0` and the next `$1`,
  // here the address and this test binary. With `exec` the binary replaces the shell, and its exit
  // code becomes the program's.
  const auto outcome = platform::testing::run_program(
      "/usr/bin/unshare",
      {"-n", "/bin/sh", "-c",
       "/usr/sbin/ip link set lo up && /usr/sbin/ip addr add \"$0\"/32 dev lo && exec \"$1\" "
       "--gtest_filter=CallbackListenerTest.APeerOutsideTheLoopbackNetGetsTheRefusalPage",
       kOtherLocalAddress, self->string()},
      std::nullopt, {}, 60s);
  ::unsetenv(kInNamespace);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // A skipped test also exits with 0, so the exit code alone does not show that the case ran.
  // Skipped tests are not counted in the PASSED line.
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

TEST_F(CallbackListenerTest, BadInputsStartNothing) {
  // The cases are a default-constructed id, a name of blanks, a name with a tab and a name of 256
  // characters.
  for (const auto& [endpoint, name] : std::vector<std::pair<base::Uuid, std::string>>{
           {base::Uuid(), "PC"}, {kEndpoint, "   "}, {kEndpoint, "a\tb"}, {kEndpoint, std::string(256, 'a')}}) {
    auto begun = runtime.block_on(start_browser_authorization(kAuthorize, 1s, async::real_clock(), endpoint, name));
    ASSERT_TRUE(begun.is_value());
    // The task itself completes; the refusal is the error inside its value, and it is the same one
    // for all four cases.
    ASSERT_FALSE(begun.value().has_value());
    EXPECT_EQ(begun.value().error().value(), 17);
  }
}

}  // namespace
}  // namespace vpntolvek::auth
