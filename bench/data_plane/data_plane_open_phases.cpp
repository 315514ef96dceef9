// Where the time of one open goes: N sequential opens (default 2,000) of
// plain streams through the stream table and of resource streams through the
// registry, each timed phase by phase up to its first byte echoed back,
// beside a direct connect-and-echo to the same origin. Prints p50 and p99
// of every phase in microseconds.
//   data_plane_open_phases [N] [workers]   (workers: 0 = one per core)
// VT_OPEN_KEEP_HANDOFFS=1 runs the runtime as the agent does
// (keep_handoffs_on_thread).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_origin_manager.hpp"
#include "test_origin.hpp"
#include "tunnel/resource_stream_registry.hpp"
#include "tunnel/stream_table.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"

namespace vt = vpntolvek;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using vt::tunnel::TunnelMessage;
namespace msg = vt::tunnel_protocol::messages;

namespace {

using SteadyClock = std::chrono::steady_clock;
// The one clock every deadline in this bench is computed from; the phase stamps come from
// SteadyClock directly.
const vt::async::Clock& clock_() { return vt::async::real_clock(); }
// A deadline of the longest duration, so the operations given it are in effect not bounded in
// time.
vt::async::SteadyTime far() { return vt::async::deadline_after(clock_(), vt::async::Duration::max()); }

double micros(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// One row of phase times per open.
struct Phases {
  // Must stay declared before `samples`: members are initialised in declaration order, and
  // `samples` takes its row count from `names`.
  std::vector<std::string> names;
  std::vector<std::vector<double>> samples;  // [phase][open]
  explicit Phases(std::vector<std::string> n) : names(std::move(n)), samples(names.size()) {}
  // Turns one open's stamps into one value per row. Each row but the last gets the gap between
  // neighbouring stamps, and the last gets first to last. The stamps must therefore number exactly
  // as many as the names: a plain open has 4 stamps, which give 3 gaps and the total for its 4
  // names. A step added to an open needs a name added in the same place.
  void add(const std::vector<SteadyClock::time_point>& stamps) {
    for (std::size_t i = 0; i + 1 < stamps.size(); ++i) samples[i].push_back(micros(stamps[i], stamps[i + 1]));
    samples.back().push_back(micros(stamps.front(), stamps.back()));
  }
};

// Takes a copy, so sorting leaves the samples in the order of their opens. The index is rounded
// down, with no interpolation: for 2000 samples, p 0.99 gives 0.99 * 1999 = 1979.01, so element
// 1979. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Each row's percentiles are taken on their own, so the p50 or p99 of the phases need not add up
// to that of the total row.
void print(const char* title, const Phases& phases) {
  std::printf("%s\n", title);
  for (std::size_t i = 0; i < phases.names.size(); ++i) {
    std::printf("  %-34s p50 %7.1f us  p99 %7.1f us\n", phases.names[i].c_str(), percentile(phases.samples[i], 0.5),
                percentile(phases.samples[i], 0.99));
  }
}

TunnelMessage one_byte(std::uint64_t id) {
  return TunnelMessage{msg::StreamData{.protocol_version = 1, .stream_id = id, .data = vt::tunnel_protocol::StreamBytes(1, 'x')}};
}

// Waits for the echoed byte; true when it came.
awaitable<bool> first_data(vt::async::ChannelReceiver<TunnelMessage>& out) {
  // Messages of other kinds are dropped on the way to the data. The stream id is not compared, so
  // the caller must have emptied the channel of earlier streams' messages.
  for (;;) {
    auto m = co_await out.recv();
    if (!m) co_return false;
    if (std::holds_alternative<msg::StreamData>(m->value)) co_return true;
  }
}

// After the open: one byte in, its echo out, then the stream is reset (the
// table and the registry take the same messages). False when the echo never came.
template <class Table>
awaitable<bool> echo_then_reset(Table& table, vt::async::ChannelReceiver<TunnelMessage>& out, std::uint64_t id,
                                std::vector<SteadyClock::time_point>& t, Phases& phases) {
  TunnelMessage data = one_byte(id);  // named: g++ 12 frees a temporary argument twice
  (void)co_await table.handle_message(std::move(data));
  // The registry writes what a turn brought at the turn's end.
  if constexpr (requires { table.end_turn(); }) (void)table.end_turn();
  // Ends the "first byte queued" phase. For the registry that phase includes `end_turn`.
  t.push_back(SteadyClock::now());
  const bool echoed = co_await first_data(out);
  // Leaves before `add`, so an open without its echo puts nothing in any row and the rows stay
  // equally long.
  if (!echoed) co_return false;
  t.push_back(SteadyClock::now());
  phases.add(t);
  // The reset comes after the last stamp and is counted in no phase. It ends this stream before
  // the next open, so that opens do not pile up against the limit of 16 streams both callers
  // configure.
  TunnelMessage reset{msg::StreamReset{1, id, std::nullopt}};
  (void)co_await table.handle_message(std::move(reset));
  // Empties what is already queued without waiting; a leftover data message would otherwise pass
  // for the next open's echo.
  while (out.try_recv()) {
  }
  co_return true;
}

awaitable<Phases> plain_opens(vt::async::Runtime* runtime, std::uint16_t port, int count) {
  Phases phases({"admission and local connect", "first byte queued", "first byte echoed back", "open to first byte"});
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  vt::tunnel::StreamTable table(*runtime,
                                vt::tunnel::StreamTableConfig{.target_host = "127.0.0.1",
                                                              .allowed_ports = {port},
                                                              .connect_timeout = 3000ms,
                                                              .max_streams = 16,
                                                              .initial_window_bytes = 65536},
                                out_tx, clock_());
  for (int i = 0; i < count; ++i) {
    // Ids are odd and never repeat within one table: 1, 3, 5 and so on, up to 999 for 500 opens.
    const std::uint64_t id = 2 * static_cast<std::uint64_t>(i) + 1;
    std::vector<SteadyClock::time_point> t{SteadyClock::now()};
    TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = id, .target_port = port,
                                       .initial_window_bytes = 65536}};
    (void)co_await table.handle_message(std::move(open));
    // Two stamps so far; `echo_then_reset` appends the other two and records the row.
    t.push_back(SteadyClock::now());
    const bool echoed = co_await echo_then_reset(table, out_rx, id, t, phases);
    // Ends the run early but keeps the samples gathered so far.
    if (!echoed) break;
  }
  // Awaited while the table and its channel are still alive, as both are locals of this coroutine.
  co_await table.close_all();
  co_return phases;
}

