/*
 * Builds sample tokens and credentials from fixed identifiers. A fill byte becomes token text, the
 * standard credential wraps that text, and the dralvex one starts from the standard one and
 * changes just source and subject, so two results of one builder differ only where their arguments
 * do.
 */
#pragma once
// Credentials with known test tokens.

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "credentials/credential.hpp"
#include "vpntolvek/base/base64url.hpp"

namespace vpntolvek::credentials::test {

// `text` with its first `from` replaced by `to`; a `from` that is not there
// fails the test.
inline std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE lets the function go on, and replacing at npos would throw, hence the second check.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A canonical token whose 32 bytes are all `fill`.
inline std::string token(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return base::encode_base64url(bytes);
}

// The text must parse, because the result is dereferenced without a check.
inline base::Uuid uuid(std::string_view text) { return *base::parse_uuid(text); }

inline const base::Uuid kEndpoint = uuid("11111111-1111-4111-8111-111111111111");
inline const base::Uuid kOtherEndpoint = uuid("22222222-2222-4222-8222-222222222222");
inline const base::Uuid kAgent = uuid("33333333-3333-4333-8333-333333333333");
inline const base::Uuid kAccount = uuid("44444444-4444-4444-8444-444444444444");
inline const base::Uuid kTenant = uuid("55555555-5555-4555-8555-555555555555");

inline AgentCredential standard_credential(std::uint8_t token_fill = 0xA1) {
  AgentCredential c;
  c.auth_source = AuthSource::Standard;
  c.agent_id = kAgent;
  c.subject = StandardSubject{kAccount};
  c.endpoint_id = kEndpoint;
  c.refresh_token = base::SecretString(token(token_fill));
  c.issued_at_unix_seconds = 1'700'000'000;
  // 86,400 seconds, one day, after the issue time.
  c.expires_at_unix_seconds = 1'700'086'400;
  return c;
}

// Source and subject change together because they have to agree. The default contract 2 is the
// lowest valid one: 1 is refused.
inline AgentCredential dralvex_credential(std::uint64_t contract_id = 2, std::uint8_t token_fill = 0xB2) {
  AgentCredential c = standard_credential(token_fill);
  c.auth_source = AuthSource::Dralvex;
  c.subject = DralvexSubject{kTenant, contract_id};
  return c;
}

}  // namespace vpntolvek::credentials::test
