#pragma once
// `update.lock`: one update or release transition at a time. The lock file
// appears with its whole content at once (a complete temporary file is
// linked into place), so no crash can leave an empty lock behind; a lock
// whose content is six hours old, or an unreadable one whose file is six
// hours old, may be taken over.

#include <cstdint>
#include <filesystem>
#include <string>

#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::update {

inline constexpr std::int64_t kStaleLockSeconds = 21600;

struct UpdateLockFile {
  std::uint32_t schema_version = 1;
  std::string target_release_id;
  std::string previous_release_id;
  std::uint64_t created_at_unix_seconds = 0;

  static constexpr auto fields = std::tuple{
      base::field("schema_version", &UpdateLockFile::schema_version),
      base::field("target_release_id", &UpdateLockFile::target_release_id),
      base::field("previous_release_id", &UpdateLockFile::previous_release_id),
      base::field("created_at_unix_seconds", &UpdateLockFile::created_at_unix_seconds)};
};

// The held lock: its path only, no open handle. `release_update_lock` removes
// the file; dropping the guard leaves it for the installer that was started.
class UpdateLockGuard {
 public:
  explicit UpdateLockGuard(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole Unix seconds of the clock; 0 before the epoch.
std::uint64_t unix_seconds_now(const base::Clock& clock);

// Creates the lock with `content` (validated first). An existing lock is
// taken over only when stale; the takeover is serialised between processes
// so two of them cannot both judge one stale lock and remove each other's.
base::Result<UpdateLockGuard> acquire_update_lock(std::filesystem::path lock_path, const UpdateLockFile& content,
                                                  const base::Clock& clock);

// Replaces the content of an existing lock atomically; never creates it.
base::Result<> write_update_lock(const std::filesystem::path& lock_path, const UpdateLockFile& record);
base::Result<UpdateLockFile> parse_update_lock(const std::filesystem::path& lock_path);
base::Result<> validate_update_lock(const UpdateLockFile& record);
base::Result<std::string> serialize_update_lock(const UpdateLockFile& record);

// Both remove the file; a missing file is success.
base::Result<> release_update_lock(UpdateLockGuard guard);
base::Result<> remove_update_lock(const std::filesystem::path& lock_path);

}  // namespace vpntolvek::update
