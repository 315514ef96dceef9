/*
 * Tests three separate helpers of a service process: status messages to the service manager's
 * datagram socket, stop signal handling, and running a command under a deadline. The first two act
 * on process-wide state, the environment and the signal dispositions, so their tests also check
 * the behaviour once that state is taken away.
 */
#include "vpntolvek/platform/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vpntolvek/platform/command.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

TEST(ServiceNotify, ReportsReachTheManagersSocket) {
  testing::TempDir dir("vt-notify");
  const auto path = dir.path() / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(started_by_service_manager());
  ASSERT_TRUE(notify_service_manager("READY=1"));
  char buffer[64] = {};
  // A local datagram is queued by the time the send returns. Not waiting turns a lost message into
  // a failed comparison instead of a hang.
  const auto n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(started_by_service_manager());
  auto unsent = notify_service_manager("STOPPING=1");
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().code, ENOTCONN);
  ::close(fd);
}

TEST(StopSignals, SigtermCallsTheHandlerAndSighupIsIgnored) {
  std::atomic<int> stops{0};
  {
    auto signals = StopSignals::install([&] { ++stops; });
    ASSERT_TRUE(signals);
    EXPECT_FALSE(StopSignals::install([] {}));  // one per process
    // By default SIGHUP would end the process. The count of exactly 1 below also shows that it did
    // not reach the handler.
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    // Polls for up to 1000 times 2 ms, about two seconds, since the handler need not have run when
    // raise returns.
    for (int i = 0; i < 1000 && stops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(stops.load(), 1);
  }
  // Gone: a late SIGTERM neither calls it nor ends the process.
  std::raise(SIGTERM);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(StopSignals::install([] {}));
}

TEST(RunCommand, CapturesOutputsStatusAndEnforcesTheDeadline) {
  const std::string script = "echo out; echo first >&2; echo second >&2; echo \"$FOO\"; exit 3";
  const std::vector<std::string> args{"-c", script};
  const std::vector<std::string> env{"FOO=bar"};
  auto ran = run_command("/bin/sh", args, env, std::chrono::seconds(10));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, (ExitStatus{false, 3}));
  EXPECT_EQ(ran->out, "out\nbar\n");
  EXPECT_EQ(ran->first_err_line(), "first");
  const std::vector<std::string> slow{"-c", "sleep 5"};
  auto late = run_command("/bin/sh", slow, env, std::chrono::milliseconds(100));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ETIMEDOUT);
  auto missing = run_command("/nonexistent/tool", {}, env, std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  // A program that cannot be started is an error of the call, not an exit status.
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace vpntolvek::platform
