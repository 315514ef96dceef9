/*
 * Checks how a release is copied into the store and recorded as active. The fixture builds a
 * source bundle with awkward modes and folder names, and the tests install from it or, in the
 * bootstrap case, from the running program. They then read back the release folder, the `current`
 * link and the active and previous records. The installs within one test build on each other: a
 * second release turns the first into the previous one, which decides what may be replaced.
 */
#include "install/release_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service_fixture.hpp"
#include "update/release_paths.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Uses lstat, so a link would give its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits; 0 stands for a path that cannot be read.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ReleaseFiles : public ::testing::Test {
 protected:
  ReleaseFiles() : paths_{dir_.path() / "root"} {
    source_ = dir_.path() / "bundle";
    write_text(source_ / "vpntolvek", "agent");
    fs::permissions(source_ / "vpntolvek", fs::perms(04755));
    write_text(source_ / "vpntolvek-updater", "updater");
    fs::permissions(source_ / "vpntolvek-updater", fs::perms(0700));
    write_text(source_ / "share" / "icon.png", "png");
    fs::permissions(source_ / "share" / "icon.png", fs::perms(0666));
    // One name is a nested folder in mixed case and the other a plain file at the top. Both must
    // be left out, so the match depends neither on case, depth nor kind of entry.
    write_text(source_ / "share" / "_ISetup" / "junk", "x");
    write_text(source_ / "_isetup", "x");
  }

  // The options carry the auto-update origin here, whatever origin a test passes as the separate
  // argument.
  InstallOptions package(std::optional<std::string> id = std::nullopt) {
    return InstallOptions{.source_dir = source_, .release_id = std::move(id),
                          .install_origin = InstallOrigin::AutoUpdate};
  }

  // Declared before paths_, which is initialised from its path.
  platform::testing::TempDir dir_{"vt-relfiles"};
  update::StorePaths paths_;
  fs::path source_;
};

TEST_F(ReleaseFiles, PackageInstallCopiesTheTreeForUsersAndNamesIt) {
  // Nothing was active before this install, so there is no previous release, and an old record
  // must go rather than stay and name one.
  write_text(paths_.previous_record(), "stale");
  // The last argument is the path of the running program. A package install has to work without
  // it, hence a path that does not exist.
  ASSERT_TRUE(install_release_files(package("r1"), paths_, InstallOrigin::AutoUpdate, "/nonexistent"));
  const auto dir = paths_.releases() / "r1";
  EXPECT_EQ(read_text(dir / "vpntolvek"), "agent");
  // The three file modes checked here agree with masking the source mode by 0755: 04755 gives
  // 0755, 0700 stays 0700, and 0666 gives 0644.
  EXPECT_EQ(mode_of(dir / "vpntolvek"), 0755u);  // setuid never reaches a release
  EXPECT_EQ(mode_of(dir / "vpntolvek-updater"), 0700u);
  EXPECT_EQ(mode_of(dir / "share" / "icon.png"), 0644u);
  EXPECT_EQ(mode_of(dir / "share"), 0755u);
  EXPECT_FALSE(fs::exists(dir / "_isetup"));
  EXPECT_FALSE(fs::exists(dir / "share" / "_ISetup"));
  EXPECT_FALSE(fs::exists(paths_.previous_record()));
  EXPECT_EQ(fs::read_symlink(paths_.current()), dir);
  auto active = update::load_active_release_record(paths_);
  // The first test is for a load that failed, the second for a load that worked but found no
  // record.
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->release_id, "r1");
  EXPECT_EQ((*active)->extra.at("version").text(), "0.1.101");
  EXPECT_EQ((*active)->extra.at("channel").text(), "stable");
  EXPECT_EQ((*active)->extra.at("install_origin").text(), "auto-update");
  EXPECT_TRUE((*active)->extra.contains("package_install"));
  EXPECT_FALSE((*active)->extra.contains("bootstrap_install"));
  EXPECT_TRUE(fs::exists(dir / "release-manifest.json"));
}

