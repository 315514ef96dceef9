/*
 * Updates the projection the desktop reads and checks what the server sends against the local
 * identity. Each setter borrows the current value, changes its own fields and sends the whole
 * back, so the other fields carry over. The remaining functions keep no state and report a
 * mismatch as `InvalidResponse`, or as null for a lookup.
 */
#include "resources/management_projection.hpp"

#include <chrono>

namespace vpntolvek::resources {

using Kind = ResourceManagementErrorKind;

void set_unavailable_reason(ProjectionSender& projection, std::string reason) {
  auto value = projection.borrow();
  value.reason = std::move(reason);
  projection.send(std::move(value));
}

void set_pending_operations(ProjectionSender& projection, std::vector<PendingOperation> operations) {
  auto value = projection.borrow();
  value.pending_operations = std::move(operations);
  projection.send(std::move(value));
}

void set_offline(ProjectionSender& projection, std::vector<PendingOperation> operations) {
  // The three fields go out in a single send, so no reader sees `online` false beside the old
  // reason or list.
  auto value = projection.borrow();
  value.online = false;
  value.reason = "offline";
  value.pending_operations = std::move(operations);
  projection.send(std::move(value));
}

Reply<base::Uuid> parse_operation_id(std::string_view text) {
  auto id = base::parse_canonical_uuid(text);
  // The nil UUID is well-formed text, so it needs its own test after parsing.
  if (!id || id->is_nil()) return std::unexpected(ResourceManagementError(Kind::InvalidResponse));
  return *id;
}

Reply<void> check_page_subject(const tunnel_protocol::ResourceManagementSubject& subject,
                               const ResourceManagementIdentity& identity) {
  const bool dralvex = std::holds_alternative<credentials::DralvexSubject>(identity.subject.value);
  const auto expected_kind = dralvex ? tunnel_protocol::ResourceManagementSubjectKind::dralvex_tenant
                                     : tunnel_protocol::ResourceManagementSubjectKind::standard_account;
  if (subject.kind != expected_kind || subject.subject_id != identifying_id(identity.subject).canonical() ||
      subject.agent_id != identity.agent_id.canonical() || subject.endpoint_id != identity.endpoint_id.canonical()) {
    return std::unexpected(ResourceManagementError(Kind::InvalidResponse));
  }
  return {};
}

Reply<std::uint64_t> unix_now_seconds(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // Tested before the cast: -1 s would become a huge unsigned number, and -0.5 s would be cut to 0
  // and look valid. Later times are cut to whole seconds, 1.9 s to 1.
  if (since < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(ResourceManagementError(Kind::InvalidResponse));
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

const tunnel_protocol::ResourceManagementItem* find_management_item(
    const tunnel_protocol::ResourceManagementSnapshotPage* page, std::string_view resource_id) {
  if (!page) return nullptr;
  for (const auto& item : page->items) {
    // The pointer refers into the page, so the caller must keep the page alive while using it.
    if (item.resource_id == resource_id) return &item;
  }
  return nullptr;
}

}  // namespace vpntolvek::resources
