#include "install/desktop_discovery.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using base::Error;

std::unexpected<Error> fail(std::string_view code) { return std::unexpected(Error(std::string(code))); }
std::unexpected<Error> fail(std::string_view code, const platform::SystemError& cause) {
  return std::unexpected(Error(std::string(code), Error(cause)));
}
std::unexpected<Error> fail(std::string_view code, const std::error_code& cause) {
  return std::unexpected(Error(std::string(code), Error(cause.message())));
}

std::string_view desktop_file_name() { return platform::executable_name(platform::Executable::Desktop); }

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The basename a process entry is judged by, " (deleted)" stripped.
bool named_like_desktop(const platform::ProcessImage& image) {
  return image.path.filename().native() == desktop_file_name();
}

struct CanonicalRoots {
  fs::path root;
  fs::path releases;
};

base::Result<CanonicalRoots> canonical_roots(const fs::path& install_root) {
  std::error_code ec;
  auto root = fs::canonical(install_root, ec);
  if (ec) return fail("uninstall_process_install_root_unavailable", ec);
  auto releases = fs::canonical(install_root / "releases", ec);
  if (ec) return fail("uninstall_process_releases_root_unavailable", ec);
  if (releases != root / "releases") return fail("uninstall_process_releases_root_redirected");
  return CanonicalRoots{std::move(root), std::move(releases)};
}

base::Result<bool> judge_image(const CanonicalRoots& roots, const platform::ProcessImage& image) {
  const auto& path = image.path;
  const auto name = path.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return fail("uninstall_process_image_name_invalid");
  if (name != desktop_file_name()) return false;
  const auto parent = path.parent_path();
  if (parent.empty() || parent == path || parent.parent_path().empty() || parent.parent_path() == parent) {
    return fail("uninstall_process_image_parent_invalid");
  }
  if (parent.parent_path() != roots.releases) return false;
  // The same file at that path, not just the same text: a copy in a folder
  // that was moved away, or a path that now leads elsewhere, is not it.
  if (image.deleted) {
    // The file was replaced or removed under the running app; its folder
    // must still be a real release folder of this root.
    std::error_code ec;
    const auto real_parent = fs::canonical(parent, ec);
    if (ec) return false;
    return real_parent == parent;
  }
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  auto file = platform::file_identity(path);
  if (!file) return fail("uninstall_process_image_open_failed", file.error());
  return file->device == image.device && file->inode == image.inode;
}

}  // namespace

base::Result<bool> is_installed_desktop_image(const fs::path& install_root, const platform::ProcessImage& image) {
  const auto roots = TRY(canonical_roots(install_root));
  return judge_image(roots, image);
}

base::Result<std::vector<DesktopProcess>> snapshot_desktop_processes(const fs::path& install_root,
                                                                     const DiscoveryHooks& hooks) {
  auto pids = platform::list_process_ids();
  if (!pids) return fail("uninstall_process_snapshot_failed", pids.error());
  if (hooks.after_listing) hooks.after_listing(*pids);
  std::vector<DesktopProcess> found;
  for (const pid_t pid : *pids) {
    // Cheap first look by the link's name; most processes end here. A link
    // that cannot be read (a process of another user namespace, or
    // protected from us) cannot be judged and is not this installation's:
    // its apps run as users of this machine.
    auto link = platform::process_image_link(pid);
    if (!link || !*link) continue;
    std::string_view text(**link);
    if (text.ends_with(kDeletedSuffix)) text.remove_suffix(kDeletedSuffix.size());
    if (fs::path(text).filename().native() != desktop_file_name()) continue;
    auto pinned = platform::pin_process(pid);
    if (!pinned) return fail("uninstall_process_open_failed", pinned.error());
    if (!*pinned) continue;  // gone before it could be confirmed
    auto& process = **pinned;
    if (!process.image() || !named_like_desktop(*process.image())) continue;
    const auto image = *process.image();
    auto installed = is_installed_desktop_image(install_root, image);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (!*installed) continue;
    if (process.exited()) continue;
    DesktopProcess record;
    record.image = image.path;
    record.image_device = image.device;
    record.image_inode = image.inode;
    record.identity = ProcessIdentity{process.start_time(), static_cast<std::uint32_t>(pid), process.audit_session()};
    record.process = std::move(process);
    found.push_back(std::move(record));
  }
  return found;
}

base::Result<bool> desktop_process_running(const DesktopProcess& process) { return !process.process.exited(); }

base::Result<bool> wait_for_desktop_process_exit(const DesktopProcess& process, const base::Clock& clock,
                                                 std::chrono::steady_clock::time_point deadline) {
  // Slices of real time while the passed clock says time is left, so a test
  // clock decides when the wait is over.
  while (true) {
    if (process.process.exited()) return true;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto ended = process.process.wait_exit(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
    if (!ended) return fail("uninstall_process_wait_failed", ended.error());
    if (*ended) return true;
  }
}

base::Result<> terminate_desktop_process(const DesktopProcess& process) {
  if (process.process.exited()) return {};
  // The pidfd names the very process that was found; its image must still be
  // the file that was judged.
  auto again = platform::pin_process(process.identity.pid);
  if (!again) return fail("uninstall_process_image_reopen_failed", again.error());
  if (!*again || process.process.exited()) return {};
  const auto& now = **again;
  if (now.start_time() != process.identity.start_time || now.audit_session() != process.identity.session) {
    return fail("uninstall_process_identity_changed");
  }
  if (!now.image() || now.image()->device != process.image_device || now.image()->inode != process.image_inode) {
    return fail("uninstall_process_image_changed");
  }
  if (auto sent = process.process.send_signal(platform::kSignalKill); !sent) {
    if (process.process.exited()) return {};
    return fail("uninstall_process_terminate_failed", sent.error());
  }
  return {};
}

}  // namespace vpntolvek::install
