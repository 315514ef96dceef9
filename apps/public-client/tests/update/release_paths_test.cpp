/*
 * Checks how release paths are built, compared and confined, and how the current link is switched
 * and removed, on a real temporary directory. The first tests are purely textual; the later ones
 * create the layout and then disturb it with loose permissions, links that lead outside, dangling
 * links or plain files. Failures are compared by their full message, so a change of wording in the
 * path code shows up here. Where a refusal must have no side effect, the test also reads the store
 * afterwards.
 */
#include "store_fixture.hpp"

#include <fmt/format.h>

#include "update/release_paths.hpp"
#include "update/update_lock.hpp"
#include "update/update_telemetry.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::StoreTest;

// Folds a result into one string, so that success and the exact error text can be compared in a
// single expectation whatever type the result carries.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(JoinPathSegment, OneNameOrTheMessage) {
  // A trailing slash or a trailing "/." still leaves one name and is dropped, while a lone "."
  // leaves no name and is refused. "C:x" is refused as well, although Linux would take it as an
  // ordinary file name.
  const std::pair<std::string, std::string> cases[] = {
      {"1.4.0", "/b/1.4.0"},
      {"1.4.0/", "/b/1.4.0"},
      {"1.4.0/.", "/b/1.4.0"},
      {"", "release id must not be empty"},
      {"a/b", "release id must be a single path segment: a/b"},
      {"..", "release id must be a relative child path: .."},
      {"/x", "release id must be a relative child path: /x"},
      {"C:x", "release id must be a relative child path: C:x"},
      {".", "release id must not contain current-directory segments"},
      {"a\tb", "release id must not contain control characters"},
  };
  for (const auto& [segment, expected] : cases) {
    // The third argument is the label that opens the message, which is how callers tell a bad
    // release id from a bad file name.
    const auto r = join_path_segment("/b", segment, "release id");
    EXPECT_EQ(r ? r->string() : r.error().message(), expected) << segment;
  }
}

TEST_F(StoreTest, PathBuildersUseTheirLabels) {
  EXPECT_EQ(release_dir_path(paths_, "r1").value(), paths_.root / "releases/r1");
  EXPECT_EQ(download_file_path(paths_, "r1", "app").value(), paths_.root / "downloads/r1/app");
  EXPECT_EQ(download_manifest_path(paths_, "r1").value(), paths_.root / "downloads/r1/manifest.json");
  EXPECT_EQ(release_manifest_record_path(paths_, "r1").value(), paths_.root / "releases/r1/release-manifest.json");
  // The same segment rule reports under a different label here: "download release id" for the
  // folder, and "release file name" in the next check.
  EXPECT_EQ(outcome(download_dir_path(paths_, "..")), "download release id must be a relative child path: ..");
  EXPECT_EQ(outcome(release_file_path(paths_, "r1", "a/b")), "release file name must be a single path segment: a/b");
}

TEST(PathCompare, ComponentWise) {
  // Repeated slashes, a trailing slash and "." components do not count, but case does.
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  // A ".." component is not folded away, so "/a/../b" stays different from "/b". Folding it in
  // text would be wrong where "a" is a link.
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_TRUE(strictly_below("/r/releases", "/r/releases/x"));
  // The trailing slash still names the folder itself, which is not strictly below itself.
  EXPECT_FALSE(strictly_below("/r/releases", "/r/releases/"));
  // A plain string prefix test would accept "releases2"; whole components have to match.
  EXPECT_FALSE(strictly_below("/r/releases", "/r/releases2/x"));
}

TEST_F(StoreTest, LayoutIsCreatedAndKeptWhenPresent) {
  ASSERT_TRUE(ensure_release_layout(paths_));
  for (const char* d : {"releases", "downloads", "logs"}) EXPECT_TRUE(fs::is_directory(paths_.root / d));
  // This file shows that a second call leaves existing folders and their content alone.
  spit(paths_.root / "releases/keep", "x");
  ASSERT_TRUE(ensure_release_layout(paths_));
  EXPECT_EQ(slurp(paths_.root / "releases/keep"), "x");
  // A file where a folder belongs fails with the layout message.
  fs::remove_all(paths_.root / "logs");
  spit(paths_.root / "logs", "x");
  EXPECT_EQ(outcome(ensure_release_layout(paths_)),
            fmt::format("failed to create layout directory {}", (paths_.root / "logs").string()));
}

