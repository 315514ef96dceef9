/*
 * Keeps one BridgeState, guarded by the core mutex, in step with both the agent link and the
 * windows, and sends a fresh snapshot to the windows when it changes. Inward, apply_change takes
 * the client's view, settles waiting requests against it and emits the result. Outward, execute
 * lets decide check an action, record it and queue its command, while refresh_tick asks for pages
 * when submitted work is still open. Addresses are not opened on the spot: they are parked in
 * pending_open, and a task posted after each snapshot lets perform_pending_open take them.
 * Snapshots are built under the lock and emitted after it is released, since that later task takes
 * the same lock.
 */
#include "bridge/desktop_bridge.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "bridge/resource_form.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::bridge {

namespace {

using Auth = dp::ServiceAuthState;
using Lifecycle = dp::DralvexLifecycleState;
using Event = dp::DesktopEvent;
using ResourceEvent = dp::ResourceDesktopEventV3;
using Command = dp::DesktopCommand;
using ResourceCommand = dp::ResourceDesktopCommandV3;
using ipc_client::SubmitError;

// An empty optional gives false, so a state that is not yet known matches none of the listed
// alternatives.
template <class... T, class V>
bool holds_any(const std::optional<V>& v) {
  return v && (std::holds_alternative<T>(v->value) || ...);
}

// The once-only cell the change notifier reads: empty until start has the
// worker's handle, and then never changed.
// The view is held weakly: the view owns the notifier that owns the cell.
struct HandleCell {
  // Guards both fields below: start fills them while the notifier may already be reading them.
  std::mutex mutex;
  std::optional<ipc_client::CommandSender> commands;
  std::weak_ptr<ipc_client::DesktopIpcState> state;
};

// Works in a fixed order: plain view fields, desktop events, requests settled by the resulting
// sign-in state, then the page and the resource events. Later steps rely on what earlier ones
// left, so they cannot be swapped freely. The core mutex must not be held by the caller, as it is
// taken here and is not recursive.
void apply_change(const IpcClientHandle& handle, DesktopBridge::Core& core, const DesktopBridge::SnapshotEmitter& emit) {
  DesktopSnapshot snapshot;
  {
    std::lock_guard lock(core.mutex);
    BridgeState& s = core.state;
    // Taken under the core lock, so two calls on different threads apply their views in the order
    // in which they took them.
    DesktopIpcView taken = handle.state->take_view();
    const bool connected = taken.availability == DesktopAvailability::Connected;
    s.view.availability = taken.availability;
    // Operational data counts only while connected and is dropped with the link. The sign-in state
    // and the lifecycle below are kept instead.
    s.view.operational_snapshot = connected ? std::move(taken.operational_snapshot) : std::nullopt;
    // Only a flip of this flag can re-arm the hand-over; a view that repeats the same value leaves
    // update_handoff_started alone.
    if (taken.desktop_update_available != s.view.desktop_update_available) {
      // A version the hand-over was already tried for in this process does
      // not get a second attempt.
      const bool tried = taken.last_agent_binary_version &&
                         s.handoff_tried_versions.contains(*taken.last_agent_binary_version);
      // With no known agent version, tried is false and the flag is cleared.
      if (!tried) s.update_handoff_started = false;
    }
    s.view.desktop_update_available = taken.desktop_update_available;
    s.view.resource_management = taken.resource_management;
    s.view.last_agent_binary_version = taken.last_agent_binary_version;
    s.view.last_failure = taken.last_failure;
    // An absent value means no news, so the last known state stays. The same holds for the
    // lifecycle on the next line.
    if (taken.auth_state) s.view.auth_state = std::move(taken.auth_state);
    if (taken.dralvex_lifecycle) s.view.dralvex_lifecycle = std::move(taken.dralvex_lifecycle);

    // Read before the event loop, which may clear pending_request.
    const bool sign_in_pending = s.pending_request && s.pending_request->kind == AgentRequestKind::SignIn;
    // Tells the outcome of a new sign-in from the state it started in. Take a login begun in
    // RecoverableError: saved_auth holds that error, so views that repeat it give moved = false
    // and do not end the request. When the state turns to Preparing, moved is true and saved_auth
    // is cleared, so a later RecoverableError counts as the result.
    const bool moved = !(sign_in_pending && s.saved_auth && s.saved_auth == s.view.auth_state);
    if (moved) s.saved_auth.reset();
    // True once the sign-in has passed the stage where a browser address is of use. Finalizing
    // belongs here although the request itself stays pending through it.
    const bool finished = connected && moved &&
                          holds_any<Auth::Finalizing, Auth::Authorized, Auth::RecoverableError, Auth::ReauthRequired>(
                              s.view.auth_state);
    std::optional<url::Url> open_address;

    if (connected) {
      // Matches on both id and kind, so a late reply to an earlier request cannot clear the one
      // now waiting.
      const auto pending_is = [&](const base::Uuid& id, std::initializer_list<AgentRequestKind> kinds) {
        if (!s.pending_request || s.pending_request->request_id != id) return false;
        for (auto k : kinds) {
          if (s.pending_request->kind == k) return true;
        }
        return false;
      };
      const std::initializer_list<AgentRequestKind> kSignOut{AgentRequestKind::CancelSignIn, AgentRequestKind::Logout};
      for (const auto& event : taken.events) {
        std::visit(
            [&](const auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, Event::StateSnapshot>) {
                // A state snapshot settles only cancel and logout. A sign-in needs more than a
                // reply: an address to open, or a state that ends it.
                if (pending_is(e.request_id, kSignOut)) s.pending_request.reset();
              } else if constexpr (std::is_same_v<E, Event::StateChanged>) {
                // A change that carries no request id was not caused by a request and settles
                // nothing here. The states are still checked after the loop.
                if (e.request_id && pending_is(*e.request_id, kSignOut)) s.pending_request.reset();
              } else if constexpr (std::is_same_v<E, Event::DralvexLifecycleSnapshot>) {
                if (pending_is(e.request_id, {AgentRequestKind::DralvexLifecycle})) s.pending_request.reset();
              } else if constexpr (std::is_same_v<E, Event::DralvexStateChanged>) {
                if (e.request_id && pending_is(*e.request_id, {AgentRequestKind::DralvexLifecycle})) {
                  s.pending_request.reset();
                }
              } else if constexpr (std::is_same_v<E, Event::LoginStarted>) {
                // The address is only stored here, because the state that permits opening it is
                // judged after the loop. Once the sign-in is finished a late address is ignored,
                // and one that does not parse leaves the stored value as it was.
                if (!finished && pending_is(e.request_id, {AgentRequestKind::SignIn})) {
                  auto address = url::Url::parse_absolute(e.authorization_url);
                  if (address) s.sign_in_address = std::move(*address);
                }
              } else if constexpr (std::is_same_v<E, Event::CommandRejected>) {
                // A rejection ends the request whatever its kind, so only the id is compared.
                if (s.pending_request && s.pending_request->request_id == e.request_id) {
                  s.pending_request.reset();
                  s.notice = error_from_command_error(e.code);
                }
              }
            },
            event.value);
      }
      // After the events, with the sign-in state they left.
      if (holds_any<Auth::Preparing, Auth::Waiting>(s.view.auth_state) && s.pending_request &&
          s.pending_request->kind == AgentRequestKind::SignIn && s.sign_in_address) {
        open_address = *s.sign_in_address;
        // Clearing the request also keeps the next view from opening the same address again.
        s.pending_request.reset();
      } else if (s.pending_request) {
        const auto& p = *s.pending_request;
        switch (p.kind) {
          case AgentRequestKind::CancelSignIn:
          case AgentRequestKind::Logout:
            // The state alone is enough to end a sign-out, even if no event with the matching id
            // was seen.
            if (holds_any<Auth::Unauthenticated, Auth::ReauthRequired>(s.view.auth_state)) s.pending_request.reset();
            break;
          case AgentRequestKind::SignIn:
            // Without moved, a retry begun in RecoverableError or ReauthRequired would be ended at
            // once by the very state it started from.
            if (moved && holds_any<Auth::Authorized, Auth::RecoverableError, Auth::ReauthRequired>(s.view.auth_state)) {
              s.pending_request.reset();
            }
            break;
          case AgentRequestKind::DralvexLifecycle:
            // The revision was noted when the request was queued. Asked at revision 7 and now at
            // 8, the lifecycle has changed and the request is done. If no lifecycle was known
            // then, there is nothing to compare, and the request waits for an event with its id.
            if (s.view.dralvex_lifecycle && p.revision_known && s.view.dralvex_lifecycle->revision != p.revision) {
              s.pending_request.reset();
            }
            break;
        }
      }
      if (finished) {
        s.sign_in_address.reset();
        // Only an address parked for sign-in is dropped; one for a resource or the namespace may
        // still open.
        if (s.pending_open && s.pending_open->sign_in) s.pending_open.reset();
      }
    } else {
      // The link went before an answer came, so the submission can be called neither accepted nor
      // rejected.
      if (s.last_submission && s.last_submission->outcome == DesktopSubmissionOutcome::pending) {
        s.last_submission->outcome = DesktopSubmissionOutcome::unconfirmed;
      }
      // No reply can be expected over a lost link. Left in place, pending_request and page_fetch
      // would make decide refuse new requests after a reconnect.
      s.pending_request.reset();
      s.abandon_requests();
      s.retain_submissions_on_disconnect();
      s.page_fetch.reset();
      s.sign_in_address.reset();
      s.pending_open.reset();
    }

    // The view holds the last page the agent sent until the link goes; it
    // is stored again only when it differs from the stored one, so that an
    // unrelated change does not count as a fresh page.
    if (taken.management_page && taken.management_page != s.page) s.store_page(std::move(*taken.management_page));

    for (const auto& event : taken.resource_events) {
      if (auto* p = std::get_if<ResourceEvent::ManagementPage>(&event.value)) {
        // An empty page_fetch equals no id, so a page that was not asked for through it clears
        // nothing.
        if (s.page_fetch == p->request_id) s.page_fetch.reset();
        s.store_page(p->page);
      } else if (auto* a = std::get_if<ResourceEvent::OperationAccepted>(&event.value)) {
        if (auto it = s.submissions.find(a->request_id); it != s.submissions.end()) {
          // refresh_tick holds back while a tracked submission has no operation ids, so storing
          // them here is what lets polling go on.
          it->second.operation_ids = a->operation_ids;
        }
        s.apply_resource_event(event);
      } else if (std::holds_alternative<ResourceEvent::ManagementChanged>(event.value)) {
        s.apply_resource_event(event);
      } else if (auto* r = std::get_if<ResourceEvent::CommandRejected>(&event.value)) {
        const DesktopError error = error_from_command_error(r->code);
        // The last submission keeps its id as text, hence the comparison with the canonical form.
        if (s.last_submission && s.last_submission->request_id == r->request_id.canonical()) {
          s.last_submission->outcome = DesktopSubmissionOutcome::rejected;
          s.last_submission->code = error.code;
        }
        if (s.page_fetch == r->request_id) {
          s.page_fetch.reset();
          s.notice = error;
        }
        // The erase tells whether the rejection was for a tracked submission. The notice is
        // settled before apply_resource_event runs, on page_request as it stood when the rejection
        // came in.
        const bool removed = s.submissions.erase(r->request_id) > 0;
        if (removed || s.page_request) s.notice = error;
        s.apply_resource_event(event);
      }
    }
    // Copied from the stored page, not from the taken view, so that pages delivered as events are
    // included.
    s.view.management_page = s.page;
    // One step per call, however many events were applied. OpenDralvex is checked against this
    // number.
    s.increment_sequence();
    // The two flags are sign_in and dralvex_access; perform_pending_open uses them to decide what
    // to check again. An address already parked is replaced.
    if (open_address) s.pending_open = PendingBrowserOpen{std::move(*open_address), true, false};
    snapshot = build_desktop_snapshot(s);
  }
  emit(snapshot);
}

