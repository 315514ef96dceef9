/*
 * Checks how the active release is repaired from what its download folder holds. The fixture makes
 * 1.3.0 active; a test then stores a bundle or a single artifact, damages the release folder and
 * runs the repair coroutine to its end. The result is judged by the list of restored paths, the
 * bytes on disk and the requests logged by the in-memory fetcher. Refusals must leave the missing
 * file missing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fake_fetcher.hpp"
#include "release_fixture.hpp"
#include "update/artifact_repair.hpp"
#include "vpntolvek/platform/launch.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using public_release::testing::BundleEntry;
using testing::artifact_json;
using testing::FakeFetcher;
using testing::FakeRoute;
using testing::run_to_end;

std::string file_bytes(const fs::path& p) {
  // Binary mode keeps the bytes of an executable exact; a file that can't be opened reads as an
  // empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ArtifactRepair : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    make_active("1.3.0");
    release_ = paths_.releases() / "1.3.0";
  }
  base::Result<std::vector<fs::path>> repair() {
    return run_to_end(repair_active_release_artifacts(settings_, paths_, &fetcher_));
  }
  // A bundle of three files, installed intact into the release folder.
  std::string install_bundle(const std::vector<BundleEntry>& entries) {
    // The contents are joined in entry order, the same order the manifest is built from: files
    // "xy" and "z" become "xyz". At least one entry is needed, because front() is called below.
    std::string contents;
    for (const auto& e : entries) {
      contents += e.content;
      spit(release_ / e.path, e.content);
    }
    auto bundle = public_release::testing::bundle_bytes(
        public_release::testing::bundle_manifest_json(entries, entries.front().path, "1.3.0", "1.3.0"), contents);
    add_bundle_download("1.3.0", "1.3.0", bundle);
    return bundle;
  }
  fs::path release_;
  FakeFetcher fetcher_;
};

TEST_F(ArtifactRepair, RestoresMissingAndCorruptedFilesInBundleOrderWhileTheBinaryRuns) {
  const auto sleep_bytes = file_bytes("/bin/sleep");
  // The good tool is sleep plus one NUL byte, so the plain copy written below differs in size yet
  // still runs. The explicit length matters: the literal "\0" alone would append nothing.
  install_bundle({{"bin/tool", sleep_bytes + std::string("\0", 1)},
                  {"share/deep/missing.txt", "missing file\n"},
                  {"share/same-size.txt", "original\n"}});
  // The running program is the damaged one (another size).
  spit(release_ / "bin/tool", sleep_bytes);
  ::chmod((release_ / "bin/tool").c_str(), 0755);
  // Linux refuses to open a running executable for writing, so a repair that wrote into the file
  // in place would fail here.
  auto running = platform::spawn_process(release_ / "bin/tool", std::vector<std::string>{"30"});
  ASSERT_TRUE(running);
  fs::remove_all(release_ / "share/deep");
  // Both texts are 9 bytes long, so a size check alone would miss this damage; only the content
  // gives it away.
  spit(release_ / "share/same-size.txt", "damaged!\n");

  auto restored = repair();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, (std::vector<fs::path>{release_ / "bin/tool", release_ / "share/deep/missing.txt",
                                              release_ / "share/same-size.txt"}));
  EXPECT_EQ(file_bytes(release_ / "bin/tool"), sleep_bytes + std::string("\0", 1));
  EXPECT_EQ(slurp(release_ / "share/deep/missing.txt"), "missing file\n");
  EXPECT_EQ(slurp(release_ / "share/same-size.txt"), "original\n");
  EXPECT_FALSE(fs::exists(paths_.downloads() / "1.3.0/bundle-repair"));
  // No request was made, so the files came from the bundle already on disk.
  EXPECT_TRUE(fetcher_.requests.empty());
  ASSERT_TRUE(running->kill());
  EXPECT_TRUE(running->wait_for(10s).value());

  // Everything matches now: nothing restored.
  restored = repair();
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
}

TEST_F(ArtifactRepair, NothingToRepairFromGivesAnEmptyListAndWritesNothing) {
  // Nothing has been stored for 1.3.0 yet. That counts as success with an empty list, and not even
  // the download folder may be created.
  auto restored = repair();
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
  EXPECT_FALSE(fs::exists(paths_.downloads() / "1.3.0"));

  // `current` elsewhere.
  install_bundle({{"bin/tool", "tool"}});
  fs::remove(release_ / "bin/tool");
  // The 1.3.0 bundle is stored and its tool is missing, but the current link now names another
  // folder, so 1.3.0 must be left alone.
  fs::create_directories(paths_.releases() / "other");
  ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "other"));
  restored = repair();
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
  EXPECT_FALSE(fs::exists(release_ / "bin/tool"));
}

TEST_F(ArtifactRepair, BundleOfAnotherVersionOrAnotherChannelFails) {
  const std::vector<BundleEntry> entries{{"bin/tool", "tool"}};
  // The bundle's own manifest ends in 1.3.1 while the stored download says 1.3.0 twice. The tool
  // was never written to the release folder, so its absence afterwards shows that nothing was
  // unpacked.
  const auto bundle = public_release::testing::bundle_bytes(
      public_release::testing::bundle_manifest_json(entries, "bin/tool", "1.3.0", "1.3.1"), "tool");
  add_bundle_download("1.3.0", "1.3.0", bundle);
  auto restored = repair();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "update bundle manifest does not match signed update manifest");
  EXPECT_FALSE(fs::exists(release_ / "bin/tool"));

  // The mismatched bundle is still in place, yet the error is now about the channel: that check
  // comes first.
  settings_.channel = "beta";
  restored = repair();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "update manifest channel mismatch: expected beta, received stable");
}

TEST_F(ArtifactRepair, FifoAsStoredManifestIsAClearError) {
  fs::create_directories(paths_.downloads() / "1.3.0");
  // A plain open of a FIFO for reading blocks until a writer appears, so this case would hang
  // instead of failing if the manifest were opened that way.
  ASSERT_TRUE(platform::testing::make_fifo(paths_.downloads() / "1.3.0/manifest.json"));
  auto restored = repair();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), fmt::format("failed to read active release download manifest {}",
                                                    (paths_.downloads() / "1.3.0/manifest.json").string()));
}

TEST_F(ArtifactRepair, MissingSidecarIsFetchedAndRestored) {
  const std::string sidecar = "desktop program";
  fetcher_.routes["https://releases.example/desktop"] = FakeRoute{.body = sidecar};
  // No bundle is stored here, only an artifact entry with hash, size and URL, so the file has to
  // come through the fetcher.
  add_download("1.3.0", {"1.3.0", "1.3.0", std::nullopt,
                         "[" + artifact_json("vpntolvek-desktop", base::sha256_hex(sidecar), sidecar.size(),
                                             "https://releases.example/desktop") +
                             "]"});
  auto restored = repair();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, std::vector<fs::path>{release_ / "vpntolvek-desktop"});
  EXPECT_EQ(slurp(release_ / "vpntolvek-desktop"), sidecar);
  // The fetched file is also kept in the download folder, beside the restored copy.
  EXPECT_EQ(slurp(paths_.downloads() / "1.3.0/vpntolvek-desktop"), sidecar);
  EXPECT_EQ(fetcher_.requests.size(), 1u);
}

TEST_F(ArtifactRepair, LoosenedReleaseFolderIsRefusedBeforeAnyChange) {
  install_bundle({{"bin/tool", "tool"}});
  fs::remove(release_ / "bin/tool");
  ::chmod(release_.c_str(), 0777);
  // The missing tool gives the repair something to do, so its absence afterwards proves the
  // refusal came before any write. The mode is put back before the assertions, since a failed
  // ASSERT leaves the test at once.
  auto restored = repair();
  ::chmod(release_.c_str(), 0755);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), fmt::format("update path is not protected: {}", release_.string()));
  EXPECT_FALSE(fs::exists(release_ / "bin/tool"));
}

}  // namespace
}  // namespace vpntolvek::update
