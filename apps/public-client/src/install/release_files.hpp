#pragma once
// The release files of an installation: the build being installed goes into
// a new folder under `releases`, flushed to disk, before `current` switches
// to it and the records name it.

#include <filesystem>
#include <string>
#include <string_view>

#include "install/install_options.hpp"
#include "update/release_store.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::install {

// The fixed channel written into the records of an installation.
inline constexpr std::string_view kInstalledChannel = "stable";

// "package-{version}-{uuid}" / "bootstrap-{version}-{uuid}".
std::string new_release_id(std::string_view kind);

// Copies the tree below `source` into `target`: folders 0755, files with
// their mode masked by 0755 (no setuid, setgid or sticky bit reaches a
// release), entries named "_isetup" in any case skipped; a symlink or an
// entry that is neither a file nor a folder is refused, naming it.
base::Result<> copy_install_source_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// A missing file is success.
base::Result<> remove_file_if_present(const std::filesystem::path& path);

base::Result<update::ReleaseRecord> build_release_manifest_record(const update::StorePaths& paths,
                                                                  std::string_view release_id,
                                                                  std::string_view file_name);
base::Result<update::ReleaseRecord> build_active_release_record(const update::StorePaths& paths,
                                                                std::string_view release_id,
                                                                std::string_view file_name);
base::Result<> write_release_manifest_record(const update::StorePaths& paths, const update::ReleaseRecord& record);

// The package variant (a source folder given) or the bootstrap variant (the
// running executable and the programs beside it). `executable` is the
// running program's full path.
base::Result<> install_release_files(const InstallOptions& options, const update::StorePaths& paths,
                                     InstallOrigin origin, const std::filesystem::path& executable);

}  // namespace vpntolvek::install