awaitable<Phases> resource_opens(vt::async::Runtime* runtime, std::uint16_t port, int count) {
  Phases phases({"admission (open task spawned)", "resolve, origin connect, admit", "open result taken",
                 "first byte queued", "first byte echoed back", "open to first byte"});
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  auto manager = vt::testing::FakeOriginManager::to(port);
  vt::tunnel::ResourceStreamRegistry registry(
      *runtime, vt::tunnel::ResourceRegistryConfig{.session_id = vt::base::Uuid{{1}}, .stream_limit = 16,
                                                   .initial_window_bytes = 65536, .writes_at_turn_end = true},
      manager, {}, out_tx, clock_());
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = 2 * static_cast<std::uint64_t>(i) + 1;
    std::vector<SteadyClock::time_point> t{SteadyClock::now()};
    TunnelMessage open = vt::testing::resource_stream_open(id, 65536);
    (void)co_await registry.handle_message(std::move(open));
    // Unlike the plain open, this one is not finished when `handle_message` returns; the wait
    // below covers the rest of it.
    t.push_back(SteadyClock::now());
    // Both the signal and the wait made from it are named locals, so they live until the wait is
    // over.
    auto ready = registry.when_open_finished();
    auto wait = ready.wait_ready();
    co_await std::move(wait);
    t.push_back(SteadyClock::now());
    (void)registry.finish_open();
    // Taking the result is a phase of its own, and must come before the first byte is sent on the
    // stream.
    t.push_back(SteadyClock::now());
    const bool echoed = co_await echo_then_reset(registry, out_rx, id, t, phases);
    if (!echoed) break;
  }
  co_await registry.close_all();
  co_return phases;
}

