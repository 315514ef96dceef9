// The local socket on real files and real connections: binding over stale
// and live sockets, the socket directory rules, accepting and exchanging bytes.

#include "vpntolvek/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(async::Runtime& runtime, asio::awaitable<T> op) {
  auto r = runtime.block_on(async::timeout(async::real_clock(), 10s, std::move(op)));
  EXPECT_TRUE(r.is_value());
  EXPECT_TRUE(r.value().has_value()) << "timed out";
  return std::move(*r.value());
}

struct LocalSocketTest : ::testing::Test {
  async::Runtime runtime{async::RuntimeOptions{2, 1, std::chrono::milliseconds(2000)}};
  testing::TempDir dir{"vt-local-socket"};
  std::filesystem::path path = dir.path() / "VpnTolvek.Desktop.v1";
};

asio::awaitable<std::string> echo_once(LocalListener* listener, std::filesystem::path path) {
  auto client = co_await connect_local(path);
  if (!client) co_return "connect: " + client.error().message();
  auto server = co_await listener->accept();
  if (!server) co_return "accept: " + server.error().message();
  auto wrote = co_await client->write_all("ping");
  if (!wrote) co_return "write failed";
  char buffer[16];
  auto n = co_await server->read_some(buffer);
  if (!n) co_return "read failed";
  co_return std::string(buffer, *n);
}

TEST_F(LocalSocketTest, BindsWithMode0666AndServes) {
  auto listener = LocalListener::bind(runtime.executor(), path);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(run(runtime, echo_once(&*listener, path)), "ping");
}

TEST_F(LocalSocketTest, ReplacesTheStaleSocketOfAKilledProcess) {
  // A listener killed with SIGKILL leaves its socket file behind.
  const auto killed = testing::run_program(
      "/usr/bin/python3",
      {"-c", "import os,socket,sys;s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen();os.kill(os.getpid(),9)",
       path.string()});
  ASSERT_NE(killed.exit_code, 0);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  auto listener = LocalListener::bind(runtime.executor(), path);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(run(runtime, echo_once(&*listener, path)), "ping");
}

TEST_F(LocalSocketTest, NeverUnlinksALiveListener) {
  auto first = LocalListener::bind(runtime.executor(), path);
  ASSERT_TRUE(first);
  auto second = LocalListener::bind(runtime.executor(), path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().stage, LocalBindError::Stage::Initial);
  EXPECT_EQ(second.error().error.code, EADDRINUSE);
  // The first listener still owns the name and serves; the probe that found
  // it alive arrives as a client that has already closed.
  auto probe = run(runtime, first->accept());
  ASSERT_TRUE(probe);
  char byte;
  EXPECT_EQ(*run(runtime, probe->read_some(std::span<char>(&byte, 1))), 0u);
  EXPECT_EQ(run(runtime, echo_once(&*first, path)), "ping");
}

TEST_F(LocalSocketTest, LeavesAFileThatIsNoSocket) {
  { std::ofstream(path) << "data"; }
  auto listener = LocalListener::bind(runtime.executor(), path);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().error.code, EADDRINUSE);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// Another account that owns a folder on the way to the socket swaps a
// component for a link to a folder only root may use: the bind refuses it
// and puts no socket there. A link as the socket's own name is a name
// taken, never followed.
TEST_F(LocalSocketTest, ALinkOnThePathIsNeverBoundThrough) {
  namespace fs = std::filesystem;
  const auto target = dir.path() / "root-only";
  const auto owned = dir.path() / "owned";
  const auto socket_dir = owned / "run" / "vpntolvek";
  struct Case {
    const char* where;
    std::function<void()> make;
    int code;
  };
  const Case cases[] = {
      {"a folder high on the path", [&] { fs::create_directory_symlink(target, owned / "run"); }, ELOOP},
      {"the folder holding the socket",
       [&] {
         fs::create_directory(owned / "run");
         fs::create_directory_symlink(target / "vpntolvek", socket_dir);
       },
       ELOOP},
      {"the socket's own name",
       [&] {
         fs::create_directories(socket_dir);
         fs::create_symlink(target / "vpntolvek" / "VpnTolvek.Desktop.v1", socket_dir / "VpnTolvek.Desktop.v1");
       },
       EADDRINUSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fs::remove_all(owned);
    fs::remove_all(target);
    fs::create_directories(target / "vpntolvek");
    fs::permissions(target, fs::perms(0700));
    fs::create_directory(owned);
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    c.make();
    auto listener = LocalListener::bind(runtime.executor(), socket_dir / "VpnTolvek.Desktop.v1");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().stage, LocalBindError::Stage::Initial);
    EXPECT_EQ(listener.error().error.code, c.code);
    EXPECT_TRUE(fs::is_empty(target / "vpntolvek"));
  }
  // Making the socket's folder goes through no link either.
  fs::remove_all(owned);
  fs::create_directory(owned);
  fs::create_directory_symlink(target, owned / "run");
  fs::remove(target / "vpntolvek");
  const auto made = prepare_socket_directory(socket_dir, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SocketDirectoryError::Kind::System);
  EXPECT_EQ(made.error().error.code, ELOOP);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(LocalSocketTest, ACancelledAcceptLosesNoClient) {
  auto listener = LocalListener::bind(runtime.executor(), path);
  ASSERT_TRUE(listener);
  auto* l = &*listener;
  auto waiting = runtime.spawn([](LocalListener* l) -> asio::awaitable<bool> {
    auto c = co_await l->accept();
    co_return c.has_value();
  }(l));
  std::this_thread::sleep_for(20ms);  // let the accept start waiting
  waiting.abort();
  EXPECT_TRUE(waiting.join_blocking().is_cancelled());
  EXPECT_EQ(run(runtime, echo_once(l, path)), "ping");
}

TEST_F(LocalSocketTest, TryAcceptAndTryWriteNeverWait) {
  auto listener = LocalListener::bind(runtime.executor(), path);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(listener->when_acceptable().is_ready());
  auto none = listener->try_accept();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, EAGAIN);
  auto client = run(runtime, connect_local(path));
  ASSERT_TRUE(client);
  EXPECT_TRUE(listener->when_acceptable().is_ready());
  auto server = listener->try_accept();
  ASSERT_TRUE(server);
  // A peer that never reads fills the socket buffer; then nothing more is taken.
  const std::string block(65536, 'x');
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    auto n = server->try_write(block);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(*server->try_write(block), 0u);
  EXPECT_TRUE(client->when_readable().is_ready());
}

