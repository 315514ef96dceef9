/*
 * Describes each reply as a plain struct with a compile-time `fields` table, and each endpoint's
 * answer as a variant whose `variants` table maps a status text to one of those structs. A struct
 * member and its table entry have to change together, because the table is what ties the JSON name
 * to the member. RejectedWire serves both answers.
 */
#pragma once
// The JSON replies of the Dralvex enrolment API, read strictly: one object,
// internally tagged by "status" (anywhere among the members), unknown and
// repeated members refused, every listed member required. The readers check
// shape and JSON types only; the enrolment client applies the value rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "credentials/service_reply.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/json/error.hpp"

namespace vpntolvek::credentials {

// Tied to the shared reply limit, so a change there moves this one too.
inline constexpr std::size_t kMaxEnrollmentReplyBytes = kMaxServiceReplyBytes;

struct EnrollmentAuthorizedWire {
  std::string enrollment_id;
  std::string intent_id;
  base::SecretString poll_token;
  // Kept as received text: a malformed timestamp still passes this layer.
  std::string poll_token_expires_at;
  using R = EnrollmentAuthorizedWire;
  // Pairs each JSON name with a pointer to the member that receives it. A member left out of this
  // tuple would have no JSON name.
  static constexpr auto fields = std::tuple{
      base::field("enrollment_id", &R::enrollment_id), base::field("intent_id", &R::intent_id),
      base::field("poll_token", &R::poll_token), base::field("poll_token_expires_at", &R::poll_token_expires_at)};
};

// The members of EnrollmentAuthorizedWire plus a wait. As unknown members are refused, a reply
// tagged "authorized" that also carries retry_after_seconds does not parse.
struct EnrollmentPendingWire {
  std::string enrollment_id;
  std::string intent_id;
  base::SecretString poll_token;
  std::string poll_token_expires_at;
  // The type admits zero and very large waits; bounding them is a value rule.
  std::uint64_t retry_after_seconds = 0;
  using R = EnrollmentPendingWire;
  static constexpr auto fields = std::tuple{
      base::field("enrollment_id", &R::enrollment_id), base::field("intent_id", &R::intent_id),
      base::field("poll_token", &R::poll_token), base::field("poll_token_expires_at", &R::poll_token_expires_at),
      base::field("retry_after_seconds", &R::retry_after_seconds)};
};

struct RejectedWire {
  std::string reason;
  static constexpr auto fields = std::tuple{base::field("reason", &RejectedWire::reason)};
};

struct UnavailableWire {
  std::uint64_t retry_after_seconds = 0;
  static constexpr auto fields = std::tuple{base::field("retry_after_seconds", &UnavailableWire::retry_after_seconds)};
};

// For {"status":"unavailable","retry_after_seconds":30}, `value` holds an UnavailableWire with 30.
struct EnrollmentWireResponse {
  std::variant<EnrollmentAuthorizedWire, EnrollmentPendingWire, RejectedWire, UnavailableWire> value;
  static constexpr std::string_view tag_key = "status";
  static constexpr auto variants =
      std::tuple{base::variant_case<EnrollmentAuthorizedWire>("authorized"),
                 base::variant_case<EnrollmentPendingWire>("pending"), base::variant_case<RejectedWire>("rejected"),
                 base::variant_case<UnavailableWire>("unavailable")};
};

struct AuthorizedExchangeWire {
  base::SecretString access_token;
  std::string token_type;
  // A JSON number, whereas refresh_token_expires_at is a string, so the two lifetimes need
  // different handling.
  std::uint64_t expires_in = 0;
  base::SecretString refresh_token;
  std::string refresh_token_expires_at;
  std::string enrollment_id;
  std::string tenant_id;
  std::string agent_id;
  std::string resource_id;
  std::string endpoint_id;
  // The one id here that is numeric: 7 is read, a quoted "7" is a type error.
  std::uint64_t contract_id = 0;
  using R = AuthorizedExchangeWire;
  static constexpr auto fields = std::tuple{
      base::field("access_token", &R::access_token),
      base::field("token_type", &R::token_type),
      base::field("expires_in", &R::expires_in),
      base::field("refresh_token", &R::refresh_token),
      base::field("refresh_token_expires_at", &R::refresh_token_expires_at),
      base::field("enrollment_id", &R::enrollment_id),
      base::field("tenant_id", &R::tenant_id),
      base::field("agent_id", &R::agent_id),
      base::field("resource_id", &R::resource_id),
      base::field("endpoint_id", &R::endpoint_id),
      base::field("contract_id", &R::contract_id)};
};

struct ExchangeWireResponse {
  std::variant<AuthorizedExchangeWire, RejectedWire> value;
  static constexpr std::string_view tag_key = "status";
  // An exchange has no "pending" or "unavailable" case, so a reply with either status is a read
  // error.
  static constexpr auto variants =
      std::tuple{base::variant_case<AuthorizedExchangeWire>("authorized"), base::variant_case<RejectedWire>("rejected")};
};

std::expected<EnrollmentWireResponse, json::ReadError> deserialize_enrollment_response(std::string_view body);
std::expected<ExchangeWireResponse, json::ReadError> deserialize_exchange_response(std::string_view body);

}  // namespace vpntolvek::credentials
