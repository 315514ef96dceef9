// desktop_ipc_bench [round_trips]: the agent's desktop pipe server in this
// process, clients in a child process of its own (it takes an audit session
// of its own, so it must run as root):
//   1. "get_status" round trips (p50/p99) against a bare Unix-socket echo of
//      the same frame in the same run;
//   2. the agent's resident memory with 254 idle connections against none;
//   3. one sign-in state change pushed to 100 connections: the time until
//      the last client has read it.
// It prints figures and never fails on a number.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "desktop_ipc/desktop_ipc.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vpntolvek;
namespace asio = boost::asio;
namespace dp = desktop_protocol;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// Steady clock readings share one origin across processes on the same Linux machine, so a stamp
// printed by the child can be subtracted from one taken in the parent. The push measurement
// depends on this.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------ the client side

struct Client {
  asio::io_context io;
  std::vector<Local::socket> sockets;
};

std::string frame_of(const dp::ClientMessage& message) { return *message.encode_frame(); }

// Reads until one frame is complete.
void read_frame(Local::socket& socket) {
  dp::DesktopFrameDecoder decoder;
  char buffer[65536];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer));
    auto values = decoder.next_frame(std::string_view(buffer, n));
    if (!values || !values->empty()) return;
  }
}

// Reads the reply to the hello before returning, so that the next read_frame on this socket waits
// for a later frame and not for the handshake.
Local::socket open_with_hello(asio::io_context& io, const std::string& path) {
  Local::socket socket(io);
  socket.connect(Local::endpoint(path));
  asio::write(socket, asio::buffer(frame_of(dp::ClientMessage{dp::ClientHello{2, "0.1.101"}})));
  read_frame(socket);
  return socket;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Arguments are "client", the mode, the server's socket path and a count, followed in latency mode
// by the echo socket's path.
int run_client(int argc, char** argv) {
  if (argc < 5) return 2;
  {
    // The inner block closes the stream, and so flushes the write, before the first connection is
    // opened. The agent therefore meets a process that already has its own audit session.
    std::ofstream loginuid("/proc/self/loginuid");
    loginuid << "0";
  }
  const std::string mode = argv[2], path = argv[3];
  const int count = std::atoi(argv[4]);
  Client c;
  if (mode == "latency") {
    const std::string echo_path = argv[5];
    auto ipc = open_with_hello(c.io, path);
    Local::socket echo(c.io);
    echo.connect(Local::endpoint(echo_path));
    const std::string request =
        frame_of(dp::ClientMessage{dp::DesktopCommand{dp::DesktopCommand::GetStatus{base::Uuid::random_v4()}}});
    std::vector<double> ipc_us, echo_us;
    std::string echoed(request.size(), '\0');
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      asio::write(ipc, asio::buffer(request));
      read_frame(ipc);
      // This stamp ends the agent's round trip and starts the echo's. Alternating the two inside
      // one loop exposes both to the same machine load.
      auto t1 = Clock::now();
      asio::write(echo, asio::buffer(request));
      asio::read(echo, asio::buffer(echoed));
      auto t2 = Clock::now();
      ipc_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      echo_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    std::printf("{\"ipc_p50\":%.1f,\"ipc_p99\":%.1f,\"echo_p50\":%.1f,\"echo_p99\":%.1f}\n", percentile(ipc_us, 0.5),
                percentile(ipc_us, 0.99), percentile(echo_us, 0.5), percentile(echo_us, 0.99));
    std::fflush(stdout);
    return 0;
  }
  for (int i = 0; i < count; ++i) c.sockets.push_back(open_with_hello(c.io, path));
  std::printf("ready\n");
  // Without the flush the line could stay in the stdio buffer while this process sleeps, and the
  // parent would wait for it until its timeout.
  std::fflush(stdout);
  if (mode == "push") {
    // Reading the sockets in turn still gives the time of the last one: events that arrive early
    // wait in their socket buffers, and the stamp is taken after the final read.
    for (auto& s : c.sockets) read_frame(s);
    std::printf("%lld\n", static_cast<long long>(now_ns()));
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(1h);  // the agent kills us first
  return 0;
}

// ------------------------------------------------------------- the agent side

asio::awaitable<void> serve_status(async::ChannelReceiver<auth::CoordinatorRequest> rx) {
  // Stands in for the sign-in coordinator: it takes requests off the queue until recv yields
  // nothing. Kinds other than the two below are dropped without a reply.
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    if (auto* cmd = std::get_if<auth::request::SignInCommand>(&*next)) {
      // The reply carries the request's own id with a default state, so the round trip measures
      // the pipe and not sign-in work.
      cmd->reply.send(auth::sign_in_reply::Status{dp::ServiceAuthState{}, cmd->request_id});
    } else if (auto* release = std::get_if<auth::request::ReleaseLoginAttempt>(&*next)) {
      release->reply.send(std::monostate{});
    }
  }
}

// Sends back whatever each read delivered, without looking for frame borders. The client reads
// until it has the full request length, so a split echo does no harm.
asio::awaitable<void> echo_connection(platform::LocalConnection connection) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto n = co_await connection.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (!n || *n == 0) co_return;
    auto w = co_await connection.write_all(std::string_view(buffer.data(), *n));
    if (!w) co_return;
  }
}

