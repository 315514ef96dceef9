/*
 * Keeps the stored management page, the reservations and the tracked submissions in step with what
 * the agent reports, and turns the state into the snapshot a page reads. A fetched page enters
 * through store_page, which first lets merge_page accept or refuse it and then settles the
 * submissions against the stored result. Resource events take the shorter way through
 * apply_resource_event, which leaves submissions alone. In the other direction
 * build_desktop_snapshot converts the view with project_ipc_view and then lays the bridge's own
 * flags over it. Projection generations give the order: for one subject, a page with a lower
 * generation never replaces a higher one.
 */
#include "bridge/bridge_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vpntolvek::bridge {

namespace {

using Auth = dp::ServiceAuthState;
using Lifecycle = dp::DralvexLifecycleState;

// Works on the wrapper structs that keep their variant in a member named value. T has to occur
// exactly once among the alternatives, otherwise the call does not compile.
template <class T, class V>
bool holds(const V& v) {
  return std::holds_alternative<T>(v.value);
}

// Keeps an absent counter apart from zero: no value stays empty, while 0 is turned into text like
// other numbers.
std::optional<std::string> decimal(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return decimal_text(*value);
}

DesktopActionDecision decision(const dp::ResourceManagementActionDecision& d) { return {d.allowed, d.reason}; }

// Stricter than same_subject_for_merge, because a change of kind alone counts as a difference
// here. After such a change merge_page still applies its generation rule, yet store_page forgets
// the submissions once the page is accepted. Two pages without a subject count as equal; one with
// and one without differ.
bool page_subjects_differ_fully(const std::optional<dp::ResourceManagementSubject>& a,
                                const std::optional<dp::ResourceManagementSubject>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  return a->subject_id != b->subject_id || a->agent_id != b->agent_id || a->endpoint_id != b->endpoint_id ||
         a->kind != b->kind;
}

// The result points into the page's own items, so it is valid only until that page is replaced or
// its items change. Null means the page does not list the id.
const dp::ResourceManagementItem* find_item(const dp::ResourceManagementPageV3& page, const base::Uuid& id) {
  for (const auto& item : page.items) {
    if (item.resource_id == id) return &item;
  }
  return nullptr;
}

// A key without an id equals a submission without a resource, so the same search answers for the
// create slot and for a single resource.
bool submissions_name(const BridgeState& state, const ResourceKey& key) {
  for (const auto& [id, s] : state.submissions) {
    if (s.resource == key) return true;
  }
  return false;
}

// The remote view is shown only to the Dralvex tenant it belongs to.
bool remote_visible(const DesktopIpcView& view, const DesktopRemoteView& remote) {
  // An authorized account hides the remote view before any contract is compared, even if the
  // lifecycle names the matching one.
  if (view.auth_state && holds<Auth::Authorized>(*view.auth_state)) return false;
  if (!view.dralvex_lifecycle) return false;
  const auto& state = view.dralvex_lifecycle->state.value;
  // Only Connected and Restricted supply a contract here. In the other lifecycle states it stays
  // empty and the result is false, whatever contract the remote view carries.
  std::optional<std::uint64_t> contract;
  if (auto* c = std::get_if<Lifecycle::Connected>(&state)) contract = c->contract_id;
  if (auto* r = std::get_if<Lifecycle::Restricted>(&state)) contract = r->contract_id;
  // The remote view already holds its contract as text, so the number is formatted the same way
  // before the two are compared.
  return contract && decimal_text(*contract) == remote.contract_id;
}

DesktopOperationalView project_operational(const dp::OperationalSnapshot& snapshot) {
  DesktopOperationalView out;
  out.machine_name = snapshot.machine_name;
  if (snapshot.local) {
    DesktopLocalView local;
    local.activation = std::string(base::variant_wire(snapshot.local->activation));
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          // Activated names its contract contract_id, while the two identity change states call it
          // observed_contract_id; both end in the same output member. The remaining activation
          // states leave that member at its default.
          if constexpr (std::is_same_v<A, dp::ActivationState::Activated>) {
            local.observed_contract_id = decimal_text(a.contract_id);
          } else if constexpr (std::is_same_v<A, dp::ActivationState::IdentityChangePending> ||
                               std::is_same_v<A, dp::ActivationState::IdentityChanged>) {
            local.observed_contract_id = decimal_text(a.observed_contract_id);
          }
        },
        snapshot.local->activation.value);
    local.resource_health = snapshot.local->resource_health;
    out.local = std::move(local);
  }
  out.transport.state = snapshot.transport.state;
  out.transport.last_error_category = snapshot.transport.last_error_category;
  if (snapshot.remote) {
    const auto& observation = *snapshot.remote;
    const auto& overview = observation.overview;
    DesktopRemoteView remote;
    remote.contract_id = decimal_text(overview.contract_id);
    remote.policy_generation = decimal_text(overview.policy_generation);
    // Recorded separately because route_ready below needs an address, and both the resource and
    // its address may be absent.
    bool has_address = false;
    if (overview.resource) {
      remote.resource_id = overview.resource->resource_id;
      remote.resource_status = overview.resource->status;
      if (overview.resource->address) {
        has_address = true;
        std::visit(
            [&](const auto& a) {
              using A = std::decay_t<decltype(a)>;
              if constexpr (std::is_same_v<A, tp::DralvexPublicAddressV1::Https>) {
                // The Https form passes on the host alone. The other branch needs both host and
                // port, so an alternative lacking either member would stop this from compiling.
                remote.address = DesktopPublicAddress{DesktopPublicAddress::Https{a.host}};
              } else {
                remote.address = DesktopPublicAddress{DesktopPublicAddress::Tcp{a.host, a.port}};
              }
            },
            overview.resource->address->value);
      }
    }
    remote.reason = overview.reason;
    // The reader refused every overview that fails its check, so a stored
    // one passes it.
    remote.route_ready = observation.route_ready && observation.freshness == dp::OperationalFreshness::current &&
                         snapshot.transport.state == dp::TransportState::connected && !overview.reason && has_address;
    remote.confirmed_at_unix_seconds = decimal_text(observation.confirmed_at_unix_seconds);
    remote.freshness = observation.freshness;
    out.remote = std::move(remote);
  }
  return out;
}

