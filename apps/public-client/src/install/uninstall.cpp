/*
 * Removes an installation by handing the work from the process the user started to a copy of its
 * own executable in a fresh folder, so the files being deleted are not the ones the work depends
 * on. The two processes meet at two points: the copy writes a ready file that the first one polls
 * for, then waits for the first one to end before it deletes the install root. Both check the root
 * before they change anything. Steps that fail stop the run with an error, except dropping
 * `current` and the copy's own folder, which are best effort. Removal is ordered so that a run cut
 * short can be started again.
 */
#include "install/uninstall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "paths/client_paths.hpp"
#include "update/release_paths.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/release_tree.hpp"
#include "vpntolvek/platform/removal_root.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"

namespace vpntolvek::install {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// Folders a mistaken setting must never make us delete, below the system root.
constexpr std::string_view kSystemFolders[] = {"",    "bin", "boot", "dev", "etc", "home",    "opt",    "proc", "root",
                                               "run", "sbin", "srv", "sys", "tmp", "usr", "var", "var/lib", "var/tmp"};

Result<void> refuse(const fs::path& root, std::string_view reason) {
  return std::unexpected(
      Error(fmt::format("refusing to remove install root {}: {}", base::display_string(root), reason)));
}

// Compares whole path components, so a folder named `..data` passes while `/opt/../etc` does not.
bool has_dot_segments(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

// Only exact matches count: `/opt` is refused, `/opt/product` is not. Each name is tried below the
// real `/` as well as below `system_root`, so a run pointed at a temporary root still refuses the
// machine's own folders. The empty entry in the list stands for the base itself.
bool is_system_folder(const fs::path& root, const fs::path& system_root) {
  for (const auto& base : {fs::path("/"), system_root}) {
    for (auto relative : kSystemFolders) {
      const fs::path folder = relative.empty() ? base : (base / relative);
      if (root == folder.lexically_normal()) return true;
    }
    // Every /lib* (lib32, lib64, libx32, ...).
    if (root.parent_path() == base.lexically_normal() && root.filename().string().starts_with("lib")) return true;
  }
  return false;
}

// The copy into a `std::string` supplies the terminating null that `fputs` needs and a
// `string_view` does not promise. The flush gets the line out at once even when stdout is a pipe.
void print_line(std::string_view line) {
  std::fputs(std::string(line).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Clock, limits, attempts and quiescence keep their defaults from the struct. `own_folder` stays
// unset, so the second phase falls back to the folder of its running executable.
UninstallEnvironment UninstallEnvironment::system() {
  UninstallEnvironment env;
  env.services = ServiceManager::system();
  env.places = RegistrationPlaces::system();
  env.system_root = platform::system_root();
  env.folder_parent = platform::location(platform::Location::ProductDataDir).parent_path();
  env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.launch = [](const fs::path& program, std::span<const std::string> args, std::string_view unit) {
    return platform::spawn_detached(program, args, platform::DetachOptions::for_system(std::string(unit)));
  };
  return env;
}

// The cheap checks on the text of the path come first, then those that read the disk. All
// comparisons further down rely on `root` being absolute and canonical, so those checks must stay
// ahead of them.
Result<void> check_install_root_for_removal(const fs::path& root, const fs::path& system_root) {
  if (!root.is_absolute()) return refuse(root, "not an absolute path");
  if (has_dot_segments(root) || root != root.lexically_normal()) {
    return refuse(root, "not a canonical path");
  }
  auto facts = platform::inspect_removal_root(root);
  if (!facts) return refuse(root, facts.error().message());
  if (!*facts) return refuse(root, "it does not exist");
  if ((*facts)->kind == platform::FileKind::symlink) return refuse(root, "it is a symbolic link");
  if ((*facts)->kind != platform::FileKind::directory) return refuse(root, "it is not a directory");
  // This catches links higher up in the path, which the check on the last component cannot see:
  // with `/opt/link` pointing to `/srv/x`, `/opt/link/app` resolves to `/srv/x/app` and is
  // refused. A trailing slash also fails the comparison.
  std::error_code ec;
  const auto canonical = fs::canonical(root, ec);
  if (ec || canonical != root) return refuse(root, "not a canonical path");
  if (root == root.root_path()) return refuse(root, "it is a filesystem root");
  if (is_system_folder(root, system_root.lexically_normal())) return refuse(root, "it is a system folder");
  // Each home is compared as written and again with its links resolved, since an account may name
  // its home through a link. A home that cannot be resolved has still had the first comparison.
  for (const auto& home : platform::account_home_directories()) {
    if (home.lexically_normal() == root) return refuse(root, "it is a home folder");
    const auto resolved = fs::weakly_canonical(home, ec);
    if (!ec && resolved == root) return refuse(root, "it is a home folder");
  }
  if ((*facts)->owner != 0) return refuse(root, "it is not owned by root");
  if ((*facts)->mount_root) return refuse(root, "it is a mount point");
  // A folder with content must look like an installation, and an entry named `releases` is the
  // mark. `remove_install_root_once` deletes that entry last, so a half-removed root still passes
  // here on the next run.
  if (!(*facts)->empty) {
    auto releases = platform::inspect_no_follow(root / update::kReleasesDir);
    if (!releases) return refuse(root, releases.error().message());
    if (!*releases) return refuse(root, "it holds no releases folder");
  }
  return {};
}

Result<void> wait_for_uninstall_ready_file(platform::ChildProcess& child, const fs::path& ready_file,
                                           const UninstallEnvironment& env) {
  // Only the presence of a regular file counts; its content is not read. An inspection error reads
  // as not ready yet, and the loop goes on.
  const auto ready = [&] {
    auto kind = platform::inspect_follow(ready_file);
    return kind && *kind == platform::FileKind::regular;
  };
  const auto start = env.clock->steady_now();
  if (ready()) return {};
  while (true) {
    auto ended = child.wait_for(std::chrono::milliseconds(0));
    if (!ended) return std::unexpected(Error("failed to inspect uninstall second phase process", Error(ended.error())));
    if (*ended) {
      // The child may write the file and exit between the last look and this one, so the file is
      // checked once more before the exit is reported as a failure.
      if (ready()) return {};
      return std::unexpected(
          Error(fmt::format("uninstall second phase exited before cleanup started: {}", (*ended)->text())));
    }
    // With the default limit of 60,000 ms and a poll of 100 ms, the timeout comes at the first
    // pass that finds more than 60,000 ms gone. Reaching the limit only ends this wait; the child
    // is not stopped.
    if (env.clock->steady_now() - start > env.ready_limit) {
      return std::unexpected(Error("timed out waiting for uninstall second phase to start cleanup"));
    }
    env.pause(env.ready_poll);
    if (ready()) return {};
  }
}

Result<void> run_uninstall_first_phase(const UninstallEnvironment& env) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(Error("failed to resolve current executable path", Error(exe.error())));
  const auto paths = TRY(paths::ClientPaths::resolve());
  const fs::path& root = paths.data_dir;
  TRY(check_install_root_for_removal(root, env.system_root));

  // The prefix followed by a canonical UUID is the form `remove_uninstall_folder` looks for before
  // it deletes anything, so the two must change together. The same name is handed to `launch` as
  // the unit name.
  const std::string folder_name = fmt::format("{}{}", kUninstallFolderPrefix, base::Uuid::random_v4().canonical());
  const fs::path folder = env.folder_parent / folder_name;
  TRY(base::with_context(platform::create_private_directory(folder), "failed to create temporary uninstall directory {}",
                         base::display(folder)));
  // The running image, even when the file it was started from has been
  // replaced or removed since.
  const fs::path copy = folder / platform::executable_name(platform::Executable::Uninstaller);
  TRY(base::with_context(platform::copy_to_new_file("/proc/self/exe", copy, 0700, true),
                         "failed to copy uninstaller {} -> {}", base::display(*exe), base::display(copy)));
  const fs::path ready_file = folder / kReadyFileName;
  const std::vector<std::string> args{"--uninstall-second-phase",
                                      "--parent-pid",
                                      std::to_string(platform::current_process_id()),
                                      "--install-root",
                                      root.string(),
                                      "--ready-file",
                                      ready_file.string()};
  auto child = env.launch(copy, args, folder_name);
  if (!child) {
    return std::unexpected(
        Error(fmt::format("failed to launch uninstaller {}", base::display_string(copy)), Error(child.error())));
  }
  // The child is let go here whatever the outcome: never waited for further,
  // never stopped.
  TRY(wait_for_uninstall_ready_file(*child, ready_file, env));
  print_line(kUninstallStartedLine);
  return {};
}

Result<UninstallParent> pin_uninstall_parent(std::uint32_t parent_pid) {
  const auto not_running = [&] {
    return std::unexpected(Error(fmt::format("uninstall first phase process {} is not running", parent_pid)));
  };
  // The range is checked before the cast to the signed `pid_t`: 4294967295 would otherwise turn
  // into -1, which names no single process.
  if (parent_pid == 0 || parent_pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return not_running();
  }
  auto pinned = platform::pin_process(static_cast<pid_t>(parent_pid));
  if (!pinned) {
    return std::unexpected(Error(fmt::format("failed to open process {}", parent_pid), Error(pinned.error())));
  }
  if (!*pinned) return not_running();
  UninstallParent parent;
  // Pinned first, then compared: a parent that ended before the pin left
  // this process adopted, and the pid may already name someone else.
  if (platform::parent_process_id() == parent_pid) parent.process = std::move(**pinned);
  return parent;
}

namespace {

// A bare file name has an empty parent path, which stands for the current directory.
fs::path ready_file_folder(const fs::path& ready_file) {
  return ready_file.has_parent_path() ? ready_file.parent_path() : fs::path(".");
}

// A folder the ready file could not be written in is refused before
// anything is removed, not after: an existing one must be this user's and
// closed to others, as the write requires.
Result<void> check_ready_file_folder(const fs::path& ready_file) {
  const fs::path parent = ready_file_folder(ready_file);
  auto kind = platform::inspect_no_follow(parent);
  // A missing folder is fine here because `write_uninstall_ready_file` creates it later. An
  // inspection error does not pass; it falls through to the open below, which decides.
  if (kind && !*kind) return {};
  auto dir = platform::Directory::open_owned(parent);
  if (!dir) {
    return std::unexpected(Error(fmt::format("failed to create {}", base::display_string(parent)), Error(dir.error())));
  }
  return {};
}

}  // namespace

Result<void> write_uninstall_ready_file(const fs::path& ready_file) {
  const fs::path parent = ready_file_folder(ready_file);
  auto dir = platform::SafeDirectory::create_and_open(parent);
  if (!dir) {
    return std::unexpected(Error(fmt::format("failed to create {}", base::display_string(parent)), Error(dir.error())));
  }
  const auto failed = [&](const platform::OsError& e) {
    return std::unexpected(Error(fmt::format("failed to write ready file {}", base::display_string(ready_file)), Error(e)));
  };
  auto file = dir->create_file(ready_file.filename().string(), 0644);
  if (!file) return failed(file.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kReadyFileContent.data());
  if (auto w = file->write_all({bytes, kReadyFileContent.size()}); !w) return failed(w.error());
  // Closing can report a write error that the write itself did not, so its result counts as well.
  if (auto c = file->close(); !c) return failed(c.error());
  return {};
}

void try_remove_current_junction(const fs::path& install_root) {
  (void)update::remove_current_junction(update::StorePaths{install_root});
}

Result<void> wait_for_parent_exit(const UninstallParent& parent, const UninstallEnvironment& env) {
  // No pinned process means the caller was not this process's parent, and there is nothing to wait
  // for.
  if (!parent.process) return {};
  auto ended = parent.process->wait_exit(env.parent_exit_limit);
  if (!ended) return std::unexpected(Error("failed waiting for uninstall first phase", Error(ended.error())));
  // Running out of time is an error, so the second phase stops before it touches the install root.
  if (!*ended) return std::unexpected(Error("timed out waiting for uninstall first phase to exit"));
  return {};
}

namespace {

// One attempt. `releases` goes last so that a run cut short still leaves a
// root the next uninstall accepts; an emptied root needs only its rmdir.
platform::OsResult<> remove_install_root_once(const fs::path& root) {
  auto kind = platform::inspect_no_follow(root);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return {};
  if (**kind != platform::FileKind::directory) {
    auto error = platform::OsError::from_errno(ENOTDIR);
    error.detail = fmt::format("{} is no longer a directory", base::display(root));
    return std::unexpected(std::move(error));
  }
  // The names are collected before the first deletion, so the directory is not changed while it is
  // being read. A read error ends the loop and is reported below, before anything is removed.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(platform::OsError::from_errno(ec.value()));
  // Entries other than `releases` move to the front in their existing order: `releases`,
  // `current`, `logs` becomes `current`, `logs`, `releases`. The loop below stops at the first
  // failure, so `releases` stays as long as an entry before it could not be removed.
  std::ranges::stable_partition(names, [](const std::string& n) { return n != update::kReleasesDir; });
  for (const auto& name : names) {
    if (auto removed = platform::remove_tree(root / name); !removed) return removed;
  }
  // Empty now: this removes the folder itself.
  return platform::remove_tree(root);
}

}  // namespace

Result<void> remove_install_root(const fs::path& install_root, const UninstallEnvironment& env) {
  std::optional<platform::OsError> last;
  // Each attempt lists the folder afresh and carries on with what is left. There is no pause after
  // the last one: 10 attempts with 500 ms between them add 4.5 seconds of waiting. With a count of
  // zero the loop is skipped and the error says that no attempt was made.
  for (int attempt = 1; attempt <= env.removal_attempts; ++attempt) {
    auto removed = remove_install_root_once(install_root);
    if (removed) return {};
    last = std::move(removed).error();
    if (attempt < env.removal_attempts) env.pause(env.removal_pause);
  }
  return std::unexpected(Error(fmt::format("failed to remove directory {} after waiting for processes to exit",
                                           base::display_string(install_root)),
                               last ? Error(*last) : Error("no attempt was made")));
}

void remove_uninstall_folder(const fs::path& folder, const UninstallEnvironment& env) {
  const std::string name = folder.filename().string();
  if (!name.starts_with(kUninstallFolderPrefix)) return;
  if (!base::parse_canonical_uuid(std::string_view(name).substr(kUninstallFolderPrefix.size()))) return;
  if (folder.parent_path() != env.folder_parent) return;
  // A link with a matching name and place is left alone, because only a real directory goes on to
  // the recursive removal.
  auto kind = platform::inspect_no_follow(folder);
  if (!kind || !*kind || **kind != platform::FileKind::directory) return;
  (void)platform::remove_tree(folder);
}

Result<void> run_uninstall_second_phase(std::uint32_t parent_pid, const fs::path& install_root,
                                        const fs::path& ready_file, const UninstallEnvironment& env) {
  // The parent is pinned before the slow steps, while the first phase is still polling for the
  // ready file and so still alive.
  const auto parent = TRY(pin_uninstall_parent(parent_pid));
  TRY(check_install_root_for_removal(install_root, env.system_root));
  TRY(check_ready_file_folder(ready_file));
  auto guard = platform::acquire_uninstall_guard(install_root);
  if (!guard) return std::unexpected(Error("uninstall_guard_acquire_failed"));
  // An emptied root (a run cut short during its removal) has no app left
  // to end and no log to write to.
  auto facts = platform::inspect_removal_root(install_root);
  // If the inspection fails, the root counts as not emptied and the desktop apps are still ended.
  const bool emptied = facts && *facts && (*facts)->empty;
  if (!emptied) TRY(quiesce_desktop_processes(install_root, env.quiescence));
  // The updater goes first because, by its own description, it repairs the client service and
  // could otherwise act on it after its deletion.
  TRY(delete_windows_service(env.services, kUpdaterService));
  TRY(delete_windows_service(env.services, kClientService));
  TRY(remove_product_registration(env.places));
  try_remove_current_junction(install_root);
  // This must come before the wait for the parent: the first phase ends only once it sees the
  // file, so the other order would leave each process waiting for the other until a limit ran out.
  // A failure before this point shows up in the first phase as a child that exited early.
  TRY(write_uninstall_ready_file(ready_file));
  TRY(wait_for_parent_exit(parent, env));
  TRY(remove_install_root(install_root, env));
  // The guard is held until the install root is gone. The removal line is printed only after the
  // release has succeeded.
  auto released = platform::release_uninstall_guard(std::move(*guard));
  if (!released) return std::unexpected(Error(std::move(released).error()));
  print_line(kUninstallRemovedLine);
  // The folder holds the executable now running; Linux lets its file be unlinked while the process
  // goes on. If the program was started from some other place, the checks on name and parent leave
  // that folder alone.
  if (env.own_folder) {
    remove_uninstall_folder(*env.own_folder, env);
  } else if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) {
    remove_uninstall_folder(exe->parent_path(), env);
  }
  return {};
}

}  // namespace vpntolvek::install
