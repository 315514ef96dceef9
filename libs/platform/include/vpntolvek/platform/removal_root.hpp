#pragma once
// What a root process needs to know about a directory before it deletes it
// with everything inside: what the entry itself is (no link followed), who
// owns it, whether a mount starts there, and whether it is empty; the home
// folders of the machine's accounts; and a private folder made afresh.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

struct RemovalRootFacts {
  FileKind kind = FileKind::other;
  uid_t owner = 0;
  // A mount starts here: its device differs from its parent's, or the
  // kernel marks it as a mount root (a bind mount of the same filesystem).
  bool mount_root = false;
  // A directory without entries (false for anything else).
  bool empty = false;
};

// Facts about `path` itself; nullopt when nothing is there.
OsResult<std::optional<RemovalRootFacts>> inspect_removal_root(const std::filesystem::path& path);

// The home folder of every account of the passwd database, as written there.
std::vector<std::filesystem::path> account_home_directories();

// Creates `path` with one mkdir, mode 0700: an existing entry (of anyone,
// a link included) fails with EEXIST. The new folder must then be a
// directory owned by this process's user with no access for anyone else
// (EACCES otherwise).
OsResult<> create_private_directory(const std::filesystem::path& path);

}  // namespace vpntolvek::platform