// A select on when_readable leaves one wait on the connection that outlives
// the select; neither bytes that came before it was armed nor bytes that
// come while it waits are missed, and a read after a lost select returns
// what is there at once.
asio::awaitable<std::vector<std::string>> select_and_read(LocalConnection* server, const async::ManualClock* clock) {
  std::vector<std::string> got;
  char buffer[16];
  auto take = [&]() -> asio::awaitable<void> {
    auto n = co_await server->read_some(buffer);
    got.emplace_back(n ? std::string(buffer, *n) : "read failed");
  };
  const auto start = clock->steady_now();
  // 1: bytes already there (their arrival came before any wait).
  auto i = co_await async::select(server->when_readable(), async::when_due(*clock, start + 1h));
  got.push_back("1:" + std::to_string(i));
  co_await take();
  // 2: nothing there; bytes arrive while the select waits.
  i = co_await async::select(server->when_readable(), async::when_due(*clock, start + 2h));
  got.push_back("2:" + std::to_string(i));
  co_await take();
  // 3: the deadline wins; the socket's wait stays armed.
  i = co_await async::select(server->when_readable(), async::when_due(*clock, start + 3h));
  got.push_back("3:" + std::to_string(i));
  // 4: bytes that came after the lost select are read at once.
  i = co_await async::select(server->when_readable(), async::when_due(*clock, start + 4h));
  got.push_back("4:" + std::to_string(i));
  co_await take();
  co_return got;
}

TEST_F(LocalSocketTest, ASelectOnReadableMissesNoBytes) {
  auto listener = LocalListener::bind(runtime.executor(), path);
  ASSERT_TRUE(listener);
  auto client = run(runtime, connect_local(path));
  ASSERT_TRUE(client);
  auto server = listener->try_accept();
  ASSERT_TRUE(server);
  async::ManualClock clock;
  const auto start = clock.steady_now();
  auto send = [&](std::string_view bytes) {
    ASSERT_EQ(::send(client->native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  };
  // Bounded: until the select waits on the deadline `at`.
  auto wait_on = [&](std::chrono::hours at) {
    for (int i = 0; i < 10000 && clock.next_deadline() != start + at; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.next_deadline(), start + at);
  };
  send("abc");
  // A timer's round trip through the runtime's reactor: its poll of the
  // sockets takes the arrival's event before anyone waits.
  ASSERT_TRUE(runtime.block_on(async::sleep(async::real_clock(), 1us)).is_value());
  auto task = runtime.spawn(select_and_read(&*server, &clock));
  wait_on(2h);
  send("de");
  wait_on(3h);
  clock.advance(3h);
  wait_on(4h);
  send("f");
  auto r = task.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), (std::vector<std::string>{"1:0", "abc", "2:0", "de", "3:1", "4:0", "f"}));
}

TEST(SocketDirectory, CreatesAndChecks) {
  testing::TempDir dir("vt-socket-dir");
  const auto made = dir.path() / "vpntolvek";
  ASSERT_TRUE(prepare_socket_directory(made, true));
  struct stat st{};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(prepare_socket_directory(made, true));  // an existing sound one is kept

  using Kind = SocketDirectoryError::Kind;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"symlink to a sound directory", [&](const auto& p) { std::filesystem::create_directory_symlink(made, p); }, Kind::Symlink},
      {"regular file", [](const auto& p) { std::ofstream(p) << "x"; }, Kind::NotDirectory},
      {"owned by nobody", [](const auto& p) { std::filesystem::create_directory(p); ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, Kind::NotRootOwned},
      {"group-writable", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0775); }, Kind::Writable},
      {"other-writable", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 01757); }, Kind::Writable},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto p = dir.path() / ("case" + std::to_string(i++));
    c.make(p);
    for (bool create : {false, true}) {
      auto r = prepare_socket_directory(p, create);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
  }
  EXPECT_EQ(prepare_socket_directory(dir.path() / "missing", false).error().kind, Kind::System);
}

}  // namespace
}  // namespace vpntolvek::platform
