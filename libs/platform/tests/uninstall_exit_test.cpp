/*
 * Starts an UninstallExitWatcher on a socket in a temporary folder, talks to it from a separate
 * Python process and checks three things: the client's printed answer, the count of exit requests
 * and whether the socket name still exists. A root client uses the server up whether its message
 * is right, wrong or never sent, while a client of another user is turned away and the server
 * keeps listening. Switching to that other user needs the tests to run as root.
 */
#include "vpntolvek/platform/uninstall_exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

const fs::path kClient = fs::path(VT_SOURCE_DIR) / "tests/peers/exit_socket_client.py";

// Member order matters: path is built from dir, and watcher comes last so that it is destroyed
// first, while the counter its callback touches and the folder still exist.
struct Served {
  testing::TempDir dir;
  fs::path path = dir.path() / "UninstallExit.v1.s7.p4242";
  std::atomic<int> requests{0};
  std::unique_ptr<UninstallExitWatcher> watcher;

  explicit Served(UninstallExitTimings timings = {}) {
    auto started = UninstallExitWatcher::start(path, [this] { ++requests; }, timings);
    EXPECT_TRUE(started) << started.error();
    // A constructor cannot end the test, so a failed start leaves watcher null; a test that uses
    // watcher directly checks it first.
    if (started) watcher = std::move(*started);
  }
  // The client's answer line, run as root or as another user.
  std::string ask(std::vector<std::string> messages, bool as_root = true) {
    std::vector<std::string> args;
    std::string program = "/usr/bin/python3";
    if (!as_root) {
      // setpriv changes the ids and then runs the interpreter, which therefore moves into the
      // arguments. Without --clear-groups the child would keep root's supplementary groups.
      program = "/usr/bin/setpriv";
      args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"};
    }
    args.push_back(kClient.string());
    args.push_back(path.string());
    for (auto& m : messages) args.push_back(m);
    auto outcome = run_program(program, args);
    // The script must exit with 0 even when the server hangs up, so "closed" is an answer and not
    // a failed run.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    while (!outcome.out.empty() && outcome.out.back() == '\n') outcome.out.pop_back();
    return outcome.out;
  }
};

TEST(UninstallExit, ExactRequestIsAnsweredAndUsesTheServerUp) {
  Served served;
  // The folder of the socket is the user's; another user may still reach the
  // name for this test (root is who the server waits for).
  fs::permissions(served.dir.path(), fs::perms::all);
  EXPECT_EQ(served.ask({"565455580101"}), "565455410101");
  EXPECT_EQ(served.requests, 1);
  EXPECT_FALSE(fs::exists(served.path));
}

TEST(UninstallExit, WrongRequestsGetNoAnswerAndNoExit) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
  };
  // Each case is one step away from the accepted request: another last byte, one byte too many,
  // the right six bytes cut into three and three, and no bytes at all. The split case shows that
  // messages are not joined.
  const Case cases[] = {
      {"wrong version byte", {"565455580102"}},
      {"seven bytes", {"56545558010100"}},
      {"split over two messages", {"565455", "580101"}},
      {"empty message", {""}},
  };
  for (const auto& c : cases) {
    Served served;
    EXPECT_EQ(served.ask(c.messages), "closed") << c.name;
    EXPECT_EQ(served.requests, 0) << c.name;
    EXPECT_FALSE(fs::exists(served.path)) << c.name;
  }
}

TEST(UninstallExit, SilentClientIsDroppedAfterTheReadDeadline) {
  // A short read deadline stands for the 2 s one; the client never speaks.
  Served served(UninstallExitTimings{.read = std::chrono::milliseconds(100)});
  EXPECT_EQ(served.ask({}), "closed");
  EXPECT_FALSE(fs::exists(served.path));
  EXPECT_EQ(served.requests, 0);
}

TEST(UninstallExit, OtherUsersAreRefusedWithoutUsingTheServerUp) {
  Served served;
  fs::permissions(served.dir.path(), fs::perms::all);
  // With folder and socket open to everyone, uid 65534 can connect, so the refusal comes from the
  // server and not from file permissions.
  fs::permissions(served.path, fs::perms::all);
  EXPECT_EQ(served.ask({"565455580101"}, false), "closed");
  EXPECT_EQ(served.requests, 0);
  EXPECT_TRUE(fs::exists(served.path));
  EXPECT_EQ(served.ask({"565455580101"}), "565455410101");
  EXPECT_EQ(served.requests, 1);
}

TEST(UninstallExit, AnExistingNameFailsTheStart) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "UninstallExit.v1.s1.p1";
  std::ofstream(path) << "taken";
  auto started = UninstallExitWatcher::start(path, [] {});
  EXPECT_EQ(started, std::unexpected(std::string("uninstall_pipe_bind_failed")));
  EXPECT_TRUE(fs::exists(path));  // another's name is left alone
  // A missing parent folder gives the same error code as a taken name.
  auto missing = UninstallExitWatcher::start(dir.path() / "no/such/folder/x", [] {});
  EXPECT_EQ(missing, std::unexpected(std::string("uninstall_pipe_bind_failed")));
}

TEST(UninstallExit, StopEndsTheListeningServer) {
  Served served;
  ASSERT_TRUE(served.watcher);
  served.watcher->stop();
  EXPECT_FALSE(fs::exists(served.path));
  served.watcher.reset();
}

}  // namespace
}  // namespace vpntolvek::platform
