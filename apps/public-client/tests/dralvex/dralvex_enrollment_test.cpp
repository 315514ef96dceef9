/*
 * Checks the enrollment exchange at two levels: the request body and the reply readers as plain
 * functions on strings, then the client against a local HTTPS service. The string tests share one
 * request identity and one fixed time, so every expiry and mismatch is judged against the same
 * values. Small helpers flatten a result or an error into a short text, which lets the tables hold
 * input and expected outcome side by side. The client tests build on a fixture with its own CA,
 * scripted service and manual clock, and read the service's log to see what was really sent.
 */
#include "dralvex/dralvex_enrollment.hpp"

#include <gtest/gtest.h>

#include "dralvex_peer.hpp"
#include "net_support.hpp"
#include "test_ca.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
using EnrollmentKind = DralvexEnrollmentErrorKind;

const std::string kIntent = "11111111-1111-4111-8111-111111111111";
const std::string kEndpoint = "22222222-2222-4222-8222-222222222222";
// 43 characters long. The reply table drops the first one to get a token that must be refused.
const std::string kPollToken = "cG9sbC10b2tlbi11bmRlci10ZXN0LTAxMjM0NTY3ODk";
const std::string kRefreshToken = "cmVmcmVzaC10b2tlbi11bmRlci10ZXN0LTAxMjM0NTY";
// 2026-01-01T00:00:00Z, the manual clock's start.
constexpr std::int64_t kNow = 1767225600;

// Dereferences the parse result unchecked, so the text must be a canonical UUID.
base::Uuid id(const std::string& text) { return *base::parse_canonical_uuid(text); }
// Pads n to twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007. That is 36 characters
// and the terminator, which fits the buffer; a negative n would put a minus sign into the UUID.
std::string reactivation_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// The reply tests depend on contract 123 and kEndpoint here, because an exchange reply must repeat
// both.
EnrollmentRequest request(const std::string& intent = kIntent) {
  return EnrollmentRequest::create(id(intent), id(kEndpoint), 123, -123, "Front desk PC").value();
}

// Each character takes two bytes in UTF-8, so the byte length is 2 * n.
std::string accents(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

std::string kind_of(const DralvexEnrollmentError& e) { return e.diagnostic(); }

TEST(EnrollmentRequestTest, ChecksItsIdentityAndWritesTheOneBody) {
  // Compares the whole text, so field order counts too. The contract id is a bare number, while
  // the installation code is a quoted string.
  EXPECT_EQ(request().to_json(),
            "{\"intent_id\":\"" + kIntent + "\",\"endpoint_id\":\"" + kEndpoint +
                "\",\"contract_id\":123,\"observed_installation_code\":\"-123\",\"display_name\":\"Front desk PC\"}");
  struct Case {
    std::string intent;
    std::uint64_t contract;
    std::string name;
    bool ok;
  };
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // The longest accepted name has 255 bytes: 127 accents and an x make 254 + 1, while 128 accents
  // make 256 and fail. Blank names and control characters are refused, the two-byte U+0085 as well
  // as the tab. Its literal is split before "desk" because d and e are hex digits and would extend
  // the \x85 escape. Contract 1 fails where 2 passes.
  const std::vector<Case> cases = {
      {kIntent, 2, std::string(255, 'n'), true},
      // Bytes count, not characters.
      {kIntent, 2, accents(127) + "x", true},
      {kIntent, 2, accents(128), false},
      {kIntent, 2, std::string(256, 'n'), false},
      {kIntent, 2, "   ", false},
      {kIntent, 2, "front\tdesk", false},
      {kIntent, 2, "front\xC2\x85" "desk", false},
      {kIntent, 1, "pc", false},
      {nil, 2, "pc", false},
  };
  for (const auto& c : cases) {
    // The nil row does not go through id(). It is first built with kIntent as a filler, then built
    // again with a default Uuid.
    auto r = EnrollmentRequest::create(id(c.intent == nil ? kIntent : c.intent), id(kEndpoint), c.contract, 5, c.name);
    if (c.intent == nil) r = EnrollmentRequest::create(base::Uuid{}, id(kEndpoint), c.contract, 5, c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name.size() << " " << c.contract;
    if (!r) {
      EXPECT_EQ(r.error().kind(), EnrollmentKind::InvalidIdentity);
    }
  }
}

TEST(EnrollmentRepliesTest, RetryAfterIsWholeSecondsInRange) {
  EXPECT_EQ(read_retry_after("120").value(), 120s);
  EXPECT_EQ(read_retry_after("+7").value(), 7s);
  EXPECT_EQ(read_retry_after("3600").value(), 3600s);
  // 0 and 3601 lie just outside the accepted 1 to 3600. The missing header, the date form and a
  // lone sign are refused too, and the twenty-digit number exceeds 64 bits, so it must fail
  // instead of wrapping into the range.
  for (std::optional<std::string_view> bad : std::vector<std::optional<std::string_view>>{
           std::nullopt, "", "0", "3601", " 5", "5 ", "Wed, 21 Oct 2026 07:28:00 GMT", "-5", "+", "99999999999999999999"}) {
    EXPECT_FALSE(read_retry_after(bad).has_value()) << bad.value_or("(none)");
  }
}

// Reads the body as the answer to req at time kNow and returns either the error's name or the
// outcome's name with its one number, if it has one.
std::string enrollment(const std::string& body, const EnrollmentRequest& req = request()) {
  auto r = read_enrollment_reply(body, req, kNow);
  if (!r) return kind_of(r.error());
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        // The chain has no final return, so each alternative of the variant needs its own branch;
        // without one the lambda would run off its end.
        if constexpr (std::is_same_v<O, outcome::Authorized>) return "Authorized " + std::to_string(o.poll.expires_at_unix_seconds);
        if constexpr (std::is_same_v<O, outcome::Pending>) return "Pending " + std::to_string(o.retry_after.count());
        if constexpr (std::is_same_v<O, outcome::NotEligible>) return "NotEligible";
        if constexpr (std::is_same_v<O, outcome::EndpointConflict>) return "EndpointConflict";
        if constexpr (std::is_same_v<O, outcome::Unavailable>) return "Unavailable " + std::to_string(o.retry_after.count());
      },
      *r);
}

