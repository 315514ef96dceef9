/*
 * Guards updates with a lock file whose exclusive creation decides who owns it. When creation
 * finds an existing file, the code judges its age under a separate advisory lock and replaces it
 * only once it is stale. The holder can rewrite the content later through an atomic write, and
 * release means deleting the file. Records are validated both before writing and after reading.
 */
#include "update/update_lock.hpp"

#include "update/release_paths.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr json::RecordReadOptions kReadOptions{.unknown_keys = json::UnknownKeys::Skip, .alternate_forms = true};
// Takeovers are a few file operations long.
constexpr std::chrono::milliseconds kTakeoverWait{10000};

std::unexpected<Error> os_failure(std::string message, const platform::OsError& e) {
  return std::unexpected(Error(std::move(message), Error(e)));
}

bool is_blank(std::string_view s) { return base::trim_white_space(s).empty(); }

std::string acquire_message(const fs::path& p) { return fmt::format("failed to acquire update lock {}", base::display(p)); }

// For "update.lock" this gives "update.lock.takeover". It has to be a separate file, because the
// update lock itself is deleted and created anew during a takeover.
fs::path takeover_lock_path(const fs::path& lock_path) {
  auto p = lock_path;
  p += ".takeover";
  return p;
}

// Age of an existing lock in seconds: from its content when valid, from the
// file's modification time when not; 0 for times in the future.
std::optional<std::int64_t> lock_age(const fs::path& lock_path, const base::Clock& clock) {
  const auto now = clock.unix_seconds();
  if (now < 0) return 0;
  // An unreadable, malformed or invalid lock falls through to the modification time, so a damaged
  // file can still grow stale instead of blocking updates for good.
  if (auto parsed = parse_update_lock(lock_path)) {
    const auto created = parsed->created_at_unix_seconds;
    // With now at 1000, a lock created at 940 is 60 seconds old and one created at 1005 counts as
    // 0. The test also keeps the cast below in range, since the value is then smaller than now.
    if (created >= static_cast<std::uint64_t>(now)) return 0;
    return now - static_cast<std::int64_t>(created);
  }
  auto mtime = platform::modified_unix_seconds(lock_path);
  if (!mtime) return std::nullopt;  // gone or unreadable: not judged stale
  return *mtime >= now ? 0 : now - *mtime;
}

}  // namespace

