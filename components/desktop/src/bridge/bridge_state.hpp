#pragma once
// Everything the pages see, and the bookkeeping of the requests the bridge
// has outstanding with the agent: one value lives behind the bridge mutex
// for the life of the process. This module holds the record, the rules that
// keep its stored management page (merging pages and resource events, the
// two retain rules of tracked submissions) and the projection into the page
// snapshot. Every function here runs with the bridge mutex held and never
// blocks.

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "bridge/desktop_snapshot.hpp"
#include "ipc_client/ipc_state.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/resource_commands.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::bridge {

using ipc_client::DesktopAvailability;
using ipc_client::DesktopIpcView;

enum class AgentRequestKind { SignIn, CancelSignIn, Logout, DralvexLifecycle };

// The one outstanding status, sign-in or Dralvex command.
struct PendingAgentRequest {
  base::Uuid request_id;
  AgentRequestKind kind = AgentRequestKind::SignIn;
  bool revision_known = false;  // a lifecycle snapshot was stored when it was queued
  std::uint64_t revision = 0;
};

struct PageRequest {
  base::Uuid request_id;
  std::uint64_t projection_generation = 0;
};

// A resource id, or none for the create slot.
using ResourceKey = std::optional<base::Uuid>;

struct ResourceReservation {
  base::Uuid request_id;
  std::uint64_t projection_generation = 0;
};

struct TrackedSubmission {
  std::optional<std::uint64_t> expected_generation;  // pause and delete only
  std::vector<base::Uuid> operation_ids;             // empty until the agent accepts
  std::uint64_t projection_generation = 0;
  ResourceKey resource;
  bool seen = false;
};

struct LastSubmission {
  std::string request_id;  // canonical UUID text
  std::optional<std::string> code;
  DesktopSubmissionOutcome outcome = DesktopSubmissionOutcome::pending;
};

struct PendingBrowserOpen {
  url::Url address;
  bool sign_in = false;
  bool dralvex_access = false;
};

struct BridgeState {
  DesktopIpcView view;  // events always empty here
  std::optional<dp::ResourceManagementPageV3> page;
  std::optional<PageRequest> page_request;
  std::optional<base::Uuid> page_fetch;
  bool needs_refresh = false;
  std::optional<base::Uuid> selected_resource_id;
  std::map<ResourceKey, ResourceReservation> reservations;
  std::map<base::Uuid, TrackedSubmission> submissions;
  std::optional<LastSubmission> last_submission;
  std::optional<PendingAgentRequest> pending_request;
  std::optional<dp::ServiceAuthState> saved_auth;
  std::optional<url::Url> sign_in_address;
  std::optional<PendingBrowserOpen> pending_open;
  std::optional<DesktopError> notice;
  std::uint64_t sequence = 0;
  bool update_handoff_started = false;
  // Agent versions the hand-over was begun for in this process (the shell
  // adds one when it starts); a change of `desktop_update_available` does not
  // re-arm the hand-over for them.
  std::set<std::string> handoff_tried_versions;
  std::optional<base::Uuid> open_editor;
  bool exiting = false;

  // Saturating at 2^64 - 1.
  void increment_sequence();
  // The stored page's projection generation, 0 without a page.
  std::uint64_t projection_generation() const;

  // Takes the page over; false (and released) when it is refused: same
  // subject and a lower projection generation.
  bool merge_page(dp::ResourceManagementPageV3 page);
  void apply_resource_event(const dp::ResourceDesktopEventV3& event);
  void abandon_requests();
  bool is_reserved(const ResourceKey& key) const;
  // Merges the page and applies both retain rules of the tracked submissions.
  void store_page(dp::ResourceManagementPageV3 page);
  void retain_submissions_on_disconnect();
  void release_reservations(const base::Uuid& request_id);
};

bool same_subject_for_merge(const dp::ResourceManagementPageV3& a, const dp::ResourceManagementPageV3& b);

// The snapshot of the state (copies only; nothing changes).
DesktopSnapshot build_desktop_snapshot(const BridgeState& state);
// The view alone; the bridge-owned members keep their defaults.
DesktopSnapshot project_ipc_view(std::uint64_t sequence, const DesktopIpcView& view);
DesktopResourcesView project_management_page(const dp::ResourceManagementPageV3& page);

// The agent's rejection code as the page shows it.
DesktopError error_from_command_error(dp::CommandErrorCode code);

}  // namespace vpntolvek::bridge
