#include "resources/store_records.hpp"

#include <limits>

namespace vpntolvek::resources {

const base::Uuid& StoreSubject::identifying_id() const {
  if (const auto* s = std::get_if<Standard>(&value)) return s->account_id;
  return std::get<Dralvex>(value).tenant_id;
}

bool subject_agrees(AuthSource source, const StoreSubject& subject) {
  if (const auto* s = std::get_if<StoreSubject::Standard>(&subject.value)) {
    return source == AuthSource::standard && !s->account_id.is_nil();
  }
  const auto& d = std::get<StoreSubject::Dralvex>(subject.value);
  // Contract ids travel as signed 64-bit numbers elsewhere: 2^63 and above are negative there.
  return source == AuthSource::dralvex && !d.tenant_id.is_nil() && d.contract_id >= 2 &&
         d.contract_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool is_store_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vpntolvek::resources
