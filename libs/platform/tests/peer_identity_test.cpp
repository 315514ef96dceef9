// Peer identity on real connections from the desktop client peer: a client
// without an audit session (started from the test runner) is refused, one
// that takes its own session is accepted with that session, one that is gone
// before validation is refused. The login manager is a fake login1 on a
// private system bus; the attacker is a child as uid 65534 that gave itself
// an audit session.

#include "vpntolvek/platform/peer_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using IdentityKind = PeerIdentityError::Kind;

// Who the peer runs as, and the login session it was started in (none: "").
struct Login {
  std::uint32_t uid = 0;
  std::string session;
};

// One run of the desktop client peer in a thread of its own.
class Peer {
 public:
  // Builds one command line for two ways of starting. For uid 65534 the program is setpriv, which
  // drops to that uid and gid and then runs env with the rest; for uid 0 env is run directly.
  Peer(const std::filesystem::path& socket, std::vector<std::string> options, const Login& login = {}) {
    std::vector<std::string> args;
    if (login.uid != 0) {
      const auto id = std::to_string(login.uid);
      args = {"--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    args.insert(args.end(), {"/usr/bin/env", "VT_FAKE_LOGIN_SESSION=" + login.session, "/usr/bin/python3",
                             VT_SOURCE_DIR + "/tests/peers/desktop_client.py", "connect", socket.string(),
                             "--report-pid", "--read-timeout", "5"});
    args.insert(args.end(), options.begin(), options.end());
    // For root the first argument is itself the program, so it is copied here before the next line
    // takes it out of the arguments.
    const std::string program = login.uid != 0 ? "/usr/bin/setpriv" : args.front();
    if (login.uid == 0) args.erase(args.begin());
    // The thread writes outcome_ with no lock, so outcome_ may be read only after the join in
    // finish().
    thread_ = std::thread([this, program, args] { outcome_ = testing::run_program(program, args, std::nullopt, {}, 20s); });
  }
  ~Peer() { finish(); }
  // Can be called repeatedly: only the first call joins, later ones return the stored outcome. It
  // blocks until the peer has exited, so a test closes its side of the connection first.
  const testing::ProgramOutcome& finish() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }
  // The pid and audit session the peer reported of itself.
  std::pair<std::uint32_t, std::uint32_t> reported() {
    // The report is the first line of the peer's output, a JSON object; later lines, such as the
    // one telling how the connection ended, are cut off before parsing.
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

const std::string kFakeLogin1 = VT_BINARY_DIR + "/tests/peers/fake_login1/fake_login1";

// Gives each test a private system bus, a fake login manager on it and a listening socket. The
// login manager is told its sessions through a file, so a test can change them while it runs.
struct PeerIdentityTest : ::testing::Test {
  async::Runtime runtime{async::RuntimeOptions{2, 1, std::chrono::milliseconds(2000)}};
  testing::TempDir dir{"vt-peer"};
  std::filesystem::path path = dir.path() / "VpnTolvek.Desktop.v1";
  std::filesystem::path sessions_file = dir.path() / "sessions";
  std::optional<testing::PrivateSystemBus> bus;
  std::unique_ptr<testing::BackgroundProgram> login1;
  std::optional<LocalListener> listener;

  void SetUp() override {
    // Clients as another user must reach the socket.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    bus.emplace(dir.path() / "bus");
    ASSERT_FALSE(bus->address().empty());
    // The file is written before the service starts, so the default session c0 is there from the
    // first question on.
    set_sessions("c0 0 local user\n");
    login1 = bus->start_service(kFakeLogin1, {sessions_file.string()});
    ASSERT_TRUE(login1);
    auto l = LocalListener::bind(runtime.executor(), path);
    ASSERT_TRUE(l) << l.error().message();
    listener.emplace(std::move(*l));
  }

  // The service goes before the bus it is connected to. A test may have reset login1 already,
  // which makes the first reset do nothing.
  void TearDown() override {
    login1.reset();
    bus.reset();
  }

  // A line holds session, uid, local or remote, and class: "other 1000 local user" is a local user
  // session belonging to uid 1000. The single word "stall" makes the service leave questions
  // unanswered.
  void set_sessions(const std::string& lines) { testing::write_text(sessions_file, lines); }

  // Connects a peer and validates it.
  std::expected<PeerIdentity, PeerIdentityError> validate(const Login& login, std::vector<std::string> options = {"--own-session"}) {
    // The default --own-session gives the peer an audit session, so a refusal comes from its login
    // session or the login manager. The peer is joined when this function returns, after the
    // connection is closed.
    Peer peer(path, std::move(options), login);
    auto conn = accept();
    auto identity = validate_local_peer(conn.native_handle(), system_login_sessions());
    conn.close();
    return identity;
  }

  LocalConnection accept() {
    // The limit of 10 s bounds the wait for a peer that fails to start or connect.
    auto r = runtime.block_on(async::timeout(async::real_clock(), 10s, listener->accept()));
    EXPECT_TRUE(r.is_value() && r.value().has_value() && r.value()->has_value());
    return std::move(**r.value());
  }
};

TEST_F(PeerIdentityTest, ARunnerClientIsRefusedAndTheNextServed) {
  {
    // c0 is a valid local user session of uid 0, so the missing audit session is the only ground
    // for refusing this peer.
    Peer runner(path, {}, Login{0, "c0"});
    auto conn = accept();
    auto identity = validate_local_peer(conn.native_handle(), system_login_sessions());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, IdentityKind::NotLocalInteractive);
    conn.close();
    EXPECT_EQ(runner.reported().second, kUnsetAuditSession);
    // The refused client learns nothing: its connection just ends.
    EXPECT_NE(runner.finish().out.find(R"({"end":"closed"})"), std::string::npos) << runner.finish().out;
  }
  // The same login with an audit session of its own passes, which also shows that the listener
  // goes on serving after a refusal.
  Peer own(path, {"--own-session"}, Login{0, "c0"});
  auto conn = accept();
  auto identity = validate_local_peer(conn.native_handle(), system_login_sessions());
  ASSERT_TRUE(identity) << identity.error().message();
  conn.close();
  const auto [pid, session] = own.reported();
  // The identity is compared with what the peer says of itself, so a plausible pid or session of
  // some other process would not pass.
  EXPECT_EQ(identity->pid, pid);
  EXPECT_EQ(identity->session_id, session);
  EXPECT_NE(session, kUnsetAuditSession);
  EXPECT_EQ(identity->uid, 0u);
}

