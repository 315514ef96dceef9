#pragma once
// The machine as the release rollback meets it: the two services through the
// service manager, and the desktop apps of the caller's audit session, asked
// to exit before the switch and started again hidden under their own users
// after it.

#include <filesystem>
#include <memory>

#include "install/desktop_exit.hpp"
#include "install/service_control.hpp"
#include "update/release_transition.hpp"
#include "vpntolvek/base/clock.hpp"

namespace vpntolvek::install {

// The host keeps the apps the exit request ended, so the restore starts
// exactly those again (and nothing when none ran). `manager` and `clock`
// must outlive the host.
update::TransitionHost rollback_transition_host(const ServiceManager& manager,
                                                const std::filesystem::path& install_root,
                                                const base::Clock& clock, DesktopExitOptions options = {});

}  // namespace vpntolvek::install
