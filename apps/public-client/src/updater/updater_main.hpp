#pragma once
// `vpntolvek-updater`: the service "VpnTolvekUpdater" (no argument or
// `--service`), `--version`, `--self-check` and `--debug` (the engine in the
// foreground). Only the first argument counts, compared exactly.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "updater/update_engine.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::updater {

// The engine and what it runs on, for the service and `--debug`.
struct UpdaterHooks {
  std::function<base::Result<runtime::ClientConfig>()> load_config;
  std::function<base::Result<void>(std::string_view)> notify;
  std::function<bool()> started_by_manager;
  // Builds the engine's environment for a loaded configuration.
  std::function<base::Result<EngineEnvironment>(const runtime::ClientConfig&)> environment;
  const base::Clock* clock = nullptr;

  static UpdaterHooks standard();
};

// The service: the process exit code (0 after a clean stop; 1 after a
// failure or an applied release, without a stop report, so the manager
// restarts it), or the dispatcher's error outside the service manager.
boost::asio::awaitable<base::Result<int>> run_updater_service(async::Runtime& runtime, UpdaterHooks hooks);

// The mode the arguments name, run to its end; the exit code.
boost::asio::awaitable<base::Result<int>> updater_main(async::Runtime& runtime, std::vector<std::string> args,
                                                       UpdaterHooks hooks);

// The process entry.
int updater_process_main(int argc, char** argv);

}  // namespace vpntolvek::updater
