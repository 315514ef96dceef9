/*
 * Talks to the enrollment service over HTTP: it posts one request body to several paths and turns
 * the JSON replies into checked outcomes or a credential. Each client call goes through the shared
 * post step, which handles status, content type and size, and then through a reader that takes the
 * body, the request and the current time. The readers do no input or output of their own; they
 * compare identifiers in the reply with those of the request and refuse what does not match.
 * Enrollment replies yield a poll token, which the status, cancel and exchange calls send back as
 * a bearer token.
 */
#include "dralvex/dralvex_enrollment.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "credentials/dralvex_intent.hpp"
#include "credentials/dralvex_replies.hpp"
#include "credentials/token.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/rfc3339.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::dralvex {

namespace {

using Kind = DralvexEnrollmentErrorKind;

constexpr std::string_view kEnrollments = "/v2/dralvex/enrollments";
// Upper bound on how far after the current time a refresh token may expire.
constexpr std::int64_t kMaxRefreshLifetime = 7776000;  // 90 days

std::unexpected<DralvexEnrollmentError> fail(Kind kind) { return std::unexpected(DralvexEnrollmentError(kind)); }

// The cancel reply; `fields` ties the JSON member name to the struct member for the record reader.
struct CancelResponse {
  std::string status;
  static constexpr auto fields = std::tuple{base::field("status", &CancelResponse::status)};
};

// Tab and printable ASCII pass. An empty value passes as well, so callers that need content test
// for it themselves.
bool is_clean_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Any code point U+0000 to U+001F or U+007F to U+009F.
bool has_control_characters(std::string_view utf8) {
  const auto decoded = base::decode_utf8(utf8);
  // Text that is not valid UTF-8 counts as having control characters, so the callers refuse both
  // cases with one test.
  if (!decoded) return true;
  return std::any_of(decoded->begin(), decoded->end(),
                     [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
}

// Stricter than parsing alone: the nil UUID is refused as well, so a caller that gets a value can
// take it as a real identifier.
std::optional<base::Uuid> canonical_uuid(std::string_view text) {
  auto id = base::parse_canonical_uuid(text);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

// An RFC 3339 instant later than `now`.
std::optional<std::int64_t> future_time(std::string_view text, std::int64_t now) {
  // An instant equal to `now` counts as expired. Negative times are refused separately, so callers
  // may cast the result to unsigned even if `now` itself is negative.
  auto t = base::parse_rfc3339_unix_seconds(text);
  if (!t || *t < 0 || *t <= now) return std::nullopt;
  return *t;
}

// Bounds a server's wait to between one second and one hour, for the header and the JSON field
// alike.
bool retry_in_range(std::uint64_t s) { return s >= 1 && s <= 3600; }

// Shared by the authorized and the pending reply, whose wire types have the same poll fields.
// `enrollment_id` is set and the token moved out of `wire` after every check has passed, so a
// failure leaves both as they were.
template <class W>
EnrollmentResult<PollCredential> poll_credential(W& wire, const EnrollmentRequest& request, std::int64_t now,
                                                 base::Uuid& enrollment_id) {
  const auto intent = canonical_uuid(wire.intent_id);
  // The reply must name the intent that was asked about; an answer for another one is invalid even
  // if well formed.
  if (!intent || *intent != request.intent_id()) return fail(Kind::InvalidResponse);
  const auto enrollment = canonical_uuid(wire.enrollment_id);
  if (!enrollment) return fail(Kind::InvalidResponse);
  if (!credentials::is_canonical_token(wire.poll_token.view())) return fail(Kind::InvalidResponse);
  const auto expires = future_time(wire.poll_token_expires_at, now);
  if (!expires) return fail(Kind::InvalidResponse);
  enrollment_id = *enrollment;
  return PollCredential{std::move(wire.poll_token), static_cast<std::uint64_t>(*expires)};
}

// Timeouts keep a kind of their own; every other HTTP failure is folded into Transport.
DralvexEnrollmentError from_http(const net::HttpError& e) {
  return e.kind() == net::HttpErrorKind::TimedOut ? Kind::Timeout : Kind::Transport;
}

}  // namespace

// Checks the values before a request object is filled, so the calls below can use its identifiers
// without testing them again. Contract numbers start at 2, the same lower bound that the local
// activation parser applies.
EnrollmentResult<EnrollmentRequest> EnrollmentRequest::create(base::Uuid intent_id, base::Uuid endpoint_id,
                                                              std::uint64_t contract_id,
                                                              std::int64_t installation_code,
                                                              std::string display_name) {
  if (intent_id.is_nil() || endpoint_id.is_nil() || contract_id < 2) return fail(Kind::InvalidIdentity);
  // The name is measured in bytes, as the server stores it.
  if (display_name.size() >= 256 || base::trim_white_space(display_name).empty() ||
      has_control_characters(display_name)) {
    // The limit is 255 bytes, not characters: a name of 128 two-byte letters has 256 bytes and is
    // refused. A name of white space alone is refused too, but the accepted name is stored
    // untrimmed.
    return fail(Kind::InvalidIdentity);
  }
  EnrollmentRequest r;
  r.intent_id_ = intent_id;
  r.endpoint_id_ = endpoint_id;
  r.contract_id_ = contract_id;
  r.installation_code_ = installation_code;
  r.display_name_ = std::move(display_name);
  return r;
}

// The same body serves all the calls; what is asked for is decided by the path and the bearer
// token.
std::string EnrollmentRequest::to_json() const {
  return credentials::serialize_enrollment_request(
      credentials::EnrollmentWireRequest{intent_id_, endpoint_id_, contract_id_, installation_code_, display_name_});
}

// Takes whole seconds alone: "120" and "+120" give 120, while "0", "3601", "1.5" and the date form
// of the header are invalid. Numbers too large for 64 bits fail through the error code of
// from_chars. White space around the digits is not trimmed.
EnrollmentResult<std::chrono::seconds> read_retry_after(std::optional<std::string_view> value) {
  if (!value || value->empty() || !is_clean_header_value(*value)) return fail(Kind::InvalidResponse);
  auto digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(Kind::InvalidResponse);
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size() || !retry_in_range(seconds)) {
    return fail(Kind::InvalidResponse);
  }
  return std::chrono::seconds(seconds);
}

// The decoder picks the reply variant, and each branch checks what is specific to it. Rejections
// are returned as outcomes, not errors, so the caller can tell a definite answer of the server
// from a reply that could not be trusted to mean anything.
EnrollmentResult<EnrollmentOutcome> read_enrollment_reply(std::string_view body, const EnrollmentRequest& request,
                                                          std::int64_t now) {
  auto wire = credentials::deserialize_enrollment_response(body);
  if (!wire) return fail(Kind::InvalidResponse);
  return std::visit(
      [&](auto& v) -> EnrollmentResult<EnrollmentOutcome> {
        using W = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<W, credentials::EnrollmentAuthorizedWire>) {
          base::Uuid enrollment;
          auto poll = poll_credential(v, request, now, enrollment);
          if (!poll) return std::unexpected(poll.error());
          return outcome::Authorized{enrollment, std::move(*poll)};
        } else if constexpr (std::is_same_v<W, credentials::EnrollmentPendingWire>) {
          base::Uuid enrollment;
          auto poll = poll_credential(v, request, now, enrollment);
          if (!poll) return std::unexpected(poll.error());
          // Checked after the poll credential; a pending reply with a wait of 0 or of more than
          // 3600 seconds is invalid as a whole.
          if (!retry_in_range(v.retry_after_seconds)) return fail(Kind::InvalidResponse);
          return outcome::Pending{enrollment, std::move(*poll), std::chrono::seconds(v.retry_after_seconds)};
        } else if constexpr (std::is_same_v<W, credentials::RejectedWire>) {
          if (v.reason == "not_eligible") return outcome::NotEligible{};
          if (v.reason == "endpoint_conflict") return outcome::EndpointConflict{};
          // An unknown reason is an invalid reply and is not mapped to the nearest known one.
          return fail(Kind::InvalidResponse);
        } else {
          // Takes every remaining alternative of the variant. A new wire type would land here and,
          // if it has no `retry_after_seconds`, fail to compile, so it needs a branch of its own
          // above.
          if (!retry_in_range(v.retry_after_seconds)) return fail(Kind::InvalidResponse);
          return outcome::Unavailable{std::chrono::seconds(v.retry_after_seconds)};
        }
      },
      wire->value);
}

// Checks the whole grant before building the credential, so no partly filled one is returned.
// `now` is wall clock time for the stored expiries, while `received_at` is steady time taken for
// the same moment and passed through unchanged.
EnrollmentResult<IssuedDralvexCredential> read_exchange_reply(std::string_view body, const EnrollmentRequest& request,
                                                              std::int64_t now,
                                                              std::chrono::steady_clock::time_point received_at) {
  auto wire = credentials::deserialize_exchange_response(body);
  if (!wire) return fail(Kind::InvalidResponse);
  if (auto* rejected = std::get_if<credentials::RejectedWire>(&wire->value)) {
    // Here a rejection is an error, unlike in the enrollment reply, and the accepted reasons
    // differ: "identity_conflict" is known to this reader alone.
    if (rejected->reason == "not_eligible" || rejected->reason == "identity_conflict") return fail(Kind::Rejected);
    if (rejected->reason == "endpoint_conflict") return fail(Kind::EndpointConflict);
    return fail(Kind::InvalidResponse);
  }
  // std::get throws if the variant holds anything else, so a new alternative must be handled
  // before this line.
  auto& a = std::get<credentials::AuthorizedExchangeWire>(wire->value);
  // The token type is compared with its exact case. The access token must last from one minute to
  // one day, and the contract must be the one requested.
  if (a.token_type != "Bearer" || a.expires_in < 60 || a.expires_in > 86400 || a.contract_id != request.contract_id()) {
    return fail(Kind::InvalidResponse);
  }
  if (!credentials::is_canonical_token(a.refresh_token.view())) return fail(Kind::InvalidResponse);
  const auto access = a.access_token.view();
  // The size limit counts bytes. Refusing control characters keeps line breaks out of a value
  // meant for an authorization header.
  if (access.empty() || access.size() > 4096 || has_control_characters(access)) return fail(Kind::InvalidResponse);
  const auto endpoint = canonical_uuid(a.endpoint_id);
  if (!endpoint || *endpoint != request.endpoint_id()) return fail(Kind::InvalidResponse);
  const auto enrollment = canonical_uuid(a.enrollment_id);
  const auto resource = canonical_uuid(a.resource_id);
  const auto agent = canonical_uuid(a.agent_id);
  const auto tenant = canonical_uuid(a.tenant_id);
  // All four identifiers are required, although the enrollment and the resource are checked
  // without being copied into the grant.
  if (!enrollment || !resource || !agent || !tenant) return fail(Kind::InvalidResponse);
  // Must precede the casts to unsigned below, where a negative time would turn into a huge one.
  if (now < 0) return fail(Kind::InvalidResponse);
  const auto refresh_expiry = future_time(a.refresh_token_expires_at, now);
  // Both values are non-negative and the expiry is the later one, so the difference cannot
  // overflow. With `now` at 1000000, the latest accepted expiry is 8776000.
  if (!refresh_expiry || *refresh_expiry - now > kMaxRefreshLifetime) return fail(Kind::InvalidResponse);

  IssuedDralvexCredential grant;
  grant.credential.auth_source = credentials::AuthSource::Dralvex;
  grant.credential.agent_id = *agent;
  grant.credential.subject = credentials::DralvexSubject{*tenant, a.contract_id};
  grant.credential.endpoint_id = *endpoint;
  // Moves the token out of the wire object, so nothing below may read `a.refresh_token` again.
  grant.credential.refresh_token = std::move(a.refresh_token);
  grant.credential.issued_at_unix_seconds = static_cast<std::uint64_t>(now);
  grant.credential.expires_at_unix_seconds = static_cast<std::uint64_t>(*refresh_expiry);
  // A result that tests true is a failure of the credential's own rules; it is reported like any
  // other bad reply.
  if (grant.credential.check()) return fail(Kind::InvalidResponse);
  const auto unow = static_cast<std::uint64_t>(now);
  if (a.expires_in > std::numeric_limits<std::uint64_t>::max() - unow) return fail(Kind::InvalidResponse);
  grant.access_token = std::move(a.access_token);
  grant.received_at = received_at;
  // An absolute time in Unix seconds: received at 1000 with a lifetime of 3600, the token expires
  // at 4600.
  grant.access_token_expires_at = unow + a.expires_in;
  return grant;
}

// The exact status "cancelled" is the one success; any other text, or a body that does not parse,
// is invalid.
EnrollmentResult<void> read_cancel_reply(std::string_view body) {
  auto wire = json::read_document<CancelResponse>(body);
  if (!wire || wire->status != "cancelled") return fail(Kind::InvalidResponse);
  return {};
}

// A token URL that does not parse and an HTTP client that cannot be made are both reported as
// Transport. The parsed URL becomes the base from which each request derives its target, and
// `timeout` is set once for all calls of this client.
EnrollmentResult<std::shared_ptr<DralvexEnrollmentClient>> DralvexEnrollmentClient::create(
    std::string_view token_url, std::chrono::milliseconds timeout, const async::Clock& clock) {
  auto base = url::Url::parse(token_url);
  if (!base) return fail(Kind::Transport);
  net::HttpClientOptions options;
  options.timeout = timeout;
  auto client = net::HttpClient::create(std::move(options), clock);
  if (!client) return fail(Kind::Transport);
  return std::shared_ptr<DralvexEnrollmentClient>(
      new DralvexEnrollmentClient(std::move(*base), std::move(*client), clock));
}

// Sends one request and returns a non-empty body from a 2xx JSON reply, or an error. `request` and
// `poll_token` are not copied, so they must live until the call ends; the callers below keep them
// in their own coroutine frames. A null `poll_token` sends no Authorization header.
asio::awaitable<EnrollmentResult<base::SecretBytes>> DralvexEnrollmentClient::post(
    std::string path, const EnrollmentRequest& request, const base::SecretString* poll_token) const {
  url::Url target = base_;
  // Works on a copy of the base. Path, query and fragment of the configured token URL are dropped,
  // so what it contributes is the server and not its own endpoint.
  target.set_pathname(path);
  target.clear_query();
  target.clear_fragment();
  net::HttpRequest http("POST", std::move(target));
  http.headers.push_back({"Content-Type", base::SecretString("application/json")});
  if (poll_token != nullptr) {
    base::SecretString bearer("Bearer ");
    bearer.append(poll_token->view());
    http.headers.push_back({"Authorization", std::move(bearer)});
  }
  http.body = base::SecretBytes(std::string_view(request.to_json()));
  auto response = co_await client_.send(std::move(http));
  CO_RETURN_IF_ERROR(response, from_http(response.error()));
  const auto& head = response->head();
  // Must come before the general status test, which would turn the rate limit into an invalid
  // reply and lose the wait. A missing or unusable Retry-After header is itself an invalid reply.
  if (head.status == 429) {
    auto retry = read_retry_after(head.field("retry-after"));
    CO_RETURN_IF_ERROR(retry);
    co_return std::unexpected(DralvexEnrollmentError::rate_limited(*retry));
  }
  // The body of such a reply is not read, so rejections and temporary unavailability are
  // recognised in 2xx replies alone.
  if (head.status < 200 || head.status > 299) co_return fail(Kind::InvalidResponse);
  const auto content_type = head.field("content-type");
  if (!content_type || !is_clean_header_value(*content_type)) co_return fail(Kind::InvalidResponse);
  const auto media = base::trim_white_space(std::string_view(*content_type).substr(0, content_type->find(';')));
  if (!std::equal(media.begin(), media.end(), std::string_view("application/json").begin(),
                  std::string_view("application/json").end(),
                  [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; })) {
    co_return fail(Kind::InvalidResponse);
  }
  base::SecretBytes body;
  bool too_large = false;
  auto read = co_await response->read_body_chunks([&](std::span<const std::uint8_t> chunk) {
    // `body` stays within the limit, so the subtraction cannot wrap; a chunk that would pass the
    // limit is dropped whole and ends the read.
    if (chunk.size() > kEnrollmentReplyLimit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  // Comes first because a read stopped by the callback must be reported as too large, whatever
  // `read` holds.
  if (too_large) co_return fail(Kind::ResponseTooLarge);
  if (!read) co_return std::unexpected(from_http(read.error()));
  if (body.empty()) co_return fail(Kind::InvalidResponse);
  co_return std::move(body);
}

// First step of an enrollment: there is no poll token yet, so the call goes out without one, and
// an authorized or pending reply brings it.
asio::awaitable<EnrollmentResult<EnrollmentOutcome>> DralvexEnrollmentClient::create_enrollment(
    EnrollmentRequest request) const {
  auto body = co_await post(std::string(kEnrollments), request, nullptr);
  CO_RETURN_IF_ERROR(body);
  // The clock is read after the reply has arrived, so a poll token that expired while the request
  // was under way is refused.
  co_return read_enrollment_reply(body->view(), request, clock_->unix_seconds());
}

// Addresses an existing enrollment by its intent identifier, but like the first call sends no poll
// token; the reply brings a new one.
asio::awaitable<EnrollmentResult<EnrollmentOutcome>> DralvexEnrollmentClient::reactivate_enrollment(
    EnrollmentRequest request) const {
  auto body = co_await post(std::string(kEnrollments) + "/" + request.intent_id().canonical() + "/reactivate", request,
                            nullptr);
  CO_RETURN_IF_ERROR(body);
  co_return read_enrollment_reply(body->view(), request, clock_->unix_seconds());
}

// Both arguments are taken by value: post gets a pointer to the token, and this frame keeps it
// alive across the suspension. The reply has the same form as that of the first call, so an
// authorized or pending answer carries a poll token again.
asio::awaitable<EnrollmentResult<EnrollmentOutcome>> DralvexEnrollmentClient::enrollment_status(
    EnrollmentRequest request, base::SecretString poll_token) const {
  auto body = co_await post(std::string(kEnrollments) + "/" + request.intent_id().canonical() + "/status", request,
                            &poll_token);
  CO_RETURN_IF_ERROR(body);
  co_return read_enrollment_reply(body->view(), request, clock_->unix_seconds());
}

// The reply is checked for its status alone; it repeats no identifier to compare with the request.
asio::awaitable<EnrollmentResult<void>> DralvexEnrollmentClient::cancel_enrollment(EnrollmentRequest request,
                                                                                  base::SecretString poll_token) const {
  auto body = co_await post(std::string(kEnrollments) + "/" + request.intent_id().canonical() + "/cancel", request,
                            &poll_token);
  CO_RETURN_IF_ERROR(body);
  co_return read_cancel_reply(body->view());
}

// Trades the poll token for the lasting credential. Both clocks are read right after the body is
// complete, so the wall clock expiries and the steady time in the grant describe nearly the same
// moment.
asio::awaitable<EnrollmentResult<IssuedDralvexCredential>> DralvexEnrollmentClient::exchange_enrollment(
    EnrollmentRequest request, base::SecretString poll_token) const {
  auto body = co_await post(std::string(kEnrollments) + "/" + request.intent_id().canonical() + "/exchange", request,
                            &poll_token);
  CO_RETURN_IF_ERROR(body);
  co_return read_exchange_reply(body->view(), request, clock_->unix_seconds(), clock_->steady_now());
}

}  // namespace vpntolvek::dralvex
