/*
 * Lets a test play both neighbours of the bridge, the agent and the desktop shell. Most rig
 * helpers change the shared IPC state and then call `apply`, which has the bridge take up the
 * change at once on the calling thread. What the bridge emits is collected in `RecordingShell`,
 * and the commands it sends wait in the queue until `queued` takes them out. The small builders
 * supply records with fixed ids and texts, so that expected values can be written down in advance.
 */
#pragma once
// The bridge's test parts: a recording shell, a scripted browser, pages of
// the agent's records, and a rig that drives a bridge over a real
// `DesktopIpcState` and a real command queue on the test's own thread.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "paths/build_version.hpp"
#include "bridge/desktop_bridge.hpp"

namespace vpntolvek::bridge::testing {

namespace ipc = ipc_client;

// Emissions and posted tasks are guarded by `mutex`, and `changed` is signalled on each recorded
// emission so that a test can wait for one from another thread.
class RecordingShell final : public ShellPort {
 public:
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex);
    return labels;
  }
  std::optional<std::string> emit(std::string_view label, std::string_view event, std::string_view json) override {
    std::lock_guard lock(mutex);
    // A failed emission is neither recorded nor signalled, so `emitted` holds only what was
    // delivered.
    if (label == failing_label) return std::string("window gone");
    emitted.emplace_back(std::string(label), std::string(event), std::string(json));
    changed.notify_all();
    return std::nullopt;
  }
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    if (loop_ended) return false;
    posted.push_back(std::move(task));
    return true;
  }
  void after_snapshot() override { ++handoff_checks; }

  // Runs what was posted, as the event loop would.
  void run_posted() {
    // The tasks are moved out and run without the lock, because they may call `post` or `emit`,
    // which take it. A task posted meanwhile waits for the next call.
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex);
      tasks.swap(posted);
    }
    for (auto& t : tasks) t();
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Index 2 is the JSON text; the tuple holds label, event and JSON in that order.
    for (const auto& e : emitted) out.push_back(std::get<2>(e));
    return out;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> labels{"main"};
  std::string failing_label;
  std::vector<std::tuple<std::string, std::string, std::string>> emitted;
  std::vector<std::function<void()>> posted;
  bool loop_ended = false;
  int handoff_checks = 0;
};

class ScriptedBrowser final : public browser::BrowserOpener {
 public:
  void open(std::string address, browser::BrowserDone done) override {
    opened.push_back(address);
    // The callback runs before `open` returns, so a test must set `outcome` before it triggers the
    // opening.
    done(outcome);
  }
  std::vector<std::string> opened;
  browser::BrowserOutcome outcome = browser::BrowserOutcome::Opened;
};

inline base::Uuid uuid(int n) {
  // 36 characters and the closing zero. The number is written in hexadecimal, padded to 12 digits:
  // uuid(9) ends in 000000000009 and uuid(101) in 000000000065.
  char text[37];
  std::snprintf(text, sizeof text, "6f9619ff-8b86-4d11-b42d-%012x", n);
  return *base::parse_uuid(text);
}

inline dp::ResourceManagementItem item(int n, std::uint64_t generation = 7) {
  dp::ResourceManagementItem it;
  // Starting at 100 keeps resource ids apart from the small numbers used below for the subject and
  // the request.
  it.resource_id = uuid(100 + n);
  it.display_name = "Resource " + std::to_string(n);
  it.intent = "active";
  it.generation = generation;
  it.desired_revision_number = 3;
  // Equal to the desired revision, so the item has no change outstanding. A test of a pending
  // change must make the two differ.
  it.current_revision_number = 3;
  it.public_host = "r" + std::to_string(n) + ".apps.example";
  it.desired_configuration = {"rev", 3, "web", tp::ResourceOriginScheme::http, "10.0.0.5", 8080, tp::ResourceAccessMode::open};
  // Every action set here is allowed; a test of a refusal turns the one it needs off.
  it.actions.edit_metadata.allowed = true;
  it.actions.edit_route.allowed = true;
  it.actions.pause.allowed = true;
  it.actions.resume.allowed = true;
  it.actions.delete_.allowed = true;
  it.actions.restore.allowed = true;
  it.created_at = it.updated_at = "2026-01-01T00:00:00Z";
  return it;
}