// Pushes the snapshot to every window, then lets the event loop open a
// pending address and check the hand-over.
void emit_desktop_snapshot(const std::shared_ptr<ShellPort>& shell,
                           const std::shared_ptr<std::weak_ptr<DesktopBridge>>& bridge, const DesktopSnapshot& snapshot) {
  // Serialized once, so every window gets the same text.
  const std::string text = serialize(snapshot);
  for (const auto& label : shell->window_labels()) {
    // A window that cannot be reached is reported and the loop goes on to the others.
    if (auto failure = shell->emit(label, kSnapshotEvent, text)) report_snapshot_emit_failure(*failure);
  }
  // A loop that has ended takes no task; nothing further happens then.
  // The task is the shell's to keep, so it holds the shell only weakly.
  std::weak_ptr<ShellPort> weak_shell = shell;
  (void)shell->post([bridge, weak_shell] {
    // The slot holds the bridge weakly. A task that runs after the bridge is gone skips the open
    // but still calls after_snapshot.
    if (auto b = bridge->lock()) b->perform_pending_open();
    if (auto s = weak_shell.lock()) s->after_snapshot();
  });
}

std::expected<void, DesktopError> refuse(std::string_view code) { return std::unexpected(desktop_error(code)); }

}  // namespace

void report_snapshot_emit_failure(std::string_view failure) {
  std::fputs(fmt::format("desktop_snapshot_emit_failed: {}\n", failure).c_str(), stderr);
}

