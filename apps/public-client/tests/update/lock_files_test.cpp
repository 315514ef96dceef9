// The lock files of the update: what another local account tried against
// each of them, holding the lock through a file it could open, gets it
// nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "fake_fetcher.hpp"
#include "release_fixture.hpp"
#include "update/update_lock.hpp"
#include "update/update_telemetry.hpp"
#include "update/updater.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using platform::testing::LockHolderAs;

using testing::kNow;
constexpr unsigned kNobody = 65534;
using testing::kUrl;

class UpdateLockFiles : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    // The product folder is open to everyone for reading, as installed.
    fs::permissions(temp_, fs::perms(0755));
  }

  base::Result<> telemetry() {
    UpdateTelemetryReport r;
    r.attempt_id = base::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
    r.from_version = r.target_version = r.target_release_id = "1.3.0";
    r.status = UpdateTelemetryStatus::handoff_started;
    r.started_at_unix_seconds = r.updated_at_unix_seconds = kNow;
    return replace_update_telemetry(paths_, r);
  }

  base::Result<> stale_lock_takeover() {
    testing::FakeClock clock(kNow);
    const UpdateLockFile old{1, "r1", "r0", kNow - 7 * 3600};
    auto first = acquire_update_lock(paths_.update_lock(), old, clock);
    if (!first) return std::unexpected(first.error());
    auto guard = acquire_update_lock(paths_.update_lock(), {1, "r2", "r1", kNow}, clock);
    if (!guard) return std::unexpected(guard.error());
    return release_update_lock(std::move(*guard));
  }

  base::Result<> download() {
    const std::string body = "bundle bytes";
    testing::FakeFetcher fetcher;
    fetcher.routes[std::string(kUrl)] = testing::FakeRoute{.body = body};
    auto impatient = settings_;
    impatient.download_timeout = std::chrono::milliseconds(500);
    const public_release::UpdateArtifact artifact{"bundle.bin", std::string(kUrl), base::sha256_hex(body), body.size()};
    auto got = testing::run_to_end(download_update_artifact(impatient, paths_, "1.3.0", artifact, &fetcher));
    if (!got) return std::unexpected(got.error());
    return {};
  }
};

// An earlier version left each lock file readable by everyone, and another
// user opened it and holds its lock: the update goes on at once, and the
// lock file it leaves can be opened by no one else.
TEST_F(UpdateLockFiles, AnotherUserHoldingALockFileBlocksNothing) {
  struct Case {
    const char* name;
    fs::path lock;
    std::function<base::Result<>()> run;
  };
  const Case cases[] = {
      {"telemetry", paths_.update_state().string() + ".lock", [this] { return telemetry(); }},
      {"stale lock takeover", paths_.update_lock().string() + ".takeover", [this] { return stale_lock_takeover(); }},
      {"download", paths_.downloads() / "1.3.0" / std::string(kDownloadLockFile), [this] { return download(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(c.lock, "");
    fs::permissions(c.lock, fs::perms(0644));
    fs::permissions(c.lock.parent_path(), fs::perms(0755));
    LockHolderAs intruder(c.lock, kNobody);
    ASSERT_TRUE(intruder.holding()) << intruder.outcome();

    const auto done = c.run();
    ASSERT_TRUE(done) << done.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(c.lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(LockHolderAs(c.lock, kNobody).outcome(), "open: 13");
  }
}

}  // namespace
}  // namespace vpntolvek::update
