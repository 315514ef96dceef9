// Idle resource streams: N tcp streams (default 10,000) opened through the
// registry to one loopback origin that accepts and holds them (the test
// origin, a process of its own, so only the agent's side is measured), then
// left alone. Prints the RSS they add to the process and the wake-ups of
// every thread per second while they idle. Needs about N + 100 descriptors
// here and as many in the origin (`ulimit -n`):
// `data_plane_idle_bench [N] [seconds] [tcp|https]` (https: TLS origins with
// an IP-only certificate of the test CA).
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tunnel/bench_support.hpp"
#include "fake_origin_manager.hpp"
#include "test_ca.hpp"
#include "vpntolvek/platform/allocator.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "tunnel/resource_stream_registry.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "build_paths.hpp"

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

awaitable<Figures> idle(vt::async::Runtime* runtime, std::uint16_t port, vt::resources::ResourceOriginScheme scheme,
                        std::size_t count, int seconds) {
  Figures f;
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  auto manager = vt::testing::FakeOriginManager::to(port, scheme);
  vt::tunnel::ResourceStreamRegistry registry(
      *runtime, vt::tunnel::ResourceRegistryConfig{.session_id = vt::base::Uuid{{1}}, .stream_limit = count,
                                                   .initial_window_bytes = 65536},
      manager, {}, out_tx, clock_());
  f.rss_before = rss_kib();
  for (std::size_t i = 0; i < count; ++i) {
    TunnelMessage open = vt::testing::resource_stream_open(2 * i + 1, 65536);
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
  vt::platform::keep_freed_memory_for_reuse();  // as the agent sets its allocator
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10'000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  const bool https = argc > 3 && std::string(argv[3]) == "https";
  std::vector<std::string> origin_args{"never-reader", "0"};
  std::optional<vt::platform::testing::TempDir> dir;
  if (https) {
    dir.emplace("vt-idle-bench");
    auto ca = vt::testing::TestCa::open(dir->path()).value();
    auto cert = ca.issue("origin", vt::testing::TestCa::ip_only()).value();
    ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    origin_args.push_back(cert.cert.string());
    origin_args.push_back(cert.key.string());
  }
  vt::platform::testing::BackgroundProgram origin(::vpntolvek::testing::in_build(VT_TEST_ORIGIN), origin_args);
  auto port = origin.read_line();
  if (!port) {
    std::printf("the test origin did not start\n");
    return 1;
  }
  vt::async::RuntimeOptions options;
  options.keep_handoffs_on_thread = true;  // as the agent runs
  vt::async::Runtime runtime(options);
  auto r = runtime.block_on(idle(&runtime, static_cast<std::uint16_t>(std::stoul(*port)),
                                 https ? vt::resources::ResourceOriginScheme::https : vt::resources::ResourceOriginScheme::tcp,
                                 count, seconds));
  if (!r.is_value()) return 1;
  const auto& f = r.value();
  std::printf("idle %s resource streams: %zu of %zu opened\n", https ? "https" : "tcp", f.opened, count);
  std::printf("RSS added: %.1f MB (%.0f bytes per stream)\n",
              static_cast<double>(f.rss_after - f.rss_before) / 1024.0,
              f.opened ? static_cast<double>(f.rss_after - f.rss_before) * 1024.0 / static_cast<double>(f.opened) : 0);
  std::printf("wake-ups while idle: %.1f per second (all threads)\n", f.wakeups_per_second);
  return f.opened == count ? 0 : 1;
}