std::string serialize(const ActionResult& result) {
  json::Writer w;
  w.begin_object();
  w.key("requestId");
  w.string(result.request_id);
  w.end_object();
  return w.take();
}

// Gives the address only when the lifecycle, the local activation, the transport and the remote
// overview all agree; the first one missing ends in the same error. Reads the state without
// locking, so the caller holds the core mutex. decide calls it when the user asks and
// perform_pending_open calls it again just before opening.
std::expected<url::Url, DesktopError> dralvex_access_url(const BridgeState& s) {
  const auto unavailable = std::unexpected(desktop_error("dralvex_access_unavailable"));
  if (s.view.availability != DesktopAvailability::Connected || s.pending_request || s.exiting) return unavailable;
  if (!s.view.dralvex_lifecycle) return unavailable;
  auto* connected = std::get_if<Lifecycle::Connected>(&s.view.dralvex_lifecycle->state.value);
  if (!connected) return unavailable;
  // This id is the yardstick for the two other sources. With lifecycle and activation at contract
  // 5 but an overview still at 4, the answer is unavailable, so an address of another contract is
  // not handed out.
  const std::uint64_t contract = connected->contract_id;
  if (!s.view.operational_snapshot) return unavailable;
  const auto& op = *s.view.operational_snapshot;
  if (!op.local) return unavailable;
  auto* activated = std::get_if<dp::ActivationState::Activated>(&op.local->activation.value);
  if (!activated || activated->contract_id != contract || op.local->resource_health != dp::ResourceHealth::reachable) {
    return unavailable;
  }
  if (op.transport.state != dp::TransportState::connected) return unavailable;
  if (!op.remote) return unavailable;
  const auto& remote = *op.remote;
  // An overview that is not current is refused even when it carries an address.
  if (!remote.route_ready || remote.freshness != dp::OperationalFreshness::current) return unavailable;
  if (remote.overview.contract_id != contract || remote.overview.reason) return unavailable;
  if (!remote.overview.resource || remote.overview.resource->status != tp::DralvexBaseResourceStatus::available ||
      !remote.overview.resource->address) {
    return unavailable;
  }
  std::string text;
  if (auto* https = std::get_if<tp::DralvexPublicAddressV1::Https>(&remote.overview.resource->address->value)) {
    text = fmt::format("https://{}/dralvex", https->host);
  } else {
    // std::get throws if the address is of neither kind, so a new kind of address needs a branch
    // of its own here.
    const auto& tcp = std::get<tp::DralvexPublicAddressV1::Tcp>(remote.overview.resource->address->value);
    text = fmt::format("http://{}:{}/dralvex", tcp.host, tcp.port);
  }
  auto address = url::Url::parse(text);
  if (!address) return std::unexpected(desktop_error(browser::kUnsafeUrl));
  return std::move(*address);
}

// Leaves the bridge without a client and an emitter; attach and start each add them before handing
// it out.
std::shared_ptr<DesktopBridge> DesktopBridge::assemble(BridgeOptions options) {
  std::shared_ptr<DesktopBridge> bridge(new DesktopBridge());
  bridge->options_ = std::move(options);
  bridge->core_ = std::make_shared<Core>();
  return bridge;
}

namespace {

// The emitter reaches the bridge through a weak pointer in the slot, so holding the emitter, even
// from the bridge itself, does not keep the bridge alive.
std::shared_ptr<DesktopBridge::SnapshotEmitter> make_emitter(std::shared_ptr<ShellPort> shell,
                                                             std::shared_ptr<std::weak_ptr<DesktopBridge>> slot) {
  return std::make_shared<DesktopBridge::SnapshotEmitter>(
      [shell = std::move(shell), slot = std::move(slot)](const DesktopSnapshot& snapshot) {
        emit_desktop_snapshot(shell, slot, snapshot);
      });
}

}  // namespace

// Uses a client that already exists and starts no worker, so shutdown has nothing to stop. No
// notifier is set up either: later changes of the client are taken in when apply_ipc_state is
// called.
std::shared_ptr<DesktopBridge> DesktopBridge::attach(BridgeOptions options, IpcClientHandle handle) {
  auto bridge = assemble(std::move(options));
  auto slot = std::make_shared<std::weak_ptr<DesktopBridge>>(bridge);
  // There is no notifier here to keep the emitter alive, so the bridge owns it; emitter_ itself is
  // only a weak reference.
  bridge->emitter_owner_ = make_emitter(bridge->options_.shell, slot);
  bridge->emitter_ = bridge->emitter_owner_;
  bridge->client_ = std::move(handle);
  bridge->apply_ipc_state();
  return bridge;
}

