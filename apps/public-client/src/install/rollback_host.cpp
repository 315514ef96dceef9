/*
 * Builds the set of callbacks through which a release transition acts on this machine, each
 * forwarding to the service or desktop functions with the arguments captured here. The exit
 * request and the hidden launch share one list: the first appends the apps it ended, the second
 * takes them out. The service manager and the clock are captured by reference, the root and the
 * options by copy.
 */
#include "install/rollback_host.hpp"

#include <vector>

namespace vpntolvek::install {
namespace {

const ServiceDefinition& definition_of(update::TransitionService service) {
  return service == update::TransitionService::Client ? kClientService : kUpdaterService;
}

}  // namespace

update::TransitionHost rollback_transition_host(const ServiceManager& manager, const std::filesystem::path& install_root,
                                                const base::Clock& clock, DesktopExitOptions options) {
  // Shared by two of the lambdas and by copies of the host, so it outlives this call.
  auto ended = std::make_shared<std::vector<EndedDesktopApp>>();
  update::TransitionHost host;
  host.request_desktop_exit = [ended, install_root, &clock, options]() -> base::Result<> {
    auto apps = TRY(request_desktop_exit_by_window(install_root, clock, options));
    // A recovery asks again: apps ended by an earlier attempt of this run
    // are still to be started again.
    ended->insert(ended->end(), apps.begin(), apps.end());
    return {};
  };
  host.stop_service = [&manager](update::TransitionService s) { return stop_windows_service(manager, definition_of(s)); };
  host.ensure_service = [&manager, install_root](update::TransitionService s) {
    return ensure_windows_service(manager, definition_of(s), install_root);
  };
  host.start_service = [&manager](update::TransitionService s) {
    return start_windows_service(manager, definition_of(s));
  };
  host.service_running = [&manager](update::TransitionService s) -> base::Result<bool> {
    const auto state = TRY(query_windows_service_state(manager, definition_of(s)));
    return state.kind == ServiceState::Kind::Running;
  };
  host.launch_desktop_hidden = [ended, install_root]() -> base::Result<> {
    // Taken out before the launch, so a second call starts nothing twice, even if this launch
    // fails.
    auto apps = std::move(*ended);
    ended->clear();
    return launch_desktop_hidden(install_root, apps);
  };
  return host;
}

}  // namespace vpntolvek::install
