#pragma once
// The desktop bridge: the one owner of what the pages show. It starts the
// IPC worker, merges every change of the worker's view into its
// `BridgeState`, settles its outstanding requests, numbers every change
// (`sequence`) and pushes the snapshot as "desktop_snapshot" to every window;
// it decides the pages' actions against that state and queues their
// commands without waiting, and it opens browser addresses on the event loop.
//
// The shell reaches it, and it reaches the shell, only through `ShellPort`:
//
//   auto bridge = DesktopBridge::start(BridgeOptions{shell, browser, log}, IpcClientSettings::system());
//   bridge->execute(action);          // page command thread
//   bridge->refresh_tick(visible);    // event loop, every 5 s
//   bridge->request_exit();           // before every exit
//   bridge->shutdown();               // after the event loop ended
//
// Lock order: the bridge mutex before the view's (`take_view`); nothing is
// emitted or published with the bridge mutex held.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_state.hpp"
#include "bridge/desktop_action.hpp"
#include "bridge/desktop_snapshot.hpp"
#include "browser/browser.hpp"
#include "ipc_client/ipc_client.hpp"

namespace vpntolvek::bridge {

inline constexpr std::string_view kSnapshotEvent = "desktop_snapshot";

// "desktop_snapshot_emit_failed: {failure}" on standard error: one window
// did not get a snapshot. Also for a shell that emits later, on its loop.
void report_snapshot_emit_failure(std::string_view failure);

// What the bridge needs of the native shell (the GTK shell implements it;
// tests use a recording fake).
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // The labels of the app's web-view windows, in any order.
  virtual std::vector<std::string> window_labels() = 0;
  // Emits one event with a JSON text payload to one window; the failure's
  // text when it could not. A shell that emits later (on its own loop, for
  // a call from another thread) reports a snapshot it then fails to emit
  // itself, with `report_snapshot_emit_failure`.
  virtual std::optional<std::string> emit(std::string_view label, std::string_view event, std::string_view json) = 0;
  // Runs the task on the event loop; false once the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  // Runs on the event loop after every emission, once the pending browser
  // address was handled (the shell's update hand-over check).
  virtual void after_snapshot() {}
};

struct BridgeOptions {
  std::shared_ptr<ShellPort> shell;
  std::shared_ptr<browser::BrowserOpener> browser;
  // The desktop log (stale-state lines).
  std::function<void(std::string_view)> log;
};

// The sending end of the worker's queue and the view it writes.
struct IpcClientHandle {
  ipc_client::CommandSender commands;
  std::shared_ptr<ipc_client::DesktopIpcState> state;
};

struct ActionResult {
  std::string request_id;  // canonical UUID text
};
// {"requestId":"…"}
std::string serialize(const ActionResult& result);

class DesktopBridge : public std::enable_shared_from_this<DesktopBridge> {
 public:
  // Starts the worker and publishes the first snapshot (sequence 1).
  // Fails only with "desktop_worker_start_failed".
  static std::expected<std::shared_ptr<DesktopBridge>, DesktopError> start(BridgeOptions options,
                                                                           ipc_client::IpcClientSettings settings);
  // A bridge over a view and a queue the caller drives (no worker thread):
  // the caller runs `apply_ipc_state()` after each change. Publishes the
  // first snapshot.
  static std::shared_ptr<DesktopBridge> attach(BridgeOptions options, IpcClientHandle handle);

  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  // Takes the worker's view into the state, settles, and emits a snapshot.
  void apply_ipc_state();

  std::expected<ActionResult, DesktopError> execute(const DesktopAction& action);
  void refresh_tick(bool any_window_visible);
  // On the event loop after every emission: opens the stored browser address.
  void perform_pending_open();
  void request_exit();
  // Stops and joins the worker: "desktop_worker_shutdown_failed" when its
  // body ended abnormally. The worker is gone either way; a second call
  // succeeds at once.
  std::expected<void, DesktopError> shutdown();

  // A copy of the current snapshot (the sequence does not change).
  DesktopSnapshot current_snapshot() const;

  // Runs `f(state)` under the bridge mutex (the shell's update hand-over
  // reads and sets its flags this way).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(core_->mutex);
    return f(core_->state);
  }

  // Hands a snapshot to the emitter, dropped once the emitter is gone.
  void publish(const DesktopSnapshot& snapshot) const;

  struct Core {
    mutable std::mutex mutex;
    BridgeState state;
  };
  using SnapshotEmitter = std::function<void(const DesktopSnapshot&)>;

 private:
  DesktopBridge() = default;
  static std::shared_ptr<DesktopBridge> assemble(BridgeOptions options);

  std::expected<std::optional<ipc_client::SubmitError>, DesktopError> decide(const DesktopAction& action,
                                                                             const base::Uuid& request_id,
                                                                             BridgeState& state);
  void record_failed_open();

  BridgeOptions options_;
  std::shared_ptr<Core> core_;
  std::optional<IpcClientHandle> client_;
  std::weak_ptr<SnapshotEmitter> emitter_;
  std::shared_ptr<SnapshotEmitter> emitter_owner_;  // kept only by a bridge without a worker
  std::mutex worker_mutex_;
  std::optional<ipc_client::IpcWorker> worker_;
};

// The Dralvex access address while the tenant is connected and its base
// resource routed and current: "https://{host}/dralvex" or
// "http://{host}:{port}/dralvex"; otherwise "dralvex_access_unavailable".
std::expected<url::Url, DesktopError> dralvex_access_url(const BridgeState& state);

}  // namespace vpntolvek::bridge
