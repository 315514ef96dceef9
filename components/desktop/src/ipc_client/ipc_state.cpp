/*
 * Folds what the agent link reports into one view and two bounded event queues, all guarded by one
 * mutex. Messages enter through `apply_server_message`, which picks the envelope type by protocol
 * version and passes the payload on; link changes enter through `set_availability`,
 * `record_failure` and `mark_connected`. Writers change the data in an inner scope and call
 * `notify` after it ends, so a notifier may itself call `take_view` without deadlocking.
 * `take_view` copies the records but drains the queues, so a queued event is handed out once.
 */
#include "ipc_client/ipc_state.hpp"

#include <algorithm>
#include <utility>

#include "paths/build_version.hpp"

namespace vpntolvek::ipc_client {

std::string_view availability_text(DesktopAvailability availability) {
  switch (availability) {
    case DesktopAvailability::Connecting: return "connecting";
    case DesktopAvailability::Connected: return "connected";
    case DesktopAvailability::ServiceUnavailable: return "serviceUnavailable";
    case DesktopAvailability::UntrustedServer: return "untrustedServer";
    case DesktopAvailability::IncompatibleProtocol: return "incompatibleProtocol";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, so a compiler can warn about a new enumerator without a text.
  return "serviceUnavailable";
}

std::string_view category_text(IpcFailureCategory category) {
  switch (category) {
    case IpcFailureCategory::Io: return "io";
    case IpcFailureCategory::Protocol: return "protocol";
    case IpcFailureCategory::IncompatibleProtocol: return "incompatible_protocol";
    case IpcFailureCategory::HandshakeRejected: return "handshake_rejected";
    case IpcFailureCategory::UntrustedServer: return "untrusted_server";
  }
  return "io";
}

// Io, Protocol and HandshakeRejected share one link state; code that must tell them apart has to
// read `last_failure` instead.
DesktopAvailability availability_after(IpcFailureCategory category) {
  switch (category) {
    case IpcFailureCategory::IncompatibleProtocol: return DesktopAvailability::IncompatibleProtocol;
    case IpcFailureCategory::UntrustedServer: return DesktopAvailability::UntrustedServer;
    default: return DesktopAvailability::ServiceUnavailable;
  }
}

DesktopIpcState::DesktopIpcState(ChangeNotifier notifier) : notifier_(std::move(notifier)) {}

void DesktopIpcState::notify() const {
  // The constructor's default notifier is empty, and calling an empty std::function throws.
  if (notifier_) notifier_();
}

// The caller must hold `mutex_`, which is not recursive, so this function does not lock it.
// Availability, the last agent version and the last failure are left alone.
void DesktopIpcState::clear_received() {
  view_.auth_state.reset();
  view_.dralvex_lifecycle.reset();
  view_.operational_snapshot.reset();
  view_.management_page.reset();
  view_.desktop_update_available = false;
  view_.resource_management = false;
  events_.clear();
  resource_events_.clear();
}

void DesktopIpcState::set_availability(DesktopAvailability availability) {
  {
    std::lock_guard lock(mutex_);
    view_.availability = availability;
    if (availability != DesktopAvailability::Connected) clear_received();
  }
  notify();
}

void DesktopIpcState::record_failure(IpcFailureCategory category) {
  {
    std::lock_guard lock(mutex_);
    view_.availability = availability_after(category);
    view_.last_failure = category;
    // Unconditional, since `availability_after` has no result of Connected.
    clear_received();
  }
  notify();
}

// Received records are not cleared here; that happens when the link leaves Connected. Resetting
// `last_failure` means a value found there later belongs to a failure after this handshake.
void DesktopIpcState::mark_connected(std::string_view agent_binary_version, bool resource_management) {
  {
    std::lock_guard lock(mutex_);
    view_.availability = DesktopAvailability::Connected;
    // Plain inequality without ordering: an agent older than this build sets the flag just as a
    // newer one does.
    view_.desktop_update_available = agent_binary_version != paths::build_version();
    view_.resource_management = resource_management;
    view_.last_agent_binary_version = std::string(agent_binary_version);
    view_.last_failure.reset();
  }
  notify();
}

namespace {

// Makes room for one more event: the oldest of the evictable kind first,
// else the oldest of all.
template <class Q, class Pred>
void make_room(Q& queue, Pred evictable) {
  // Call once before each push, under the lock. With 32 events queued and the first evictable one
  // at index 5, that one goes and the push brings the size back to 32; with no evictable event,
  // the front goes. The order of the remaining events is kept.
  if (queue.size() < kEventQueueLimit) return;
  auto it = std::find_if(queue.begin(), queue.end(), evictable);
  queue.erase(it != queue.end() ? it : queue.begin());
}

}  // namespace

void DesktopIpcState::apply_event(dp::DesktopEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Must run before `event` is moved into the queue below. Snapshot and change events both carry
    // the whole state, so the newest simply replaces the record; other kinds touch no record but
    // are still queued.
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, dp::DesktopEvent::StateSnapshot> ||
                        std::is_same_v<E, dp::DesktopEvent::StateChanged>) {
            view_.auth_state = e.state;
          } else if constexpr (std::is_same_v<E, dp::DesktopEvent::DralvexLifecycleSnapshot> ||
                               std::is_same_v<E, dp::DesktopEvent::DralvexStateChanged>) {
            view_.dralvex_lifecycle = e.snapshot;
          }
        },
        event.value);
    // Losing a StateChanged costs only an intermediate step, because the latest state is already
    // held in `auth_state`.
    make_room(events_, [](const dp::DesktopEvent& e) {
      return std::holds_alternative<dp::DesktopEvent::StateChanged>(e.value);
    });
    events_.push_back(std::move(event));
  }
  notify();
}

