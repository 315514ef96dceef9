// Writes the named page snapshots the web pages' tests read, each as the
// bridge writes it for the "desktop_snapshot" event, pretty-printed:
//   desktop_page_fixtures <directory>
// The CTest desktop_page_fixtures_current fails when the committed copies
// in components/desktop/web/fixtures differ.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "bridge/bridge_state.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"

using namespace vpntolvek;
using namespace vpntolvek::bridge;
namespace dp = vpntolvek::desktop_protocol;
namespace tp = vpntolvek::tunnel_protocol;
using Lifecycle = dp::DralvexLifecycleState;

namespace {

// Ids are fixed rather than random, so the files come out the same on every run. The number fills
// the last twelve hex digits: 80 ends in "000000000050". The buffer holds 36 characters and the
// terminating zero. Callers use separate numbers (1, 70, 80, 81, and 100 upwards for items) so
// that ids do not clash.
base::Uuid uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "6f9619ff-8b86-4d11-b42d-%012x", n);
  return *base::parse_uuid(text);
}

// The base of all fixtures with a live link; the helpers below add to it. Sequence and times are
// constants, as a clock would change the files on each run.
BridgeState connected_state() {
  BridgeState s;
  s.sequence = 12;
  s.view.availability = DesktopAvailability::Connected;
  s.view.resource_management = true;
  s.view.auth_state = dp::ServiceAuthState{dp::ServiceAuthState::Unauthenticated{}};
  return s;
}

// Contract 42 appears in the activation, the overview and the host name; keep them in step, so
// that the snapshot describes one and the same contract. An empty `reason` means the overview
// reports none.
dp::OperationalSnapshot operational(std::optional<dp::DralvexOverviewReason> reason,
                                    dp::OperationalFreshness freshness = dp::OperationalFreshness::current) {
  dp::OperationalSnapshot op;
  op.machine_name = "ESTACAO-01";
  op.local = dp::DralvexSnapshot{dp::ActivationState{dp::ActivationState::Activated{42}}, dp::ResourceHealth::reachable,
                                 true, true, false, 3};
  op.transport.state = dp::TransportState::connected;
  dp::DralvexOverviewObservation obs;
  obs.sequence = 9;
  obs.overview.contract_id = 42;
  obs.overview.policy_generation = 5;
  obs.overview.reason = reason;
  obs.overview.resource = tp::DralvexBaseResourceV1{uuid(70).canonical(), tp::DralvexBaseResourceStatus::available,
                                                    tp::DralvexPublicAddressV1{tp::DralvexPublicAddressV1::Https{"contrato42.dralvex.example"}}};
  obs.route_ready = true;
  obs.confirmed_at_unix_seconds = 1767225600;
  obs.freshness = freshness;
  op.remote = obs;
  return op;
}

// Starts with an overview without a reason; callers that need another one replace
// operational_snapshot afterwards.
BridgeState with_lifecycle(Lifecycle state) {
  BridgeState s = connected_state();
  s.view.dralvex_lifecycle = dp::DralvexLifecycleSnapshot{4, std::move(state)};
  s.view.operational_snapshot = operational(std::nullopt);
  return s;
}