// Each alternative of the service state becomes its page counterpart, with times and ids as text.
// The last branch takes what is left and reads its code, so a new alternative that has a code
// member would silently come out as ReauthRequired.
DesktopAuthView project_auth_state(const Auth& auth) {
  DesktopAuthView out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Auth::Unauthenticated>) {
          out.value = DesktopAuthView::Entry{};
        } else if constexpr (std::is_same_v<S, Auth::Preparing>) {
          out.value = DesktopAuthView::Preparing{};
        } else if constexpr (std::is_same_v<S, Auth::Waiting>) {
          out.value = DesktopAuthView::Waiting{decimal_text(s.expires_at_unix_seconds)};
        } else if constexpr (std::is_same_v<S, Auth::Finalizing>) {
          out.value = DesktopAuthView::Finalizing{};
        } else if constexpr (std::is_same_v<S, Auth::Authorized>) {
          out.value = DesktopAuthView::Authorized{s.account_id.canonical()};
        } else if constexpr (std::is_same_v<S, Auth::RecoverableError>) {
          out.value = DesktopAuthView::RecoverableError{s.code, s.correlation_id.canonical()};
        } else {
          out.value = DesktopAuthView::ReauthRequired{s.code};
        }
      },
      auth.value);
  return out;
}

DesktopDralvexView project_dralvex_lifecycle(const dp::DralvexLifecycleSnapshot& lifecycle) {
  DesktopDralvexView out;
  out.revision = decimal_text(lifecycle.revision);
  using D = DesktopDralvexState;
  // Contract numbers are carried over just for the states that have one. The closing else reads a
  // code, so an added state with such a member would be shown as ActionRequired until it gets a
  // branch of its own.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Lifecycle::Inspecting>) out.state.value = D::Inspecting{};
        else if constexpr (std::is_same_v<S, Lifecycle::InstallationMissing>) out.state.value = D::InstallationMissing{};
        else if constexpr (std::is_same_v<S, Lifecycle::NotActivated>) out.state.value = D::NotActivated{};
        else if constexpr (std::is_same_v<S, Lifecycle::Unavailable>) out.state.value = D::Unavailable{};
        else if constexpr (std::is_same_v<S, Lifecycle::ReadyToConfirm>) out.state.value = D::ReadyToConfirm{decimal_text(s.contract_id)};
        else if constexpr (std::is_same_v<S, Lifecycle::EnrollmentPending>) out.state.value = D::EnrollmentPending{decimal_text(s.contract_id), s.cancellable};
        else if constexpr (std::is_same_v<S, Lifecycle::Connected>) out.state.value = D::Connected{decimal_text(s.contract_id)};
        else if constexpr (std::is_same_v<S, Lifecycle::Restricted>) out.state.value = D::Restricted{decimal_text(s.contract_id), s.reason};
        else if constexpr (std::is_same_v<S, Lifecycle::Cancelling>) out.state.value = D::Cancelling{};
        else if constexpr (std::is_same_v<S, Lifecycle::Disconnecting>) out.state.value = D::Disconnecting{};
        else if constexpr (std::is_same_v<S, Lifecycle::StandardAccountConflict>) out.state.value = D::StandardAccountConflict{};
        else out.state.value = D::ActionRequired{s.code};
      },
      lifecycle.state.value);
  return out;
}

