/*
 * Runs the standard and Dralvex token clients against a local HTTPS peer and checks both sides of
 * each call: the result the caller gets and the request the peer logged. A test describes the
 * peer's replies as JSON text, builds a client from settings that point at it, runs one call to
 * completion on the fixture's runtime, then reads the log. Request bodies are compared by SHA-256,
 * because that is the form searched for in the log. The last three tests need no peer: they check
 * the identification headers, which depend on the settings and a release record on disk, and the
 * content type rule.
 */
#include "auth/token_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "../../../../libs/net/tests/net_support.hpp"
#include "../credentials/fixtures.hpp"
#include "update/release_store.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::auth {
namespace {

using namespace std::chrono_literals;
using vpntolvek::testing::TestCa;
using ApiKind = TokenApiError::Kind;
namespace ct = credentials::test;

const auto kEndpointId = base::parse_canonical_uuid("11111111-1111-4111-8111-111111111111").value();
const auto kOperation = base::parse_canonical_uuid("66666666-6666-4666-8666-666666666666").value();
const auto kAgent = base::parse_canonical_uuid("33333333-3333-4333-8333-333333333333").value();

// A complete grant as the token endpoint sends it. The refresh token equals the one the tests
// send, and the endpoint id can be swapped to imitate a grant issued for another endpoint.
std::string standard_reply(const std::string& endpoint = "11111111-1111-4111-8111-111111111111") {
  return R"({"access_token":"at-secret","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
         ct::token(0x42) +
         R"(","refresh_token_expires_in":7776000,"agent_id":"33333333-3333-4333-8333-333333333333",)"
         R"("account_id":"44444444-4444-4444-8444-444444444444","endpoint_id":")" +
         endpoint + "\"}";
}

// Escapes only quotes and backslashes, so bodies passed through it must hold no control characters
// such as newlines.
std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Writes two lowercase digits a byte, high half first: 0xAF becomes "af". The case matters, as the
// result is searched for as plain text in the peer's log.
std::string sha256_hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

using net::testing::HttpPeer;

// The service's URLs on an HTTPS peer (its certificate names localhost).
url::Url service_url(const HttpPeer& peer, const std::string& path) {
  return url::Url::parse(peer.url(path, "https", "localhost")).value();
}

// Builds one reply description for the peer. An empty content type gives an empty header list
// rather than a header with an empty value, which is how the missing type case is made.
std::string route(int status, const std::string& content_type, const std::string& body, const std::string& extra = "") {
  std::string headers = content_type.empty() ? "[]" : R"([["Content-Type", ")" + content_type + R"("]])";
  return R"({"status": )" + std::to_string(status) + R"(, "reason": "R", "headers": )" + headers + R"(, "body": ")" +
         json_escape(body) + "\"" + extra + "}";
}

// Members are built in the order declared and destroyed in reverse, and that order is needed: the
// authority opens inside the temporary directory, and both the trust and the service certificate
// are made from the authority. Peers get a pointer to cert, so it must outlive them.
class TokenClientTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir{"vt-token-client"};
  TestCa ca = TestCa::open(dir.path()).value();
  net::testing::TrustTestCa trust{ca};
  vpntolvek::testing::IssuedCertificate cert = ca.issue("service", TestCa::loopback()).value();
  async::Runtime runtime;

  // Replies are awaited generously, so a loaded machine cannot turn an answer
  // into a time-out; only the cases that expect a time-out wait briefly.
  TokenClientSettings settings(const HttpPeer& peer, std::chrono::milliseconds timeout = 10s) const {
    // Nothing in the fixture creates the data directory or an active release record, so requests
    // built from these settings carry the version and channel headers but no release id.
    return TokenClientSettings{.authorize_url = service_url(peer, "/authorize"),
                               .token_url = service_url(peer, "/oauth/token"),
                               .request_timeout = timeout,
                               .client_version = "0.1.101",
                               .update_channel = "stable",
                               .data_dir = dir.path() / "data"};
  }

  // Makes a new client for each call, so nothing a client holds can pass from one case to the
  // next. The client lives until run has returned the finished result.
  TokenResult<TokenGrant> refresh(const TokenClientSettings& s, std::string token = ct::token(0x42),
                                  base::Uuid op = kOperation) {
    StandardTokenClient client(s, async::real_clock());
    return net::testing::run(runtime, client.refresh(base::SecretString(token), op));
  }
};

