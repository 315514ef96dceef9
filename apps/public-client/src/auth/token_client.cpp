/*
 * Turns sign-in codes, refresh tokens and disconnect requests into HTTP POSTs and maps each
 * outcome to a grant, a plain success or one TokenApiError. Apart from
 * begin_browser_authorization, which hands over to start_browser_authorization, the public methods
 * check their inputs, build a form or JSON body, pass it to send() and give the response to a
 * reader that judges status, content type and body in that order. Accepted token replies then go
 * through the grant builders, which apply the value rules. Both clients hold immutable shared
 * settings and a borrowed clock, so concurrent operations share no changing state here.
 */
#include "auth/token_client.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "auth/callback_listener.hpp"
#include "auth/pkce.hpp"
#include "auth/token_replies.hpp"
#include "credentials/token.hpp"
#include "paths/client_paths.hpp"
#include "update/release_paths.hpp"
#include "update/release_store.hpp"
#include "vpntolvek/base/error.hpp"
#include "vpntolvek/json/writer.hpp"
#include "vpntolvek/url/form_urlencoded.hpp"

namespace vpntolvek::auth {
namespace {

namespace asio = boost::asio;
using Kind = TokenApiError::Kind;

// Compares ranges directly instead of using std::isalnum, so the result does not depend on the
// locale and bytes above 0x7F are refused whether char is signed or not.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1..max bytes, an ASCII letter or digit first, then letters, digits or `extra`.
bool well_formed_label(std::string_view text, std::size_t max, std::string_view extra) {
  // The empty test has to come before front(), which is undefined on an empty view.
  if (text.empty() || text.size() > max || !ascii_alnum(text.front())) return false;
  // With "+-._" as `extra`, "1.4.0+b2" passes, while "-1.4" fails on its first character. Spaces,
  // CR and LF are refused unless `extra` names them, which lets callers put an accepted label in a
  // header as it is.
  for (char c : text) {
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A missing key and a member that is not a string both count as a mismatch, so the caller needs no
// separate error path.
bool string_member_is(const update::ReleaseRecord& record, const std::string& key, std::string_view expected) {
  auto it = record.extra.find(key);
  return it != record.extra.end() && it->second.is_string() && it->second.text() == expected;
}

// Finding the id is best effort: every failure gives nullopt, which makes the caller leave out one
// header rather than fail the token request.
std::optional<std::string> active_release_id(const TokenClientSettings& settings) {
  std::filesystem::path root = settings.data_dir;
  if (root.empty()) {
    auto paths = paths::ClientPaths::resolve();
    if (!paths) return std::nullopt;
    root = paths->data_dir;
  }
  // The size is tested before the record is loaded, so an oversized file is not read. The
  // error_code overload reports a missing file through `ec` instead of throwing.
  const update::StorePaths store{root};
  std::error_code ec;
  const auto size = std::filesystem::file_size(store.active_record(), ec);
  if (ec || size > kMaxTokenReplyBytes) return std::nullopt;
  auto record = update::load_release_record(store, store.active_record(), update::ReleaseRecordKind::Active);
  // Two layers are tested: the outer one is empty when loading failed, the inner one when loading
  // worked but gave no record.
  if (!record || !record->has_value()) return std::nullopt;
  const auto& r = **record;
  // A record left by another version or channel must not be reported beside this client's own
  // version headers, so both have to match exactly.
  if (!string_member_is(r, "version", settings.client_version) ||
      !string_member_is(r, "channel", settings.update_channel)) {
    return std::nullopt;
  }
  // The id was read from disk and is about to become a header value, so it gets the same character
  // check as the configured labels.
  if (!well_formed_label(r.release_id, 128, "-._")) return std::nullopt;
  return r.release_id;
}

// Form fields whose values may be secrets: the plain copies the serializer
// needs are wiped once the body exists.
base::SecretBytes secret_form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  url::FormFields fields;
  // Reserving first keeps the fields from being relocated while they are added; moving a short
  // string copies its characters and would leave an unwiped value in the old storage.
  fields.reserve(pairs.size());
  for (const auto& [name, value] : pairs) fields.emplace_back(std::string(name), std::string(value));
  std::string text = url::serialize_form_urlencoded(fields);
  base::SecretBytes body{std::string_view(text)};
  // The body already holds its own copy, so the text can be wiped now. OPENSSL_cleanse is used
  // because a plain memset on a buffer about to be destroyed may be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  // Only values are wiped; the names are fixed parameter names and hold no secret.
  for (auto& [name, value] : fields) OPENSSL_cleanse(value.data(), value.size());
  return body;
}

// A timeout may be reported under another kind with the real reason further down the cause chain,
// so the texts are searched too. A cause reading "connect timed out" gives TimedOut, one reading
// "connection refused" gives Transport. The match is case-sensitive and depends on that wording.
TokenApiError from_http_error(const net::HttpError& error) {
  if (error.kind() == net::HttpErrorKind::TimedOut) return Kind::TimedOut;
  const base::Error chain(error);
  for (const auto& cause : chain.causes()) {
    if (cause.find("timed out") != std::string::npos) return Kind::TimedOut;
  }
  return Kind::Transport;
}

// Works on a copy, so scheme, host and port stay those of the configured token URL. A query or
// fragment configured there is dropped, not carried to the new path.
url::Url origin_with_path(const url::Url& token_url, std::string_view path) {
  url::Url out = token_url;
  out.set_pathname(path);
  out.clear_query();
  out.clear_fragment();
  return out;
}

// `settings` and `clock` are references used by a coroutine, so both must stay alive until it
// finishes. Callers here await it directly while an outer frame holds the shared settings.
asio::awaitable<std::expected<net::HttpResponse, TokenApiError>> send(const TokenClientSettings& settings,
                                                                      const async::Clock& clock,
                                                                      net::HttpRequest request) {
  // A client of its own for every request: nothing is pooled, no redirect
  // is followed, and one deadline covers the whole exchange.
  auto client = net::HttpClient::create({.timeout = settings.request_timeout, .connect_timeout = std::nullopt, .header_limit = 65536, .redirects = std::nullopt}, clock);
  // Failing to create the client is reported as Transport too, although nothing has been sent by
  // then.
  if (!client) co_return std::unexpected(TokenApiError(Kind::Transport));
  auto response = co_await client->send(std::move(request));
  // Only a failed exchange is an error at this point; a response with status 500 is returned as a
  // success, and the readers below judge it.
  if (!response) co_return std::unexpected(from_http_error(response.error()));
  co_return std::move(*response);
}

// The JSON content type check and the bounded read shared by every reply.
asio::awaitable<std::expected<base::SecretBytes, TokenApiError>> read_json_body(net::HttpResponse& response) {
  // The type is tested before the body is read, so a missing or foreign content type, such as an
  // HTML error page, ends here without its body being fetched.
  const auto type = response.head().field("content-type");
  if (!type || !is_json_content_type(*type)) co_return std::unexpected(TokenApiError(Kind::InvalidResponse));
  auto body = co_await response.read_body(kMaxTokenReplyBytes);
  // Reading can still fail after a good head. Exceeding the limit has its own kind; the rest is
  // sorted into TimedOut or Transport like a failed send.
  if (!body) {
    if (body.error().kind() == net::HttpErrorKind::BodyTooLarge) {
      co_return std::unexpected(TokenApiError(Kind::ResponseTooLarge));
    }
    co_return std::unexpected(from_http_error(body.error()));
  }
  co_return std::move(*body);
}

// The token reply handling: statuses, then the reply `read` accepts.
template <class Reply, class Read>
asio::awaitable<TokenResult<Reply>> read_token_reply(net::HttpResponse response, Read read) {
  const std::uint16_t status = response.head().status;
  const bool success = status >= 200 && status <= 299;
  // Status 400 goes on because OAuth puts its error object in such a reply. Others, for example
  // 401 or 503, are reported by number and their bodies are not read.
  if (!success && status != 400) co_return std::unexpected(TokenApiError::http_status(status));
  // `response` was taken by value and lives in this frame, which keeps the reference given to
  // read_json_body valid across the suspension.
  auto body = co_await read_json_body(response);
  if (!body) co_return std::unexpected(body.error());
  if (success) {
    auto reply = read(body->view());
    // The reader's own reason is dropped here; callers see InvalidResponse only.
    if (!reply) co_return std::unexpected(TokenApiError(Kind::InvalidResponse));
    co_return std::move(*reply);
  }
  auto error = read_oauth_error_reply(body->view());
  if (!error) co_return std::unexpected(TokenApiError(Kind::InvalidResponse));
  // "invalid_grant" alone gets its own kind, telling the caller that the service refused the code
  // or refresh token itself. A body of {"error":"invalid_request"} ends as HttpStatus 400, and a
  // 400 whose body is not a valid error object ends as InvalidResponse.
  if (error->error == "invalid_grant") co_return std::unexpected(TokenApiError(Kind::InvalidGrant));
  co_return std::unexpected(TokenApiError::http_status(400));
}

// Stricter than the token replies: only 200 counts, so 204 is returned as HttpStatus 204. A 400
// body is not examined either, so this reader does not produce InvalidGrant.
asio::awaitable<TokenResult<void>> read_disconnect(net::HttpResponse response) {
  const std::uint16_t status = response.head().status;
  if (status != 200) co_return std::unexpected(TokenApiError::http_status(status));
  auto body = co_await read_json_body(response);
  if (!body) co_return std::unexpected(body.error());
  auto reply = read_disconnect_reply(body->view());
  // The JSON reader takes the status as a plain string, so its value has to be compared here
  // before the disconnect counts as done.
  if (!reply || reply->status != "disconnected") co_return std::unexpected(TokenApiError(Kind::InvalidResponse));
  co_return TokenResult<void>{};
}

// `idempotency_key` may be null: the code exchange passes none, while refreshes pass their
// operation id. A caller that repeats a refresh with the same operation_id therefore sends the
// same key.
net::HttpRequest token_request(const TokenClientSettings& settings, url::Url target, base::SecretBytes body,
                               const base::Uuid* idempotency_key) {
  net::HttpRequest request("POST", std::move(target));
  // This assignment replaces the whole header list, so it has to come before the push_back calls.
  request.headers = client_identification_headers(settings);
  request.headers.push_back({"Content-Type", base::SecretString("application/x-www-form-urlencoded")});
  if (idempotency_key) request.headers.push_back({"Idempotency-Key", base::SecretString(idempotency_key->canonical())});
  request.body = std::move(body);
  return request;
}

// `path_template` must contain "{}": without it find() returns npos and replace() throws
// std::out_of_range. The operation id goes into the path, and no Idempotency-Key or client
// identification header is added.
net::HttpRequest disconnect_request(const url::Url& token_url, std::string_view path_template,
                                    const base::Uuid& operation_id, const base::SecretString& refresh_token,
                                    base::SecretString body) {
  std::string path(path_template);
  path.replace(path.find("{}"), 2, operation_id.canonical());
  net::HttpRequest request("POST", origin_with_path(token_url, path));
  // The header value is assembled inside a SecretString, so the refresh token is not copied into
  // an ordinary string on the way.
  base::SecretString bearer("Bearer ");
  bearer.append(refresh_token.view());
  request.headers.push_back({"Authorization", std::move(bearer)});
  request.headers.push_back({"Content-Type", base::SecretString("application/json")});
  request.body = base::SecretBytes(body.view());
  return request;
}

// Opens a disconnect body with the members every disconnect names; the
// caller adds its own and closes the object.
void begin_disconnect_body(json::Writer& body, const base::Uuid& agent_id, const base::Uuid& endpoint_id) {
  body.begin_object();
  body.key("agent_id");
  body.string(agent_id.canonical());
  body.key("endpoint_id");
  body.string(endpoint_id.canonical());
}

// One disconnect exchange: the request to the lifecycle path of the
// operation, then its reply.
asio::awaitable<TokenResult<void>> send_disconnect(const TokenClientSettings& settings, const async::Clock& clock,
                                                   std::string_view path_template, const base::Uuid& operation_id,
                                                   const base::SecretString& refresh_token, base::SecretString body) {
  // The request takes over the body and copies the token before sending begins.
  auto response = co_await send(settings, clock,
                                disconnect_request(settings.token_url, path_template, operation_id, refresh_token,
                                                   std::move(body)));
  if (!response) co_return std::unexpected(response.error());
  co_return co_await read_disconnect(std::move(*response));
}

// Shared by both refreshes. The caller picks the target URL, and `dralvex` picks the reply shape
// and grant builder, so the two must agree.
asio::awaitable<TokenResult<TokenGrant>> refresh_request(const TokenClientSettings& settings,
                                                         const async::Clock& clock, url::Url target,
                                                         const base::SecretString& refresh_token,
                                                         const base::Uuid& operation_id, bool dralvex) {
  // A nil operation id or malformed token is refused locally with the same kind as a refusal by
  // the service, so callers handle both alike.
  if (operation_id.is_nil() || !credentials::is_canonical_token(refresh_token.view())) {
    co_return std::unexpected(TokenApiError(Kind::InvalidGrant));
  }
  auto body = secret_form(
      {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token.view()}, {"client_id", kClientId}});
  auto response = co_await send(settings, clock, token_request(settings, std::move(target), std::move(body), &operation_id));
  if (!response) co_return std::unexpected(response.error());
  if (dralvex) {
    auto reply = co_await read_token_reply<DralvexTokenResponse>(std::move(*response), read_dralvex_token_reply);
    if (!reply) co_return std::unexpected(reply.error());
    // The clocks are read after the reply has been parsed, so expiry times count from receipt, not
    // from when the request was sent.
    co_return dralvex_grant_from_response(std::move(*reply), clock.steady_now(), clock.system_now());
  }
  auto reply = co_await read_token_reply<StandardTokenResponse>(std::move(*response), read_standard_token_reply);
  if (!reply) co_return std::unexpected(reply.error());
  co_return standard_grant_from_response(std::move(*reply), GrantRule::Refresh, clock.steady_now(), clock.system_now());
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes above 0x7F are negative and fall under the first comparison;
    // where it is unsigned, the second catches them. Parameters after the ";" are checked as well.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // Without a ";" find() gives npos and substr takes the whole value. "Application/JSON ;
  // charset=utf-8" is reduced to "Application/JSON" and accepted.
  auto media = value.substr(0, value.find(';'));
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && space(media.front())) media.remove_prefix(1);
  while (!media.empty() && space(media.back())) media.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  // Equal length is what keeps kJson[i] in range below, and it also refuses longer types that
  // merely start the same way.
  if (media.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

std::vector<net::HttpHeader> client_identification_headers(const TokenClientSettings& settings) {
  std::vector<net::HttpHeader> headers;
  // All or nothing: one malformed label gives an empty list, and the request still goes out
  // without identification. A "+" is allowed in the version, not in the channel.
  if (!well_formed_label(settings.client_version, 128, "+-._") || !well_formed_label(settings.update_channel, 64, "-._")) {
    return headers;
  }
  headers.push_back({"x-vpntolvek-client-version", base::SecretString(settings.client_version)});
  headers.push_back({"x-vpntolvek-update-channel", base::SecretString(settings.update_channel)});
  // Looked up anew on each call, on the calling thread, so the file check delays the request by
  // that much.
  if (auto release = active_release_id(settings)) {
    headers.push_back({"x-vpntolvek-active-release-id", base::SecretString(*release)});
  }
  return headers;
}

// Settings go behind a shared pointer so that running operations can hold them independently of
// the client. The clock is only borrowed.
StandardTokenClient::StandardTokenClient(TokenClientSettings settings, const async::Clock& clock)
    : settings_(std::make_shared<const TokenClientSettings>(std::move(settings))), clock_(&clock) {}

asio::awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>>
StandardTokenClient::begin_browser_authorization(base::Uuid endpoint_id, std::string machine_display_name) {
  // This copy keeps the settings alive in the coroutine frame across suspensions, even if the
  // client is destroyed meanwhile. The other operations do the same.
  auto settings = settings_;
  co_return co_await start_browser_authorization(settings->authorize_url, settings->request_timeout, *clock_,
                                                 endpoint_id, std::move(machine_display_name));
}

asio::awaitable<TokenResult<TokenGrant>> StandardTokenClient::exchange_code(PendingBrowserAuthorization pending,
                                                                            base::SecretString code) {
  auto settings = settings_;
  const async::Clock& clock = *clock_;
  if (!credentials::is_canonical_token(code.view())) co_return std::unexpected(TokenApiError(Kind::InvalidAuthorizationCode));
  // The comparison includes equality, so a code arriving exactly at expires_at is already too late
  // and is not sent.
  if (clock.system_now() >= pending.expires_at) co_return std::unexpected(TokenApiError(Kind::AuthorizationExpired));
  // The verifier and redirect URI must be those of the sign-in that produced the code, since under
  // OAuth with PKCE the service checks them against the authorization request.
  auto body = secret_form({{"grant_type", "authorization_code"},
                           {"code", code.view()},
                           {"code_verifier", pending.code_verifier.view()},
                           {"redirect_uri", pending.redirect_uri},
                           {"client_id", kClientId}});
  auto response = co_await send(*settings, clock, token_request(*settings, settings->token_url, std::move(body), nullptr));
  if (!response) co_return std::unexpected(response.error());
  auto reply = co_await read_token_reply<StandardTokenResponse>(std::move(*response), read_standard_token_reply);
  if (!reply) co_return std::unexpected(reply.error());
  // A well-formed reply for another endpoint is refused here; otherwise the grant would belong to
  // an endpoint the user did not sign in for.
  if (reply->endpoint_id.value != pending.endpoint_id) co_return std::unexpected(TokenApiError(Kind::InvalidResponse));
  co_return standard_grant_from_response(std::move(*reply), GrantRule::Exchange, clock.steady_now(), clock.system_now());
}

asio::awaitable<TokenResult<TokenGrant>> StandardTokenClient::refresh(base::SecretString refresh_token,
                                                                      base::Uuid operation_id) {
  auto settings = settings_;
  // Sends to the configured token URL unchanged. The token and operation id are passed by
  // reference and live in this frame until the await ends.
  co_return co_await refresh_request(*settings, *clock_, settings->token_url, refresh_token, operation_id, false);
}

asio::awaitable<TokenResult<void>> StandardTokenClient::disconnect(StandardDisconnectRequest request) {
  auto settings = settings_;
  // All ids are required because they go into the path or body. Nothing is sent if one is nil.
  if (request.operation_id.is_nil() || request.agent_id.is_nil() || request.endpoint_id.is_nil() ||
      !credentials::is_canonical_token(request.refresh_token.view())) {
    co_return std::unexpected(TokenApiError(Kind::InvalidGrant));
  }
  json::Writer body;
  begin_disconnect_body(body, request.agent_id, request.endpoint_id);
  body.end_object();
  co_return co_await send_disconnect(*settings, *clock_, "/v1/standard/lifecycle/{}/disconnect", request.operation_id,
                                     request.refresh_token, body.take_secret());
}

DralvexTokenClient::DralvexTokenClient(TokenClientSettings settings, const async::Clock& clock)
    : settings_(std::make_shared<const TokenClientSettings>(std::move(settings))), clock_(&clock) {}

asio::awaitable<TokenResult<TokenGrant>> DralvexTokenClient::refresh(base::SecretString refresh_token,
                                                                     base::Uuid operation_id) {
  auto settings = settings_;
  // The Dralvex token endpoint has no setting of its own: it is a fixed path on the host of the
  // standard token URL.
  co_return co_await refresh_request(*settings, *clock_, origin_with_path(settings->token_url, "/v2/dralvex/token"),
                                     refresh_token, operation_id, true);
}

asio::awaitable<TokenResult<void>> DralvexTokenClient::disconnect(DralvexDisconnectRequest request) {
  auto settings = settings_;
  // Beyond the standard checks, the tenant must be set and contract_id must lie between 2 and
  // 9,223,372,036,854,775,807. The default of 0 is thus refused, as is 1, and an accepted value
  // fits a signed 64-bit integer.
  if (request.operation_id.is_nil() || request.agent_id.is_nil() || request.endpoint_id.is_nil() ||
      request.tenant_id.is_nil() || request.contract_id < 2 ||
      request.contract_id > static_cast<std::uint64_t>(INT64_MAX) ||
      !credentials::is_canonical_token(request.refresh_token.view())) {
    co_return std::unexpected(TokenApiError(Kind::InvalidGrant));
  }
  json::Writer body;
  begin_disconnect_body(body, request.agent_id, request.endpoint_id);
  body.key("tenant_id");
  body.string(request.tenant_id.canonical());
  body.key("contract_id");
  body.unsigned_integer(request.contract_id);
  // The object has to be closed before take_secret() hands over the text, as begin_disconnect_body
  // leaves it open.
  body.end_object();
  co_return co_await send_disconnect(*settings, *clock_, "/v2/dralvex/lifecycle/{}/disconnect", request.operation_id,
                                     request.refresh_token, body.take_secret());
}

}  // namespace vpntolvek::auth