DesktopResourceItem project_resource_item(const dp::ResourceManagementItem& item) {
  DesktopResourceItem out;
  out.resource_id = item.resource_id.canonical();
  out.display_name = item.display_name;
  out.description = item.description;
  out.intent = item.intent;
  out.generation = decimal_text(item.generation);
  out.desired_revision_number = decimal_text(item.desired_revision_number);
  // The current revision may be absent and then stays so, unlike the desired revision, which is
  // required.
  out.current_revision_number = decimal(item.current_revision_number);
  out.public_host = item.public_host;
  const auto& c = item.desired_configuration;
  // Both brace lists here fill their targets by position. Reordering members in the target
  // structs, or entries in these lists, could swap values of the same type without a compile
  // error, such as the pause and resume decisions.
  out.configuration = {decimal_text(c.revision_number), c.label, c.origin_scheme, c.origin_host, c.origin_port};
  out.actions = {decision(item.actions.edit_metadata), decision(item.actions.edit_route), decision(item.actions.pause),
                 decision(item.actions.resume),        decision(item.actions.delete_),    decision(item.actions.restore)};
  if (item.publication) out.publication = DesktopPublicationView{item.publication->public_state, item.publication->last_error_code};
  if (item.policy) out.policy = DesktopPolicyView{item.policy->status, item.policy->reason};
  if (item.current_deployment) out.deployment_status = item.current_deployment->lifecycle;
  // A restriction with another status than "pending_edge" gives false, the same as having no
  // restriction.
  out.restriction_pending = item.restriction && item.restriction->status == "pending_edge";
  return out;
}

}  // namespace

// A code without wire text falls back to "desktop_command_rejected", so an empty string is never
// passed on as the error.
DesktopError error_from_command_error(dp::CommandErrorCode code) {
  const std::string_view text = base::code_wire(code);
  return desktop_error(text.empty() ? std::string_view("desktop_command_rejected") : text);
}

void BridgeState::increment_sequence() {
  // Wrapping to 0 would give a newer snapshot a smaller number than the one before it, so the
  // counter stays at its maximum instead.
  if (sequence != std::numeric_limits<std::uint64_t>::max()) ++sequence;
}

std::uint64_t BridgeState::projection_generation() const { return page ? page->projection_generation : 0; }

// The kind is left out on purpose of this test: pages that differ only in kind are still ordered
// by generation. Two pages that both lack a subject count as the same.
bool same_subject_for_merge(const dp::ResourceManagementPageV3& a, const dp::ResourceManagementPageV3& b) {
  if (a.subject.has_value() != b.subject.has_value()) return false;
  if (!a.subject) return true;
  return a.subject->subject_id == b.subject->subject_id && a.subject->agent_id == b.subject->agent_id &&
         a.subject->endpoint_id == b.subject->endpoint_id;
}