// Turns a result into one word, so a table can list success and errors side by side.
std::string shown(const TokenResult<TokenGrant>& r) { return r ? "grant" : r.error().diagnostic(); }

TEST_F(TokenClientTest, RefreshRepliesAreClassifiedByStatusTypeAndBody) {
  struct Case {
    std::string name;
    std::string route;
    std::string expected;
  };
  // One byte over the reply limit of 16384. The exactly_limit case sends 16384 spaces, which pass
  // the size check and then fail as JSON, so the two errors mark the boundary from both sides.
  const std::string big_json = std::string(16385, ' ');
  // The status is judged first: a 401 is reported as such although its body is far over the limit,
  // and a redirect is an error, not a hop. Status 400 does have its body read, because only there
  // can invalid_grant appear, and it must be JSON with no extra member. A 200 needs the exact
  // media type and a single JSON value. The stalled body shows that the timeout also covers a
  // reply whose headers have already arrived.
  const std::vector<Case> cases{
      {"ok", route(200, "APPLICATION/JSON ; charset=utf-8", standard_reply()), "grant"},
      {"redirect",
       R"({"status": 302, "reason": "Found", "headers": [["Location", "/elsewhere"], ["Content-Type", "application/json"]], "body": "{}"})",
       "HttpStatus(302)"},
      {"unauthorized", R"({"status": 401, "reason": "U", "headers": [["Content-Type", "application/json"]], "body_size": 1000000})",
       "HttpStatus(401)"},
      {"invalid_grant", route(400, "application/json", R"({"error":"invalid_grant"})"), "InvalidGrant"},
      {"other_error", route(400, "application/json", R"({"error":"invalid_request"})"), "HttpStatus(400)"},
      {"error_with_description", route(400, "application/json", R"({"error":"invalid_grant","error_description":"x"})"),
       "InvalidResponse"},
      {"html_400", route(400, "text/html", "<html>no</html>"), "InvalidResponse"},
      {"no_type_400", route(400, "", R"({"error":"invalid_grant"})"), "InvalidResponse"},
      {"json_like_type", route(200, "application/jsonx", standard_reply()), "InvalidResponse"},
      {"problem_json", route(200, "application/problem+json", standard_reply()), "InvalidResponse"},
      {"exactly_limit", route(200, "application/json", std::string(16384, ' ')), "InvalidResponse"},
      {"over_limit", route(200, "application/json", big_json), "ResponseTooLarge"},
      {"server_error", route(503, "application/json", "{}"), "HttpStatus(503)"},
      {"stalled_body",
       R"({"status": 200, "reason": "OK", "headers": [["Content-Type", "application/json"]], "body_size": 100, "chunk_size": 10, "drip_ms": 2000})",
       "TimedOut"},
      {"silent", R"({"silent": true})", "TimedOut"},
      {"second_value", route(200, "application/json", standard_reply() + " {}"), "InvalidResponse"},
  };
  for (const auto& c : cases) {
    // The redirect target serves a valid grant, so a client that followed the redirect would
    // return "grant" and fail the case.
    HttpPeer peer(dir.path(), R"("routes": {"/oauth/token": )" + c.route + R"(, "/elsewhere": )" +
                                         route(200, "application/json", standard_reply()) + "}", c.name, &cert);
    auto result = refresh(settings(peer, c.expected == "TimedOut" ? 400ms : 10s));
    EXPECT_EQ(shown(result), c.expected) << c.name;
    // Covers a redirect that was followed but whose reply was then dropped, which the result alone
    // would not show.
    for (const auto& line : peer.log()) EXPECT_EQ(line.find("/elsewhere"), std::string::npos) << c.name;
  }
}

