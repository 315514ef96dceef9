/*
 * Runs the artifact download, the manifest check and store, the manifest fetch and the file
 * digests against a scripted fetcher. A test sets a route for the artifact URL, describes the
 * wanted file with `artifact_for`, and runs the transfer to its end through `download`. It then
 * checks the error text, the files left in the release's download folder and the number of
 * requests made. The fixture's `settings_` and `paths_` feed each call, so a test changes the
 * limits there before it downloads.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <thread>

#include "fake_fetcher.hpp"
#include "release_fixture.hpp"
#include "update/artifact_digest.hpp"
#include "update/updater.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using testing::FakeFetcher;
using testing::FakeRoute;
using testing::run_to_end;

using testing::kUrl;

class Updater : public testing::ReleaseFixture {
 protected:
  // Size and digest both come from `body`, while the route decides what is really served. A test
  // provokes a mismatch by giving the two different bytes.
  public_release::UpdateArtifact artifact_for(const std::string& body) {
    return {"bundle.bin", std::string(kUrl), base::sha256_hex(body), body.size()};
  }
  // The default id must stay the folder name used in `final_` and `partial_`, or the tests would
  // look for files in the wrong place.
  base::Result<DownloadedArtifact> download(const public_release::UpdateArtifact& artifact,
                                            std::string release_id = "1.3.0") {
    return run_to_end(download_update_artifact(settings_, paths_, std::move(release_id), artifact, &fetcher_));
  }
  fs::path final_ = paths_.downloads() / "1.3.0/bundle.bin";
  fs::path partial_ = paths_.downloads() / "1.3.0/bundle.bin.partial";
  FakeFetcher fetcher_;
  // 100,003 bytes, which is no multiple of the 777 used as a chunk size below: 128 full chunks
  // leave 547 bytes for a short last one.
  const std::string body_ = std::string(100'000, 'b') + "end";
};

TEST_F(Updater, DownloadVerifiesAndPromotesThenReusesWithoutRequest) {
  fetcher_.routes[std::string(kUrl)] = FakeRoute{.body = body_, .chunk = 777};
  auto got = download(artifact_for(body_));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, final_);
  EXPECT_EQ(got->size_bytes, body_.size());
  EXPECT_EQ(slurp(final_), body_);
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(fetcher_.requests.size(), 1u);

  // An upper-case digest in the manifest matches the file in place.
  auto upper = artifact_for(body_);
  // `toupper` is only defined for unsigned char values and EOF, hence the cast.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  got = download(upper);
  ASSERT_TRUE(got);
  EXPECT_EQ(fetcher_.requests.size(), 1u);

  // Same size, other bytes in place: downloaded again and replaced.
  auto other = body_;
  // With the size unchanged, only the digest can tell that the file in place is not the wanted
  // one.
  other[0] = 'x';
  spit(final_, other);
  got = download(artifact_for(body_));
  ASSERT_TRUE(got);
  EXPECT_EQ(fetcher_.requests.size(), 2u);
  EXPECT_EQ(slurp(final_), body_);
}

// Each case plants a finished file and a stale partial first. The partial must be gone after the
// failure, and the finished file must keep its old bytes, so a bad body may never reach the
// promotion.
TEST_F(Updater, DownloadFaultsLeaveNoPartialAndTheOldFileUntouched) {
  struct Case {
    const char* name;
    FakeRoute route;
    std::string message;
    std::uint64_t cap = 104'857'600;
    bool insecure = false;
  };
  // Only the last byte differs, so the size check passes and the error has to come from the
  // digest.
  std::string same_length = body_;
  same_length.back() = '!';
  // In the oversize case the artifact declares 100,003 bytes, under the cap of 100,013. It is the
  // served body of 200,006 bytes that breaks the limit.
  const std::vector<Case> cases = {
      {"short body", {.body = body_.substr(0, 1000)},
       fmt::format("downloaded artifact size mismatch: expected {}, got 1000", body_.size())},
      {"same length, other bytes", {.body = same_length},
       fmt::format("downloaded artifact sha256 mismatch: expected {}, got {}", base::sha256_hex(body_),
                   base::sha256_hex(same_length))},
      {"oversize", {.body = body_ + body_, .chunk = 4096}, "downloaded artifact exceeds configured maximum",
       body_.size() + 10},
      {"404", {.status = 404}, "update artifact request failed"},
      {"redirect to http", {.redirect = "http://releases.example/plain"}, "failed to download update artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(final_, "old final file");
    spit(partial_, "left by an earlier run");
    fetcher_.routes.clear();
    fetcher_.routes[std::string(kUrl)] = c.route;
    // Set on every pass, so the small cap of the oversize case does not carry over to the cases
    // after it.
    settings_.max_artifact_bytes = c.cap;
    auto got = download(artifact_for(body_));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_FALSE(fs::exists(partial_));
    EXPECT_EQ(slurp(final_), "old final file");
  }
}

TEST_F(Updater, RedirectsFollowTheReleaseUrlRuleAndTheHopLimit) {
  const auto chain = [this](int hops, std::string_view scheme) {
    fetcher_.routes.clear();
    std::string url(kUrl);
    for (int i = 0; i < hops; ++i) {
      const auto next = fmt::format("{}://releases.example/hop{}", i + 1 == hops ? scheme : "https", i);
      fetcher_.routes[url] = FakeRoute{.redirect = next};
      url = next;
    }
    fetcher_.routes[url] = FakeRoute{.body = body_};
  };
  chain(10, "https");
  EXPECT_TRUE(download(artifact_for(body_)));
  // A matching file left in place would be reused without a request, and the chain of 11 would
  // never be walked.
  fs::remove(final_);
  chain(11, "https");
  auto got = download(artifact_for(body_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to download update artifact");

  chain(1, "http");
  got = download(artifact_for(body_));
  ASSERT_FALSE(got);
  ASSERT_FALSE(got.error().causes().empty());
  // The outer message is the same as for too many hops; the first cause tells the two apart.
  EXPECT_EQ(got.error().causes()[0], "refused redirect to \"http://releases.example/hop0\"");
  settings_.allow_insecure_urls = true;
  EXPECT_TRUE(download(artifact_for(body_)));
}

TEST_F(Updater, SecondDownloadOfTheReleaseWaitsForTheFirstThenReusesIt) {
  FakeFetcher second;
  second.routes[std::string(kUrl)] = FakeRoute{.body = body_};
  std::thread waiter;
  // Starts as an error, so a second download that never ran fails the test.
  base::Result<DownloadedArtifact> second_result = std::unexpected(base::Error("not run"));
  fetcher_.routes[std::string(kUrl)] = FakeRoute{.body = body_, .before_body = [&] {
    // The first download holds the folder's lock while the second starts.
    waiter = std::thread([&] {
      second_result = run_to_end(download_update_artifact(settings_, paths_, "1.3.0", artifact_for(body_), &second));
    });
  }};
  auto first = download(artifact_for(body_));
  ASSERT_TRUE(first) << first.error().message();
  // Joined only once the first download has ended. Joining inside the hook would make the first
  // wait for a thread that is itself waiting for the first one's lock.
  waiter.join();
  ASSERT_TRUE(second_result) << second_result.error().message();
  EXPECT_TRUE(second.requests.empty());
  EXPECT_EQ(slurp(final_), body_);
}

TEST_F(Updater, WaitForAnotherDownloadIsBounded) {
  FakeFetcher second;
  base::Result<DownloadedArtifact> second_result = std::unexpected(base::Error("not run"));
  // A copy, so the short timeout binds the second download and the first keeps its own.
  auto impatient = settings_;
  impatient.download_timeout = std::chrono::milliseconds(100);
  fetcher_.routes[std::string(kUrl)] = FakeRoute{.body = body_, .before_body = [&] {
    // Joined inside the hook on purpose: the first download cannot go on and release the lock
    // until the second has given up.
    std::thread([&] {
      second_result = run_to_end(download_update_artifact(impatient, paths_, "1.3.0", artifact_for(body_), &second));
    }).join();
  }};
  ASSERT_TRUE(download(artifact_for(body_)));
  ASSERT_FALSE(second_result);
  EXPECT_EQ(second_result.error().message(),
            fmt::format("failed to lock update download {}", (paths_.downloads() / "1.3.0/.download.lock").string()));
  EXPECT_EQ(slurp(final_), body_);
}

TEST_F(Updater, UnsafeNamesAndADirectoryAtTheFinalPath) {
  fetcher_.routes[std::string(kUrl)] = FakeRoute{.body = body_};
  for (const auto* id : {"..", "a/b", "C:x", "nul\x01"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(download(artifact_for(body_), id));
  }
  // No request was made, so the ids are refused before anything is fetched.
  EXPECT_TRUE(fetcher_.requests.empty());
  // Makes a directory where the file belongs. The body itself is good, so the failure comes from
  // clearing the final path.
  fs::create_directories(final_);
  auto got = download(artifact_for(body_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("failed to remove existing artifact {}", final_.string()));
}

// The download folder swapped for a link to a folder only root may use
// while the artifact is fetched: the download fails, and nothing there is
// flushed, replaced or removed (before, the promotion removed root's file of
// that name and renamed root's partial file over it).
TEST_F(Updater, AFolderSwappedForALinkDuringTheFetchIsNeverFollowed) {
  // An ordinary folder this process can write to, so a followed link would show up as changed
  // files and not as a permission error.
  const auto root_only = temp_ / "root-only";
  spit(root_only / "bundle.bin", "root's own");
  spit(root_only / "bundle.bin.partial", "root's partial");
  const auto folder = paths_.downloads() / "1.3.0";
  fetcher_.routes[std::string(kUrl)] = FakeRoute{.body = body_, .before_body = [&] {
    fs::rename(folder, paths_.downloads() / "away");
    fs::create_directory_symlink(root_only, folder);
  }};
  auto got = download(artifact_for(body_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to flush update artifact");
  EXPECT_EQ(slurp(root_only / "bundle.bin"), "root's own");
  EXPECT_EQ(slurp(root_only / "bundle.bin.partial"), "root's partial");
  // Still just the two planted files: nothing new was created through the link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_only), fs::directory_iterator()), 2);
}

// Runs in a child with its own mount namespace, so the small tmpfs never covers the folder for the
// test process. Exit codes from 10 up mean the mount could not be set up and skip the test; 1 to 3
// are real failures.
TEST_F(Updater, FullDiskFailsTheChunkWriteAndRemovesThePartial) {
  fetcher_.routes[std::string(kUrl)] = FakeRoute{.body = std::string(256 * 1024, 'z'), .chunk = 16384};
  // Size and digest match the served body, so only the disk can fail the download: 64 KiB holds at
  // most four of the sixteen 16 KiB chunks.
  const auto artifact = artifact_for(std::string(256 * 1024, 'z'));
  const auto folder = paths_.downloads() / "1.3.0";
  fs::create_directories(folder);
  const int pid = platform::testing::fork_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // Where mounts are shared between namespaces, the tmpfs would otherwise spread back to the
    // parent's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    // A tmpfs root is world-writable unless told: the folder must be ours alone.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return 12;
    auto got = download(artifact);
    if (got) return 1;
    if (got.error().message() != "failed to write update artifact chunk") return 2;
    return fs::exists(partial_) ? 3 : 0;
  });
  ASSERT_GT(pid, 0);
  const int status = platform::testing::wait_child(pid);
  if (status >= 10) GTEST_SKIP() << "cannot mount a small tmpfs here (" << status << ")";
  EXPECT_EQ(status, 0);
}

TEST_F(Updater, ManifestVerificationStoreAndDigests) {
  const auto envelope = add_download("x", {"1.3.0", "1.3.0", std::nullopt});
  // Channel names are compared with their case: "Stable" does not match the signed "stable".
  auto verified = verify_manifest_for_channel(envelope, key_.public_key_b64(), "Stable", false, 1000);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "update manifest channel mismatch: expected Stable, received stable");
  verified = verify_manifest_for_channel(envelope, key_.public_key_b64(), "stable", false, 1000);
  ASSERT_TRUE(verified);
  auto stored = store_signed_manifest(paths_, *verified, envelope);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, paths_.downloads() / "1.3.0/manifest.json");
  EXPECT_EQ(slurp(*stored), envelope);

  // A missing file is a plain "no match" and not an error, so `value()` is fine here.
  EXPECT_EQ(file_matches_digest(temp_ / "missing", 1, std::string(64, 'a')).value(), false);
  spit(temp_ / "f", "abc");
  EXPECT_EQ(sha256_file_hex(temp_ / "f").value(), base::sha256_hex("abc"));
  EXPECT_EQ(file_matches_digest(temp_ / "f", 3, base::sha256_hex("abc")).value(), true);
  EXPECT_EQ(file_matches_digest(temp_ / "f", 4, base::sha256_hex("abc")).value(), false);
  // A plain blocking open of a FIFO with no writer would hang, so hashing one must end in an
  // error.
  ASSERT_TRUE(platform::testing::make_fifo(temp_ / "fifo"));
  EXPECT_FALSE(sha256_file_hex(temp_ / "fifo"));
}

TEST_F(Updater, ManifestBodyIsReadOnlyUpToItsCap) {
  settings_.manifest_url = "https://releases.example/current/manifest.json";
  // The cap is inclusive: 1,048,576 bytes pass and one more is refused. Spaces will do as a body,
  // since the fetch does not parse it.
  for (const auto& [size, ok] : {std::pair{std::size_t{1'048'576}, true}, std::pair{std::size_t{1'048'577}, false}}) {
    fetcher_.routes[settings_.manifest_url] = FakeRoute{.body = std::string(size, ' '), .chunk = 65536};
    auto body = run_to_end(fetch_update_manifest(settings_, &fetcher_));
    EXPECT_EQ(body.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(body.error().message(), "update manifest exceeds maximum size");
    }
  }
  fetcher_.routes[settings_.manifest_url] = FakeRoute{.status = 503};
  auto body = run_to_end(fetch_update_manifest(settings_, &fetcher_));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "update manifest request failed");
}

}  // namespace
}  // namespace vpntolvek::update
