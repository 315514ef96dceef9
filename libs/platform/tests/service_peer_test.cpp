// The server check against a fake systemd on a private D-Bus: the test
// process (root, no audit session) serves a socket and is, or is not, the
// unit's main process; other peers are children as another user or in an
// audit session of their own.

#include "vpntolvek/platform/service_peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::platform {
namespace {

using namespace std::chrono_literals;
using Kind = ServicePeerError::Kind;

// A server in a process of its own. It prints ready only after listen, so whoever reads that line
// can connect at once, and it then waits in recv, which keeps the process alive while its
// connection is being checked.
constexpr const char* kListener =
    "import os, socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.bind(sys.argv[1])\n"
    "s.listen()\n"
    "print('ready', flush=True)\n"
    "c, _ = s.accept()\n"
    "c.recv(1)\n";

// Runs a private bus and a fake systemd on it, with the system bus variable pointing there. A test
// writes the unit's state to the script file, has some process listen on socket_path, and then
// calls check, which connects and compares that server with what the fake reports.
struct ServicePeerTest : ::testing::Test {
  testing::TempDir dir{"vt-service-peer"};
  std::filesystem::path script = dir.path() / "units";
  std::filesystem::path socket_path = dir.path() / "VpnTolvek.Desktop.v1";
  std::optional<testing::BackgroundProgram> bus;
  std::optional<testing::BackgroundProgram> systemd;
  std::string saved_address;
  bool had_address = false;
  async::Runtime runtime{async::RuntimeOptions::dedicated()};

  void SetUp() override {
    // The peer running under another uid has to create its socket in this folder.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
      had_address = true;
      // Copied into a string because the pointer from getenv may not survive the setenv below.
      saved_address = a;
    }
    // The session configuration lets clients claim names without a policy file, which a system bus
    // would demand.
    bus.emplace("/usr/bin/dbus-daemon",
                std::vector<std::string>{"--session", "--nofork", "--print-address",
                                         "--address=unix:path=" + (dir.path() / "bus").string()});
    ASSERT_TRUE(bus->running());
    // The daemon prints its address as a line of output, so reading it also waits until the bus is
    // up.
    auto address = bus->read_line();
    ASSERT_TRUE(address);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
    write_script("inactive 0\n");
    systemd.emplace(VT_BINARY_DIR + "/tests/peers/fake_systemd1/fake_systemd1", std::vector<std::string>{script.string()},
                    testing::Environment{{"DBUS_SYSTEM_BUS_ADDRESS", *address}});
    // Waiting for this line keeps a test from asking the bus before the fake is there to answer.
    ASSERT_EQ(systemd->read_line(), "ready");
  }
  void TearDown() override {
    // The fake goes before the bus it is connected to.
    systemd.reset();
    bus.reset();
    if (had_address) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  void write_script(const std::string& text) { std::ofstream(script, std::ios::trunc) << text; }

  // Connects to the socket and checks its server.
  std::expected<void, ServicePeerError> check() {
    auto conn = connect_local_now(runtime.executor(), socket_path);
    // A failed connect becomes Kind::System, which no test here expects, so a broken setup cannot
    // pass for a refusal.
    if (!conn) return std::unexpected(ServicePeerError{Kind::System, conn.error(), {}});
    // The descriptor still belongs to conn, which has to outlive this call.
    return validate_service_peer(conn->native_handle(), kAgentServiceUnit, system_service_manager());
  }
};

// An empty result stands for a passed check, so passes and refusals fit in one comparison.
std::optional<Kind> kind_of(const std::expected<void, ServicePeerError>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST_F(ServicePeerTest, OnlyTheActiveUnitsMainProcessPasses) {
  // The test process is itself the server, so the peer's pid is our own. The kernel completes the
  // connection into the backlog, so the test need not accept it.
  auto listener = LocalListener::bind(runtime.executor(), socket_path);
  ASSERT_TRUE(listener);
  const auto self = std::to_string(::getpid());
  // Needs only to differ from our pid; no process has to exist under it.
  const auto other = std::to_string(::getpid() + 1);
  struct Case {
    std::string name;
    std::string script;
    std::optional<Kind> expected;
  };
  // The last case scripts two lines for two passes: with pid 4242 the first names 4242 and the
  // second 4243. A match seen once is not enough, and the change must end in Mismatch.
  const std::vector<Case> cases = {
      {"active, our pid", "active " + self + "\n", std::nullopt},
      {"activating", "activating " + self + "\n", Kind::NotRunning},
      {"MainPID 0", "active 0\n", Kind::NotRunning},
      {"no such unit", "missing 0\n", Kind::NotRunning},
      {"another MainPID", "active " + other + "\n", Kind::Mismatch},
      {"MainPID changes between passes", "active " + self + "\nactive " + other + "\n", Kind::Mismatch},
  };
  for (const auto& c : cases) {
    write_script(c.script);
    // Each case gets a fresh fake, so nothing it remembers from the previous script can carry
    // over.
    systemd.reset();
    systemd.emplace(VT_BINARY_DIR + "/tests/peers/fake_systemd1/fake_systemd1", std::vector<std::string>{script.string()},
                    testing::Environment{{"DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SYSTEM_BUS_ADDRESS")}});
    ASSERT_EQ(systemd->read_line(), "ready");
    EXPECT_EQ(kind_of(check()), c.expected) << c.name;
  }
}

TEST_F(ServicePeerTest, NoBusIsRefused) {
  auto listener = LocalListener::bind(runtime.executor(), socket_path);
  ASSERT_TRUE(listener);
  // The unit names this process as it would for a pass, so the unreachable bus is the one reason
  // left to refuse.
  write_script("active " + std::to_string(::getpid()) + "\n");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "nobus").string()).c_str(), 1);
  EXPECT_EQ(kind_of(check()), Kind::Bus);
}

