#pragma once
// Whose credential a record belongs to: the auth source and the subject, with
// the three JSON shapes of a subject (flat inside the credential, tagged by
// "kind", tagged by "auth_source" with the agent and endpoint ids).

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <variant>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::credentials {

enum class AuthSource : std::uint8_t { Standard, Dralvex };
constexpr std::array<base::CodeEntry<AuthSource>, 2> code_table(AuthSource) {
  return {{{AuthSource::Standard, "standard", 0}, {AuthSource::Dralvex, "dralvex", 1}}};
}
inline std::string_view auth_source_text(AuthSource s) { return base::code_wire(s); }

// Contract ids are unsigned 64-bit; a valid one fits a signed 64-bit number too.
inline constexpr std::uint64_t kMinContractId = 2;
inline constexpr std::uint64_t kMaxContractId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
inline bool valid_contract_id(std::uint64_t id) { return id >= kMinContractId && id <= kMaxContractId; }

struct StandardSubject {
  base::Uuid account_id;
  bool operator==(const StandardSubject&) const = default;
  static constexpr auto fields = std::tuple{base::field("account_id", &StandardSubject::account_id)};
};

struct DralvexSubject {
  base::Uuid tenant_id;
  std::uint64_t contract_id = 0;
  bool operator==(const DralvexSubject&) const = default;
  static constexpr auto fields = std::tuple{base::field("tenant_id", &DralvexSubject::tenant_id),
                                            base::field("contract_id", &DralvexSubject::contract_id)};
};

// Equality: the same variant with equal fields.
using CredentialSubject = std::variant<StandardSubject, DralvexSubject>;

// Valid: a non-nil account, or a non-nil tenant with a contract id in range.
bool subject_is_valid(const CredentialSubject& subject);
// A valid subject of the variant that belongs to the auth source.
bool subject_agrees(const CredentialSubject& subject, AuthSource source);
AuthSource subject_source(const CredentialSubject& subject);

// The kind-tagged shape ({"kind":"standard","account_id":...}).
struct RefreshOperationSubject {
  CredentialSubject value;
  bool operator==(const RefreshOperationSubject&) const = default;
  static constexpr std::string_view tag_key = "kind";
  static constexpr auto variants =
      std::tuple{base::variant_case<StandardSubject>("standard"), base::variant_case<DralvexSubject>("dralvex")};
};
// The resource stores use the same shape.
using StoreSubject = RefreshOperationSubject;

// The auth-source-tagged shape, which also names the agent and the endpoint.
struct StandardRevocationSubject {
  base::Uuid agent_id;
  base::Uuid endpoint_id;
  bool operator==(const StandardRevocationSubject&) const = default;
  static constexpr auto fields = std::tuple{base::field("agent_id", &StandardRevocationSubject::agent_id),
                                            base::field("endpoint_id", &StandardRevocationSubject::endpoint_id)};
};
struct DralvexRevocationSubject {
  base::Uuid agent_id;
  base::Uuid endpoint_id;
  base::Uuid tenant_id;
  std::uint64_t contract_id = 0;
  bool operator==(const DralvexRevocationSubject&) const = default;
  static constexpr auto fields = std::tuple{base::field("agent_id", &DralvexRevocationSubject::agent_id),
                                            base::field("endpoint_id", &DralvexRevocationSubject::endpoint_id),
                                            base::field("tenant_id", &DralvexRevocationSubject::tenant_id),
                                            base::field("contract_id", &DralvexRevocationSubject::contract_id)};
};
struct CredentialRevocationSubject {
  std::variant<StandardRevocationSubject, DralvexRevocationSubject> value;
  bool operator==(const CredentialRevocationSubject&) const = default;
  static constexpr std::string_view tag_key = "auth_source";
  static constexpr auto variants = std::tuple{base::variant_case<StandardRevocationSubject>("standard"),
                                              base::variant_case<DralvexRevocationSubject>("dralvex")};

  // Agent and endpoint ids not nil; a Dralvex tenant not nil, its contract id in range.
  bool is_valid() const;
};

}  // namespace vpntolvek::credentials
