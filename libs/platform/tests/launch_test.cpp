/*
 * Starts real child processes in several ways and checks what they inherit and how they end. Most
 * children are small shell scripts that report through their exit code or through a file in the
 * fixture's temporary directory. Tests wait for the child before reading such a file, because it
 * may be incomplete until then. The session a child runs in is taken from its own /proc stat line.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "vpntolvek/platform/command.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, so a child that wrote nothing fails the
// later comparison or parse.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Field `n` (1-based) of a /proc/<pid>/stat line, counted after the command name.
long stat_field(const std::string& line, int n) {
  // The command name is in parentheses and may itself hold spaces or ')', so the search runs from
  // the end. Skipping ") " puts the stream at field 3; for n = 6 the loop reads four words and
  // keeps the last, the session id. The field must be numeric, or std::stol throws.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) rest >> field;
  return std::stol(field);
}

class Launch : public ::testing::Test {
 protected:
  // The result has two layers: the outer one is empty when waiting failed, the inner one when the
  // child is still running after 10 s. Either fails the test and yields a status that no test here
  // expects, so the caller's comparison fails too instead of dereferencing nothing.
  ExitStatus run_to_end(ChildProcess& child) {
    auto status = child.wait_for(10s);
    EXPECT_TRUE(status && *status);
    return status && *status ? **status : ExitStatus{true, -1};
  }
  testing::TempDir temp_{"vt-launch"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Launch, PlainSpawnGivesExactExitStatusAndKeepsTheSession) {
  // The shell's builtin read opens /proc/self/stat in the shell process itself, so the line
  // describes the spawned child and not a helper program.
  const std::vector<std::string> args{"-c", "read s < /proc/self/stat; echo \"$s\" > \"$0.out\"; exit 7",
                                      (dir_ / "child").string()};
  // $0 is the third argument of `sh -c`.
  std::vector<std::string> argv{args[0], args[1], args[2]};
  auto child = spawn_process("/bin/sh", argv);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(run_to_end(*child), (ExitStatus{false, 7}));
  const auto line = slurp(dir_ / "child.out");
  // Field 6 is the session id; a plain spawn must leave the child in the session of the test.
  EXPECT_EQ(stat_field(line, 6), ::getsid(0));

  auto killed = spawn_process("/bin/sleep", std::vector<std::string>{"30"});
  ASSERT_TRUE(killed);
  // A zero wait is a poll: success with an empty inner value means that the child is still
  // running.
  auto running = killed->wait_for(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(killed->kill());
  // SIGKILL is signal 9. Waiting here also collects the killed child.
  EXPECT_EQ(run_to_end(*killed).text(), "signal: 9");
}

TEST_F(Launch, SpawnFailureIsAnErrorNotAChild) {
  EXPECT_FALSE(spawn_process(dir_ / "no-such-program", {}));
  // The explicit length 3 keeps the NUL inside the string. An exec argument ends at its first NUL,
  // so passing this one on would silently shorten it to "a".
  EXPECT_FALSE(spawn_process("/bin/sh", std::vector<std::string>{std::string("a\0b", 3)}));
}

TEST_F(Launch, WithoutServiceManagerTheChildLeadsANewSession) {
  // Neither path exists in the fresh temporary directory, which selects the way without a service
  // manager.
  DetachOptions options{dir_ / "run/systemd/system", dir_ / "usr/bin/systemd-run", "vpntolvek-install-test"};
  std::vector<std::string> argv{"-c", "read s < /proc/self/stat; echo \"$s\" > \"$0.out\"", (dir_ / "child").string()};
  auto child = spawn_detached("/bin/sh", argv, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(run_to_end(*child), (ExitStatus{false, 0}));
  const auto line = slurp(dir_ / "child.out");
  // A session leader's session id equals its own process id, so equality proves that a new session
  // was made.
  EXPECT_EQ(stat_field(line, 6), child->pid());
}

TEST_F(Launch, UnderServiceManagerTheScopeRunnerExecsTheProgram) {
  // Creating this directory is what makes the service manager look present; the runner script goes
  // where the options below point.
  fs::create_directories(dir_ / "run/systemd/system");
  fs::create_directories(dir_ / "usr/bin");
  const auto runner = dir_ / "usr/bin/systemd-run";
  // Records its arguments, then becomes the program after "--" as the real one does.
  std::ofstream(runner) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "runner.args").string()
                        << "\"\nwhile [ \"$1\" != \"--\" ]; do shift; done\nshift\nexec \"$@\"\n";
  ::chmod(runner.c_str(), 0755);
  DetachOptions options{dir_ / "run/systemd/system", runner, "vpntolvek-install-abc"};
  auto child = spawn_detached("/bin/sh", std::vector<std::string>{"-c", "exit 42"}, options);
  ASSERT_TRUE(child);
  // The script replaces itself by exec, so the program's 42 arrives as the status of the process
  // that was spawned.
  EXPECT_EQ(run_to_end(*child), (ExitStatus{false, 42}));
  EXPECT_EQ(slurp(dir_ / "runner.args"),
            "--scope\n--collect\n--quiet\n--unit=vpntolvek-install-abc\n--\n/bin/sh\n-c\nexit 42\n");
}

// A listening socket opened the way asio opens its sockets, without
// close-on-exec: a child must not get a copy of it, or the port would keep
// taking connections after we closed it, for as long as the child runs.
TEST_F(Launch, ChildrenGetNoDescriptorButTheStandardThree) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number below 3 would be one of the standard descriptors, which the child has anyway, and the
  // probe would then report a false leak.
  ASSERT_GE(listener, 3);
  // The port stays zero, so the kernel picks a free one and the test cannot clash with a port in
  // use.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Exits 3 when it holds the descriptor, 4 when it lacks its own output.
  const std::vector<std::string> probe{
      "-c", "[ -e /proc/self/fd/1 ] || exit 4; [ -e /proc/self/fd/$0 ] && exit 3; exit 0", std::to_string(listener)};
  const DetachOptions no_service_manager{dir_ / "run/systemd/system", dir_ / "usr/bin/systemd-run", "vt-test"};
  struct Case {
    const char* name;
    std::function<OsResult<ExitStatus>()> run;
  };
  // Brings the spawning calls to the same result type as run_command: a spawn error is passed on,
  // a started child is waited for.
  const auto to_end = [this](OsResult<ChildProcess> child) -> OsResult<ExitStatus> {
    if (!child) return std::unexpected(child.error());
    return run_to_end(*child);
  };
  const Case cases[] = {
      {"spawn_process", [&] { return to_end(spawn_process("/bin/sh", probe)); }},
      {"spawn_detached", [&] { return to_end(spawn_detached("/bin/sh", probe, no_service_manager)); }},
      {"spawn_as_user", [&] { return to_end(spawn_as_user("/bin/sh", probe, UserLaunch{65534, 65534, {}, {}})); }},
      {"run_command",
       [&]() -> OsResult<ExitStatus> {
         auto ran = run_command("/bin/sh", probe, {}, std::chrono::seconds(10));
         if (!ran) return std::unexpected(ran.error());
         return ran->status;
       }},
  };
  for (const auto& c : cases) {
    auto status = c.run();
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(*status, (ExitStatus{false, 0})) << c.name << " " << status->text();
  }
  ::close(listener);
}

}  // namespace
}  // namespace vpntolvek::platform