// The notifier has to exist before the state, the state before the worker, and the worker before
// its command sender. The cell breaks this circle: the notifier is built around an empty cell,
// which is filled once the worker runs.
std::expected<std::shared_ptr<DesktopBridge>, DesktopError> DesktopBridge::start(BridgeOptions options,
                                                                                 ipc_client::IpcClientSettings settings) {
  auto bridge = assemble(std::move(options));
  auto slot = std::make_shared<std::weak_ptr<DesktopBridge>>(bridge);
  auto emitter = make_emitter(bridge->options_.shell, slot);
  auto cell = std::make_shared<HandleCell>();
  auto core = bridge->core_;
  // Holds the core and the emitter but not the bridge, so a notification that comes while the
  // bridge is being destroyed still finds a live state to work on.
  auto notifier = [cell, core, emitter] {
    std::optional<IpcClientHandle> handle;
    {
      // The handle is copied out under this lock and used after it is released, so the cell lock
      // and the core lock are not held together. The copy also keeps the client state alive for
      // the length of the call.
      std::lock_guard lock(cell->mutex);
      auto state = cell->state.lock();
      if (cell->commands && state) handle = IpcClientHandle{*cell->commands, std::move(state)};
    }
    if (handle) apply_change(*handle, *core, *emitter);
  };
  auto state = std::make_shared<ipc_client::DesktopIpcState>(std::move(notifier));
  try {
    bridge->worker_.emplace(ipc_client::IpcWorker::start(state, std::move(settings)));
  } catch (const std::system_error&) {
    // The failed bridge is dropped here with no worker in it; the caller gets only the error.
    return std::unexpected(desktop_error("desktop_worker_start_failed"));
  }
  IpcClientHandle handle{bridge->worker_->commands(), state};
  {
    std::lock_guard lock(cell->mutex);
    cell->commands = handle.commands;
    cell->state = handle.state;
  }
  bridge->client_ = handle;
  // Ownership stays with the notifier inside the client state. When that is gone, publish finds no
  // emitter and sends nothing.
  bridge->emitter_ = emitter;
  // Picks up whatever the client reported before the cell was filled, since the notifier did
  // nothing with those calls. It also gives the windows their first snapshot.
  apply_change(handle, *core, *emitter);
  return bridge;
}

// A bridge destroyed without `shutdown` gives its worker up (see IpcWorker).
DesktopBridge::~DesktopBridge() = default;

// Does nothing when the emitter is gone or no client is set.
void DesktopBridge::apply_ipc_state() {
  auto emitter = emitter_.lock();
  if (!emitter || !client_) return;
  apply_change(*client_, *core_, *emitter);
}

// Call this without the core mutex held, since the posted follow-up task takes it.
void DesktopBridge::publish(const DesktopSnapshot& snapshot) const {
  if (auto emitter = emitter_.lock()) (*emitter)(snapshot);
}

// Reading does not move the sequence, so a window may ask as often as it likes without making its
// own actions stale.
DesktopSnapshot DesktopBridge::current_snapshot() const {
  std::lock_guard lock(core_->mutex);
  return build_desktop_snapshot(core_->state);
}

// From here on no editor can be opened, no Dralvex address is given out and refresh_tick stays
// idle. An address not yet opened is dropped. The worker keeps running until shutdown.
void DesktopBridge::request_exit() {
  std::lock_guard lock(core_->mutex);
  core_->state.exiting = true;
  core_->state.pending_open.reset();
}

std::expected<void, DesktopError> DesktopBridge::shutdown() {
  std::optional<ipc_client::IpcWorker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    // Moving the worker out lets stop run without the lock held and makes the call repeatable: a
    // second one finds no worker and reports success.
    worker.swap(worker_);
  }
  if (!worker) return {};
  if (!worker->stop()) return refuse("desktop_worker_shutdown_failed");
  return {};
}

namespace {

// Takes back what decide or refresh_tick recorded for this id before the queue refused it. A full
// queue removes only the entries of this id, while a closed one is handled like a lost link and
// clears all waiting requests. The sequence has already moved once for the attempt and moves again
// here, for example from 10 to 11 to 12. The caller holds the core mutex.
void record_submit_failure(BridgeState& s, const base::Uuid& id, bool closed) {
  if (closed) {
    s.view.availability = DesktopAvailability::ServiceUnavailable;
    s.pending_request.reset();
    s.abandon_requests();
    if (s.last_submission && s.last_submission->outcome == DesktopSubmissionOutcome::pending) {
      s.last_submission->outcome = DesktopSubmissionOutcome::unconfirmed;
    }
    s.retain_submissions_on_disconnect();
    s.page_fetch.reset();
    s.sign_in_address.reset();
    s.pending_open.reset();
  }
  if (s.pending_request && s.pending_request->request_id == id) s.pending_request.reset();
  if (s.page_request && s.page_request->request_id == id) s.page_request.reset();
  if (s.page_fetch == id) s.page_fetch.reset();
  s.release_reservations(id);
  s.submissions.erase(id);
  // execute returns this notice as its error, so it must be set on both paths.
  s.notice = desktop_error(closed ? "desktop_worker_stopped" : "desktop_queue_full");
  s.increment_sequence();
}

// Success also means that s.page is set; callers dereference it afterwards without a test of their
// own.
std::expected<void, DesktopError> check_management_available(const BridgeState& s) {
  if (!s.page) return refuse("resource_projection_unavailable");
  if (!s.view.resource_management || !s.page->online || !s.page->capable) return refuse("resource_management_unavailable");
  return {};
}

std::expected<std::uint64_t, DesktopError> read_generation(std::string_view text) {
  auto value = parse_generation(text);
  if (!value) return std::unexpected(desktop_error(kInvalidGeneration));
  return *value;
}

}  // namespace