TEST_F(ReleaseFiles, BootstrapCopiesTheRunningProgramAndItsSidecars) {
  const auto exe_dir = dir_.path() / "build";
  write_text(exe_dir / "vpntolvek", "not what runs");
  write_text(exe_dir / "vpntolvek-updater", "updater");
  // Without a source folder the given id is not used: the release gets a generated one that starts
  // with `bootstrap-` and the version. The path serves to find the files next to the program.
  ASSERT_TRUE(install_release_files(InstallOptions{.source_dir = std::nullopt, .release_id = "ignored"}, paths_, InstallOrigin::Manual,
                                    exe_dir / "vpntolvek"));
  auto active = update::load_active_release_record(paths_);
  ASSERT_TRUE(active && *active);
  const auto& id = (*active)->release_id;
  EXPECT_EQ(id.rfind("bootstrap-0.1.101-", 0), 0u);
  EXPECT_EQ(id.size(), std::string("bootstrap-0.1.101-").size() + 36);
  const auto dir = paths_.releases() / id;
  // The image of this process, not the file at the path.
  EXPECT_EQ(fs::file_size(dir / "vpntolvek"), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(read_text(dir / "vpntolvek-updater"), "updater");
  // The build folder has no desktop program, and a missing sidecar does not fail the install.
  EXPECT_FALSE(fs::exists(dir / "vpntolvek-desktop"));
  EXPECT_TRUE((*active)->extra.contains("bootstrap_install"));
  // The origin passed as an argument is not written to the record of a bootstrap install.
  EXPECT_FALSE((*active)->extra.contains("install_origin"));

  // A second install keeps the first as the previous release, its keys with it.
  ASSERT_TRUE(install_release_files(package("r2"), paths_, InstallOrigin::Manual, "/nonexistent"));
  auto previous = update::load_previous_release_record(paths_);
  ASSERT_TRUE(previous && *previous);
  EXPECT_EQ((*previous)->release_id, id);
  EXPECT_EQ((*previous)->release_path, dir);
  EXPECT_TRUE((*previous)->extra.contains("bootstrap_install"));
}

TEST_F(ReleaseFiles, SourceEntriesThatAreNotFilesAreRefused) {
  struct Case {
    std::function<void(const fs::path&)> plant;
    std::string message_prefix;
  };
  const Case cases[] = {
      {[](const fs::path& s) { platform::testing::make_fifo(s / "zz-fifo"); },
       "install source dir must contain only files and directories: "},
      {[](const fs::path& s) { fs::create_symlink("/etc/passwd", s / "zz-link"); },
       "install source dir must not contain symlinks: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case (r1, then r2) keeps the half-copied folder of the first case out of
    // the checks of the second.
    const std::string id = "r" + std::to_string(++n);
    c.plant(source_);
    auto installed = install_release_files(package(id), paths_, InstallOrigin::Manual, "/nonexistent");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message().rfind(c.message_prefix, 0), 0u) << installed.error().message();
    // What came before it stays; nothing names the folder.
    EXPECT_TRUE(fs::exists(paths_.releases() / id / "vpntolvek"));
    EXPECT_FALSE(fs::exists(paths_.active_record()));
    // Both names are removed in each round: removing a path that does not exist is no error, and
    // removing a link leaves its target alone.
    fs::remove(source_ / "zz-fifo");
    fs::remove(source_ / "zz-link");
  }
}

TEST_F(ReleaseFiles, ProtectedAndStaleReleaseFolders) {
  ASSERT_TRUE(install_release_files(package("r1"), paths_, InstallOrigin::Manual, "/nonexistent"));
  // r1 is named by the active record, so installing the same id again is refused instead of
  // replacing files that are in use.
  auto again = install_release_files(package("r1"), paths_, InstallOrigin::Manual, "/nonexistent");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "refusing to replace protected release directory: " + (paths_.releases() / "r1").string());
  // Left by a failed attempt and named by nothing: removed and copied anew.
  write_text(paths_.releases() / "r2" / "leftover", "x");
  ASSERT_TRUE(install_release_files(package("r2"), paths_, InstallOrigin::Manual, "/nonexistent"));
  EXPECT_FALSE(fs::exists(paths_.releases() / "r2" / "leftover"));
  // r1 is now the previous release: still protected.
  auto previous = install_release_files(package("r1"), paths_, InstallOrigin::Manual, "/nonexistent");
  ASSERT_FALSE(previous);
}

TEST_F(ReleaseFiles, MissingSourceExecutableCreatesNothing) {
  fs::remove(source_ / "vpntolvek");
  auto installed = install_release_files(package("r1"), paths_, InstallOrigin::Manual, "/nonexistent");
  ASSERT_FALSE(installed);
  // The message names the resolved source folder, so the expected text is built with canonical
  // too; the plain path would differ if the temporary folder were reached through a link.
  EXPECT_EQ(installed.error().message(),
            "install source executable not found: " + (fs::canonical(source_) / "vpntolvek").string());
  // The executable is looked for before the release folder is made, so this failure leaves no
  // half-copied folder, unlike a bad entry met during the copy.
  EXPECT_FALSE(fs::exists(paths_.releases() / "r1"));
}

}  // namespace
}  // namespace vpntolvek::install
