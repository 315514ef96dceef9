/*
 * Builds, checks and changes the journal envelope and turns it into text and back. Reading decodes
 * first and validates after; writing validates first and encodes after, so both directions hold a
 * document to the same rules. An append works on a copy of the list, makes room in it if it is
 * full, and hands it to `replace_entries`, which validates a whole candidate envelope before the
 * live list is touched. Failures travel as error values, and the first broken rule decides which
 * one the caller gets.
 */
#include "resources/management_journal_document.hpp"

#include <tuple>

#include "resources/document_io.hpp"

namespace vpntolvek::resources {

using Kind = ResourceStoreErrorKind;
using Error = ResourceManagementStoreError;

namespace {

constexpr std::size_t kMaxResultCodeBytes = 128;

// The entry to drop first among those `eligible` accepts: the oldest, and of
// equally old ones the one with the smaller operation id.
template <class Eligible>
std::optional<std::size_t> first_to_evict(const std::vector<ResourceManagementJournalEntry>& entries,
                                          Eligible eligible) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!eligible(entries[i])) continue;
    // The pair compares time first and id second: with times 100, 90, 90 the first entry loses,
    // and the smaller id of the other two wins. Operation ids are distinct in a valid journal, so
    // the choice does not depend on where entries stand.
    if (!chosen || std::tie(entries[i].created_at_unix_seconds, entries[i].operation_id) <
                       std::tie(entries[*chosen].created_at_unix_seconds, entries[*chosen].operation_id)) {
      chosen = i;
    }
  }
  return chosen;
}

}  // namespace

bool is_pause_or_delete(const tunnel_protocol::ResourceManagementMutation& mutation) {
  using M = tunnel_protocol::ResourceManagementMutation;
  return std::holds_alternative<M::Pause>(mutation.value) || std::holds_alternative<M::Delete>(mutation.value);
}

std::expected<ResourceManagementJournalEntry, Error> ResourceManagementJournalEntry::make(
    const ResourceManagementIdentity& identity, base::Uuid operation_id,
    tunnel_protocol::ResourceManagementMutation mutation, ResourceOperationPhase phase,
    std::uint64_t created_at_unix_seconds) {
  // The identity's endpoint id is not copied: an entry has no field for it, and the envelope holds
  // one for all its entries.
  ResourceManagementJournalEntry entry{operation_id,       identity.agent_id, identity.auth_source,
                                       identity.subject,   std::move(mutation), phase,
                                       std::nullopt,       created_at_unix_seconds};
  if (auto ok = entry.validate(); !ok) return std::unexpected(ok.error());
  return entry;
}

std::expected<void, Error> ResourceManagementJournalEntry::validate() const {
  // The mutation carries its operation id as text, so it is compared with the canonical form; the
  // same id in another spelling fails.
  const bool valid = !operation_id.is_nil() && !agent_id.is_nil() &&
                     mutation.operation_id() == operation_id.canonical() && created_at_unix_seconds != 0 &&
                     (!result_code || (!result_code->empty() && result_code->size() <= kMaxResultCodeBytes)) &&
                     subject_agrees(auth_source, subject);
  if (!valid) return std::unexpected(Error(Kind::InvalidEnvelope));
  return {};
}

// The endpoint is not compared, so the answer is only meaningful for an identity of the endpoint
// this journal is for.
bool ResourceManagementJournalEntry::belongs_to(const ResourceManagementIdentity& identity) const {
  return agent_id == identity.agent_id && auth_source == identity.auth_source && subject == identity.subject;
}

std::expected<ResourceManagementJournalEnvelope, Error> ResourceManagementJournalEnvelope::make(
    base::Uuid endpoint_id) {
  ResourceManagementJournalEnvelope journal{kResourceDocumentVersion, endpoint_id, {}};
  if (auto ok = journal.validate(endpoint_id); !ok) return std::unexpected(ok.error());
  return journal;
}

