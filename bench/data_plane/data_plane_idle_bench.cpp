// Idle resource streams: N tcp streams (default 10,000) opened through the
// registry to one loopback origin that accepts and holds them, then left
// alone. Prints the RSS they add to the process (the origin's side of each
// connection included) and the wake-ups of every thread per second while
// they idle. Needs about 2 N + 100 descriptors: run it under
// `prlimit --nofile=30000 bench_data_plane_idle [N] [seconds]`.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tunnel/bench_support.hpp"
#include "fake_origin_manager.hpp"
#include "test_origin.hpp"
#include "tunnel/resource_stream_registry.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"

namespace vt = vpntolvek;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using vt::tunnel::TunnelMessage;
namespace msg = vt::tunnel_protocol::messages;

namespace {

const vt::async::Clock& clock_() { return vt::async::real_clock(); }

std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

struct Figures {
  std::size_t opened = 0;
  std::uint64_t rss_before = 0;
  std::uint64_t rss_after = 0;
  double wakeups_per_second = 0;
};

awaitable<Figures> idle(vt::async::Runtime* runtime, std::size_t count, int seconds) {
  Figures f;
  vt::testing::OriginOptions holder{.kind = vt::testing::OriginKind::NeverReader};  // a named argument: see g++ 12
  auto started = co_await vt::testing::TestOrigin::start(*runtime, std::move(holder));
  auto origin = std::move(started).value();
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  auto manager = vt::testing::FakeOriginManager::to(origin.port());
  vt::tunnel::ResourceStreamRegistry registry(
      *runtime, vt::tunnel::ResourceRegistryConfig{.session_id = vt::base::Uuid{{1}}, .stream_limit = count,
                                                   .initial_window_bytes = 65536},
      manager, {}, out_tx, clock_());
  f.rss_before = rss_kib();
  for (std::size_t i = 0; i < count; ++i) {
    TunnelMessage open{msg::ResourceStreamOpen{.protocol_version = 1,
                                               .stream_id = 2 * i + 1,
                                               .resource_id = "a0b1c2d3-0000-4000-8000-000000000001",
                                               .deployment_id = "a0b1c2d3-0000-4000-8000-000000000002",
                                               .deployment_generation = 1,
                                               .resource_revision_id = "a0b1c2d3-0000-4000-8000-000000000003",
                                               .resource_revision_number = 1,
                                               .initial_window_bytes = 65536}};
    (void)co_await registry.handle_message(std::move(open));
    auto ready = registry.when_open_finished();
    auto wait = ready.wait_ready();
    co_await std::move(wait);
    auto replies = registry.finish_open();
    if (!replies.empty() && std::get<msg::StreamOpenResult>(replies.front().value).accepted) ++f.opened;
  }
  co_await vt::async::sleep(clock_(), 1s);  // settle
  f.rss_after = rss_kib();
  const auto before = vt::bench::thread_status_sum("voluntary_ctxt_switches") +
                      vt::bench::thread_status_sum("nonvoluntary_ctxt_switches");
  co_await vt::async::sleep(clock_(), std::chrono::seconds(seconds));
  const auto after = vt::bench::thread_status_sum("voluntary_ctxt_switches") +
                     vt::bench::thread_status_sum("nonvoluntary_ctxt_switches");
  f.wakeups_per_second = static_cast<double>(after - before) / seconds;
  co_await registry.close_all();
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10'000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  vt::async::Runtime runtime;
  auto r = runtime.block_on(idle(&runtime, count, seconds));
  if (!r.is_value()) return 1;
  const auto& f = r.value();
  std::printf("idle tcp resource streams: %zu of %zu opened\n", f.opened, count);
  std::printf("RSS added: %.1f MB (%.0f bytes per stream, both ends in this process)\n",
              static_cast<double>(f.rss_after - f.rss_before) / 1024.0,
              f.opened ? static_cast<double>(f.rss_after - f.rss_before) * 1024.0 / static_cast<double>(f.opened) : 0);
  std::printf("wake-ups while idle: %.1f per second (all threads)\n", f.wakeups_per_second);
  return f.opened == count ? 0 : 1;
}