TEST_F(PeerIdentityTest, AClientGoneBeforeValidationIsRefused) {
  Peer gone(path, {"--own-session", "--exit-after-connect"}, Login{0, "c0"});
  // Waiting for the exit before accepting makes the order certain. The finished connection stays
  // queued at the listener, so accept still returns it although its process is gone.
  EXPECT_EQ(gone.finish().exit_code, 0) << gone.finish().err;
  auto conn = accept();
  auto identity = validate_local_peer(conn.native_handle(), system_login_sessions());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().kind, IdentityKind::ProcessChanged) << identity.error().message();
  EXPECT_EQ(identity.error().message(), "client process changed during validation");
}

TEST_F(PeerIdentityTest, OnlyALocalUserSessionOfThePeersOwnUidPasses) {
  set_sessions(
      "local 0 local user\n"
      "remote 0 remote user\n"
      "greeter 0 local greeter\n"
      "other 1000 local user\n"
      "nobody 65534 local user\n");
  struct Case {
    std::string name;
    Login login;
    bool accepted;
  };
  // Where a login manager answers, root gets no exception: uid 0 with no login session is refused.
  // Session and uid must also match, so uid 65534 fails in "local", which belongs to uid 0, and
  // passes in "nobody". The name "forged" appears on no line of the session file.
  const std::vector<Case> cases = {
      {"local user session", {0, "local"}, true},
      {"remote session", {0, "remote"}, false},
      {"greeter session", {0, "greeter"}, false},
      {"another user's session", {0, "other"}, false},
      {"no login session", {0, ""}, false},
      {"a session the login manager does not know", {0, "forged"}, false},
      {"uid 65534 that wrote its own login uid", {65534, ""}, false},
      {"uid 65534 in a session of root's", {65534, "local"}, false},
      {"uid 65534 in its own local user session", {65534, "nobody"}, true},
  };
  for (const auto& c : cases) {
    auto identity = validate(c.login);
    EXPECT_EQ(identity.has_value(), c.accepted) << c.name << ": " << (identity ? "" : identity.error().message());
    if (identity) {
      EXPECT_EQ(identity->uid, c.login.uid) << c.name;
      EXPECT_NE(identity->session_id, kUnsetAuditSession) << c.name;
    } else {
      // All refusals here share one kind; the cases differ only in what leads to it.
      EXPECT_EQ(identity.error().kind, IdentityKind::NotLocalInteractive) << c.name;
    }
  }
}

TEST_F(PeerIdentityTest, WithoutALoginManagerOnlyRootPasses) {
  struct Setting {
    std::string name;
    std::function<void()> apply;
    std::string why;  // what the refusal names
  };
  // The settings build on each other and are not undone. The stalling one has to come first
  // because it needs the service running, the second stops that service, and the third points the
  // bus address at a socket path that does not exist.
  const std::vector<Setting> settings = {
      {"it never answers", [&] { set_sessions("stall\n"); }, "no answer within 2 s"},
      {"nobody owns its name", [&] { login1.reset(); }, "org.freedesktop.login1 is not on the system bus"},
      {"no system bus", [&] { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1); },
       "no system bus"},
  };
  for (const auto& setting : settings) {
    setting.apply();
    // This login has no session, which the test above refuses while a login manager answers; here
    // root passes because there is nobody to ask.
    auto root = validate({0, ""});
    EXPECT_TRUE(root) << setting.name << ": " << (root ? "" : root.error().message());
    // The clock starts after root's run, so it measures one peer only. The 8 s leave room for
    // starting the peer on top of the 2 s the login manager is given.
    const auto asked = std::chrono::steady_clock::now();
    auto nobody = validate({65534, ""});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << setting.name << ": the question has a deadline";
    ASSERT_FALSE(nobody) << setting.name;
    EXPECT_EQ(nobody.error().kind, IdentityKind::NoLoginManager) << setting.name << ": " << nobody.error().message();
    // The kind is the same for the three settings, so the message has to tell which of them was
    // met.
    EXPECT_NE(nobody.error().message().find(setting.why), std::string::npos) << nobody.error().message();
    EXPECT_NE(nobody.error().message().find("only root may connect"), std::string::npos) << nobody.error().message();
  }
}

TEST(ProcessFacts, StartTimeAndSessionOfThisProcess) {
  const auto pid = current_process_id();
  auto first = process_start_time(pid);
  ASSERT_TRUE(first) << first.error().message();
  // A start time that stays the same for the life of a process is what lets a reused pid be told
  // from the original.
  EXPECT_EQ(*process_start_time(pid), *first);
  // Only that the session can be read is checked; its value depends on how the tests were started.
  EXPECT_TRUE(process_audit_session(pid));
  // 0x7ffffff0 is far above the highest pid Linux hands out, so no process can have it.
  EXPECT_FALSE(process_start_time(0x7ffffff0u));
}

}  // namespace
}  // namespace vpntolvek::platform