// Decides whether the incoming page replaces the stored one and clears the bookkeeping it makes
// obsolete. The submissions are not touched here; store_page deals with them after a successful
// merge.
bool BridgeState::merge_page(dp::ResourceManagementPageV3 incoming) {
  if (page) {
    // Generations of different subjects are not compared, so a new subject's page is taken even at
    // a lower number. The selection, reservations and page request belonged to the old subject and
    // go with it.
    if (!same_subject_for_merge(*page, incoming)) {
      selected_resource_id.reset();
      reservations.clear();
      page_request.reset();
      needs_refresh = false;
      page = std::move(incoming);
      return true;
    }
    // An equal generation is accepted and replaces the page. With 7 stored, 6 is refused before
    // anything changes, while 7 and 8 go on.
    if (incoming.projection_generation < page->projection_generation) return false;
  }
  const std::uint64_t g = incoming.projection_generation;
  // A reservation lasts until a page newer than the one it was made against arrives. One made at
  // generation 5 survives another page at 5 and is released by 6.
  std::erase_if(reservations, [g](const auto& entry) { return entry.second.projection_generation < g; });
  // A page with an error ends the outstanding request whatever its generation. Without an error
  // the generation must have passed the one noted in the request, so a repeat of the old page does
  // not end it.
  if (incoming.error_code) {
    page_request.reset();
  } else if (page_request && g > page_request->projection_generation) {
    page_request.reset();
  }
  needs_refresh = false;
  page = std::move(incoming);
  return true;
}

// Matches on the request and not on the resource key, so if one request holds several keys, they
// are released together.
void BridgeState::release_reservations(const base::Uuid& request_id) {
  std::erase_if(reservations, [&](const auto& entry) { return entry.second.request_id == request_id; });
}

void BridgeState::apply_resource_event(const dp::ResourceDesktopEventV3& event) {
  using E = dp::ResourceDesktopEventV3;
  if (auto* p = std::get_if<E::ManagementPage>(&event.value)) {
    // The result is ignored: a refused page leaves the state as it was, and this path has nothing
    // further to do.
    merge_page(p->page);
  } else if (auto* a = std::get_if<E::OperationAccepted>(&event.value)) {
    release_reservations(a->request_id);
  } else if (auto* c = std::get_if<E::ManagementChanged>(&event.value)) {
    // Only marks the page as outdated; the new content has to arrive as a page. Without a stored
    // page the comparison is against 0, so generation 1 sets the flag and 0 does not.
    if (c->projection_generation > projection_generation()) needs_refresh = true;
  } else if (auto* r = std::get_if<E::CommandRejected>(&event.value)) {
    release_reservations(r->request_id);
    // The ids must match, because a rejection of some other command says nothing about the page
    // request still waiting.
    if (page_request && page_request->request_id == r->request_id) page_request.reset();
  }
}

void BridgeState::abandon_requests() {
  reservations.clear();
  page_request.reset();
}

bool BridgeState::is_reserved(const ResourceKey& key) const { return reservations.contains(key); }