// A clock before the epoch gives 0, because a direct cast of a negative number would wrap to a
// huge unsigned time.
std::uint64_t unix_seconds_now(const base::Clock& clock) {
  const auto s = clock.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

base::Result<> validate_update_lock(const UpdateLockFile& record) {
  if (record.schema_version != 1) {
    return std::unexpected(Error(fmt::format("unsupported update lock schema version {}", record.schema_version)));
  }
  // White space alone counts as empty, so callers without a known id must pass a placeholder such
  // as "none".
  if (is_blank(record.target_release_id)) return std::unexpected(Error("update lock target_release_id must not be empty"));
  if (is_blank(record.previous_release_id)) {
    return std::unexpected(Error("update lock previous_release_id must not be empty"));
  }
  return {};
}

base::Result<std::string> serialize_update_lock(const UpdateLockFile& record) {
  if (!base::is_valid_utf8(record.target_release_id) || !base::is_valid_utf8(record.previous_release_id)) {
    return std::unexpected(Error("failed to serialize update lock", Error("text is not valid UTF-8")));
  }
  return json::to_json(record, json::Style::Pretty);
}

base::Result<UpdateLockFile> parse_update_lock(const fs::path& lock_path) {
  // The read is capped at 1 MiB. A missing file arrives as success without content and is turned
  // into ENOENT below, so here absence is an error.
  auto bytes = platform::read_regular_file(lock_path, 1024 * 1024);
  if (!bytes || !*bytes) {
    const platform::OsError e = bytes ? platform::OsError::from_errno(ENOENT) : bytes.error();
    return os_failure(fmt::format("failed to read update lock {}", base::display(lock_path)), e);
  }
  auto record = json::read_document<UpdateLockFile>(**bytes, kReadOptions);
  if (!record) return std::unexpected(Error("failed to parse update lock", Error(record.error())));
  TRY(validate_update_lock(*record));
  return std::move(*record);
}

// Content is validated and serialized before the disk is touched, so a bad record leaves no file
// behind. A fresh lock fails the call at once; the only waiting is for the takeover lock, up to
// ten seconds.
base::Result<UpdateLockGuard> acquire_update_lock(fs::path lock_path, const UpdateLockFile& content,
                                                  const base::Clock& clock) {
  TRY(validate_update_lock(content));
  const auto bytes = TRY(serialize_update_lock(content));
  if (const auto parent = lock_path.parent_path(); !parent.empty()) {
    TRY(ensure_owned_directory(parent, "update lock directory"));
  }
  auto created = platform::create_file_exclusive(lock_path, bytes);
  if (created) return UpdateLockGuard(std::move(lock_path));
  if (!created.error().already_exists()) return os_failure(acquire_message(lock_path), created.error());
  // Kept so that a lock found to be still fresh is reported as "already exists", the reason the
  // first attempt failed.
  const auto taken = created.error();

  // Judging, removing and re-creating a stale lock happen under one
  // advisory lock, so a second process re-judges after the first is done
  // and finds the fresh lock instead of removing it.
  auto serial = platform::AdvisoryLock::acquire(takeover_lock_path(lock_path), kTakeoverWait);
  if (!serial) return os_failure(acquire_message(lock_path), serial.error());
  const auto age = lock_age(lock_path, clock);
  if (!age) {
    // Vanished since the first attempt: one more exclusive creation decides.
    if (auto again = platform::create_file_exclusive(lock_path, bytes); !again) {
      return os_failure(acquire_message(lock_path), again.error());
    }
    return UpdateLockGuard(std::move(lock_path));
  }
  // An age exactly equal to the limit already counts as stale.
  if (*age < kStaleLockSeconds) return os_failure(acquire_message(lock_path), taken);
  // A lock that disappeared in the meantime is fine, since the aim is only that the path is free.
  if (auto r = platform::remove_file(lock_path); !r && !r.error().not_found()) {
    return os_failure(fmt::format("failed to remove update lock {}", base::display(lock_path)), r.error());
  }
  // Creation stays exclusive even here, because a first attempt by another process does not take
  // the advisory lock and may slip in after the removal. That process then owns the lock and this
  // call fails.
  if (auto again = platform::create_file_exclusive(lock_path, bytes); !again) {
    return os_failure(acquire_message(lock_path), again.error());
  }
  return UpdateLockGuard(std::move(lock_path));
}

// Rewrites a lock that must already exist and never creates one. A missing file gives ENOENT, and
// a link or another non-regular file gives EINVAL, because the inspection does not follow links.
base::Result<> write_update_lock(const fs::path& lock_path, const UpdateLockFile& record) {
  TRY(validate_update_lock(record));
  const auto bytes = TRY(serialize_update_lock(record));
  auto kind = platform::inspect_no_follow(lock_path);
  if (!kind || !*kind || **kind != platform::FileKind::regular) {
    const platform::OsError e = !kind ? kind.error() : platform::OsError::from_errno(!*kind ? ENOENT : EINVAL);
    return os_failure(fmt::format("failed to open update lock {}", base::display(lock_path)), e);
  }
  if (auto r = platform::write_file_atomic(lock_path, bytes); !r) {
    return os_failure(fmt::format("failed to write update lock {}", base::display(lock_path)), r.error());
  }
  return {};
}

// Removing a lock that is already gone succeeds, so the call can be repeated.
base::Result<> remove_update_lock(const fs::path& lock_path) {
  if (auto r = platform::remove_file(lock_path); !r && !r.error().not_found()) {
    return os_failure(fmt::format("failed to remove update lock {}", base::display(lock_path)), r.error());
  }
  return {};
}

base::Result<> release_update_lock(UpdateLockGuard guard) { return remove_update_lock(guard.path()); }

}  // namespace vpntolvek::update
