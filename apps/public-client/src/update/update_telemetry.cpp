/*
 * Keeps the stored record of the latest update attempt and moves it from status to status. The
 * mark functions are small changes handed to modify_update_telemetry, which loads the record under
 * the lock, applies the change and writes it back; replace_update_telemetry skips the load and
 * stores a whole new record. Validation runs on both the way in and the way out, so a change that
 * breaks a rule is refused before the file is touched. The two locking functions both end in
 * write_update_telemetry, which takes no lock itself.
 */
#include "update/update_telemetry.hpp"

#include <utility>

#include <fmt/format.h>

#include <cerrno>

#include "update/release_paths.hpp"
#include "update/update_lock.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using base::Error;

// Unknown keys do not fail a load, but the report has no place for them, so the next write drops
// them.
constexpr json::RecordReadOptions kReadOptions{.unknown_keys = json::UnknownKeys::Skip, .alternate_forms = true};
// Marks hold the lock for one read and one atomic write.
constexpr std::chrono::milliseconds kMarkLockWait{10000};

std::unexpected<Error> os_failure(std::string message, const platform::OsError& e) {
  return std::unexpected(Error(std::move(message), Error(e)));
}

bool is_blank(std::string_view s) { return base::trim_white_space(s).empty(); }

// `+=` adds to the file name itself, giving `update-state.json.lock` beside the record, where `/=`
// would give a path below it. The lock needs a file of its own because the atomic write replaces
// the record, and a lock on a replaced file would not stop those who open the new one.
fs::path state_lock_path(const StorePaths& paths) {
  auto p = paths.update_state();
  p += ".lock";
  return p;
}

// Cuts at a character boundary, never inside one. Bytes of the form 10xxxxxx continue a character
// and are not counted. With limit 2, "aéb" is the bytes 61 C3 A9 62: 61 and C3 are counted, A9 is
// skipped, and 62 finds the count at the limit, so the first three bytes, "aé", are returned.
std::string first_chars(std::string_view message, std::size_t limit) {
  const auto text = base::utf8_lossy(message);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// Clears the reported time because it belonged to the previous status. The start time and any
// failure members stay as they are.
void stamp(UpdateTelemetryReport& report, UpdateTelemetryStatus status, const base::Clock& clock) {
  report.status = status;
  report.updated_at_unix_seconds = unix_seconds_now(clock);
  report.reported_at_unix_seconds.reset();
}

}  // namespace

// A status not listed here counts as finished, so mark_update_failed and
// mark_update_succeeded_for_release would leave it alone. A new intermediate status has to be
// added to the list.
bool is_in_progress(UpdateTelemetryStatus status) {
  switch (status) {
    case UpdateTelemetryStatus::manifest_verified:
    case UpdateTelemetryStatus::downloaded:
    case UpdateTelemetryStatus::handoff_started:
    case UpdateTelemetryStatus::install_started:
      return true;
    default:
      return false;
  }
}

base::Result<> validate_update_telemetry(const UpdateTelemetryReport& r) {
  const auto fail = [](std::string m) { return std::unexpected(Error(std::move(m))); };
  if (r.schema_version != 1) return fail(fmt::format("unsupported update telemetry schema version {}", r.schema_version));
  if (is_blank(r.from_version)) return fail("update telemetry from_version must not be empty");
  if (is_blank(r.target_version)) return fail("update telemetry target_version must not be empty");
  if (is_blank(r.target_release_id)) return fail("update telemetry target_release_id must not be empty");
  // Equal times pass, as when an attempt starts and changes within one second. A start of 100 with
  // an update at 99 is refused, which also happens if the clock was set back in between.
  if (r.updated_at_unix_seconds < r.started_at_unix_seconds) return fail("update telemetry updated_at must be after started_at");
  return {};
}

base::Result<std::string> serialize_update_telemetry(const UpdateTelemetryReport& report) {
  for (const auto* text : {&report.from_version, &report.target_version, &report.target_release_id}) {
    if (!base::is_valid_utf8(*text)) {
      return std::unexpected(Error("failed to serialize update telemetry", Error("text is not valid UTF-8")));
    }
  }
  for (const auto* text : {&report.failure_phase, &report.failure_code, &report.failure_message,
                           &report.rollback_release_id}) {
    // An absent optional is skipped; only text that is present has to be valid.
    if (*text && !base::is_valid_utf8(**text)) {
      return std::unexpected(Error("failed to serialize update telemetry", Error("text is not valid UTF-8")));
    }
  }
  return json::to_json(report, json::Style::Pretty);
}

base::Result<UpdateTelemetryReport> load_update_telemetry(const fs::path& file) {
  auto bytes = platform::read_regular_file(file, 1024 * 1024);
  // A read that succeeds without content means there is no file. It is turned into ENOENT so that
  // callers get the same kind of error as from a failed read.
  if (!bytes || !*bytes) {
    const platform::OsError e = bytes ? platform::OsError::from_errno(ENOENT) : bytes.error();
    return os_failure(fmt::format("failed to read update telemetry {}", base::display(file)), e);
  }
  auto report = json::read_document<UpdateTelemetryReport>(**bytes, kReadOptions);
  if (!report) return std::unexpected(Error("failed to parse update telemetry", Error(report.error())));
  TRY(validate_update_telemetry(*report));
  return std::move(*report);
}

