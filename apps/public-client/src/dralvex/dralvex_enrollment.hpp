#pragma once
// The Dralvex enrolment API of the service: create, reactivate, status,
// cancel and exchange, each a POST of the same JSON body to the token URL's
// origin. Every reply is checked here; the client keeps no state and never
// retries (the workflow decides).
//
//   auto client = DralvexEnrollmentClient::create(config.standard_token_url, 10s, clock);
//   auto request = EnrollmentRequest::create(intent_id, endpoint_id, contract, code, name);
//   auto outcome = co_await client->create_enrollment(*request);

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/token_api.hpp"
#include "dralvex/dralvex_errors.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::dralvex {

namespace asio = boost::asio;

template <class T>
using EnrollmentResult = std::expected<T, DralvexEnrollmentError>;

// The one body of all five calls.
class EnrollmentRequest {
 public:
  // InvalidIdentity: a nil id, a contract below 2, or a display name that is
  // empty after trimming, 256 bytes or longer, or holds control characters.
  static EnrollmentResult<EnrollmentRequest> create(base::Uuid intent_id, base::Uuid endpoint_id,
                                                    std::uint64_t contract_id, std::int64_t installation_code,
                                                    std::string display_name);

  const base::Uuid& intent_id() const { return intent_id_; }
  const base::Uuid& endpoint_id() const { return endpoint_id_; }
  std::uint64_t contract_id() const { return contract_id_; }
  std::int64_t installation_code() const { return installation_code_; }
  const std::string& display_name() const { return display_name_; }
  // Compact JSON, keys in their fixed order.
  std::string to_json() const;

 private:
  EnrollmentRequest() = default;
  base::Uuid intent_id_;
  base::Uuid endpoint_id_;
  std::uint64_t contract_id_ = 0;
  std::int64_t installation_code_ = 0;
  std::string display_name_;
};

// The poll credential of an enrolment the server knows.
struct PollCredential {
  base::SecretString token;
  std::uint64_t expires_at_unix_seconds = 0;
};

namespace outcome {
struct Authorized {
  base::Uuid enrollment_id;
  PollCredential poll;
};
struct Pending {
  base::Uuid enrollment_id;
  PollCredential poll;
  std::chrono::seconds retry_after{0};  // 1 to 3600 s
};
struct NotEligible {};
struct EndpointConflict {};
struct Unavailable {
  std::chrono::seconds retry_after{0};
};
}  // namespace outcome

using EnrollmentOutcome = std::variant<outcome::Authorized, outcome::Pending, outcome::NotEligible,
                                       outcome::EndpointConflict, outcome::Unavailable>;

// A tenant credential for the coordinator, with its first access token.
using IssuedDralvexCredential = auth::TokenGrant;

// What the workflow calls; the client below is the product's one
// implementation, tests give scripted ones.
class DralvexEnrollmentApi {
 public:
  virtual ~DralvexEnrollmentApi() = default;
  virtual asio::awaitable<EnrollmentResult<EnrollmentOutcome>> create_enrollment(EnrollmentRequest request) const = 0;
  virtual asio::awaitable<EnrollmentResult<EnrollmentOutcome>> reactivate_enrollment(
      EnrollmentRequest request) const = 0;
  virtual asio::awaitable<EnrollmentResult<EnrollmentOutcome>> enrollment_status(
      EnrollmentRequest request, base::SecretString poll_token) const = 0;
  virtual asio::awaitable<EnrollmentResult<void>> cancel_enrollment(EnrollmentRequest request,
                                                                    base::SecretString poll_token) const = 0;
  virtual asio::awaitable<EnrollmentResult<IssuedDralvexCredential>> exchange_enrollment(
      EnrollmentRequest request, base::SecretString poll_token) const = 0;
};

inline constexpr std::size_t kEnrollmentReplyLimit = 16384;

class DralvexEnrollmentClient final : public DralvexEnrollmentApi {
 public:
  // Transport when the client cannot be built or the token URL is no URL.
  // `clock` must outlive the client.
  static EnrollmentResult<std::shared_ptr<DralvexEnrollmentClient>> create(std::string_view token_url,
                                                                           std::chrono::milliseconds timeout,
                                                                           const async::Clock& clock);

  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> create_enrollment(EnrollmentRequest request) const override;
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> reactivate_enrollment(EnrollmentRequest request) const override;
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> enrollment_status(EnrollmentRequest request,
                                                                         base::SecretString poll_token) const override;
  asio::awaitable<EnrollmentResult<void>> cancel_enrollment(EnrollmentRequest request,
                                                            base::SecretString poll_token) const override;
  asio::awaitable<EnrollmentResult<IssuedDralvexCredential>> exchange_enrollment(
      EnrollmentRequest request, base::SecretString poll_token) const override;

 private:
  DralvexEnrollmentClient(url::Url base, net::HttpClient client, const async::Clock& clock)
      : base_(std::move(base)), client_(std::move(client)), clock_(&clock) {}

  // POSTs the request to `path` and gives the checked JSON body.
  asio::awaitable<EnrollmentResult<base::SecretBytes>> post(std::string path, const EnrollmentRequest& request,
                                                            const base::SecretString* poll_token) const;

  url::Url base_;
  net::HttpClient client_;
  const async::Clock* clock_;
};

// The reply rules, for the client and the fuzz targets: `now` is the
// current Unix time.
EnrollmentResult<EnrollmentOutcome> read_enrollment_reply(std::string_view body, const EnrollmentRequest& request,
                                                          std::int64_t now);
EnrollmentResult<IssuedDralvexCredential> read_exchange_reply(std::string_view body, const EnrollmentRequest& request,
                                                              std::int64_t now,
                                                              std::chrono::steady_clock::time_point received_at);
EnrollmentResult<void> read_cancel_reply(std::string_view body);
// Retry-After of a 429: decimal seconds (optional "+"), 1 to 3600.
EnrollmentResult<std::chrono::seconds> read_retry_after(std::optional<std::string_view> value);

}  // namespace vpntolvek::dralvex