void BridgeState::store_page(dp::ResourceManagementPageV3 incoming) {
  // Has to be worked out before merge_page, which overwrites the stored subject. The generation
  // below is copied early for the same reason, since incoming is moved from.
  const bool subject_changed = page && page_subjects_differ_fully(page->subject, incoming.subject);
  const std::uint64_t g = incoming.projection_generation;
  // A refused page must not settle submissions: its operations and generations are older than what
  // is stored.
  if (!merge_page(std::move(incoming))) return;
  if (subject_changed) last_submission.reset();
  const auto& stored = *page;

  // Each path through the body calls keep or drop exactly once and then moves on. Calling neither
  // would visit the same entry forever, calling both would skip one, and after drop the reference
  // s no longer refers to anything.
  for (auto it = submissions.begin(); it != submissions.end();) {
    auto& s = it->second;
    const auto keep = [&] { ++it; };
    const auto drop = [&] { it = submissions.erase(it); };
    if (subject_changed) {
      drop();
      continue;
    }
    // Without operation ids there is nothing to look for in the page, so the submission waits
    // until they are filled in.
    if (s.operation_ids.empty()) {
      keep();
      continue;
    }
    // Holds pointers into the stored page's pending operations, which stay put because the loop
    // changes only submissions and last_submission.
    std::vector<const dp::ResourcePendingOperationV3*> matched;
    for (const auto& id : s.operation_ids) {
      auto op = std::find_if(stored.pending_operations.begin(), stored.pending_operations.end(),
                             [&](const auto& o) { return o.operation_id == id; });
      if (op != stored.pending_operations.end()) matched.push_back(&*op);
    }
    // last_submission keeps its request id as canonical text, so the map key is converted before
    // comparing.
    const bool is_last = last_submission && last_submission->request_id == it->first.canonical();
    const auto any = [&](std::initializer_list<dp::ResourceOperationPhase> phases) {
      return std::any_of(matched.begin(), matched.end(), [&](const auto* op) {
        return std::find(phases.begin(), phases.end(), op->phase) != phases.end();
      });
    };
    const dp::ResourceManagementItem* item = s.resource ? find_item(stored, *s.resource) : nullptr;
    // When none of its operations is listed, a submission with an expected generation is judged by
    // the resource itself. Expecting 4, it is dropped once the item shows 5, and kept while the
    // item shows 4 or is not on the page.
    if (matched.empty() && s.expected_generation) {
      if (item && item->generation > *s.expected_generation) {
        drop();
      } else {
        keep();
      }
      continue;
    }
    using P = dp::ResourceOperationPhase;
    if (!s.expected_generation && any({P::rejected})) {
      if (is_last) {
        last_submission->outcome = DesktopSubmissionOutcome::rejected;
        // Cleared first so that a code from an earlier page cannot remain. The first rejected
        // operation that carries a result code then supplies the new one; if none does, it stays
        // empty.
        last_submission->code.reset();
        for (const auto* op : matched) {
          if (op->phase == P::rejected && op->result_code) {
            last_submission->code = op->result_code;
            break;
          }
        }
      }
      keep();
      continue;
    }
    if (is_last && any({P::requires_confirmation})) {
      last_submission->outcome = DesktopSubmissionOutcome::unconfirmed;
      keep();
      continue;
    }
    // Some operations are not on this page, so their phases are unknown. With two ids and one
    // match the submission waits, even if the matched one is finished.
    if (matched.size() < s.operation_ids.size()) {
      keep();
      continue;
    }
    // An operation still waiting for its result or receipt blocks completion. Where a generation
    // is expected, one that requires confirmation blocks it as well.
    if (s.expected_generation ? any({P::awaiting_result, P::awaiting_receipt, P::requires_confirmation})
                              : any({P::awaiting_result, P::awaiting_receipt})) {
      keep();
      continue;
    }
    if (s.expected_generation && s.resource && !item) {
      keep();
      continue;
    }
    // One settled page is not enough. The first notes its generation, and completion needs a later
    // page with a higher one: settled at 7, another page at 7 changes nothing and one at 8
    // completes it.
    if (!s.seen) {
      s.seen = true;
      s.projection_generation = g;
      keep();
      continue;
    }
    if (s.projection_generation >= g) {
      keep();
      continue;
    }
    // The newest submission keeps its entry so that its outcome can still be reported, while other
    // completed ones are removed.
    if (is_last) {
      last_submission->outcome = DesktopSubmissionOutcome::applied;
      last_submission->code.reset();
      keep();
      continue;
    }
    drop();
  }
}

// After a disconnect just one submission can remain: the last one, and only if operation ids were
// recorded for it. Those ids let a later store_page find its operations again.
void BridgeState::retain_submissions_on_disconnect() {
  std::erase_if(submissions, [&](const auto& entry) {
    const bool last = last_submission && last_submission->request_id == entry.first.canonical();
    return !(last && !entry.second.operation_ids.empty());
  });
}

