// `vpntolvek --install` killed inside a real systemd at file-changing calls
// spread over the whole run, once as a plain kill and once after cutting
// every file it wrote back to what it had flushed: the next `--install`
// completes, `current` and the active release record agree, the client
// runs a complete release, and no torn `update.lock` is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "product_container.hpp"
#include "build_paths.hpp"

namespace vpntolvek::system_tests {
namespace {

const std::string kCrashLibrary = VT_BINARY_DIR + "/tests/support/crash_at/libvt_crash_at.so";
constexpr const char* kCountFile = "/tmp/vt-crash-count";
// Each crash point costs a run, a recovery and a reset: the points are
// spread evenly over the run, its first and last call included.
constexpr long kPoints = 10;

class InstallCrash : public ProductContainer, public ::testing::WithParamInterface<const char*> {
 protected:
  platform::testing::ProgramOutcome install(long crash_at) const {
    platform::testing::Environment env{{"LD_PRELOAD", kCrashLibrary},
                                       {"VT_CRASH_AT", std::to_string(crash_at)},
                                       {"VT_CRASH_MODE", GetParam()},
                                       {"VT_CRASH_COUNT_FILE", kCountFile},
                                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return box().run({std::string(kBuildCopy).append("/vpntolvek"), "--install"}, env, {}, std::chrono::seconds(120));
  }

  void start_over() {
    box().reset();
    place_build(VT_BINARY_DIR + "/apps/public-client", kBuildCopy);
    write_settings();
  }

  // What every crash must leave for the next run to finish.
  void expect_recovered() {
    auto again = agent({"--install"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    ASSERT_TRUE(wait_running(kClientUnit)) << box().journal(kClientUnit);
    ASSERT_TRUE(wait_running(kUpdaterUnit)) << box().journal(kUpdaterUnit);
    auto status = agent({"--status", "--json"});
    EXPECT_NE(status.out.find("\"active_matches_current\": true"), std::string::npos) << status.out;
    const std::string current = std::string(kDataDir).append("/current");
    for (const char* program : {"vpntolvek", "vpntolvek-updater"}) {
      EXPECT_EQ(box().run({"cmp", current + "/" + program, std::string(kBuildCopy) + "/" + program}).exit_code, 0)
          << program << " of the running release is not whole";
    }
    auto release = box().run({"readlink", "-f", current});
    auto exe = box().run({"readlink", "/proc/" + std::to_string(main_pid(kClientUnit)) + "/exe"});
    EXPECT_EQ(exe.out, release.out.substr(0, release.out.find('\n')) + "/vpntolvek\n");
    auto lock = box().read_file(std::filesystem::path(kDataDir) / "update.lock");
    if (lock) {
      EXPECT_NE(lock->find("\"target_release_id\""), std::string::npos) << "torn update.lock: " << *lock;
    }
  }
};

TEST_P(InstallCrash, EveryStepLeavesAStateTheNextInstallCompletes) {
  // A whole run under the library tells how many calls there are.
  auto counted = install(0);
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  const auto count_text = box().read_file(kCountFile).value_or("0");
  const long total = std::strtol(count_text.c_str(), nullptr, 10);
  ASSERT_GT(total, 10);
  std::vector<long> points;
  for (long i = 0; i < kPoints; ++i) points.push_back(1 + i * (total - 1) / (kPoints - 1));
  points.erase(std::unique(points.begin(), points.end()), points.end());

  for (const long n : points) {
    SCOPED_TRACE("crash before call " + std::to_string(n) + " of " + std::to_string(total));
    start_over();
    if (HasFatalFailure()) return;
    auto crashed = install(n);
    if (crashed.exit_code == 0) continue;  // this run needed fewer calls
    EXPECT_NE(crashed.exit_code, 1) << "failed instead of being killed: " << crashed.err;
    expect_recovered();
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, InstallCrash, ::testing::Values("kill", "powerloss"));

}  // namespace
}  // namespace vpntolvek::system_tests
