/*
 * Appends redacted lines to a log file in the user's state folder and keeps one older file. Each
 * write creates the folder, opens it, rotates by size if needed and then appends, with no handle
 * or size kept between calls. write_desktop_log wraps this for callers that cannot act on a
 * failure, while append_desktop_log_line reports the step that failed.
 */
#include "desktop_log/desktop_log.hpp"

#include <limits>

#include <fmt/format.h>

#include "vpntolvek/base/log_redaction.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/platform/process.hpp"

namespace vpntolvek::desktop_log {
namespace {

constexpr std::uint32_t kLogFileMode = 0600;

base::Error file_error(std::string_view action, const std::filesystem::path& path, platform::SystemError error) {
  return base::Error(fmt::format("failed to {} {}", action, base::utf8_lossy(path.string())), error);
}

// A variable that is set but empty counts as unset, so an empty XDG_STATE_HOME falls back to HOME.
std::optional<std::filesystem::path> non_empty_path(std::string_view name) {
  auto value = platform::env_var_bytes(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> desktop_log_directory() {
  auto state_home = non_empty_path("XDG_STATE_HOME");
  if (!state_home) {
    auto home = non_empty_path("HOME");
    if (!home) return std::nullopt;
    state_home = *home / ".local" / "state";
  }
  return *state_home / "VpnTolvek" / "logs";
}

base::Result<void> append_desktop_log_line(const std::filesystem::path& directory, std::string_view message,
                                           std::uint64_t unix_ms) {
  if (auto made = platform::create_directory_tree(directory); !made) {
    return std::unexpected(file_error("create log directory", directory, made.error()));
  }
  // Built before the size check, because the redacted line's length decides whether to rotate.
  const auto line =
      fmt::format("{} pid={} {}\n", unix_ms, platform::current_process_id(), base::redact_log_message(message));
  auto dir = platform::Directory::open_owned(directory);
  if (!dir) return std::unexpected(file_error("open log directory", directory, dir.error()));

  const auto current = dir->entry(kLogFileName);
  const std::uint64_t size = current ? current->size : 0;
  // Saturates instead of wrapping; a wrapped sum would look small and skip the rotation.
  const std::uint64_t after =
      size > std::numeric_limits<std::uint64_t>::max() - line.size() ? std::numeric_limits<std::uint64_t>::max()
                                                                      : size + line.size();
  // A file may reach the limit exactly: 1048500 bytes plus a line of 76 stays, plus 77 rotates.
  if (after > kRotationLimitBytes) {
    if (dir->entry(kPreviousLogFileName)) {
      // The older file must go first, because the rename below does not replace. A file that has
      // vanished meanwhile is no error.
      if (auto removed = dir->remove_file(kPreviousLogFileName); !removed && !removed.error().not_found()) {
        return std::unexpected(file_error("remove", directory / kPreviousLogFileName, removed.error()));
      }
    }
    if (current) {
      if (auto renamed = dir->rename_no_replace(kLogFileName, kPreviousLogFileName);
          !renamed && !renamed.error().not_found()) {
        return std::unexpected(file_error("rotate", directory / kLogFileName, renamed.error()));
      }
    }
  }
  if (auto written = dir->append(kLogFileName, line, kLogFileMode); !written) {
    return std::unexpected(file_error("append to", directory / kLogFileName, written.error()));
  }
  return {};
}

void write_desktop_log(std::string_view message, const base::Clock& clock) {
  auto directory = desktop_log_directory();
  if (!directory) return;
  // A negative time would become a huge number in the unsigned cast, so it is written as 0.
  const auto ms = clock.unix_millis();
  (void)append_desktop_log_line(*directory, message, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

}  // namespace vpntolvek::desktop_log