void DesktopIpcState::apply_resource_event(dp::ResourceDesktopEventV3 event) {
  {
    std::lock_guard lock(mutex_);
    if (auto* page = std::get_if<dp::ResourceDesktopEventV3::ManagementPage>(&event.value)) {
      // Copied, not moved: the event still needs its page when it is queued below, so a reader
      // gets the page both in the view and among the events.
      view_.management_page = page->page;
    }
    make_room(resource_events_, [](const dp::ResourceDesktopEventV3& e) {
      return std::holds_alternative<dp::ResourceDesktopEventV3::ManagementChanged>(e.value);
    });
    resource_events_.push_back(std::move(event));
  }
  notify();
}

bool DesktopIpcState::apply_server_message(std::uint16_t version, json::Value frame) {
  // This envelope is searched for a DesktopEvent only; a frame that parses but holds something
  // else returns false without a notice.
  if (version == 2) {
    auto m = dp::ServerMessage::deserialize(frame);
    if (!m) return false;
    if (auto* e = std::get_if<dp::DesktopEvent>(&m->value)) {
      apply_event(std::move(*e));
      return true;
    }
    return false;
  }
  if (version == 3) {
    auto m = dp::ServerMessageV3::deserialize(frame);
    if (!m) return false;
    if (auto* e = std::get_if<dp::DesktopEvent>(&m->value)) {
      apply_event(std::move(*e));
      return true;
    }
    if (auto* r = std::get_if<dp::ResourceDesktopEventV3>(&m->value)) {
      apply_resource_event(std::move(*r));
      return true;
    }
    return false;
  }
  // Both versions share one envelope type. It adds the operational snapshot, which goes straight
  // into the view and not into a queue, so a later one overwrites one not yet taken.
  if (version == 4 || version == 5) {
    auto m = dp::ServerMessageV4::deserialize(frame);
    if (!m) return false;
    if (auto* e = std::get_if<dp::DesktopEvent>(&m->value)) {
      apply_event(std::move(*e));
      return true;
    }
    if (auto* r = std::get_if<dp::ResourceDesktopEventV3>(&m->value)) {
      apply_resource_event(std::move(*r));
      return true;
    }
    if (auto* s = std::get_if<dp::OperationalSnapshotMessage>(&m->value)) {
      {
        std::lock_guard lock(mutex_);
        view_.operational_snapshot = std::move(s->snapshot);
      }
      notify();
      return true;
    }
    return false;
  }
  return false;
}

// Built field by field because the pending events live in the deques, not in `view_`. A second
// call right after the first returns the same records with both event lists empty.
DesktopIpcView DesktopIpcState::take_view() {
  std::lock_guard lock(mutex_);
  DesktopIpcView out;
  out.availability = view_.availability;
  out.desktop_update_available = view_.desktop_update_available;
  out.resource_management = view_.resource_management;
  out.auth_state = view_.auth_state;
  out.dralvex_lifecycle = view_.dralvex_lifecycle;
  out.operational_snapshot = view_.operational_snapshot;
  out.management_page = view_.management_page;
  out.last_agent_binary_version = view_.last_agent_binary_version;
  out.last_failure = view_.last_failure;
  out.events.reserve(events_.size());
  for (auto& e : events_) out.events.push_back(std::move(e));
  // Moving from the elements leaves them in the deque as husks; without the clear they would be
  // handed out again.
  events_.clear();
  out.resource_events.reserve(resource_events_.size());
  for (auto& e : resource_events_) out.resource_events.push_back(std::move(e));
  resource_events_.clear();
  return out;
}

// Touches no shared state and takes no lock, so the frame can still be applied afterwards. A frame
// that does not parse gives false.
bool is_management_changed_frame(const json::Value& frame) {
  auto m = dp::ServerMessageV3::deserialize(frame);
  if (!m) return false;
  auto* r = std::get_if<dp::ResourceDesktopEventV3>(&m->value);
  return r && std::holds_alternative<dp::ResourceDesktopEventV3::ManagementChanged>(r->value);
}

}  // namespace vpntolvek::ipc_client