TEST_F(ServicePeerTest, ABusThatAcceptsAndStaysSilentIsRefused) {
  auto listener = LocalListener::bind(runtime.executor(), socket_path);
  ASSERT_TRUE(listener);
  // The kernel completes the connection into the backlog; nobody ever reads
  // the client's greeting or answers it.
  const auto silent_path = dir.path() / "silent-bus";
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silent_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + silent_path.string()).c_str(), 1);

  // The check runs on a thread of its own so that the test can limit its wait and still report
  // when the check hangs.
  std::promise<std::optional<Kind>> result;
  auto answered = result.get_future();
  std::thread checker([&] { result.set_value(kind_of(check())); });
  // Far above the check's own bound: only a check that never ends misses it.
  const bool in_time = answered.wait_for(30s) == std::future_status::ready;
  // Closing the listener resets the waiting connection, which frees a check
  // that would otherwise never return.
  ::close(silent);
  // The thread uses locals of this test by reference, so it must end before they go. The timing is
  // therefore judged only after the join.
  checker.join();
  EXPECT_TRUE(in_time) << "the check waited on the silent bus";
  EXPECT_EQ(answered.get(), Kind::Bus);
}

TEST_F(ServicePeerTest, AnotherUserOrAnAuditSessionIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
  };
  // In the second case the shell sets its own loginuid and then execs Python, which keeps both the
  // pid and the audit session. The arguments after the sh command string arrive as $0 and $1: the
  // listener program and the socket path.
  const std::vector<Case> cases = {
      {"uid 65534", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                     kListener, socket_path.string()}},
      {"audit session", {"/bin/sh", "-c", "echo 1000 > /proc/self/loginuid && exec /usr/bin/python3 -c \"$0\" \"$1\"",
                         kListener, socket_path.string()}},
  };
  for (const auto& c : cases) {
    // A socket's file outlives the process that bound it, and the next bind to the same path would
    // fail.
    std::filesystem::remove(socket_path);
    testing::BackgroundProgram peer(c.argv.front(), {c.argv.begin() + 1, c.argv.end()});
    ASSERT_EQ(peer.read_line(), "ready") << c.name;
    // The unit names this very process: only its user or session refuses it.
    write_script("active " + std::to_string(peer.pid()) + "\n");
    EXPECT_EQ(kind_of(check()), Kind::Mismatch) << c.name;
  }
}

TEST_F(ServicePeerTest, APeerThatIsGoneIsRefused) {
  testing::BackgroundProgram peer("/usr/bin/python3", {"-c", kListener, socket_path.string()});
  ASSERT_EQ(peer.read_line(), "ready");
  write_script("active " + std::to_string(peer.pid()) + "\n");
  // Connects while the peer still lives; the open socket then goes on naming a process that stop
  // has ended.
  auto conn = connect_local_now(runtime.executor(), socket_path);
  ASSERT_TRUE(conn);
  peer.stop();
  auto r = validate_service_peer(conn->native_handle(), kAgentServiceUnit, system_service_manager());
  ASSERT_FALSE(r);
  // A vanished process may be noticed at more than one step, so the exact kind is left open. Bus
  // is excluded because it would mean the refusal had nothing to do with the peer.
  EXPECT_NE(r.error().kind, Kind::Bus);
}

}  // namespace
}  // namespace vpntolvek::platform
