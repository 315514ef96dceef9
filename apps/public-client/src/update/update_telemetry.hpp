#pragma once
// `update-state.json`: the latest update attempt, its status and, after a
// failure or rollback, where and why. Every change is a read-modify-write
// under an advisory lock beside the file, replacing the file atomically, so
// marks made by several processes at once all land and none is torn.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "update/release_paths.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::update {

inline constexpr std::size_t kMaxFailureMessageChars = 500;

enum class UpdateTelemetryStatus {
  manifest_verified,
  downloaded,
  handoff_started,
  install_started,
  succeeded,
  failed,
  rolled_back,
};

constexpr std::array<base::CodeEntry<UpdateTelemetryStatus>, 7> code_table(UpdateTelemetryStatus) {
  using S = UpdateTelemetryStatus;
  return {{{S::manifest_verified, "manifest_verified", 0},
           {S::downloaded, "downloaded", 1},
           {S::handoff_started, "handoff_started", 2},
           {S::install_started, "install_started", 3},
           {S::succeeded, "succeeded", 4},
           {S::failed, "failed", 5},
           {S::rolled_back, "rolled_back", 6}}};
}

// The first four statuses: the attempt is still under way.
bool is_in_progress(UpdateTelemetryStatus status);

struct UpdateTelemetryReport {
  std::uint32_t schema_version = 1;
  base::Uuid attempt_id;
  std::string from_version;
  std::string target_version;
  std::string target_release_id;
  UpdateTelemetryStatus status = UpdateTelemetryStatus::manifest_verified;
  std::uint64_t started_at_unix_seconds = 0;
  std::uint64_t updated_at_unix_seconds = 0;
  std::optional<std::string> failure_phase;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_message;
  std::optional<std::string> rollback_release_id;
  std::optional<std::uint64_t> reported_at_unix_seconds;

  bool operator==(const UpdateTelemetryReport&) const = default;

  static constexpr base::FieldOptions kOmit{.omit_when_absent = true};
  static constexpr auto fields = std::tuple{
      base::field("schema_version", &UpdateTelemetryReport::schema_version),
      base::field("attempt_id", &UpdateTelemetryReport::attempt_id),
      base::field("from_version", &UpdateTelemetryReport::from_version),
      base::field("target_version", &UpdateTelemetryReport::target_version),
      base::field("target_release_id", &UpdateTelemetryReport::target_release_id),
      base::field("status", &UpdateTelemetryReport::status),
      base::field("started_at_unix_seconds", &UpdateTelemetryReport::started_at_unix_seconds),
      base::field("updated_at_unix_seconds", &UpdateTelemetryReport::updated_at_unix_seconds),
      base::field("failure_phase", &UpdateTelemetryReport::failure_phase, kOmit),
      base::field("failure_code", &UpdateTelemetryReport::failure_code, kOmit),
      base::field("failure_message", &UpdateTelemetryReport::failure_message, kOmit),
      base::field("rollback_release_id", &UpdateTelemetryReport::rollback_release_id, kOmit),
      base::field("reported_at_unix_seconds", &UpdateTelemetryReport::reported_at_unix_seconds, kOmit)};
};

base::Result<UpdateTelemetryReport> load_update_telemetry(const std::filesystem::path& file);
base::Result<> write_update_telemetry(const StorePaths& paths, const UpdateTelemetryReport& report);
base::Result<> validate_update_telemetry(const UpdateTelemetryReport& report);
base::Result<std::string> serialize_update_telemetry(const UpdateTelemetryReport& report);

enum class WhenAbsent { fail, skip };

// The one read-modify-write of `update-state.json`: under the advisory lock,
// load (a missing file fails, or with `skip` returns success untouched),
// change, validate and replace atomically. Every mark goes through it, and so
// must any other writer that changes an existing attempt.
// A request on `stop` ends the wait for a lock another process holds, as a
// failure to lock ("Operation canceled"); nothing is changed then.
base::Result<> modify_update_telemetry(const StorePaths& paths, WhenAbsent when_absent,
                                       const std::function<void(UpdateTelemetryReport&)>& change,
                                       std::stop_token stop = {});

// Replaces the whole record (a new attempt), under the same advisory lock.
base::Result<> replace_update_telemetry(const StorePaths& paths, const UpdateTelemetryReport& report);

base::Result<> mark_update_handoff_started(const StorePaths& paths, const base::Clock& clock);
base::Result<> mark_update_install_started(const StorePaths& paths, const base::Clock& clock);
base::Result<> mark_update_succeeded(const StorePaths& paths, const base::Clock& clock);
base::Result<> mark_update_succeeded_for_release(const StorePaths& paths, std::string_view version,
                                                 const base::Clock& clock, std::stop_token stop = {});
base::Result<> mark_update_failed(const StorePaths& paths, std::string_view phase, std::string_view code,
                                  std::string message, const base::Clock& clock);
base::Result<> mark_update_rolled_back(const StorePaths& paths, std::string rollback_release_id,
                                       std::string_view phase, std::string_view code, std::string message,
                                       const base::Clock& clock);

// Sets the status and failure members, stamps now, drops reported_at; the
// message is kept to its first 500 characters (Unicode scalar values).
void record_update_failure(UpdateTelemetryReport& report, UpdateTelemetryStatus status, std::string_view phase,
                           std::string_view code, std::string_view message, const base::Clock& clock);

}  // namespace vpntolvek::update