TEST_F(TokenClientTest, ARefreshSendsTheFormTheKeyAndTheIdentificationHeaders) {
  HttpPeer peer(dir.path(), R"("routes": {"/oauth/token": )" + route(200, "application/json", standard_reply()) + "}", "peer", &cert);
  auto grant = refresh(settings(peer));
  ASSERT_TRUE(grant.has_value()) << shown(grant);
  EXPECT_EQ(grant->access_token.view(), "at-secret");
  // The credential takes the refresh token from the reply, which here happens to equal the one
  // sent.
  EXPECT_EQ(grant->credential.refresh_token.view(), ct::token(0x42));
  auto log = peer.log();
  // Stops the test here on a wrong count, since reading log[0] from an empty log would be
  // undefined. It also proves that the call sent a single request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(R"("method": "POST", "target": "/oauth/token")"), std::string::npos) << log[0];
  // One search string spans four headers, so their order and adjacency are checked along with
  // their values. The key is the operation id passed to refresh.
  EXPECT_NE(log[0].find(R"(["x-vpntolvek-client-version", "0.1.101"], ["x-vpntolvek-update-channel", "stable"], )"
                        R"(["Content-Type", "application/x-www-form-urlencoded"], )"
                        R"(["Idempotency-Key", "66666666-6666-4666-8666-666666666666"])"),
            std::string::npos)
      << log[0];
  // The hash covers the whole body, so field order and encoding must match exactly; an added or
  // moved field changes it.
  const std::string form = "grant_type=refresh_token&refresh_token=" + ct::token(0x42) + "&client_id=vpntolvek-desktop";
  EXPECT_NE(log[0].find(sha256_hex(form)), std::string::npos) << log[0];
  EXPECT_EQ(log[0].find("x-vpntolvek-active-release-id"), std::string::npos);
}

// The peer answers on every path, so a request that slipped out would be logged. One peer serves
// all the calls, which lets a single empty log at the end cover them together.
TEST_F(TokenClientTest, LocallyRefusedCallsSendNothing) {
  HttpPeer peer(dir.path(), R"("default": )" + route(200, "application/json", "{}"), "peer", &cert);
  // A default-constructed operation id is refused before sending, with the same error as a
  // malformed refresh token.
  EXPECT_EQ(shown(refresh(settings(peer), ct::token(0x42), base::Uuid())), "InvalidGrant");
  // One extra character makes the token non-canonical.
  EXPECT_EQ(shown(refresh(settings(peer), ct::token(0x42) + "A")), "InvalidGrant");
  StandardTokenClient client(settings(peer), async::real_clock());
  // Valid for another 900 seconds, so the short code is the only thing left to refuse.
  PendingBrowserAuthorization pending{"http://127.0.0.1:1/callback", base::SecretString(ct::token(7)),
                                      std::chrono::system_clock::now() + 900s, kEndpointId};
  auto bad_code = net::testing::run(runtime, client.exchange_code(std::move(pending), base::SecretString("short")));
  EXPECT_EQ(shown(bad_code), "InvalidAuthorizationCode");
  // Here the code is well formed and the deadline passed a second ago, so the expiry alone
  // decides.
  PendingBrowserAuthorization expired{"http://127.0.0.1:1/callback", base::SecretString(ct::token(7)),
                                      std::chrono::system_clock::now() - 1s, kEndpointId};
  auto late = net::testing::run(runtime, client.exchange_code(std::move(expired), base::SecretString(ct::token(9))));
  EXPECT_EQ(shown(late), "AuthorizationExpired");
  DralvexTokenClient dralvex(settings(peer), async::real_clock());
  for (std::uint64_t contract : {std::uint64_t{1}, std::uint64_t{1} << 63}) {
    DralvexDisconnectRequest r{base::SecretString(ct::token(0x42)), kOperation, kAgent, kEndpointId, kAgent, contract};
    auto result = net::testing::run(runtime, dralvex.disconnect(std::move(r)));
    ASSERT_FALSE(result.has_value());
    // Compares the kind directly, because shown accepts only results that hold a TokenGrant.
    EXPECT_EQ(result.error().kind(), ApiKind::InvalidGrant);
  }
  EXPECT_TRUE(peer.log().empty());
}