// The result has three meanings. An error means the action was refused and nothing was queued. A
// SubmitError means the action was recorded but the queue did not take it, so the caller must run
// record_submit_failure. An empty value means it was carried out. Expects the core mutex to be
// held throughout.
std::expected<std::optional<SubmitError>, DesktopError> DesktopBridge::decide(const DesktopAction& action,
                                                                             const base::Uuid& id, BridgeState& s) {
  using A = DesktopAction;
  using Result = std::expected<std::optional<SubmitError>, DesktopError>;
  const auto log = [&](std::string line) {
    if (options_.log) options_.log(line);
  };
  // Refuses an action based on an older page than the stored one. If the window sends 12 and the
  // page is at 13, the pair is logged and the action is stale.
  const auto check_projection_generation = [&](std::string_view text) -> std::expected<std::uint64_t, DesktopError> {
    auto available = check_management_available(s);
    if (!available) return std::unexpected(available.error());
    auto value = read_generation(text);
    if (!value) return value;
    if (*value != s.page->projection_generation) {
      log(fmt::format("desktop_resource_stale stage=bridge_projection expected={} observed={}", *value,
                      s.page->projection_generation));
      return std::unexpected(desktop_error("resource_projection_stale"));
    }
    return value;
  };
  // The returned pointer leads into s.page->items, so it is good only while the lock is held and
  // the page is not replaced. An unknown resource and an outdated generation give different
  // errors.
  const auto find_current_resource = [&](const base::Uuid& resource,
                                         std::uint64_t expected) -> std::expected<const dp::ResourceManagementItem*, DesktopError> {
    auto available = check_management_available(s);
    if (!available) return std::unexpected(available.error());
    for (const auto& item : s.page->items) {
      if (item.resource_id != resource) continue;
      if (item.generation != expected) {
        log(fmt::format("desktop_resource_stale stage=bridge_resource expected={} observed={}", expected, item.generation));
        return std::unexpected(desktop_error("resource_projection_stale"));
      }
      return &item;
    }
    return std::unexpected(desktop_error("resource_unavailable"));
  };
  // Checks of an agent request; the queueing happens once all passed.
  std::optional<Command> command;
  std::optional<ResourceCommand> resource_command;
  std::optional<AgentRequestKind> kind;
  // Two levels of emptiness matter here. An unset reserve_key means the action reserves nothing,
  // while a set one that holds an empty key stands for a create, which has no resource id yet.
  std::optional<ResourceKey> reserve_key;
  bool page_request = false;
  std::optional<PendingBrowserOpen> open;

  const auto begin_agent_request = [&](Command c, AgentRequestKind k) -> std::expected<void, DesktopError> {
    // One agent request waits at a time, whatever its kind.
    if (s.pending_request) return refuse("desktop_request_pending");
    command = std::move(c);
    kind = k;
    return {};
  };
  const auto reserve_submission = [&](const ResourceKey& key) -> std::expected<void, DesktopError> {
    // A resource is busy if it has either a reservation or a tracked submission, so both are
    // searched. For a create the key is empty, which allows one create in flight at a time.
    if (s.reservations.contains(key)) return refuse("desktop_request_pending");
    for (const auto& [sid, sub] : s.submissions) {
      if (sub.resource == key) return refuse("desktop_request_pending");
    }
    reserve_key = key;
    return {};
  };

  std::expected<void, DesktopError> checked = std::visit(
      [&](const auto& a) -> std::expected<void, DesktopError> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::SetResourceEditorOpen>) {
          if (a.open) {
            // One editor may be open at a time; opening the same id again is accepted. A close
            // from any other editor is accepted too but changes nothing.
            if (s.exiting || s.update_handoff_started || (s.open_editor && *s.open_editor != a.editor_id)) {
              return refuse("desktop_action_unavailable");
            }
            s.open_editor = a.editor_id;
          } else if (s.open_editor == a.editor_id) {
            s.open_editor.reset();
          }
          return {};
        } else if constexpr (std::is_same_v<T, A::BeginLogin>) {
          // Tested ahead of the reset below, so a refused login does not lose the address of a
          // sign-in under way.
          if (s.pending_request) return refuse("desktop_request_pending");
          if (!holds_any<Auth::Unauthenticated, Auth::RecoverableError, Auth::ReauthRequired>(s.view.auth_state)) {
            return refuse("desktop_action_unavailable");
          }
          s.sign_in_address.reset();
          return begin_agent_request(Command{Command::BeginStandardLogin{id}}, AgentRequestKind::SignIn);
        } else if constexpr (std::is_same_v<T, A::ReopenLogin>) {
          if (!holds_any<Auth::Waiting>(s.view.auth_state)) return refuse("desktop_action_unavailable");
          s.sign_in_address.reset();
          return begin_agent_request(Command{Command::ReopenLogin{id}}, AgentRequestKind::SignIn);
        } else if constexpr (std::is_same_v<T, A::CancelLogin>) {
          if (!holds_any<Auth::Preparing, Auth::Waiting>(s.view.auth_state)) return refuse("desktop_action_unavailable");
          // A waiting sign-in gives way to its own cancellation, otherwise begin_agent_request
          // would refuse. A waiting request of another kind still blocks the cancel.
          if (s.pending_request && s.pending_request->kind == AgentRequestKind::SignIn) s.pending_request.reset();
          s.sign_in_address.reset();
          // Without this the browser could still open for a sign-in the user has just cancelled.
          if (s.pending_open && s.pending_open->sign_in) s.pending_open.reset();
          return begin_agent_request(Command{Command::CancelLogin{id}}, AgentRequestKind::CancelSignIn);
        } else if constexpr (std::is_same_v<T, A::Logout>) {
          if (!holds_any<Auth::Authorized>(s.view.auth_state)) return refuse("desktop_action_unavailable");
          return begin_agent_request(Command{Command::LogoutStandardAccount{id}}, AgentRequestKind::Logout);
        } else if constexpr (std::is_same_v<T, A::InspectDralvex>) {
          // An unknown sign-in state passes this check, since holds_any is false for an empty
          // value.
          if (holds_any<Auth::Preparing, Auth::Waiting, Auth::Finalizing, Auth::Authorized>(s.view.auth_state)) {
            return refuse("desktop_action_unavailable");
          }
          return begin_agent_request(Command{Command::InspectDralvex{id}}, AgentRequestKind::DralvexLifecycle);
        } else if constexpr (std::is_same_v<T, A::ConfirmDralvex> || std::is_same_v<T, A::CancelDralvex> ||
                             std::is_same_v<T, A::DisconnectDralvex>) {
          if (!s.view.dralvex_lifecycle) return refuse("dralvex_snapshot_unavailable");
          auto revision = read_generation(a.expected_revision);
          if (!revision) return std::unexpected(revision.error());
          // The user decided on the lifecycle as shown. If it has moved on, say from revision 3 to
          // 4, the decision no longer applies.
          if (*revision != s.view.dralvex_lifecycle->revision) return refuse("dralvex_snapshot_stale");
          const auto& state = s.view.dralvex_lifecycle->state.value;
          Command c;
          if constexpr (std::is_same_v<T, A::ConfirmDralvex>) {
            if (!std::holds_alternative<Lifecycle::ReadyToConfirm>(state)) return refuse("desktop_action_unavailable");
            c.value = Command::ConfirmDralvex{id, *revision};
          } else if constexpr (std::is_same_v<T, A::CancelDralvex>) {
            // Being pending is not enough: the agent also states whether this enrollment may still
            // be cancelled.
            auto* pending = std::get_if<Lifecycle::EnrollmentPending>(&state);
            if (!pending || !pending->cancellable) return refuse("desktop_action_unavailable");
            c.value = Command::CancelDralvex{id, *revision};
          } else {
            if (!std::holds_alternative<Lifecycle::Connected>(state) && !std::holds_alternative<Lifecycle::Restricted>(state)) {
              return refuse("desktop_action_unavailable");
            }
            c.value = Command::DisconnectDralvex{id, *revision};
          }
          return begin_agent_request(std::move(c), AgentRequestKind::DralvexLifecycle);
        } else if constexpr (std::is_same_v<T, A::OpenDralvex>) {
          auto sequence = read_generation(a.expected_sequence);
          if (!sequence) return std::unexpected(sequence.error());
          // Compared with the sequence of the whole state, not with a page generation, so any
          // published change makes an older click stale.
          if (*sequence != s.sequence) return refuse("resource_projection_stale");
          auto address = dralvex_access_url(s);
          if (!address) return std::unexpected(address.error());
          // The dralvex_access flag makes perform_pending_open work the address out again before
          // it is used.
          open = PendingBrowserOpen{std::move(*address), false, true};
          return {};
        } else if constexpr (std::is_same_v<T, A::SelectResource>) {
          // No id clears the selection; an id must be on the stored page.
          if (!a.resource_id) {
            s.selected_resource_id.reset();
            return {};
          }
          bool found = false;
          if (s.page) {
            for (const auto& item : s.page->items) found = found || item.resource_id == *a.resource_id;
          }
          if (!found) return refuse("resource_unavailable");
          s.selected_resource_id = *a.resource_id;
          return {};
        } else if constexpr (std::is_same_v<T, A::ListResources> || std::is_same_v<T, A::RefreshResources>) {
          if (s.page_fetch) return refuse("desktop_request_pending");
          auto generation = check_projection_generation(a.expected_projection_generation);
          if (!generation) return std::unexpected(generation.error());
          ResourceCommand::GetManagementPage get{id, false, *generation, std::nullopt};
          if constexpr (std::is_same_v<T, A::ListResources>) {
            get.cursor = a.cursor;
          } else {
            get.refresh = true;
            // A refresh is tracked in page_request and must wait for an earlier one. A list
            // request only waits for page_fetch and leaves no record of its own.
            if (s.page_request || id.is_nil()) return refuse("desktop_request_pending");
            page_request = true;
          }
          resource_command = ResourceCommand{std::move(get)};
          return {};
        } else if constexpr (std::is_same_v<T, A::CreateResource>) {
          auto available = check_management_available(s);
          if (!available) return available;
          if (!s.page->namespace_) return refuse("resource_namespace_unavailable");
          auto generation = read_generation(a.expected_namespace_generation);
          if (!generation) return std::unexpected(generation.error());
          // This is the generation of the namespace, which is separate from that of the page.
          if (*generation != s.page->namespace_->generation) return refuse("resource_projection_stale");
          if (!s.page->create_action || !s.page->create_action->allowed) return refuse("resource_operation_unavailable");
          auto form = validate_resource_form(a.form);
          if (!form) return refuse(form.error());
          ResourceCommand::Create create{id,
                                         s.page->namespace_->generation,
                                         form->display_name,
                                         create_description(a.form),
                                         form->label,
                                         a.form.origin_scheme,
                                         form->origin_host,
                                         form->origin_port};
          // Comes after the other checks, with an empty key because the new resource has no id
          // yet.
          auto reserved = reserve_submission(std::nullopt);
          if (!reserved) return reserved;
          resource_command = ResourceCommand{std::move(create)};
          return {};
        } else if constexpr (std::is_same_v<T, A::ReplaceResource>) {
          auto generation = read_generation(a.expected_generation);
          if (!generation) return std::unexpected(generation.error());
          auto item = find_current_resource(a.resource_id, *generation);
          if (!item) return std::unexpected(item.error());
          auto revision = read_generation(a.expected_desired_revision_number);
          if (!revision) return std::unexpected(revision.error());
          // A second guard beside the generation: an edit made on top of an older desired revision
          // is refused even when the generation still matches.
          if (*revision != (*item)->desired_revision_number) return refuse("resource_projection_stale");
          if (!replace_allowed(a.form, **item)) return refuse("resource_operation_unavailable");
          auto form = validate_resource_form(a.form);
          if (!form) return refuse(form.error());
          ResourceCommand::Replace replace{id,
                                           a.resource_id,
                                           (*item)->generation,
                                           (*item)->desired_revision_number,
                                           form->display_name,
                                           replace_description(a.form, **item),
                                           form->label,
                                           a.form.origin_scheme,
                                           form->origin_host,
                                           form->origin_port};
          auto reserved = reserve_submission(a.resource_id);
          if (!reserved) return reserved;
          resource_command = ResourceCommand{std::move(replace)};
          return {};
        } else if constexpr (std::is_same_v<T, A::PauseResource> || std::is_same_v<T, A::ResumeResource> ||
                             std::is_same_v<T, A::DeleteResource> || std::is_same_v<T, A::RestoreResource>) {
          auto generation = read_generation(a.expected_generation);
          if (!generation) return std::unexpected(generation.error());
          auto item = find_current_resource(a.resource_id, *generation);
          if (!item) return std::unexpected(item.error());
          const auto& actions = (*item)->actions;
          ResourceCommand c;
          bool allowed = false;
          if constexpr (std::is_same_v<T, A::PauseResource>) {
            allowed = actions.pause.allowed;
            c.value = ResourceCommand::Pause{id, a.resource_id, *generation};
          } else if constexpr (std::is_same_v<T, A::ResumeResource>) {
            allowed = actions.resume.allowed;
            c.value = ResourceCommand::Resume{id, a.resource_id, *generation};
          } else if constexpr (std::is_same_v<T, A::DeleteResource>) {
            allowed = actions.delete_.allowed;
            c.value = ResourceCommand::Delete{id, a.resource_id, *generation};
          } else {
            allowed = actions.restore.allowed;
            c.value = ResourceCommand::Restore{id, a.resource_id, *generation};
          }
          // The agent decides what may be done and sends it with each item; the bridge only reads
          // the flag that belongs to the action.
          if (!allowed) return refuse("resource_operation_unavailable");
          auto reserved = reserve_submission(a.resource_id);
          if (!reserved) return reserved;
          resource_command = std::move(c);
          return {};
        } else if constexpr (std::is_same_v<T, A::OpenResource>) {
          auto generation = read_generation(a.expected_generation);
          if (!generation) return std::unexpected(generation.error());
          auto item = find_current_resource(a.resource_id, *generation);
          if (!item) return std::unexpected(item.error());
          const std::string& host = (*item)->public_host;
          auto address = url::Url::parse(fmt::format("https://{}/", host));
          // The host is pasted into the address as text, so the parsed result must consist of that
          // host and nothing else. A host of "a/b", for example, parses to host "a" with path "/b"
          // and is refused.
          if (!address || address->hostname() != host || !address->username().empty() || !address->password().empty() ||
              address->port() || address->pathname() != "/" || address->query() || address->fragment()) {
            return refuse(browser::kUnsafeUrl);
          }
          open = PendingBrowserOpen{std::move(*address), false, false};
          return {};
        } else if constexpr (std::is_same_v<T, A::OpenNamespace>) {
          auto generation = check_projection_generation(a.expected_projection_generation);
          if (!generation) return std::unexpected(generation.error());
          if (!s.page->namespace_configuration_url) return refuse("resource_namespace_unavailable");
          auto address = url::Url::parse_absolute(*s.page->namespace_configuration_url);
          if (!address || !browser::is_safe_browser_url(*address)) return refuse(browser::kUnsafeUrl);
          open = PendingBrowserOpen{std::move(*address), false, false};
          return {};
        }
      },
      action.value);
  if (!checked) return std::unexpected(checked.error());

  // Every check passed: the action is carried out.
  s.notice.reset();
  // Moves on for every accepted action, including those that queue nothing.
  s.increment_sequence();
  if (kind) {
    // Remembers the state a sign-in starts from, which apply_change needs to tell an old error
    // from a new one. Other kinds clear it.
    s.saved_auth = *kind == AgentRequestKind::SignIn ? s.view.auth_state : std::nullopt;
    // The 0 is a filler for a missing lifecycle and is not compared, because revision_known is
    // then false.
    s.pending_request = PendingAgentRequest{id, *kind, s.view.dralvex_lifecycle.has_value(),
                                            s.view.dralvex_lifecycle ? s.view.dralvex_lifecycle->revision : 0};
  }
  if (page_request) s.page_request = PageRequest{id, s.projection_generation()};
  if (reserve_key) {
    if (!id.is_nil() && !s.reservations.contains(*reserve_key)) {
      s.reservations[*reserve_key] = ResourceReservation{id, s.projection_generation()};
    }
    // A branch that sets reserve_key also sets resource_command before it returns success, so this
    // dereference is valid.
    const auto& rc = resource_command->value;
    const bool create_or_replace =
        std::holds_alternative<ResourceCommand::Create>(rc) || std::holds_alternative<ResourceCommand::Replace>(rc);
    // A full queue leaves the last submission as it was.
    std::optional<LastSubmission> previous = s.last_submission;
    // Only a create or replace is shown as the last submission; pausing or deleting leaves the
    // earlier one in view.
    if (create_or_replace) s.last_submission = LastSubmission{id.canonical(), std::nullopt, DesktopSubmissionOutcome::pending};
    TrackedSubmission tracked;
    // A pause and a delete remember the generation they were aimed at; for the other commands the
    // field keeps its default.
    if (auto* p = std::get_if<ResourceCommand::Pause>(&rc)) tracked.expected_generation = p->expected_generation;
    if (auto* d = std::get_if<ResourceCommand::Delete>(&rc)) tracked.expected_generation = d->expected_generation;
    tracked.projection_generation = s.projection_generation();
    tracked.resource = *reserve_key;
    s.submissions[id] = std::move(tracked);
    auto submitted = ipc_client::submit_ipc_command(client_->commands, *resource_command);
    if (!submitted) {
      // Only the last submission is put back here. The tracked entry and the reservation are
      // removed by record_submit_failure.
      if (create_or_replace) s.last_submission = std::move(previous);
      return std::optional<SubmitError>(submitted.error());
    }
    return Result(std::nullopt);
  }
  if (open) {
    // Parked, not opened: the task posted after the snapshot takes it. A newer address replaces
    // one still waiting.
    s.pending_open = std::move(*open);
    return Result(std::nullopt);
  }
  if (command) {
    auto submitted = ipc_client::submit_desktop_command(client_->commands, std::move(*command));
    if (!submitted) return std::optional<SubmitError>(submitted.error());
  }
  if (resource_command) {
    auto submitted = ipc_client::submit_ipc_command(client_->commands, std::move(*resource_command));
    if (!submitted) return std::optional<SubmitError>(submitted.error());
  }
  return Result(std::nullopt);
}

