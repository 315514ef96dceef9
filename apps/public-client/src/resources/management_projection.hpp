#pragma once
// The management projection: the desktop-facing view of server-driven
// resource management, held in a watch whose only writer is the management
// coordinator. Also the small identifier, subject and clock helpers the
// coordinator uses on what the server sends.
//
//   auto rx = coordinator.projection();
//   auto view = rx.borrow();           // a consistent whole; the page is shared, not copied
//   if (view.page) show(view.page->items);

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/resource_management_error.hpp"
#include "resources/store_records.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources {

template <class T>
using Reply = std::expected<T, ResourceManagementError>;

// One journal entry as the desktop sees it.
struct PendingOperation {
  base::Uuid operation_id;
  ResourceOperationPhase phase = ResourceOperationPhase::awaiting_result;
  std::optional<std::string> result_code;
  bool operator==(const PendingOperation&) const = default;
};

struct ManagementProjection {
  bool online = false, capable = false;
  std::optional<std::string> reason;
  std::optional<ResourceManagementIdentity> subject;
  std::uint64_t projection_generation = 0;
  std::optional<std::uint64_t> confirmed_at_unix_seconds;
  std::shared_ptr<const tunnel_protocol::ResourceManagementSnapshotPage> page;  // shared by all readers
  std::vector<PendingOperation> pending_operations;                             // journal order
};

using ProjectionSender = async::WatchSender<ManagementProjection>;

// Each update changes the value in one step and wakes every reader, also
// when nothing changed. Only the coordinator calls them.
void set_unavailable_reason(ProjectionSender& projection, std::string reason);
void set_pending_operations(ProjectionSender& projection, std::vector<PendingOperation> operations);
// `online` false, reason "offline", the given list; `capable`, the subject
// and the snapshot stay as they were.
void set_offline(ProjectionSender& projection, std::vector<PendingOperation> operations);

// The id when `text` is exactly the canonical text (36 characters, lower
// case, hyphenated) of a non-nil UUID; otherwise `InvalidResponse`.
Reply<base::Uuid> parse_operation_id(std::string_view text);

// Success when the page's subject names `identity` in canonical text: the
// kind of its subject, the account or tenant id, the agent and endpoint ids.
Reply<void> check_page_subject(const tunnel_protocol::ResourceManagementSubject& subject,
                               const ResourceManagementIdentity& identity);

// Whole seconds since the Unix epoch; a clock before it is `InvalidResponse`.
Reply<std::uint64_t> unix_now_seconds(const base::Clock& clock);

// The first item whose `resource_id` is exactly `resource_id`.
const tunnel_protocol::ResourceManagementItem* find_management_item(
    const tunnel_protocol::ResourceManagementSnapshotPage* page, std::string_view resource_id);

}  // namespace vpntolvek::resources
