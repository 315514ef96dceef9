// Whole-process figure: how long a frame the agent writes takes to reach the
// IPC worker's change notifier (p50/p99), against a bare Unix-socket echo
// of the same bytes in the same run:
//   desktop_client_latency [samples]   (default 2000)
// The agent is a small blocking peer in this process on a socket in a temp
// folder: it answers the worker's hello, then writes one "state_changed"
// event each time it is asked to. It prints figures and never fails on a number.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "paths/build_version.hpp"
#include "ipc_client/ipc_client.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"
#include "vpntolvek/platform/testing.hpp"

using namespace vpntolvek;
namespace asio = boost::asio;
namespace dp = desktop_protocol;
namespace ipc = vpntolvek::ipc_client;
using Local = asio::local::stream_protocol;
using SteadyClock = std::chrono::steady_clock;

namespace {

class Trusting final : public ipc::ServerCheck {
 public:
  bool trusted(platform::LocalConnection&) const override { return true; }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string state_changed_frame(std::uint64_t n) {
  dp::DesktopEvent event{dp::DesktopEvent::StateChanged{std::nullopt, dp::ServiceAuthState{dp::ServiceAuthState::Waiting{n}}}};
  return *dp::encode_event_frame(event);
}

// Reads until the client's hello is decoded; its offered version, or nullopt.
std::optional<std::uint16_t> read_hello(Local::socket& socket) {
  dp::DesktopFrameDecoder decoder;
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return std::nullopt;
    auto values = decoder.next_frame(std::string_view(buffer, n));
    if (!values) return std::nullopt;
    for (const auto& value : *values) {
      auto message = dp::ClientMessageV3::from_value(value);
      if (!message) return std::nullopt;
      if (const auto* hello = std::get_if<dp::ClientHello>(&message->value)) return hello->protocol_version;
    }
  }
}

// One frame through the worker: the agent's write to the notifier.
struct Delivery {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t asked = 0;     // frames asked of the agent
  std::int64_t notified = 0;  // notifier calls after the handshake settled
  bool connected = false;
  SteadyClock::time_point written{};
  SteadyClock::time_point seen{};
};

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::stoi(argv[1]) : 2000;
  platform::testing::TempDir dir{"vt-ipc-latency"};
  const auto path = dir.path() / std::string(ipc::kDesktopSocketName);

  asio::io_context io;
  Local::acceptor acceptor(io, Local::endpoint(path.string()));
  Delivery d;
  std::atomic<bool> done{false};

  std::thread agent([&] {
    Local::socket socket(io);
    acceptor.accept(socket);
    const auto offer = read_hello(socket);
    if (!offer) return;
    const std::string hello = *dp::ServerMessage{dp::ServerHello{*offer, std::string(paths::build_version())}}.encode_frame();
    asio::write(socket, asio::buffer(hello));
    // Whatever the worker sends after its hello is read and dropped.
    std::thread drain([&socket] {
      char sink[4096];
      boost::system::error_code ec;
      while (!ec) socket.read_some(asio::buffer(sink), ec);
    });
    for (std::int64_t sent = 0;;) {
      std::unique_lock lock(d.mutex);
      d.changed.wait(lock, [&] { return done.load() || d.asked > sent; });
      if (done.load()) break;
      ++sent;
      const std::string frame = state_changed_frame(static_cast<std::uint64_t>(sent));
      d.written = SteadyClock::now();
      lock.unlock();
      asio::write(socket, asio::buffer(frame));
    }
    boost::system::error_code ec;
    socket.shutdown(Local::socket::shutdown_both, ec);
    drain.join();
  });

  std::weak_ptr<ipc::DesktopIpcState> weak;
  auto state = std::make_shared<ipc::DesktopIpcState>([&] {
    const auto now = SteadyClock::now();
    auto s = weak.lock();
    if (!s) return;
    const auto view = s->take_view();
    std::lock_guard lock(d.mutex);
    d.connected = view.availability == ipc::DesktopAvailability::Connected;
    if (d.asked > d.notified) {
      ++d.notified;
      d.seen = now;
    }
    d.changed.notify_all();
  });
  weak = state;
  ipc::IpcClientSettings settings{path, &async::real_clock(), std::make_shared<Trusting>(), [](std::string_view) {}};
  auto worker = ipc::IpcWorker::start(state, settings);
  {
    std::unique_lock lock(d.mutex);
    if (!d.changed.wait_for(lock, std::chrono::seconds(10), [&] { return d.connected; })) {
      std::fprintf(stderr, "the worker did not connect\n");
      return 1;
    }
  }
  // Let the worker's first requests settle before the first sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> ipc_us;
  ipc_us.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    std::unique_lock lock(d.mutex);
    ++d.asked;
    d.changed.notify_all();
    if (!d.changed.wait_for(lock, std::chrono::seconds(5), [&] { return d.notified == d.asked; })) {
      std::fprintf(stderr, "frame %d never reached the notifier\n", i);
      return 1;
    }
    ipc_us.push_back(std::chrono::duration<double, std::micro>(d.seen - d.written).count());
  }
  done = true;
  d.changed.notify_all();
  worker.stop();
  agent.join();

  // The same frame's bytes over a bare socket pair: write, echoed back, read.
  const std::string frame = state_changed_frame(1);
  Local::socket near(io), far(io);
  asio::local::connect_pair(near, far);
  std::thread echo([&] {
    std::string buffer(frame.size(), '\0');
    boost::system::error_code ec;
    for (;;) {
      asio::read(far, asio::buffer(buffer), ec);
      if (ec) return;
      asio::write(far, asio::buffer(buffer), ec);
      if (ec) return;
    }
  });
  std::vector<double> echo_us;
  echo_us.reserve(static_cast<std::size_t>(samples));
  std::string back(frame.size(), '\0');
  for (int i = 0; i < samples; ++i) {
    const auto t0 = SteadyClock::now();
    asio::write(near, asio::buffer(frame));
    asio::read(near, asio::buffer(back));
    echo_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  near.close();
  echo.join();

  std::printf(
      "{\"samples\":%d,\"frame_bytes\":%zu,\"agent_write_to_notifier_p50_us\":%.1f,"
      "\"agent_write_to_notifier_p99_us\":%.1f,\"raw_echo_p50_us\":%.1f,\"raw_echo_p99_us\":%.1f,"
      "\"p99_ratio\":%.2f}\n",
      samples, frame.size(), percentile(ipc_us, 0.5), percentile(ipc_us, 0.99), percentile(echo_us, 0.5),
      percentile(echo_us, 0.99), percentile(ipc_us, 0.99) / percentile(echo_us, 0.99));
  return 0;
}