// Gives each connection its own coroutine, so accepting goes on while earlier connections are
// served. The runtime is held by pointer and must outlive this loop.
asio::awaitable<void> echo_server(async::Runtime* runtime, platform::LocalListener listener) {
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) co_return;
    (void)runtime->spawn(echo_connection(std::move(*accepted)));
  }
}

// No login manager: the bench's clients are root, which is then let through.
struct NoLoginManager final : platform::LoginSessions {
  std::expected<std::optional<platform::LoginSession>, platform::LoginManagerError> session_of(
      std::uint32_t) const override {
    return std::unexpected(platform::LoginManagerError{platform::LoginManagerError::Kind::Absent, "none in the bench"});
  }
};

// Walks the file word by word until the "VmRSS:" label and returns the number after it, which
// Linux gives in KiB; -1 means the label was not found. Clients run in another process, so their
// memory is not counted.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// Runs this same binary again; the leading "client" argument sends the new process into
// run_client.
platform::testing::BackgroundProgram client(const std::vector<std::string>& args) {
  return platform::testing::BackgroundProgram(std::filesystem::read_symlink("/proc/self/exe"), args);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "client") return run_client(argc, argv);
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 20000;

  platform::testing::TempDir dir("vt-desktop-ipc-bench");
  const auto socket = dir.path() / "VpnTolvek.Desktop.v1";
  const auto echo = dir.path() / "echo";
  async::Runtime runtime;
  NoLoginManager sessions;
  // Both create calls return a sending half first and a receiving half second. The server gets the
  // receiver of the state, and main keeps the sender to trigger the push.
  auto state = async::Watch<dp::ServiceAuthState>::create(dp::ServiceAuthState{});
  auto queue = async::Channel<auth::CoordinatorRequest>::create(auth::kRequestChannelCapacity);
  auto coordinator = runtime.spawn(serve_status(std::move(queue.second)));
  auto stop = async::Watch<bool>::create(false);

  auto bound = desktop_ipc::bind_desktop_pipe(runtime.executor(), desktop_ipc::DesktopPipeSettings{socket, false, &sessions});
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().message().c_str());
    return 1;
  }
  desktop_ipc::DesktopConnectionContext context{
      desktop_ipc::AuthorizationLink{queue.first, state.second}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, [](std::string) {}};
  auto task = desktop_ipc::DesktopIpc::start(runtime, std::move(*bound), std::move(context), stop.second,
                                             async::real_clock());
  auto echo_listener = platform::LocalListener::bind(runtime.executor(), echo);
  auto echo_task = runtime.spawn(echo_server(&runtime, std::move(*echo_listener)));

  {
    auto latency = client({"client", "latency", socket.string(), std::to_string(round_trips), echo.string()});
    // The child prints its one line after all round trips, so this timeout has to cover the whole
    // run.
    auto line = latency.read_line(120s);
    std::printf("get_status round trip over %d (us): %s\n", round_trips, line ? line->c_str() : "(none)");
  }
  {
    std::this_thread::sleep_for(200ms);  // the latency client's connection has ended
    // Taken after the latency run, so memory the agent already gained there counts in the
    // baseline. Growth of 5080 KiB, for example, is reported as 5080 / 254 = 20.0 KiB a
    // connection.
    const long before = rss_kib();
    auto idle = client({"client", "idle", socket.string(), "254"});
    auto ready = idle.read_line(60s);
    std::this_thread::sleep_for(200ms);
    const long after = rss_kib();
    std::printf("RSS with 254 idle connections: %ld KiB against %ld KiB: %.1f KiB a connection (%s)\n", after, before,
                static_cast<double>(after - before) / 254.0, ready ? ready->c_str() : "not ready");
  }
  {
    // Leaves time for the agent to drop the 254 idle connections before the push clients connect.
    std::this_thread::sleep_for(300ms);
    auto push = client({"client", "push", socket.string(), "100"});
    auto ready = push.read_line(60s);
    std::this_thread::sleep_for(100ms);
    // Stamped before the send, so the figure includes the agent's own work to wake and write to
    // the connections. A difference of 1500000 ns prints as 1500.0 us.
    const auto sent = now_ns();
    state.first.send(dp::ServiceAuthState{dp::ServiceAuthState::Preparing{}});
    auto last = push.read_line(60s);
    if (ready && last) {
      std::printf("push to 100 connections: last read after %.1f us\n",
                  static_cast<double>(std::stoll(*last) - sent) / 1000.0);
    }
  }
  // The server is stopped and joined first, while the coordinator still runs to answer requests
  // made during the wind-down. The two helper loops are then aborted.
  stop.first.send(true);
  (void)task.join_blocking();
  echo_task.abort();
  coordinator.abort();
  return 0;
}
