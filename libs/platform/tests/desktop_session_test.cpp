/*
 * Checks how a second desktop instance finds the running one and hands it an activation: the lock
 * file, the socket with its launch token, and the process and file checks. Real files, sockets and
 * a child process are used, with locks and sockets in a temporary directory per test. The token
 * cases speak to the server through a raw socket, because send_activation leaves out tokens it
 * cannot send and so could not produce the malformed requests.
 */
#include "vpntolvek/platform/desktop_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopSession, InstanceLockIsHeldOncePerFileUntilReleased) {
  testing::TempDir dir;
  const fs::path path = dir.path() / instance_lock_name(3);
  EXPECT_EQ(path.filename(), "desktop.s3.lock");
  auto first = try_instance_lock(path);
  ASSERT_TRUE(first);
  // Two layers: the outer result says that the attempt worked, the inner one whether the lock was
  // obtained. A lock held elsewhere is therefore a successful call with an empty inner value.
  ASSERT_TRUE(*first);
  // Made from the same process, so the lock must also exclude a second attempt by its own holder.
  auto second = try_instance_lock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Another session's lock is another file.
  auto other = try_instance_lock(dir.path() / instance_lock_name(4));
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  first->reset();
  auto again = try_instance_lock(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // A folder where the file belongs is an error, not "held".
  fs::create_directory(dir.path() / "d.lock");
  EXPECT_FALSE(try_instance_lock(dir.path() / "d.lock"));
}

TEST(DesktopSession, ActivationReachesTheRunningInstance) {
  testing::TempDir dir;
  const fs::path path = dir.path() / activation_socket_name(3);
  // Nothing listens yet, and with a zero timeout the call must give up at once.
  EXPECT_FALSE(send_activation(path, std::chrono::milliseconds(0)));
  std::atomic<int> activations{0};
  auto server = ActivationServer::start(path, [&](const std::string&) { ++activations; });
  ASSERT_TRUE(server);
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2)));
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2)));
  // There is no wait before this check, so it also requires that the callback has run by the time
  // send_activation returns true.
  EXPECT_EQ(activations, 2);
  server->reset();
  EXPECT_FALSE(fs::exists(path));
  // A stale socket file of a dead instance is replaced.
  auto stale = ActivationServer::start(path, [](const std::string&) {});
  ASSERT_TRUE(stale);
  // The previous server object is still alive and has not removed its socket file. The send below
  // must reach the newer server, whose callback takes the count from 2 to 3.
  auto replaced = ActivationServer::start(path, [&](const std::string&) { ++activations; });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2)));
  EXPECT_EQ(activations, 3);
}

// What one client's bytes give: the token handed over, or nothing (dropped).
std::optional<std::string> activation_of(const fs::path& path, const std::string& bytes, std::mutex& mutex,
                                         std::vector<std::string>& seen) {
  // The count is taken before connecting, since an empty token is a valid result: just a grown
  // list tells "took an empty token" from "dropped the request".
  const std::size_t before = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  }();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // If the server has already closed, MSG_NOSIGNAL turns the failure into a return value instead
  // of a signal that would end the test program.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // The server answers a request it took and closes the connection either way.
  char answer[4];
  // Waiting for the close is what orders this thread after the callback. The client keeps its own
  // side open, so for a request without a line feed the server has to end the connection by
  // itself.
  while (::recv(fd, answer, sizeof answer, 0) > 0) {
  }
  ::close(fd);
  std::lock_guard lock(mutex);
  if (seen.size() == before) return std::nullopt;
  return seen.back();
}