// The reply must name the endpoint that the pending authorization was made for. The second case
// differs only in that id, so a grant for another endpoint is turned down although it is otherwise
// valid.
TEST_F(TokenClientTest, TheExchangeSendsNoKeyAndChecksTheEndpoint) {
  for (const auto& [endpoint, expected] : std::vector<std::pair<std::string, std::string>>{
           {"11111111-1111-4111-8111-111111111111", "grant"},
           {"22222222-2222-4222-8222-222222222222", "InvalidResponse"}}) {
    HttpPeer peer(dir.path(), R"("routes": {"/oauth/token": )" + route(200, "application/json", standard_reply(endpoint)) + "}", "exchange" + expected, &cert);
    StandardTokenClient client(settings(peer), async::real_clock());
    // The second member is the code verifier: token 7 comes back as code_verifier in the form
    // below, while token 9 is the code.
    PendingBrowserAuthorization pending{"http://127.0.0.1:5/callback", base::SecretString(ct::token(7)),
                                        std::chrono::system_clock::now() + 900s, kEndpointId};
    auto grant = net::testing::run(runtime, client.exchange_code(std::move(pending), base::SecretString(ct::token(9))));
    EXPECT_EQ(shown(grant), expected);
    auto log = peer.log();
    // Holds for the rejected case too: the endpoint is checked on the reply, after the request has
    // gone out.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].find("Idempotency-Key"), std::string::npos);
    // The redirect URI must repeat the pending one exactly, with its colons and slashes
    // percent-encoded.
    const std::string form = "grant_type=authorization_code&code=" + ct::token(9) + "&code_verifier=" + ct::token(7) +
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&client_id=vpntolvek-desktop";
    EXPECT_NE(log[0].find(sha256_hex(form)), std::string::npos) << log[0];
  }
}