// The extra text goes in just before the closing brace, so it must bring its own leading comma.
// The duplicate-key case uses this.
std::string authorized(const std::string& intent, const std::string& expires, const std::string& token = kPollToken,
                       const std::string& extra = "") {
  return "{\"status\":\"authorized\",\"enrollment_id\":\"33333333-3333-4333-8333-333333333333\",\"intent_id\":\"" +
         intent + "\",\"poll_token\":\"" + token + "\",\"poll_token_expires_at\":\"" + expires + "\"" + extra + "}";
}

TEST(EnrollmentRepliesTest, EnrollmentRepliesFollowTheValueRules) {
  // kIntent has digits only and would look the same in either case. This id has letters, which
  // shows that the upper-case spelling of the same UUID is refused.
  const std::string lettered = "abcdef11-1111-4111-8111-111111111111";
  EXPECT_EQ(enrollment(authorized(lettered, "2026-01-01T01:00:00Z"), request(lettered)), "Authorized 1767229200");
  EXPECT_EQ(enrollment(authorized("ABCDEF11-1111-4111-8111-111111111111", "2026-01-01T01:00:00Z"), request(lettered)),
            "InvalidResponse");
  // 4097 characters: the 43 of the good token followed by 4054 times A.
  std::string long_token = kPollToken + std::string(4097 - kPollToken.size(), 'A');
  struct Case {
    std::string body;
    std::string expected;
  };
  // The expiry must lie after kNow: one second later passes, the same second fails. The time with
  // +01:00 names 00:00:00Z, which is kNow itself, but a reader that dropped the offset would take
  // it for an hour ahead. Key order is free, while duplicate keys, extra keys and text after the
  // object are refused. The reason identity_conflict is not valid here, although the exchange
  // reader accepts it.
  const std::vector<Case> cases = {
      {authorized(kIntent, "2026-01-01T00:00:01Z"), "Authorized 1767225601"},
      {authorized(kIntent, "2026-01-01T00:00:00Z"), "InvalidResponse"},
      {authorized("11111111-1111-4111-8111-111111111112", "2026-01-01T01:00:00Z"), "InvalidResponse"},
      {authorized(kIntent, "2026-01-01T01:00:00Z", long_token), "InvalidResponse"},
      {authorized(kIntent, "2026-01-01T01:00:00Z", kPollToken.substr(1)), "InvalidResponse"},
      {authorized(kIntent, "2026-01-01T01:00:00Z", kPollToken, ",\"poll_token\":\"" + kPollToken + "\""),
       "InvalidResponse"},
      {"{\"status\":\"pending\",\"enrollment_id\":\"33333333-3333-4333-8333-333333333333\",\"intent_id\":\"" + kIntent +
           "\",\"poll_token\":\"" + kPollToken + "\",\"poll_token_expires_at\":\"2026-01-01T01:00:00+01:00\","
           "\"retry_after_seconds\":1}",
       "InvalidResponse"},
      {"{\"retry_after_seconds\":1,\"status\":\"pending\",\"enrollment_id\":\"33333333-3333-4333-8333-333333333333\","
       "\"intent_id\":\"" + kIntent + "\",\"poll_token\":\"" + kPollToken +
           "\",\"poll_token_expires_at\":\"2026-01-01T01:00:00Z\"}",
       "Pending 1"},
      {"{\"status\":\"rejected\",\"reason\":\"not_eligible\"}", "NotEligible"},
      {"{\"status\":\"rejected\",\"reason\":\"endpoint_conflict\"}", "EndpointConflict"},
      {"{\"status\":\"rejected\",\"reason\":\"identity_conflict\"}", "InvalidResponse"},
      {"{\"status\":\"unavailable\",\"retry_after_seconds\":3600}", "Unavailable 3600"},
      {"{\"status\":\"unavailable\",\"retry_after_seconds\":0}", "InvalidResponse"},
      {"{\"status\":\"unavailable\",\"retry_after_seconds\":5} {}", "InvalidResponse"},
      {"{\"status\":\"unavailable\",\"retry_after_seconds\":5,\"extra\":1}", "InvalidResponse"},
      {"", "InvalidResponse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enrollment(c.body), c.expected) << c.body;
  }
}

// Only the fields that the value rules look at are parameters; the other ids and both tokens stay
// fixed.
std::string exchange_body(const std::string& token_type, int expires_in, const std::string& refresh_expiry,
                          std::uint64_t contract, const std::string& endpoint = kEndpoint) {
  return "{\"status\":\"authorized\",\"access_token\":\"access-token-under-test\",\"token_type\":\"" + token_type +
         "\",\"expires_in\":" + std::to_string(expires_in) + ",\"refresh_token\":\"" + kRefreshToken +
         "\",\"refresh_token_expires_at\":\"" + refresh_expiry +
         "\",\"enrollment_id\":\"33333333-3333-4333-8333-333333333333\",\"tenant_id\":\"44444444-4444-4444-8444-"
         "444444444444\",\"agent_id\":\"55555555-5555-4555-8555-555555555555\",\"resource_id\":\"66666666-6666-4666-"
         "8666-666666666666\",\"endpoint_id\":\"" + endpoint + "\",\"contract_id\":" + std::to_string(contract) + "}";
}

TEST(EnrollmentRepliesTest, ExchangeRepliesFollowTheValueRules) {
  // An arbitrary steady-clock point, different from the epoch, so that the check on received_at
  // shows it is carried through.
  const auto received = std::chrono::steady_clock::time_point(5s);
  // 60 seconds is accepted here and 59 is refused in the table below, which pins the lower limit
  // of the token lifetime.
  auto ok = read_exchange_reply(exchange_body("Bearer", 60, "2026-03-31T00:00:00Z", 123), request(), kNow, received);
  ASSERT_TRUE(ok.has_value()) << kind_of(ok.error());
  EXPECT_EQ(ok->credential.auth_source, credentials::AuthSource::Dralvex);
  EXPECT_EQ(ok->credential.agent_id.canonical(), "55555555-5555-4555-8555-555555555555");
  EXPECT_EQ(std::get<credentials::DralvexSubject>(ok->credential.subject).contract_id, 123u);
  // The reply carries no issue time; it is the kNow passed in.
  EXPECT_EQ(ok->credential.issued_at_unix_seconds, static_cast<std::uint64_t>(kNow));
  // January 1 to March 31 is 31 + 28 + 30 = 89 days. The table below has April 2, 91 days, which
  // is refused.
  EXPECT_EQ(ok->credential.expires_at_unix_seconds, static_cast<std::uint64_t>(kNow + 89 * 86400));
  EXPECT_EQ(ok->access_token.view(), "access-token-under-test");
  // The relative lifetime becomes an absolute time: 1767225600 + 60 = 1767225660.
  EXPECT_EQ(ok->access_token_expires_at, static_cast<std::uint64_t>(kNow + 60));
  EXPECT_EQ(ok->received_at, received);

  struct Case {
    std::string body;
    std::string expected;
  };
  // The lifetimes 59 and 86401 are refused, and the token type must match in case. Contract 124
  // and the endpoint ending in 3 are well formed but differ from the request. Unlike in the
  // enrollment reply, where a rejection is an outcome, here it comes back as an error: two reasons
  // share Rejected, and endpoint_conflict keeps its own kind.
  const std::vector<Case> cases = {
      {exchange_body("Bearer", 59, "2026-03-01T00:00:00Z", 123), "InvalidResponse"},
      {exchange_body("Bearer", 86401, "2026-03-01T00:00:00Z", 123), "InvalidResponse"},
      {exchange_body("bearer", 3600, "2026-03-01T00:00:00Z", 123), "InvalidResponse"},
      {exchange_body("Bearer", 3600, "2026-04-02T00:00:00Z", 123), "InvalidResponse"},  // 91 days
      {exchange_body("Bearer", 3600, "2026-03-01T00:00:00Z", 124), "InvalidResponse"},
      {exchange_body("Bearer", 3600, "2026-03-01T00:00:00Z", 123, "22222222-2222-4222-8222-222222222223"),
       "InvalidResponse"},
      {"{\"status\":\"rejected\",\"reason\":\"identity_conflict\"}", "Rejected"},
      {"{\"status\":\"rejected\",\"reason\":\"not_eligible\"}", "Rejected"},
      {"{\"status\":\"rejected\",\"reason\":\"endpoint_conflict\"}", "EndpointConflict"},
      {"{\"status\":\"rejected\",\"reason\":\"other\"}", "InvalidResponse"},
  };
  for (const auto& c : cases) {
    auto r = read_exchange_reply(c.body, request(), kNow, received);
    EXPECT_EQ(r ? std::string("ok") : kind_of(r.error()), c.expected) << c.body;
  }
  EXPECT_TRUE(read_cancel_reply("{\"status\":\"cancelled\"}").has_value());
  // One exact status, given once, is the whole valid body. The other spelling, a repeated key, an
  // empty object, an array and trailing text all fail.
  for (std::string_view bad : {"{\"status\":\"canceled\"}", "{\"status\":\"cancelled\",\"status\":\"cancelled\"}",
                               "{}", "[]", "{\"status\":\"cancelled\"}x"}) {
    EXPECT_FALSE(read_cancel_reply(bad).has_value()) << bad;
  }
}

// The member order matters, since each one is built from those above it: the CA needs the
// directory, the certificate needs the CA, the service needs the certificate's files, and the
// client needs the service's address and the clock. Destruction runs the other way, so the
// client's handle goes before the clock and the service.
class EnrollmentClientTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir{"vt-dralvex-enrol"};
  vpntolvek::testing::TestCa ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  net::testing::TrustTestCa trust{ca};
  vpntolvek::testing::IssuedCertificate cert = ca.issue("service", vpntolvek::testing::TestCa::loopback()).value();
  // The script's {cert} and {key} are replaced by the paths of the issued files before the service
  // starts.
  test::DralvexApp service{dir.path(), "dralvex_service", "enrollments",
                           {{"{cert}", cert.cert.string()}, {"{key}", cert.key.string()}}};
  // Time moves only when a test advances it, so the client's 10s limit cannot run out on a slow
  // machine.
  async::ManualClock clock;
  async::Runtime runtime;
  // The path, query and fragment are there to be dropped: the log test expects the target
  // /v2/dralvex/enrollments and no trace of ?x=1.
  std::shared_ptr<DralvexEnrollmentClient> client =
      DralvexEnrollmentClient::create(service.url("/oauth/token?x=1#f", "https"), 10s, clock).value();

  // Blocks until the operation is done. The value() takes off the runtime's layer alone; T is
  // still the client's own result, error included.
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime.block_on(std::move(op)).value();
  }
  // The requests of different n differ in the intent id alone. A success is reported as "outcome"
  // whatever its type, and a rate limit adds its delay in whole seconds.
  std::string reactivate(int n) {
    auto r = run(client->reactivate_enrollment(request(reactivation_id(n))));
    if (r) return "outcome";
    if (r.error().kind() == EnrollmentKind::RateLimited) {
      return "RateLimited " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.error().retry_after()).count());
    }
    return kind_of(r.error());
  }
};

