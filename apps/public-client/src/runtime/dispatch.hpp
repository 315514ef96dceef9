#pragma once
// The command dispatcher: parses the command line and runs one mode.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/runtime.hpp"
#include "runtime/client_config.hpp"
#include "update/update_settings.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::runtime {

// Runs the mode named by the process arguments (the program path first) on
// `runtime`, which outlives it, and returns its result; console output of
// the mode is written here, the error report by the caller. The value is the
// process's exit code: 0, or the code of a mode that reported its own failure.
boost::asio::awaitable<base::Result<int>> run(async::Runtime* runtime, std::vector<std::string> args);

// The update settings of a loaded configuration.
update::UpdateSettings update_settings(const ClientConfig& config);

// What a successful update check found, as the console shows it.
namespace update_check {
struct UpToDate {
  std::string version;     // of the latest release, from the verified manifest
  std::string release_id;
};
struct UpdateReady {
  std::string release_id;
  std::string version;
  std::uint64_t bytes = 0;  // downloaded for the bundle
  std::filesystem::path bundle_path;
  std::filesystem::path manifest_path;  // of the stored signed manifest
};
}  // namespace update_check
using UpdateCheckReport = std::variant<update_check::UpToDate, update_check::UpdateReady>;

// The lines `--update-check` prints on standard output, each ending in a line feed.
std::string format_update_check_report(std::string_view client_version, const UpdateCheckReport& report);

}  // namespace vpntolvek::runtime