DesktopResourcesView project_management_page(const dp::ResourceManagementPageV3& page) {
  DesktopResourcesView out;
  out.online = page.online;
  out.capable = page.capable;
  out.projection_generation = decimal_text(page.projection_generation);
  out.confirmed_at_unix_seconds = decimal(page.confirmed_at_unix_seconds);
  if (page.subject) {
    out.subject_kind = page.subject->kind;
    out.subject_id = page.subject->subject_id;
  }
  if (page.namespace_) {
    const auto& ns = *page.namespace_;
    out.namespace_ = DesktopNamespaceView{decimal_text(ns.generation), decimal(ns.current_revision_number),
                                          decimal_text(ns.desired_revision_number), ns.current_label, ns.desired_label,
                                          ns.transition_phase};
  }
  // Offered only while no namespace exists; once the page carries one, the presence of the URL no
  // longer matters.
  out.can_configure_namespace = page.namespace_configuration_url.has_value() && !page.namespace_.has_value();
  if (page.create_action) out.create_action = decision(*page.create_action);
  out.items.reserve(page.items.size());
  for (const auto& item : page.items) out.items.push_back(project_resource_item(item));
  out.next_cursor = page.next_cursor;
  out.pending_operations.reserve(page.pending_operations.size());
  for (const auto& op : page.pending_operations) {
    out.pending_operations.push_back({op.operation_id.canonical(), op.phase, op.result_code});
  }
  out.error_code = page.error_code;
  return out;
}

DesktopSnapshot project_ipc_view(std::uint64_t sequence, const DesktopIpcView& view) {
  DesktopSnapshot out;
  // The update flag and the operational part are withheld unless the agent is connected. Sign-in
  // state, lifecycle and resources are shown from the view in any availability.
  const bool connected = view.availability == DesktopAvailability::Connected;
  out.sequence = decimal_text(sequence);
  out.availability = std::string(ipc_client::availability_text(view.availability));
  out.desktop_update_available = connected && view.desktop_update_available;
  if (connected && view.operational_snapshot) {
    out.operational = project_operational(*view.operational_snapshot);
    // The remote part is projected first and removed again if it does not belong to the tenant,
    // which leaves the local and transport parts in place.
    if (out.operational->remote && !remote_visible(view, *out.operational->remote)) out.operational->remote.reset();
  }
  if (view.auth_state) out.auth = project_auth_state(*view.auth_state);
  if (view.dralvex_lifecycle) out.dralvex = project_dralvex_lifecycle(*view.dralvex_lifecycle);
  if (view.management_page) out.resources = project_management_page(*view.management_page);
  return out;
}

DesktopSnapshot build_desktop_snapshot(const BridgeState& state) {
  DesktopSnapshot out = project_ipc_view(state.sequence, state.view);
  out.request_pending = state.pending_request.has_value();
  out.notice = state.notice;
  // Resources exist only if the view holds a management page, which is what permits reading that
  // page without a check further down.
  if (out.resources) {
    auto& r = *out.resources;
    if (state.last_submission) {
      r.last_submission = DesktopSubmissionView{state.last_submission->request_id, state.last_submission->outcome,
                                                state.last_submission->code};
    }
    if (state.selected_resource_id) r.selected_resource_id = state.selected_resource_id->canonical();
    // Either a page request or a running fetch shows as one pending refresh.
    r.refresh_pending = state.page_request.has_value() || state.page_fetch.has_value();
    r.needs_refresh = state.needs_refresh;
    // The create slot is busy from the reservation until the tracked submission is gone, so both
    // records are consulted. Items below follow the same rule.
    r.create_pending = state.is_reserved(std::nullopt) || submissions_name(state, std::nullopt);
    const auto& items = state.view.management_page->items;
    // The projection keeps the order of the source items, so index i names the same resource in
    // both lists. The source is used because it still has the id as a UUID, which the keys need.
    for (std::size_t i = 0; i < r.items.size() && i < items.size(); ++i) {
      const ResourceKey key = items[i].resource_id;
      r.items[i].pending = state.is_reserved(key) || submissions_name(state, key);
    }
  }
  return out;
}

}  // namespace vpntolvek::bridge
