/*
 * Decides whether a subject is well formed and which auth source it belongs to, judging by the
 * variant alternative it holds. Nothing is stored or changed, so the checks may run in any order.
 */
#include "credentials/subjects.hpp"

namespace vpntolvek::credentials {

bool subject_is_valid(const CredentialSubject& subject) {
  if (const auto* s = std::get_if<StandardSubject>(&subject)) return !s->account_id.is_nil();
  const auto& d = std::get<DralvexSubject>(subject);
  return !d.tenant_id.is_nil() && valid_contract_id(d.contract_id);
}

// The source is compared first, so a valid Dralvex subject offered under Standard is still
// refused.
bool subject_agrees(const CredentialSubject& subject, AuthSource source) {
  return subject_source(subject) == source && subject_is_valid(subject);
}

// A third alternative would be reported as Dralvex here.
AuthSource subject_source(const CredentialSubject& subject) {
  return std::holds_alternative<StandardSubject>(subject) ? AuthSource::Standard : AuthSource::Dralvex;
}

bool CredentialRevocationSubject::is_valid() const {
  if (const auto* s = std::get_if<StandardRevocationSubject>(&value)) {
    return !s->agent_id.is_nil() && !s->endpoint_id.is_nil();
  }
  const auto& d = std::get<DralvexRevocationSubject>(value);
  return !d.agent_id.is_nil() && !d.endpoint_id.is_nil() && !d.tenant_id.is_nil() && valid_contract_id(d.contract_id);
}

}  // namespace vpntolvek::credentials