// A refused action returns its error without a snapshot. One the queue did not take is published
// all the same, because its notice and the sequence have changed. The id in the result is the one
// the agent's replies carry.
std::expected<ActionResult, DesktopError> DesktopBridge::execute(const DesktopAction& action) {
  const base::Uuid id = base::Uuid::random_v4();
  DesktopSnapshot snapshot;
  std::optional<DesktopError> failure;
  {
    std::lock_guard lock(core_->mutex);
    BridgeState& s = core_->state;
    // Opening or closing an editor concerns only the bridge, so it works without the agent.
    if (!std::holds_alternative<DesktopAction::SetResourceEditorOpen>(action.value) &&
        s.view.availability != DesktopAvailability::Connected) {
      return std::unexpected(desktop_error("desktop_ipc_unavailable"));
    }
    auto decided = decide(action, id, s);
    if (!decided) return std::unexpected(decided.error());
    if (*decided) {
      record_submit_failure(s, id, **decided == SubmitError::Closed);
      // Copied while the lock is held, since another thread may replace the notice once it is
      // released.
      failure = s.notice;
    }
    snapshot = build_desktop_snapshot(s);
  }
  publish(snapshot);
  if (failure) return std::unexpected(*failure);
  return ActionResult{id.canonical()};
}

// Meant to be called repeatedly. It asks for at most one page, and only while a window is visible
// and there is unfinished work to follow; in all other cases it returns without a snapshot.
void DesktopBridge::refresh_tick(bool any_window_visible) {
  DesktopSnapshot snapshot;
  {
    std::lock_guard lock(core_->mutex);
    BridgeState& s = core_->state;
    if (!any_window_visible || s.exiting || s.view.availability != DesktopAvailability::Connected ||
        !s.view.resource_management || s.page_request || s.page_fetch) {
      return;
    }
    for (const auto& [sid, sub] : s.submissions) {
      // A submission without operation ids has not been accepted yet, and polling waits for that
      // answer.
      if (sub.operation_ids.empty()) return;
    }
    if (!s.page || !s.page->online || !s.page->capable) return;
    // With nothing submitted and no item pending a restriction, a new page would have nothing to
    // show.
    if (s.submissions.empty() && !has_restriction_pending_item(s.page->items)) return;
    const base::Uuid id = base::Uuid::random_v4();
    bool off_page = false;
    for (const auto& [sid, sub] : s.submissions) {
      // A create has no resource id to look for and so does not count as off the page.
      if (!sub.resource) continue;
      bool found = false;
      for (const auto& item : s.page->items) found = found || item.resource_id == *sub.resource;
      if (!found) off_page = true;
    }
    ResourceCommand command;
    // If a tracked resource is not on the stored page and a further page exists, that next page is
    // fetched by cursor and without a refresh. Otherwise the listing is refreshed from its start.
    // The two are tracked apart, in page_fetch and page_request, and either one holds back the
    // next tick.
    if (off_page && s.page->next_cursor) {
      s.page_fetch = id;
      command.value = ResourceCommand::GetManagementPage{id, false, s.page->projection_generation, s.page->next_cursor};
    } else {
      if (id.is_nil()) return;
      s.page_request = PageRequest{id, s.projection_generation()};
      command.value = ResourceCommand::GetManagementPage{id, true, s.page->projection_generation, std::nullopt};
    }
    s.increment_sequence();
    auto submitted = ipc_client::submit_ipc_command(client_->commands, std::move(command));
    if (submitted) {
      // The change is published, so that a page acting on the sequence it
      // shows is not refused as stale.
      snapshot = build_desktop_snapshot(s);
    } else {
      record_submit_failure(s, id, submitted.error() == SubmitError::Closed);
      snapshot = build_desktop_snapshot(s);
    }
  }
  publish(snapshot);
}

