/*
 * Answers small questions about the subjects and tokens kept in the resource state files.
 */
#include "resources/store_records.hpp"

namespace vpntolvek::resources {

// The reference points into the subject passed in, so it must not outlive it; a temporary would
// leave it dangling.
const base::Uuid& identifying_id(const StoreSubject& subject) {
  if (const auto* s = std::get_if<credentials::StandardSubject>(&subject.value)) return s->account_id;
  return std::get<credentials::DralvexSubject>(subject.value).tenant_id;
}

bool subject_agrees(AuthSource source, const StoreSubject& subject) {
  return credentials::subject_agrees(subject.value, source);
}

bool is_store_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vpntolvek::resources