// The baseline without table or registry. `finite_deadline` changes the connect alone; the write
// and the read use `far()` either way, so the two variants differ by what a 3 s connect deadline
// costs.
awaitable<Phases> direct_opens(std::uint16_t port, int count, bool finite_deadline) {
  Phases phases({"connect", "write one byte", "echo read", "connect to echo"});
  for (int i = 0; i < count; ++i) {
    std::vector<SteadyClock::time_point> t{SteadyClock::now()};
    // Computed after the first stamp, so making the deadline counts towards "connect".
    const auto deadline = finite_deadline ? vt::async::deadline_after(clock_(), 3s) : far();
    auto s = co_await vt::net::connect_tcp("127.0.0.1", port, {}, clock_(), deadline);
    if (!s) break;
    t.push_back(SteadyClock::now());
    // One buffer serves both ways: the byte is sent from it and the echo is read back over it.
    std::array<std::uint8_t, 1> one{'x'};
    (void)co_await s->write_all(one, clock_(), far());
    t.push_back(SteadyClock::now());
    (void)co_await s->read_some(one, clock_(), far());
    t.push_back(SteadyClock::now());
    phases.add(t);
  }
  co_return phases;
}

}  // namespace

int main(int argc, char** argv) {
  // Split over four rounds by integer division: 2000 gives 500 opens of each kind a round, while
  // 10 gives 2 a round and 8 in all.
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  vt::async::RuntimeOptions options;
  if (argc > 2) options.worker_threads = static_cast<unsigned>(std::atoi(argv[2]));
  // Only the variable's presence counts; setting it to 0 switches this on as well.
  options.keep_handoffs_on_thread = std::getenv("VT_OPEN_KEEP_HANDOFFS") != nullptr;
  vt::async::Runtime runtime(options);
  vt::testing::OriginOptions echo_options{.kind = vt::testing::OriginKind::Echo};
  auto echo = runtime.block_on(vt::testing::TestOrigin::start(runtime, echo_options)).value().value();
  const auto port = echo.port();
  // Alternated, so load on the machine falls on all of them alike.
  Phases plain({}), resource({}), direct({}), direct_timed({});
  // Each `block_on` returns before the next begins, so the four kinds never run at the same time.
  for (int round = 0; round < 4; ++round) {
    auto p = runtime.block_on(plain_opens(&runtime, port, count / 4)).value();
    auto r = runtime.block_on(resource_opens(&runtime, port, count / 4)).value();
    auto d = runtime.block_on(direct_opens(port, count / 4, false)).value();
    auto dt = runtime.block_on(direct_opens(port, count / 4, true)).value();
    // The first round's result is taken over whole, names included, since the targets start empty.
    // Later rounds are appended row by row, which relies on every result for one target coming
    // from the same function and so having the same rows.
    auto merge = [](Phases& into, Phases from) {
      if (into.names.empty()) {
        into = std::move(from);
        return;
      }
      for (std::size_t i = 0; i < into.samples.size(); ++i) {
        into.samples[i].insert(into.samples[i].end(), from.samples[i].begin(), from.samples[i].end());
      }
    };
    merge(plain, std::move(p));
    merge(resource, std::move(r));
    merge(direct, std::move(d));
    merge(direct_timed, std::move(dt));
  }
  print("plain opens (stream table):", plain);
  print("resource opens (registry):", resource);
  print("direct connect and echo (no deadline):", direct);
  print("direct connect and echo (3 s connect deadline):", direct_timed);
  // The last row is the whole open, and the variant without a deadline is the base: 300 us against
  // a direct 100 us prints as 3.00 x.
  const double base = percentile(direct.samples.back(), 0.99);
  std::printf("p99 open to first byte: plain %.0f us (%.2f x direct), resource %.0f us (%.2f x direct), direct %.0f us\n",
              percentile(plain.samples.back(), 0.99), percentile(plain.samples.back(), 0.99) / base,
              percentile(resource.samples.back(), 0.99), percentile(resource.samples.back(), 0.99) / base, base);
  return 0;
}
