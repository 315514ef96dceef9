#pragma once
// The service side of the service manager: status reports over the
// sd_notify protocol and the stop request, which arrives as SIGTERM.

#include <functional>
#include <memory>
#include <string_view>

#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

// True when the service manager started this process and listens for its
// reports ($NOTIFY_SOCKET is set).
bool started_by_service_manager();

// Sends one report ("READY=1", "STOPPING=1", ...). ENOTCONN when no manager
// listens; the send's own error otherwise.
OsResult<> notify_service_manager(std::string_view state);

// While alive, SIGTERM and SIGINT call `on_stop` on a thread of its own
// (once per signal; the callback must be cheap and thread-safe), and SIGHUP
// and SIGPIPE are ignored. One instance per process.
class StopSignals {
 public:
  static OsResult<std::unique_ptr<StopSignals>> install(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct State;

 private:
  explicit StopSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vpntolvek::platform
