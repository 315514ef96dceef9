// Peer identity on real connections from the desktop client peer: a client
// without an audit session (started from the test runner) is refused, one
// that takes its own session is accepted with that session, one that is gone
// before validation is refused; the login manager's answers are faked.

#include "vpntolvek/platform/peer_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = PeerIdentityError::Kind;

class FakeLoginSessions final : public LoginSessions {
 public:
  FakeLoginSessions(bool available, std::optional<LoginSession> session)
      : available_(available), session_(std::move(session)) {}
  bool available() const override { return available_; }
  std::optional<LoginSession> session_of(std::uint32_t) const override { return session_; }

 private:
  bool available_;
  std::optional<LoginSession> session_;
};

const FakeLoginSessions kNoLoginManager{false, std::nullopt};

// One run of the desktop client peer in a thread of its own.
class Peer {
 public:
  Peer(const std::filesystem::path& socket, std::vector<std::string> options) {
    std::vector<std::string> args{VT_SOURCE_DIR "/tests/peers/desktop_client.py", "connect", socket.string(),
                                  "--report-pid", "--read-timeout", "5"};
    args.insert(args.end(), options.begin(), options.end());
    thread_ = std::thread([this, args] { outcome_ = testing::run_program("/usr/bin/python3", args, std::nullopt, {}, 20s); });
  }
  ~Peer() { finish(); }
  const testing::ProgramOutcome& finish() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }
  // The pid and audit session the peer reported of itself.
  std::pair<std::uint32_t, std::uint32_t> reported() {
    const auto& out = finish();
    auto line = out.out.substr(0, out.out.find('\n'));
    auto doc = json::parse(line);
    EXPECT_TRUE(doc) << out.out << out.err;
    if (!doc) return {0, 0};
    return {static_cast<std::uint32_t>(std::stoul(std::string(doc->find("pid")->text()))),
            static_cast<std::uint32_t>(std::stoul(std::string(doc->find("sessionid")->text())))};
  }

 private:
  std::thread thread_;
  testing::ProgramOutcome outcome_;
};

struct PeerIdentityTest : ::testing::Test {
  async::Runtime runtime{async::RuntimeOptions{2, 1, std::chrono::milliseconds(2000)}};
  testing::TempDir dir{"vt-peer"};
  std::filesystem::path path = dir.path() / "VpnTolvek.Desktop.v1";
  std::optional<LocalListener> listener;

  void SetUp() override {
    auto l = LocalListener::bind(runtime.executor(), path);
    ASSERT_TRUE(l) << l.error().message();
    listener.emplace(std::move(*l));
  }

  LocalConnection accept() {
    auto r = runtime.block_on(async::timeout(async::real_clock(), 10s, listener->accept()));
    EXPECT_TRUE(r.is_value() && r.value().has_value() && r.value()->has_value());
    return std::move(**r.value());
  }
};

TEST_F(PeerIdentityTest, ARunnerClientIsRefusedAndTheNextServed) {
  {
    Peer runner(path, {});
    auto conn = accept();
    auto identity = validate_local_peer(conn.native_handle(), kNoLoginManager);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, Kind::NotLocalInteractive);
    conn.close();
    EXPECT_EQ(runner.reported().second, kUnsetAuditSession);
    // The refused client learns nothing: its connection just ends.
    EXPECT_NE(runner.finish().out.find(R"({"end":"closed"})"), std::string::npos) << runner.finish().out;
  }
  Peer own(path, {"--own-session"});
  auto conn = accept();
  auto identity = validate_local_peer(conn.native_handle(), kNoLoginManager);
  ASSERT_TRUE(identity) << identity.error().message();
  conn.close();
  const auto [pid, session] = own.reported();
  EXPECT_EQ(identity->pid, pid);
  EXPECT_EQ(identity->session_id, session);
  EXPECT_NE(session, kUnsetAuditSession);
  EXPECT_EQ(identity->uid, 0u);
}

TEST_F(PeerIdentityTest, AClientGoneBeforeValidationIsRefused) {
  Peer gone(path, {"--own-session", "--exit-after-connect"});
  EXPECT_EQ(gone.finish().exit_code, 0) << gone.finish().err;
  auto conn = accept();
  auto identity = validate_local_peer(conn.native_handle(), kNoLoginManager);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().kind, Kind::ProcessChanged) << identity.error().message();
  EXPECT_EQ(identity.error().message(), "client process changed during validation");
}

TEST_F(PeerIdentityTest, WhereTheLoginManagerRunsOnlyALocalUserSessionPasses) {
  struct Case {
    std::string name;
    FakeLoginSessions sessions;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"local user session", {true, LoginSession{false, "user"}}, true},
      {"remote session", {true, LoginSession{true, "user"}}, false},
      {"greeter session", {true, LoginSession{false, "greeter"}}, false},
      {"no login session", {true, std::nullopt}, false},
      {"no login manager", {false, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    Peer peer(path, {"--own-session"});
    auto conn = accept();
    auto identity = validate_local_peer(conn.native_handle(), c.sessions);
    EXPECT_EQ(identity.has_value(), c.accepted) << c.name;
    if (!identity) {
      EXPECT_EQ(identity.error().kind, Kind::NotLocalInteractive) << c.name;
    }
    conn.close();
  }
}

TEST(ProcessFacts, StartTimeAndSessionOfThisProcess) {
  const auto pid = current_process_id();
  auto first = process_start_time(pid);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*process_start_time(pid), *first);
  EXPECT_TRUE(process_audit_session(pid));
  EXPECT_FALSE(process_start_time(0x7ffffff0u));
}

}  // namespace
}  // namespace vpntolvek::platform
