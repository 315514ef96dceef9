#pragma once
// The whole life of the desktop app: the command line, the session and
// uninstall gates, the single instance, the GTK shell and its bridge, the
// event loop and the ordered teardown. The exit code.
//
//   int main(int argc, char** argv) { return vpntolvek::gtk_shell::desktop_main(argc, argv); }

#include <functional>
#include <memory>

#include "bridge/desktop_bridge.hpp"
#include "flyout/desktop_shell.hpp"
#include "gtk_shell/gtk_web_shell.hpp"

namespace vpntolvek::gtk_shell {

// What the test build adds once the loop runs; the shipped program passes none.
struct DesktopExtras {
  bool console_to_stdout = false;
  // Told the name of each start-up step as it ends ("lock", "tray", "asset index.html", ...).
  std::function<void(std::string_view)> phase;
  std::function<void(std::shared_ptr<GtkWebShell>, std::shared_ptr<flyout::DesktopShell>,
                     std::shared_ptr<bridge::DesktopBridge>, std::uint32_t session)>
      started;
};

int desktop_main(int argc, char** argv, const DesktopExtras& extras = {});

}  // namespace vpntolvek::gtk_shell
