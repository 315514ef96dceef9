// The real self-update against a real systemd: the bootstrap build 0.1.101
// is installed, the release server (a transient unit inside the container)
// offers the next build 0.1.102 in a signed bundle, and one updater cycle
// ends with both services running the next build.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "next_build_server.hpp"
#include "product_container.hpp"

namespace vpntolvek::system_tests {
namespace {

class SelfUpdate : public ProductContainer {
 protected:
  std::map<std::string, std::string> publish_next_build(bool failing_agent = false) {
    auto published = system_tests::publish_next_build(box(), *ca_, key_, NextBuild{.failing_agent = failing_agent, .extra_files = {}, .installer_script = {}});
    EXPECT_TRUE(published) << published.error();
    return published.value_or(std::map<std::string, std::string>{});
  }

  void offer_next_build() const { ASSERT_TRUE(system_tests::offer_next_build(box())); }
  bool installer_running() const { return system_tests::installer_running(box()); }

  std::string state() const {
    return box().run({"sh", "-c", "cd /var/lib/vpntolvek && for f in *.json state/*; do echo \"== $f\"; cat \"$f\"; echo; done"})
        .out;
  }

  std::string release_of_current() const {
    auto link = box().run({"readlink", std::string(kDataDir).append("/current")});
    return link.out;
  }

  public_release::testing::TestSigningKey key_;
};

TEST_F(SelfUpdate, OneCycleBringsBothServicesToTheNextBuild) {
  const auto settings = publish_next_build();
  if (HasFailure()) return;
  write_settings(settings);
  auto installed = agent({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto bootstrap = box().read_file(std::string(kDataDir).append("/active-release.json")).value_or("");
  ASSERT_NE(bootstrap.find("bootstrap-0.1.101-"), std::string::npos) << bootstrap;
  offer_next_build();

  // The cycle is over once its installer has ended: the new updater marks
  // the attempt succeeded as soon as it starts, while the installer still
  // waits for it and removes the lock only after that.
  const bool updated = testing::SystemdContainer::wait_for(
      [&] {
        const auto now = state();
        if (now.find("\"status\": \"failed\"") != std::string::npos) return true;
        return now.find("\"status\": \"succeeded\"") != std::string::npos && !installer_running() &&
               version_of_pid(main_pid(kClientUnit)) == "0.1.102" &&
               version_of_pid(main_pid(kUpdaterUnit)) == "0.1.102";
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(updated) << box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out << state()
                       << "client: " << version_of_pid(main_pid(kClientUnit))
                       << ", updater: " << version_of_pid(main_pid(kUpdaterUnit));
  ASSERT_EQ(state().find("\"status\": \"failed\""), std::string::npos)
      << box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out << state();
  const auto active = active_record();
  EXPECT_NE(active.find("0.1.102-next"), std::string::npos) << active;
  const auto previous = box().read_file(std::string(kDataDir).append("/previous-release.json")).value_or("");
  EXPECT_NE(previous.find("bootstrap-0.1.101-"), std::string::npos) << previous;
  EXPECT_FALSE(box().read_file(std::string(kDataDir).append("/update.lock")).has_value());
  const auto everything = state();
  EXPECT_NE(everything.find("succeeded"), std::string::npos) << everything;
  // The installer ran in a scope of its own, so the updater's stop did not
  // end it: the updater was stopped and started again by it.
  const auto updater_log = box().journal(kUpdaterUnit);
  EXPECT_NE(updater_log.find("Stopped vpntolvek-updater.service"), std::string::npos) << updater_log;
  auto scopes = box().run({"journalctl", "--no-pager", "-o", "cat", "_COMM=systemd", "--grep", "vpntolvek-install-"});
  EXPECT_NE(scopes.out.find("Started vpntolvek-install-"), std::string::npos) << scopes.out;
  auto status = agent({"--status", "--json"});
  EXPECT_NE(status.out.find("\"healthy\": true"), std::string::npos) << status.out;
}

// The new agent never gets ready: after the 20 s wait for its service the
// installer puts the bootstrap release back and records why.
TEST_F(SelfUpdate, AnAgentThatFailsAtItsServiceIsRolledBack) {
  const auto settings = publish_next_build(true);
  if (HasFailure()) return;
  write_settings(settings);
  auto installed = agent({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto bootstrap = release_of_current();
  ASSERT_NE(bootstrap.find("bootstrap-0.1.101-"), std::string::npos) << bootstrap;
  offer_next_build();
  ASSERT_TRUE(testing::SystemdContainer::wait_for(
      [&] { return state().find("\"status\": \"rolled_back\"") != std::string::npos && !installer_running(); },
      std::chrono::seconds(120)))
      << box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out << state();
  const auto everything = state();
  EXPECT_NE(everything.find("\"failure_phase\": \"restart\""), std::string::npos) << everything;
  EXPECT_EQ(release_of_current(), bootstrap);
  EXPECT_NE(active_record().find("bootstrap-0.1.101-"), std::string::npos) << active_record();
  EXPECT_FALSE(box().read_file(std::string(kDataDir).append("/update.lock")).has_value());
  // systemd restarts the client from the bootstrap release again.
  EXPECT_TRUE(testing::SystemdContainer::wait_for([&] { return version_of_pid(main_pid(kClientUnit)) == "0.1.101"; },
                                                  std::chrono::seconds(30)))
      << box().journal(kClientUnit);
}

}  // namespace
}  // namespace vpntolvek::system_tests