std::expected<void, Error> ResourceManagementJournalEnvelope::validate(const base::Uuid& expected_endpoint_id) const {
  // The version is checked before all else, so a journal of another version is reported as that
  // and not as a malformed one.
  if (version != kResourceDocumentVersion) return std::unexpected(Error(Kind::UnsupportedVersion));
  if (endpoint_id.is_nil() || endpoint_id != expected_endpoint_id || entries.size() > kMaxJournalEntries) {
    return std::unexpected(Error(Kind::InvalidEnvelope));
  }
  for (const auto& entry : entries) {
    if (auto ok = entry.validate(); !ok) return ok;
  }
  if (!detail::operation_ids_distinct(entries)) return std::unexpected(Error(Kind::DuplicateOperation));
  return {};
}

std::expected<void, Error> ResourceManagementJournalEnvelope::append(ResourceManagementJournalEntry entry) {
  // This must come before making room: the entry dropped could be the one with the same id, and
  // the duplicate would then pass as new.
  if (find(entry.operation_id)) return std::unexpected(Error(Kind::DuplicateOperation));
  std::vector<ResourceManagementJournalEntry> next = entries;
  // At 256 entries one is dropped and one added, which gives 256 again. A list already above the
  // limit skips this block and is refused by the validation in `replace_entries`.
  if (next.size() == kMaxJournalEntries) {
    // Room is made in tiers, each oldest first: a settled entry; then, of an
    // identity other than the new entry's, one that only waits for the user,
    // then any other; last, one of the new entry's identity that waits for
    // the user, unless it is a pause or delete (its hold must stay known).
    const ResourceManagementIdentity current{entry.subject, endpoint_id, entry.agent_id, entry.auth_source};
    const auto waits_for_user = [](const auto& e) { return e.phase == ResourceOperationPhase::requires_confirmation; };
    auto victim = first_to_evict(next, [](const auto& e) { return is_terminal(e.phase); });
    if (!victim) {
      victim = first_to_evict(next, [&](const auto& e) { return !e.belongs_to(current) && waits_for_user(e); });
    }
    if (!victim) victim = first_to_evict(next, [&](const auto& e) { return !e.belongs_to(current); });
    if (!victim) {
      // No identity test is needed here: the tier before found no entry of another identity, so
      // all that remain belong to the new entry's.
      victim = first_to_evict(next, [&](const auto& e) {
        return waits_for_user(e) && !is_pause_or_delete(e.mutation);
      });
    }
    // Reached when all 256 entries are unsettled, belong to this identity, and each one is either
    // a pause or delete or does not wait for the user.
    if (!victim) return std::unexpected(Error(Kind::TooManyEntries));
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(*victim));
  }
  next.push_back(std::move(entry));
  return replace_entries(std::move(next));
}

std::expected<void, Error> ResourceManagementJournalEnvelope::replace_entries(
    std::vector<ResourceManagementJournalEntry> next) {
  ResourceManagementJournalEnvelope candidate{kResourceDocumentVersion, endpoint_id, std::move(next)};
  if (auto ok = candidate.validate(endpoint_id); !ok) return ok;
  // The list is taken over only after the candidate passed, which is what keeps the old entries
  // intact on failure.
  entries = std::move(candidate.entries);
  return {};
}

// The pointer refers into `entries`: a successful `append` or `replace_entries` invalidates it.
// Null means the id is not in the journal.
const ResourceManagementJournalEntry* ResourceManagementJournalEnvelope::find(const base::Uuid& operation_id) const {
  for (const auto& e : entries) {
    if (e.operation_id == operation_id) return &e;
  }
  return nullptr;
}

std::expected<ResourceManagementJournalEnvelope, Error> read_management_journal_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id) {
  auto journal =
      detail::decode_document<ResourceManagementJournalEnvelope, Error>(plaintext, kManagementJournalDocumentLimit);
  if (!journal) return journal;
  // A well-formed journal of a different endpoint is refused here with `InvalidEnvelope`.
  if (auto ok = journal->validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return journal;
}

std::expected<std::string, Error> write_management_journal_document(const ResourceManagementJournalEnvelope& envelope,
                                                                    const base::Uuid& expected_endpoint_id) {
  if (auto ok = envelope.validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return detail::encode_document<ResourceManagementJournalEnvelope, Error>(envelope, kManagementJournalDocumentLimit);
}

}  // namespace vpntolvek::resources