// Runs from the browser's callback, possibly long after the open was asked for. The snapshot it
// publishes posts another perform_pending_open, which normally finds nothing parked, so a failure
// does not repeat itself.
void DesktopBridge::record_failed_open() {
  DesktopSnapshot snapshot;
  {
    std::lock_guard lock(core_->mutex);
    core_->state.notice = desktop_error(browser::kBrowserUnavailable);
    core_->state.increment_sequence();
    snapshot = build_desktop_snapshot(core_->state);
  }
  publish(snapshot);
}

void DesktopBridge::perform_pending_open() {
  std::optional<PendingBrowserOpen> taken;
  {
    std::lock_guard lock(core_->mutex);
    // The swap empties the slot under the lock, so one parked address is opened at most once even
    // if several tasks were posted.
    taken.swap(core_->state.pending_open);
    if (!taken) return;
    // Access may have ended or moved since the user asked. The address is worked out again and
    // must be identical, otherwise the open is dropped without a notice.
    if (taken->dralvex_access) {
      auto current = dralvex_access_url(core_->state);
      if (!current || current->href() != taken->address.href()) return;
    }
  }
  // The sign-in may have been cancelled or completed while the task was waiting to run.
  if (taken->sign_in) {
    std::lock_guard lock(core_->mutex);
    if (!holds_any<Auth::Preparing, Auth::Waiting>(core_->state.view.auth_state)) return;
  }
  std::weak_ptr<DesktopBridge> weak = weak_from_this();
  // No lock is held from here on, because this callback can run at once and record_failed_open
  // takes the core mutex. The weak pointer lets it arrive after the bridge is gone.
  auto done = [weak](browser::BrowserOutcome outcome) {
    if (outcome == browser::BrowserOutcome::Opened) return;
    if (auto bridge = weak.lock()) bridge->record_failed_open();
  };
  if (!options_.browser) {
    // A missing browser port is reported the same way as a browser that could not be started.
    done(browser::BrowserOutcome::BrowserUnavailable);
    return;
  }
  // The Dralvex address can be plain http with a port, as dralvex_access_url builds it, and has an
  // opener of its own.
  if (taken->dralvex_access) {
    browser::open_dralvex_url(*options_.browser, taken->address, std::move(done));
  } else {
    browser::open_safe_url_in_browser(*options_.browser, taken->address, std::move(done));
  }
}

}  // namespace vpntolvek::bridge