TEST_F(TokenClientTest, DisconnectsNeedExactly200AndDisconnected) {
  // An empty error means that the disconnect succeeded.
  struct Case {
    std::string route;
    std::optional<std::string> error;
  };
  // Success needs the status, the media type and the exact word together. A 204 fails although it
  // is a success status in HTTP, and the capital D shows that the word is compared case by case.
  const std::vector<Case> cases{
      {route(200, "application/json", R"({"status":"disconnected"})"), std::nullopt},
      {route(204, "application/json", ""), "HttpStatus(204)"},
      {route(200, "application/json", R"({"status":"Disconnected"})"), "InvalidResponse"},
      {route(200, "text/plain", R"({"status":"disconnected"})"), "InvalidResponse"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each peer its own name, as they all share one directory.
    HttpPeer peer(dir.path(), R"("default": )" + c.route, "disconnect" + std::to_string(n++), &cert);
    StandardTokenClient client(settings(peer), async::real_clock());
    StandardDisconnectRequest r{base::SecretString(ct::token(0x42)), kOperation, kAgent, kEndpointId};
    auto result = net::testing::run(runtime, client.disconnect(std::move(r)));
    EXPECT_EQ(result ? std::optional<std::string>() : result.error().diagnostic(), c.error);
    auto log = peer.log();
    ASSERT_EQ(log.size(), 1u);
    // The operation id travels in the path, which is why no Idempotency-Key is expected further
    // down.
    EXPECT_NE(log[0].find(R"("target": "/v1/standard/lifecycle/66666666-6666-4666-8666-666666666666/disconnect")"),
              std::string::npos)
        << log[0];
    // The refresh token itself is the bearer credential here; no access token takes part.
    EXPECT_NE(log[0].find(R"(["Authorization", "Bearer )" + ct::token(0x42) + R"("], ["Content-Type", "application/json"])"),
              std::string::npos)
        << log[0];
    // The prefix matches every identification header, so a disconnect must send none of them,
    // unlike a refresh.
    EXPECT_EQ(log[0].find("x-vpntolvek"), std::string::npos);
    EXPECT_EQ(log[0].find("Idempotency-Key"), std::string::npos);
    // Members are hashed as text, so agent_id must come before endpoint_id and no spaces may
    // appear.
    const std::string body =
        R"({"agent_id":"33333333-3333-4333-8333-333333333333","endpoint_id":"11111111-1111-4111-8111-111111111111"})";
    EXPECT_NE(log[0].find(sha256_hex(body)), std::string::npos);
  }
}

TEST_F(TokenClientTest, DralvexCallsUseTheirOwnPaths) {
  // One reply serves both calls. It isn't a grant, so the refresh ends in InvalidResponse, but its
  // request is still logged and its path can be checked; the disconnect accepts the same reply.
  HttpPeer peer(dir.path(), R"("default": )" + route(200, "application/json", R"({"status":"disconnected"})"), "peer", &cert);
  DralvexTokenClient client(settings(peer), async::real_clock());
  auto refreshed = net::testing::run(runtime, client.refresh(base::SecretString(ct::token(0x42)), kOperation));
  EXPECT_EQ(shown(refreshed), "InvalidResponse");
  DralvexDisconnectRequest r{base::SecretString(ct::token(0x42)), kOperation, kAgent, kEndpointId, kAgent, 7};
  EXPECT_TRUE(net::testing::run(runtime, client.disconnect(std::move(r))).has_value());
  auto log = peer.log();
  // Entries follow the order of the calls: the refresh first, then the disconnect.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(R"("target": "/v2/dralvex/token")"), std::string::npos);
  EXPECT_NE(log[0].find("Idempotency-Key"), std::string::npos);
  EXPECT_NE(log[1].find(R"("target": "/v2/dralvex/lifecycle/66666666-6666-4666-8666-666666666666/disconnect")"),
            std::string::npos);
  // The tenant was given the same id as the agent, hence the repeated value. The contract id is
  // written as a bare JSON number, not a string.
  const std::string body =
      R"({"agent_id":"33333333-3333-4333-8333-333333333333","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
      R"("tenant_id":"33333333-3333-4333-8333-333333333333","contract_id":7})";
  EXPECT_NE(log[1].find(sha256_hex(body)), std::string::npos);
}

// The peer would answer with a valid grant, so the error can only come from refusing its
// certificate. It is reported as a transport failure, not as a bad reply.
TEST_F(TokenClientTest, AnUntrustedCertificateIsATransportFailure) {
  auto untrusted = ca.issue("untrusted", TestCa::untrusted()).value();
  HttpPeer peer(dir.path(), R"("default": )" + route(200, "application/json", standard_reply()), "peer", &untrusted);
  EXPECT_EQ(shown(refresh(settings(peer))), "Transport");
}

TEST(ClientIdentificationHeaders, NeedWellFormedVersionAndChannel) {
  platform::testing::TempDir dir{"vt-ident"};
  // Joins the headers into one string, so a single comparison checks names, values, order and
  // count. An empty string means that no header was produced.
  const auto names = [](const std::vector<net::HttpHeader>& headers) {
    std::string out;
    for (const auto& h : headers) out += h.name + "=" + std::string(h.value.view()) + ";";
    return out;
  };
  TokenClientSettings s{.authorize_url = url::Url::parse("https://a.test/authorize").value(),
                        .token_url = url::Url::parse("https://a.test/oauth/token").value(),
                        .client_version = "0.1.101",
                        .update_channel = "stable",
                        .data_dir = dir.path()};
  EXPECT_EQ(names(client_identification_headers(s)), "x-vpntolvek-client-version=0.1.101;x-vpntolvek-update-channel=stable;");
  // A malformed channel removes the version header as well: the two are sent together or not at
  // all. Besides bad characters, the list covers an empty channel, a leading dash and 65
  // characters, one more than the 64 accepted below.
  for (std::string channel : std::vector<std::string>{"sta ble", "st+able", "", "-stable", std::string(65, 'a')}) {
    s.update_channel = channel;
    EXPECT_EQ(names(client_identification_headers(s)), "") << channel;
  }
  s.update_channel = std::string(64, 'a');
  EXPECT_NE(names(client_identification_headers(s)), "");
  s.update_channel = "stable";
  // A version may hold a plus sign, which a channel may not: "st+able" was refused above.
  s.client_version = "1.0+build_7";
  EXPECT_NE(names(client_identification_headers(s)), "");
  s.client_version = std::string(129, '1');
  EXPECT_EQ(names(client_identification_headers(s)), "");
}

TEST(ClientIdentificationHeaders, TheReleaseIdComesFromAMatchingActiveRecord) {
  platform::testing::TempDir dir{"vt-ident-release"};
  const update::StorePaths store{dir.path()};
  std::filesystem::create_directories(store.releases() / "r-2026.1");
  // The release's file is put in place before the record is built from it. The unnamed stream
  // closes at the end of the statement, so the content is on disk by then.
  std::ofstream(store.releases() / "r-2026.1" / "vpntolvek") << "binary";
  auto record = update::new_release_record(store, "r-2026.1", "vpntolvek", false);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  TokenClientSettings s{.authorize_url = url::Url::parse("https://a.test/authorize").value(),
                        .token_url = url::Url::parse("https://a.test/oauth/token").value(),
                        .client_version = "0.1.101",
                        .update_channel = "stable",
                        .data_dir = dir.path()};
  // Reads the record again on each call, so the test can rewrite the file in between. The release
  // id is the third header; with two headers it was left out and the others were still sent.
  const auto release_header = [&] {
    auto headers = client_identification_headers(s);
    return headers.size() == 3 ? std::string(headers[2].value.view()) : std::string("none");
  };
  // Both version and channel must equal those in the settings. One differing value, such as
  // 0.1.100 against 0.1.101, is enough to drop the release id.
  for (const auto& [version, channel, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"0.1.101", "stable", "r-2026.1"}, {"0.1.100", "stable", "none"}, {"0.1.101", "beta", "none"}}) {
    record->extra["version"] = json::Value::string(version);
    record->extra["channel"] = json::Value::string(channel);
    auto written = update::write_active_release_record(store, *record);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(release_header(), expected) << version << " " << channel;
  }
  // An object without members, padded to 16392 bytes. It replaces the last record written, and the
  // result is a missing header, not an error.
  std::ofstream(store.active_record()) << "{" << std::string(16390, ' ') << "}";
  EXPECT_EQ(release_header(), "none");
  // Unparsable text is treated the same way, so a damaged record can't block a request.
  std::ofstream(store.active_record()) << "not json";
  EXPECT_EQ(release_header(), "none");
}

// Parameters after the semicolon aren't examined, as the bare "x" shows, and blanks around the
// type are allowed. Anything else attached to the type is refused, be it a longer name, a control
// character or a byte outside ASCII.
TEST(JsonContentType, AcceptsOnlyTheMediaTypeInAnyCase) {
  for (std::string_view ok : {"application/json", "APPLICATION/JSON ; charset=utf-8", "\tapplication/Json;x"}) {
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  }
  for (std::string_view bad : {"application/jsonx", "application/problem+json", "text/json", "application/json\x01", "",
                               "application/json\xc3\xa9"}) {
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace vpntolvek::auth