TEST(DesktopSession, ActivationCarriesTheLaunchToken) {
  testing::TempDir dir;
  const fs::path path = dir.path() / activation_socket_name(4);
  // Declared before the server, and so destroyed after it: the callback uses both the mutex and
  // the list by reference.
  std::mutex mutex;
  std::vector<std::string> seen;
  auto server = ActivationServer::start(path, [&](const std::string& token) {
    std::lock_guard lock(mutex);
    seen.push_back(token);
  });
  ASSERT_TRUE(server);
  // The longest token accepted; the cases add one more character to show that 256 is refused.
  const std::string longest(255, 't');
  struct Case {
    std::string name, bytes;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"no token", "activate\n", ""},
      {"startup id", "activate vpntolvek-desktop-41-host-_TIME1234\n", "vpntolvek-desktop-41-host-_TIME1234"},
      {"255 characters", "activate " + longest + "\n", longest},
      {"256 characters", "activate " + longest + "t\n", std::nullopt},
      {"empty token", "activate \n", std::nullopt},
      {"blank inside", "activate a b\n", std::nullopt},
      {"control character", "activate a\x01" "b\n", std::nullopt},
      {"another word", "activatex\n", std::nullopt},
      {"no line feed", "activate", std::nullopt},
      {"bytes after the line", "activate\nactivate\n", std::nullopt},
  };
  // One server takes the cases in turn, so a dropped request must not keep it from serving the
  // next.
  for (const auto& c : cases) EXPECT_EQ(activation_of(path, c.bytes, mutex, seen), c.token) << c.name;

  // The sender hands over a valid token, and leaves out one it cannot send.
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2), "xdg-token_1"));
  // A token that cannot be sent does not stop the activation: the call still succeeds, and the
  // server sees an empty token.
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2), "two words"));
  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 2u);
  // Earlier cases have filled the list too, so the two sends are looked up from its end.
  EXPECT_EQ(seen[seen.size() - 2], "xdg-token_1");
  EXPECT_EQ(seen.back(), "");
}

// Sets (or, with nothing, removes) one variable for a scope.
class EnvSet {
 public:
  // The name is kept as a pointer, so it must outlive the object; string literals do.
  EnvSet(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv gave. An empty
    // saved_ means the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvSet() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps over a newer value.
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(DesktopSession, TheLaunchTokenComesFromTheEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> startup_id, activation;
    std::string token;
  };
  // An empty startup id counts as missing and the activation token is used. One with a blank does
  // not: it gives no token at all, even though the other variable is valid.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, ""},
      {"startup id", "id-1_TIME5", std::nullopt, "id-1_TIME5"},
      {"activation token", std::nullopt, "wl-token", "wl-token"},
      {"startup id first", "id-1_TIME5", "wl-token", "id-1_TIME5"},
      {"empty startup id", "", "wl-token", "wl-token"},
      {"startup id with a blank", "id 1", "wl-token", ""},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each case, so neither the desktop running the tests
    // nor an earlier case leaks in.
    EnvSet startup("DESKTOP_STARTUP_ID", c.startup_id);
    EnvSet activation("XDG_ACTIVATION_TOKEN", c.activation);
    EXPECT_EQ(activation_token(), c.token) << c.name;
  }
}

TEST(DesktopSession, ProcessWaitAndFiles) {
  // Thirty seconds keep the child alive well past the first check; the kill below spares the test
  // from waiting for them.
  auto child = spawn_process("/bin/sleep", std::vector<std::string>{"30"});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_EQ(wait_for_process_exit(pid, std::chrono::milliseconds(0)), ProcessWait::TimedOut);
  ASSERT_TRUE(child->kill());
  // The child is waited for first, since a killed process keeps its pid until its parent collects
  // it.
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(wait_for_process_exit(pid, std::chrono::milliseconds(0)), ProcessWait::Gone);

  auto self = own_executable();
  ASSERT_TRUE(self);
  // The paths differ as text, so this passes just when the files behind them are compared.
  EXPECT_EQ(same_file(*self, "/proc/self/exe"), true);
  EXPECT_EQ(same_file(*self, "/bin/sh"), false);
  // Tests for a missing answer, not for false: a file that cannot be examined is neither the same
  // nor different, unlike the case above, which compares with false.
  EXPECT_FALSE(same_file("/no/such/file", "/bin/sh"));
}

}  // namespace
}  // namespace vpntolvek::platform
