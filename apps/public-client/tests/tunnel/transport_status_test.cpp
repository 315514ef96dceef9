/*
 * Checks the status object that collects transport states, failures, overviews and policies, and
 * hands them out as records, snapshots, watches and log lines. The tests that build one give it a
 * manual clock they never advance, so nothing here depends on time passing. Only the logging test
 * passes a directory, and it reads the written client.log back. Watches are taken just before the
 * step under test, so that an earlier change cannot satisfy the check.
 */
#include "tunnel/transport_status.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::tunnel {
namespace {

namespace dp = desktop_protocol;

// A missing file gives an empty string, so a search for an absent line also succeeds when nothing
// has been logged.
std::string read_log(const std::filesystem::path& dir) {
  std::ifstream in(dir / "logs" / "client.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TransportStatus, StartsIdleAndCountsTransitionsOnlyOnChange) {
  async::ManualClock clock;
  auto status = TransportStatus::create(std::nullopt, clock, "host-a");
  EXPECT_EQ(status.record(), TransportStatusRecord{});
  auto snapshot = status.snapshot();
  EXPECT_EQ(snapshot.machine_name, "host-a");
  EXPECT_FALSE(snapshot.transport.latest_rtt_ms);
  auto watch = status.state_watch();
  status.set_state(TransportState::Connecting);
  EXPECT_TRUE(watch.has_changed());
  // Clears the change mark left by the first call, so the next check can only be met by the second
  // one.
  watch.borrow_and_update();
  status.set_state(TransportState::Connecting);
  EXPECT_TRUE(watch.has_changed());  // woken again, though nothing changed
  EXPECT_EQ(status.record().transitions, 1u);
}

TEST(TransportStatus, TransitionLinesCarryTheNewCategoryAndCapAndNeedAnAgent) {
  platform::testing::TempDir dir;
  async::ManualClock clock;
  auto status = TransportStatus::create(dir.path(), clock, "h");
  status.set_state(TransportState::Connecting);
  // A log directory alone is not enough: no agent is known before begin_attempt, so this
  // transition leaves no line.
  EXPECT_EQ(read_log(dir.path()).find("transport_transition"), std::string::npos);
  base::Uuid agent{{0xab}};
  status.begin_attempt(agent);
  // The failure goes in before the state change because the transition line takes its category and
  // cap from what is already recorded.
  status.record_failure(agent, "network", 2000);
  status.set_state(TransportState::Reconnecting);
  EXPECT_NE(read_log(dir.path()).find("transport_transition component=public_client agent_id=[REDACTED] "
                                      "transport_status=reconnecting error_category=network cap_ms=2000"),
            std::string::npos);
  auto record = status.record();
  EXPECT_EQ(record.attempts, 1u);
  EXPECT_EQ(record.last_backoff_ms, 2000u);
}

TEST(TransportStatus, LeavingConnectedMarksTheRemoteOverviewStale) {
  async::ManualClock clock;
  auto status = TransportStatus::create(std::nullopt, clock, "h");
  base::Uuid connection{{1}};
  status.begin_dralvex_session(connection, base::Uuid{{2}}, 9);
  tunnel_protocol::OverviewWire overview;
  overview.contract_id = 9;
  overview.reason = tunnel_protocol::DralvexOverviewReason{};
  status.set_state(TransportState::Connected);
  ASSERT_TRUE(status.record_dralvex_overview(connection, 1, overview, false, 5));
  // Subscribed after the overview was recorded, so the wake-up below stems from leaving Connected.
  auto rx = status.subscribe();
  EXPECT_EQ(status.snapshot().remote->freshness, dp::OperationalFreshness::current);
  status.set_state(TransportState::Reconnecting);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(status.snapshot().remote->freshness, dp::OperationalFreshness::stale);
}

TEST(TransportStatus, ThePolicyWatchChangesOnlyForADifferentValue) {
  async::ManualClock clock;
  auto status = TransportStatus::create(std::nullopt, clock, "h");
  auto rx = status.policy_watch();
  status.publish_policy(policy_state::None{});
  // The watch already starts at None, so publishing None again wakes nobody, unlike set_state,
  // which wakes its watchers even for an equal state.
  EXPECT_FALSE(rx.has_changed());
  status.publish_policy(policy_state::Allow{3});
  EXPECT_TRUE(rx.has_changed());
}

TEST(TransportStatus, MachineNameComesFromTheEnvironmentOrTheHost) {
  ::setenv("COMPUTERNAME", "desk-7", 1);
  EXPECT_EQ(machine_name_from_environment(), "desk-7");
  ::unsetenv("COMPUTERNAME");
  EXPECT_FALSE(machine_name_from_environment().empty());
}

}  // namespace
}  // namespace vpntolvek::tunnel