// A directory of the data directory that exists already and that others
// could write in is refused before anything is written in it.
TEST_F(StoreTest, ExistingDirectoriesOthersCouldWriteInAreRefused) {
  struct Case {
    fs::path dir;
    std::string refusal;
  };
  const Case cases[] = {
      {paths_.root, fmt::format("refusing install root {}", paths_.root.string())},
      {paths_.releases(), fmt::format("refusing layout directory {}", paths_.releases().string())},
      {paths_.downloads(), fmt::format("refusing layout directory {}", paths_.downloads().string())},
      {paths_.logs(), fmt::format("refusing layout directory {}", paths_.logs().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    ASSERT_TRUE(ensure_release_layout(paths_));
    // 0775 adds write permission for the group, which is enough for the refusal even though this
    // user still owns the directory.
    fs::permissions(c.dir, fs::perms(0775));
    const auto refused = ensure_release_layout(paths_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_EQ(refused.error().causes(),
              std::vector<std::string>{"the directory is not owned by this user or is writable by group or others"});
    // Restored so that the next round starts from an accepted layout and has just one loose
    // directory; otherwise its opening assertion would fail.
    fs::permissions(c.dir, fs::perms(0755));
  }
  // The files kept directly in the data directory are not written either.
  fs::permissions(paths_.root, fs::perms(0775));
  FakeClock clock(1'800'000'000);
  // The lock and the telemetry file lie directly in the root, so these writers have to check the
  // root themselves, without a layout call before them.
  auto lock = acquire_update_lock(paths_.update_lock(), UpdateLockFile{1, "r2", "r1", 1'800'000'000}, clock);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), fmt::format("refusing update lock directory {}", paths_.root.string()));
  UpdateTelemetryReport report;
  report.attempt_id = base::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  report.from_version = "0.1.100";
  report.target_version = "0.1.101";
  report.target_release_id = "0.1.101";
  report.status = UpdateTelemetryStatus::install_started;
  report.started_at_unix_seconds = 1'800'000'000;
  report.updated_at_unix_seconds = 1'800'000'000;
  auto written = write_update_telemetry(paths_, report);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), fmt::format("refusing update telemetry directory {}", paths_.root.string()));
  // The refusal has to come before the files are created, not after.
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  EXPECT_FALSE(fs::exists(paths_.update_state()));
}

TEST_F(StoreTest, InsideRootRefusesTheRootItselfAndOutside) {
  ASSERT_TRUE(ensure_release_layout(paths_));
  fs::create_directories(paths_.releases() / "r1");
  fs::create_directories(temp_ / "outside");
  // By its text this link lies below releases, but its target does not. It is refused only if
  // links are resolved before comparing.
  fs::create_directory_symlink(temp_ / "outside", paths_.releases() / "escape");
  EXPECT_EQ(outcome(ensure_path_inside_root(paths_.releases(), paths_.releases() / "r1", kReleasesRootLabel)), "ok");
  EXPECT_EQ(outcome(ensure_path_inside_root(paths_.releases(), paths_.releases(), kReleasesRootLabel)),
            fmt::format("refusing path outside public-client releases root: {}", paths_.releases().string()));
  EXPECT_EQ(outcome(ensure_path_inside_root(paths_.releases(), paths_.releases() / "escape", kReleasesRootLabel)),
            fmt::format("refusing path outside public-client releases root: {}",
                        (paths_.releases() / "escape").string()));
  // A missing path cannot be resolved, so it fails with its own message instead of the
  // outside-root one.
  EXPECT_EQ(outcome(ensure_path_inside_root(paths_.releases(), paths_.releases() / "gone", kReleasesRootLabel)),
            fmt::format("failed to resolve path {}", (paths_.releases() / "gone").string()));
}

TEST_F(StoreTest, CurrentSwitchesAtomicallyAndReplacesDanglingLinks) {
  ASSERT_TRUE(ensure_release_layout(paths_));
  fs::create_directories(paths_.releases() / "r1");
  fs::create_directories(paths_.releases() / "r2");
  // No link yet is a success with an empty value, not an error.
  EXPECT_FALSE(resolve_current_release_dir(paths_).value().has_value());

  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r1"));
  EXPECT_EQ(resolve_current_release_dir(paths_).value().value(), fs::canonical(paths_.releases() / "r1"));
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r2"));
  EXPECT_EQ(resolve_current_release_dir(paths_).value().value(), fs::canonical(paths_.releases() / "r2"));

  // A dangling link at `current` still counts as the junction.
  fs::remove(paths_.current());
  // An existence check that follows links would report nothing here, and creating the new link
  // would then collide with the dangling one.
  fs::create_directory_symlink(paths_.releases() / "deleted", paths_.current());
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r1"));
  EXPECT_EQ(fs::read_symlink(paths_.current()), fs::canonical(paths_.releases() / "r1"));
  // The four entries are releases, downloads, logs and current, so the switches left no temporary
  // link behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.root), fs::directory_iterator()), 4);

  // Targets outside `releases`, the folder itself, or missing fail first.
  for (const auto& bad : {paths_.releases(), temp_, paths_.releases() / "missing"}) {
    // After a refused target the old link must still be in place, pointing at r1.
    EXPECT_FALSE(switch_current_junction(paths_, bad)) << bad;
    EXPECT_EQ(fs::read_symlink(paths_.current()), fs::canonical(paths_.releases() / "r1"));
  }
}

TEST_F(StoreTest, PlainFolderAtCurrentIsNeverReplaced) {
  ASSERT_TRUE(ensure_release_layout(paths_));
  fs::create_directories(paths_.releases() / "r1");
  // Writing this file creates current as a real directory, which both the switch and the removal
  // have to leave alone.
  spit(paths_.current() / "vpntolvek", "bin");
  const auto expected = fmt::format("refusing to replace non-junction current path: {}", paths_.current().string());
  EXPECT_EQ(outcome(switch_current_junction(paths_, paths_.releases() / "r1")), expected);
  EXPECT_EQ(outcome(remove_current_junction(paths_)), expected);
  EXPECT_EQ(slurp(paths_.current() / "vpntolvek"), "bin");
  // A plain folder does not resolve inside `releases` either.
  EXPECT_FALSE(resolve_current_release_dir(paths_));
}

TEST_F(StoreTest, RemoveCurrentLeavesTheTarget) {
  // Removing a link that does not exist succeeds, even before the layout is there.
  EXPECT_TRUE(remove_current_junction(paths_));
  ASSERT_TRUE(ensure_release_layout(paths_));
  spit(paths_.releases() / "r1/vpntolvek", "bin");
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "r1"));
  ASSERT_TRUE(remove_current_junction(paths_));
  // The link's own status is asked for, because a plain existence check follows the link and would
  // miss one left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.current())));
  EXPECT_EQ(slurp(paths_.releases() / "r1/vpntolvek"), "bin");
}

}  // namespace
}  // namespace vpntolvek::update