inline dp::ResourceManagementPageV3 page(std::uint64_t generation, int items = 2, std::string subject = "acct") {
  dp::ResourceManagementPageV3 p;
  p.online = p.capable = true;
  // This is the page's own generation. The items keep the default of `item`, so page(12) still
  // holds items of generation 7.
  p.projection_generation = generation;
  p.subject = dp::ResourceManagementSubject{tp::ResourceManagementSubjectKind::standard_account, std::move(subject),
                                            uuid(1), "ep"};
  p.namespace_ = dp::ResourceManagementNamespace{4, 2, 2, "team", "team", std::nullopt};
  p.create_action = dp::ResourceManagementActionDecision{true, std::nullopt};
  // Items are numbered from 0, so the default page holds "Resource 0" and "Resource 1", and a
  // count of 0 gives an empty page.
  for (int i = 0; i < items; ++i) p.items.push_back(item(i));
  return p;
}

// Host and port are text, as typed into a form, so a test can also pass values that are not valid.
inline ResourceFormDto form(std::string host = "10.0.0.9", std::string port = "8080") {
  return ResourceFormDto{"New", std::nullopt, "web", tp::ResourceOriginScheme::http, std::move(host), std::move(port)};
}

// The rig must stay where it was built, because the log callback given to the bridge holds its
// address. `bridge` is declared last, so its pointer is released before the log and the receiver
// go.
struct BridgeRig {
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
  std::shared_ptr<ipc::DesktopIpcState> ipc = std::make_shared<ipc::DesktopIpcState>();
  std::vector<std::string> log;
  std::optional<ipc::CommandReceiver> rx;
  std::shared_ptr<DesktopBridge> bridge;

  BridgeRig() {
    // Uses the product's queue capacity, so a test can fill the queue to its real limit. The
    // bridge gets the sending end and the rig keeps the receiving end.
    auto [tx, receiver] = async::Channel<ipc::IpcCommand>::create(ipc::kCommandQueueCapacity);
    rx.emplace(std::move(receiver));
    BridgeOptions options{shell, browser, [this](std::string_view line) { log.emplace_back(line); }};
    bridge = DesktopBridge::attach(std::move(options), IpcClientHandle{std::move(tx), ipc});
  }

  void apply() { bridge->apply_ipc_state(); }
  void connect(std::string_view version = paths::build_version(), bool resources = true) {
    // The default version is this build's own; pass another to play an agent of a different
    // version.
    ipc->mark_connected(version, resources);
    apply();
  }
  void auth(dp::ServiceAuthState state, std::optional<base::Uuid> request = std::nullopt) {
    ipc->apply_event(dp::DesktopEvent{dp::DesktopEvent::StateChanged{request, std::move(state)}});
    apply();
  }
  // The test chooses the revision, so it can also send an old or repeated one.
  void lifecycle(std::uint64_t revision, dp::DralvexLifecycleState state, std::optional<base::Uuid> request = std::nullopt) {
    ipc->apply_event(dp::DesktopEvent{dp::DesktopEvent::DralvexStateChanged{request, {revision, std::move(state)}}});
    apply();
  }
  void event(dp::DesktopEvent e) {
    ipc->apply_event(std::move(e));
    apply();
  }
  void resource_event(dp::ResourceDesktopEventV3 e) {
    ipc->apply_resource_event(std::move(e));
    apply();
  }
  void store(dp::ResourceManagementPageV3 p, base::Uuid request = uuid(9)) {
    // Wraps the page as the agent's answer to `request`; pass the id of a real request when the
    // match matters.
    resource_event(dp::ResourceDesktopEventV3{dp::ResourceDesktopEventV3::ManagementPage{request, std::move(p)}});
  }
  void disconnect() {
    // Plays a lost connection as an I/O failure rather than an orderly close.
    ipc->record_failure(ipc::IpcFailureCategory::Io);
    apply();
  }
  template <class A>
  std::expected<ActionResult, DesktopError> run(A a) {
    // Takes any single action type and wraps it, so that tests need not build a `DesktopAction`
    // themselves.
    DesktopAction action;
    action.value = std::move(a);
    return bridge->execute(action);
  }
  // Empties the queue without waiting; a second call returns only what was sent since.
  std::vector<ipc::IpcCommand> queued() {
    std::vector<ipc::IpcCommand> out;
    while (auto c = rx->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  DesktopSnapshot snapshot() { return bridge->current_snapshot(); }
  // The snapshot carries the sequence as decimal text. As text "10" sorts before "9", so it is
  // converted before tests compare order.
  std::uint64_t sequence() { return std::stoull(snapshot().sequence); }
  BridgeState state() {
    // Returns a copy, so the test can read it after `with_state` has finished.
    return bridge->with_state([](const BridgeState& s) { return s; });
  }
};

// Success gives an empty string, so one comparison covers both the result and the error code.
inline std::string code_of(const std::expected<ActionResult, DesktopError>& r) { return r ? "" : r.error().code; }

}  // namespace vpntolvek::bridge::testing