// Callers that share the file must already hold the state lock. The report is checked first, so an
// invalid one does not even create the directory.
base::Result<> write_update_telemetry(const StorePaths& paths, const UpdateTelemetryReport& report) {
  TRY(validate_update_telemetry(report));
  const auto file = paths.update_state();
  const auto dir = file.parent_path();
  TRY(ensure_owned_directory(dir, "update telemetry directory"));
  const auto bytes = TRY(serialize_update_telemetry(report));
  if (auto r = platform::write_file_atomic(file, bytes); !r) {
    return os_failure(fmt::format("failed to write update telemetry {}", base::display(file)), r.error());
  }
  return {};
}

void record_update_failure(UpdateTelemetryReport& report, UpdateTelemetryStatus status, std::string_view phase,
                           std::string_view code, std::string_view message, const base::Clock& clock) {
  stamp(report, status, clock);
  report.failure_phase = std::string(phase);
  report.failure_code = std::string(code);
  report.failure_message = first_chars(message, kMaxFailureMessageChars);
}

base::Result<> modify_update_telemetry(const StorePaths& paths, WhenAbsent when_absent,
                                       const std::function<void(UpdateTelemetryReport&)>& change, std::stop_token stop) {
  const auto file = paths.update_state();
  if (when_absent == WhenAbsent::skip) {
    // With `skip`, a path that cannot be inspected or is not a regular file also counts as absent.
    // Looking before locking means no lock file is made for a record that does not exist.
    auto kind = platform::inspect_follow(file);
    if (!kind || !*kind || **kind != platform::FileKind::regular) return {};
  }
  // Without the product folder there is no record either: the read below
  // reports it, and nothing is created on the way.
  auto held = platform::AdvisoryLock::acquire(state_lock_path(paths), kMarkLockWait, std::move(stop));
  if (!held && !held.error().not_found()) {
    return os_failure(fmt::format("failed to lock update telemetry {}", base::display(file)), held.error());
  }
  auto report = TRY(load_update_telemetry(file));
  // Runs at most once per call, and not at all when locking or loading fails. The record is
  // written back even if the change left it as it was.
  change(report);
  return write_update_telemetry(paths, report);
}

// The old record is not read, so a damaged one cannot block a new attempt. Unlike in
// modify_update_telemetry, a not-found error from the lock is a failure here.
base::Result<> replace_update_telemetry(const StorePaths& paths, const UpdateTelemetryReport& report) {
  auto held = platform::AdvisoryLock::acquire(state_lock_path(paths), kMarkLockWait);
  if (!held) {
    return os_failure(fmt::format("failed to lock update telemetry {}", base::display(paths.update_state())), held.error());
  }
  return write_update_telemetry(paths, report);
}

base::Result<> mark_update_handoff_started(const StorePaths& paths, const base::Clock& clock) {
  return modify_update_telemetry(paths, WhenAbsent::fail,
              [&](UpdateTelemetryReport& r) { stamp(r, UpdateTelemetryStatus::handoff_started, clock); });
}

// An install with no recorded attempt is not an error, hence `skip`.
base::Result<> mark_update_install_started(const StorePaths& paths, const base::Clock& clock) {
  return modify_update_telemetry(paths, WhenAbsent::skip,
              [&](UpdateTelemetryReport& r) { stamp(r, UpdateTelemetryStatus::install_started, clock); });
}

base::Result<> mark_update_succeeded(const StorePaths& paths, const base::Clock& clock) {
  return modify_update_telemetry(paths, WhenAbsent::skip,
              [&](UpdateTelemetryReport& r) { stamp(r, UpdateTelemetryStatus::succeeded, clock); });
}

base::Result<> mark_update_succeeded_for_release(const StorePaths& paths, std::string_view version,
                                                 const base::Clock& clock, std::stop_token stop) {
  return modify_update_telemetry(
      paths, WhenAbsent::skip,
      [&](UpdateTelemetryReport& r) {
        // Both conditions must hold. A record at install_started with target 1.4.0 becomes
        // succeeded when the version is 1.4.0; it stays as it is for 1.3.9, or if it already says
        // failed or rolled_back. The versions are compared as plain text.
        if (is_in_progress(r.status) && r.target_version == version) stamp(r, UpdateTelemetryStatus::succeeded, clock);
      },
      std::move(stop));
}

base::Result<> mark_update_failed(const StorePaths& paths, std::string_view phase, std::string_view code,
                                  std::string message, const base::Clock& clock) {
  return modify_update_telemetry(paths, WhenAbsent::fail, [&](UpdateTelemetryReport& r) {
    // Only an attempt under way can fail, so a later error does not overwrite the first recorded
    // failure, a success or a rollback.
    if (is_in_progress(r.status)) record_update_failure(r, UpdateTelemetryStatus::failed, phase, code, message, clock);
  });
}

base::Result<> mark_update_rolled_back(const StorePaths& paths, std::string rollback_release_id,
                                       std::string_view phase, std::string_view code, std::string message,
                                       const base::Clock& clock) {
  // There is no check of the current status: a rollback may follow a recorded failure and then
  // replaces its phase, code and message.
  return modify_update_telemetry(paths, WhenAbsent::fail, [&](UpdateTelemetryReport& r) {
    // Moving out of the captured argument is fine because the change is run at most once.
    r.rollback_release_id = std::move(rollback_release_id);
    record_update_failure(r, UpdateTelemetryStatus::rolled_back, phase, code, message, clock);
  });
}

}  // namespace vpntolvek::update
