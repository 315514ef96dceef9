#pragma once
// What the four resource state files share: the document version, the
// authentication source and subject records that name an identity, the
// enumerations spelled as the files spell them, the subject rule and the
// token form, and the largest document of each file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "credentials/subjects.hpp"
#include "vpntolvek/desktop_protocol/page_records.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::resources {

inline constexpr std::uint16_t kResourceDocumentVersion = 1;

// Largest plain JSON each store reads or writes. The desired-state file must
// hold the 256 items that synchronisation accepts, hence 256 KiB.
inline constexpr std::size_t kDesiredStateDocumentLimit = 262'144;
inline constexpr std::size_t kRestrictionDocumentLimit = 1'048'576;
inline constexpr std::size_t kManagementCacheDocumentLimit = 2'097'152;
inline constexpr std::size_t kManagementJournalDocumentLimit = 2'097'152;

inline constexpr std::size_t kMaxRestrictionEntries = 1024;
inline constexpr std::size_t kMaxSnapshotItems = 1024;
inline constexpr std::size_t kMaxJournalEntries = 256;

using credentials::AuthSource;

enum class RestrictionConflictCode : std::uint8_t { target_superseded, forbidden, conflict };
constexpr std::array<base::CodeEntry<RestrictionConflictCode>, 3> code_table(RestrictionConflictCode) {
  return {{{RestrictionConflictCode::target_superseded, "target_superseded", 0},
           {RestrictionConflictCode::forbidden, "forbidden", 1},
           {RestrictionConflictCode::conflict, "conflict", 2}}};
}

// The phase of a requested operation: the journal file and the desktop pipe
// spell it alike, so both use the pipe protocol's enumeration.
using desktop_protocol::ResourceOperationPhase;

constexpr bool is_terminal(ResourceOperationPhase phase) {
  return phase == ResourceOperationPhase::applied || phase == ResourceOperationPhase::rejected;
}

// Whose records these are: a standard account, or a Dralvex tenant and its
// contract ({"kind":"standard","account_id":...}). The credential records
// use the same form; one type serves the three subject records of the files.
using StoreSubject = credentials::StoreSubject;
using ResourceCacheSubject = StoreSubject;
using ResourceManagementStoreSubject = StoreSubject;
using ResourceRestrictionSubject = StoreSubject;

inline StoreSubject standard_subject(base::Uuid account_id) {
  return StoreSubject{credentials::StandardSubject{account_id}};
}
inline StoreSubject dralvex_subject(base::Uuid tenant_id, std::uint64_t contract_id) {
  return StoreSubject{credentials::DralvexSubject{tenant_id, contract_id}};
}

// The account id or the tenant id: what a snapshot's subject record names.
const base::Uuid& identifying_id(const StoreSubject& subject);

// The subject rule: the variant matches the auth source, its identifying id
// is not nil, and a Dralvex contract id read as signed 64-bit is at least 2.
bool subject_agrees(AuthSource source, const StoreSubject& subject);

// Exactly 64 characters of 0-9 and a-f.
bool is_store_token(std::string_view token);

// The identity the coordinator writes management records for.
struct ResourceManagementIdentity {
  StoreSubject subject;
  base::Uuid endpoint_id;
  base::Uuid agent_id;
  AuthSource auth_source = AuthSource::Standard;
  bool operator==(const ResourceManagementIdentity&) const = default;
};

}  // namespace vpntolvek::resources