// Varies the items by index so that one page shows several kinds of row, while each index gives
// the same item every time.
dp::ResourceManagementItem item(int n) {
  dp::ResourceManagementItem it;
  it.resource_id = uuid(100 + n);
  it.display_name = "Recurso " + std::to_string(n + 1);
  // Every fifth item is paused: with 32 items these are 4, 9, 14, 19, 24 and 29.
  it.intent = n % 5 == 4 ? "paused" : "active";
  it.generation = 7 + static_cast<std::uint64_t>(n);
  it.desired_revision_number = 3;
  it.current_revision_number = 3;
  it.public_host = "recurso" + std::to_string(n + 1) + ".contrato42.dralvex.example";
  it.desired_configuration = {"rev-" + std::to_string(n), 3, "web", tp::ResourceOriginScheme::http,
                              "10.0.0." + std::to_string(10 + n), 8080, tp::ResourceAccessMode::open};
  // Copied once the desired configuration is complete, so both sides agree and no change appears
  // to be outstanding.
  it.current_configuration = it.desired_configuration;
  it.publication = dp::ResourceManagementPublication{"active", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  it.policy = dp::ResourceManagementPolicy{"allowed", std::nullopt, 1};
  // Depends on `intent`, so it has to come after it: the third action is allowed for active items
  // only, the fourth for paused ones only. The last is refused with a code, which gives the pages
  // a denied action to show.
  it.actions = {{true, std::nullopt}, {true, std::nullopt}, {it.intent == "active", std::nullopt},
                {it.intent == "paused", std::nullopt}, {true, std::nullopt}, {false, "not_deleted"}};
  it.created_at = it.updated_at = "2026-01-01T00:00:00Z";
  // Items 0, 3, 6 and so on have a description, the others leave the field empty. The accented
  // letter takes the text beyond ASCII.
  if (n % 3 == 0) it.description = "Serviço interno " + std::to_string(n + 1);
  return it;
}

dp::ResourceManagementPageV3 tenant_page(int items) {
  dp::ResourceManagementPageV3 p;
  p.online = p.capable = true;
  p.projection_generation = 31;
  p.confirmed_at_unix_seconds = 1767225600;
  p.subject = dp::ResourceManagementSubject{tp::ResourceManagementSubjectKind::dralvex_tenant, "42", uuid(1), "endpoint-1"};
  p.namespace_ = dp::ResourceManagementNamespace{6, 2, 2, "contrato42", "contrato42", std::nullopt};
  p.create_action = dp::ResourceManagementActionDecision{true, std::nullopt};
  for (int i = 0; i < items; ++i) p.items.push_back(item(i));
  // A page of 32 gets a cursor, as if more items followed; the three-item page of the submission
  // fixtures has none.
  if (items == 32) p.next_cursor = 32;
  return p;
}

BridgeState with_page(int items) {
  BridgeState s = with_lifecycle(Lifecycle{Lifecycle::Connected{42}});
  s.page = tenant_page(items);
  // The page is held in two places, the bridge state and the view; both must be the same or the
  // fixture would contradict itself.
  s.view.management_page = s.page;
  return s;
}

BridgeState with_submission(DesktopSubmissionOutcome outcome, std::optional<std::string> code) {
  BridgeState s = with_page(3);
  // uuid(80) names the submission here and in the reservation and tracking entries below, which
  // ties the three together.
  s.last_submission = LastSubmission{uuid(80).canonical(), std::move(code), outcome};
  // Only a pending submission still holds a reservation, a tracking entry and an open editor; a
  // rejected or unconfirmed one leaves just its outcome. The generation 31 matches the one in
  // tenant_page.
  if (outcome == DesktopSubmissionOutcome::pending) {
    s.reservations[std::nullopt] = ResourceReservation{uuid(80), 31};
    s.submissions[uuid(80)] = TrackedSubmission{std::nullopt, {}, 31, std::nullopt, false};
    s.open_editor = uuid(81);
  }
  return s;
}

// Goes through the bridge's own serializer and only then reformats the result, so the fixture has
// the fields and values a page would really receive.
std::string pretty(const DesktopSnapshot& snapshot) {
  auto value = json::parse(serialize(snapshot));
  return json::write_pretty(*value) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_page_fixtures <directory>\n");
    return 2;
  }
  // Keyed by file name without the extension; a name used twice would silently keep the later
  // state.
  std::map<std::string, BridgeState> fixtures;
  {
    BridgeState s;
    s.sequence = 1;
    // The map takes a copy, so the changes to `s` below do not reach this fixture.
    fixtures["connecting"] = s;
    s.view.availability = DesktopAvailability::ServiceUnavailable;
    s.sequence = 3;
    fixtures["flyout-service-unavailable"] = s;
  }
  using L = Lifecycle;
  fixtures["flyout-inspecting"] = with_lifecycle(L{L::Inspecting{}});
  fixtures["flyout-installation-missing"] = with_lifecycle(L{L::InstallationMissing{}});
  fixtures["flyout-not-activated"] = with_lifecycle(L{L::NotActivated{}});
  fixtures["flyout-unavailable"] = with_lifecycle(L{L::Unavailable{}});
  fixtures["flyout-enrollment-pending"] = with_lifecycle(L{L::EnrollmentPending{42, true}});
  fixtures["flyout-ready-to-confirm"] = with_lifecycle(L{L::ReadyToConfirm{42}});
  fixtures["flyout-action-required"] = with_lifecycle(L{L::ActionRequired{dp::DralvexActionCode::enrollment_rejected}});
  fixtures["flyout-standard-account-conflict"] = with_lifecycle(L{L::StandardAccountConflict{}});
  fixtures["flyout-cancelling"] = with_lifecycle(L{L::Cancelling{}});
  fixtures["flyout-disconnecting"] = with_lifecycle(L{L::Disconnecting{}});
  fixtures["flyout-connected"] = with_lifecycle(L{L::Connected{42}});
  fixtures["flyout-restricted"] = with_lifecycle(L{L::Restricted{42, dp::DralvexRestrictionView::quarantined}});
  {
    // Has an operational snapshot but no lifecycle, which with_lifecycle cannot produce.
    BridgeState s = connected_state();
    s.view.operational_snapshot = operational(std::nullopt);
    fixtures["flyout-no-dralvex-state"] = s;
  }
  // Walks the table of reason codes, so a reason added there gets its fixture without a change
  // here.
  for (const auto& entry : dp::code_table(dp::DralvexOverviewReason{})) {
    BridgeState s = with_lifecycle(L{L::Connected{42}});
    s.view.operational_snapshot = operational(entry.value);
    std::string name(entry.wire);
    // Wire names use underscores and file names hyphens: a code "a_b" becomes "overview-a-b".
    for (auto& c : name) c = c == '_' ? '-' : c;
    fixtures["overview-" + name] = s;
  }
  {
    BridgeState s = with_lifecycle(L{L::Connected{42}});
    // Differs from "flyout-connected" in freshness only.
    s.view.operational_snapshot = operational(std::nullopt, dp::OperationalFreshness::stale);
    fixtures["stale"] = s;
  }
  fixtures["tenant-page-32"] = with_page(32);
  fixtures["submission-editor"] = with_submission(DesktopSubmissionOutcome::pending, std::nullopt);
  fixtures["submission-rejected"] = with_submission(DesktopSubmissionOutcome::rejected, "resource_invalid");
  fixtures["submission-unconfirmed"] = with_submission(DesktopSubmissionOutcome::unconfirmed, std::nullopt);

  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // The error code is not looked at here: if the directory cannot be made, opening the first file
  // fails and is reported below.
  std::filesystem::create_directories(dir, ec);
  for (const auto& [name, state] : fixtures) {
    // Existing files are overwritten, but a file whose fixture was renamed or dropped stays in the
    // directory. Binary mode keeps line ends the same everywhere.
    std::ofstream out(dir / (name + ".json"), std::ios::binary | std::ios::trunc);
    out << pretty(build_desktop_snapshot(state));
    // A stream that could not be opened stays failed through the write, so one check after it is
    // enough. Files written before the failure remain.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / (name + ".json")).c_str());
      return 1;
    }
  }
  return 0;
}