TEST_F(EnrollmentClientTest, FiveCallsWithTheBearerOnlyWhereItBelongs) {
  ASSERT_NE(service.port(), 0);
  auto created = run(client->create_enrollment(request()));
  ASSERT_TRUE(created.has_value()) << kind_of(created.error());
  auto* authorized = std::get_if<outcome::Authorized>(&*created);
  ASSERT_NE(authorized, nullptr);
  EXPECT_EQ(authorized->poll.token.view(), kPollToken);

  auto status = run(client->enrollment_status(request(), base::SecretString(kPollToken)));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(std::get<outcome::Pending>(*status).retry_after, 1s);
  EXPECT_TRUE(run(client->cancel_enrollment(request(), base::SecretString(kPollToken))).has_value());
  auto issued = run(client->exchange_enrollment(request(), base::SecretString(kPollToken)));
  ASSERT_TRUE(issued.has_value()) << kind_of(issued.error());
  EXPECT_EQ(issued->credential.refresh_token.view(), kRefreshToken);
  auto limited = run(client->reactivate_enrollment(request()));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind(), EnrollmentKind::RateLimited);
  EXPECT_EQ(limited.error().retry_after(), 120s);

  // Read after the last call, so the requests of all five are in it.
  const auto log = service.log();
  // Holds the length of the body as the log writes it, not a digest.
  const std::string body_digest_piece = "\"body_length\": " + std::to_string(request().to_json().size());
  int bearer_lines = 0;
  for (const auto& line : log) {
    if (line.find("\"event\": \"request\"") == std::string::npos) continue;
    EXPECT_NE(line.find("\"method\": \"POST\""), std::string::npos) << line;
    EXPECT_NE(line.find("[\"Content-Type\", \"application/json\"]"), std::string::npos) << line;
    const bool bearer = line.find("[\"Authorization\", \"Bearer " + kPollToken + "\"]") != std::string::npos;
    const bool wants_bearer = line.find("/status\"") != std::string::npos || line.find("/cancel\"") != std::string::npos ||
                              line.find("/exchange\"") != std::string::npos;
    // The first check wants the exact poll token on status, cancel and exchange. The second looks
    // for the header under any value, so a wrong or empty credential on the create and reactivate
    // calls would show as well.
    EXPECT_EQ(bearer, wants_bearer) << line;
    EXPECT_EQ(line.find("\"Authorization\"") != std::string::npos, wants_bearer) << line;
    bearer_lines += bearer ? 1 : 0;
    EXPECT_EQ(line.find("?x=1"), std::string::npos) << line;
  }
  // Also guards the loop: with no request lines in the log it would pass without having checked
  // anything.
  EXPECT_EQ(bearer_lines, 3);
  EXPECT_NE(log[0].find("\"target\": \"/v2/dralvex/enrollments\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(body_digest_piece), std::string::npos) << log[0];
}

TEST_F(EnrollmentClientTest, StatusesHeadersAndBodiesOutsideTheRules) {
  struct Case {
    int route;
    std::string expected;
  };
  // Each number goes out as the tail of the intent id. Route 14 is the one that must succeed,
  // which shows that the refusals around it do not come from the request itself.
  const std::vector<Case> cases = {
      {1, "InvalidResponse"},       {2, "InvalidResponse"},
      // HTTP drops the white space before a field value: " 5" arrives as "5"
      // (the reader's own refusal of " 5" is tested above).
      {3, "RateLimited 5"},  {4, "InvalidResponse"},
      {5, "InvalidResponse"},       {6, "ResponseTooLarge"}, {7, "InvalidResponse"},  {8, "ResponseTooLarge"},
      {9, "InvalidResponse"},       {10, "InvalidResponse"}, {11, "InvalidResponse"}, {12, "InvalidResponse"},
      {13, "InvalidResponse"},      {14, "outcome"},         {15, "InvalidResponse"}, {16, "InvalidResponse"},
      {17, "InvalidResponse"},      {18, "RateLimited 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reactivate(c.route), c.expected) << c.route;
  }
}

TEST_F(EnrollmentClientTest, ASilentServiceTimesOutAndNoListenerIsTransport) {
  // Spawned instead of run to its end, because this thread has to move the clock while the call is
  // waiting.
  auto h = runtime.spawn(client->reactivate_enrollment(request(reactivation_id(19))));
  ASSERT_TRUE(service.wait_for(reactivation_id(19)));
  // Both waits must come before the advance. If the clock moved before the client had set its
  // timer, the timer would start from the later time, nothing would advance it again, and the join
  // below would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  auto r = h.join_blocking().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EnrollmentKind::Timeout);

  // Nothing is expected to listen on port 1, so the connection itself fails. That must be told
  // apart from the timeout above.
  auto closed = DralvexEnrollmentClient::create("https://127.0.0.1:1/oauth/token", 10s, clock).value();
  auto refused = run(closed->create_enrollment(request()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EnrollmentKind::Transport);
}

}  // namespace
}  // namespace vpntolvek::dralvex
