// The resource manager's figures:
// - resolve + admit of one stream through the manager's queue (10,000 opens
//   against 256 routes), against an empty round trip over a channel of the
//   same kind with a one-shot reply, in the same run; once with every stream
//   dropped at once and once with all 10,000 registrations kept alive;
// - a probe pass of 256 items against a silent origin (manual clock: the
//   virtual time it takes and the most probes in flight) and against an
//   answering one (real time), against the same GETs sent directly 8 at a time;
// - a 256-item desired-state save (protected, with fsync) against
//   write_file_atomic of the same document bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "resources/desired_state_document.hpp"
#include "resources/health_probes.hpp"
#include "resources/http_origin_prober.hpp"
#include "resources/resource_manager.hpp"
#include "resources/resource_stores.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace {

using namespace vpntolvek;
using namespace vpntolvek::resources;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tunnel_protocol::ResourceDesiredStateItem;
using tunnel_protocol::ResourceOriginScheme;

// Fills the id with b, then sets the version 4 and variant bits that a UUID needs in bytes 6 and
// 8. The last two bytes hold n, high byte first. For b = 0x11 and n = 256, byte 6 is 0x41, byte 8
// is 0x91 and the id ends in 01 00.
base::Uuid id(std::uint8_t b, std::uint16_t n = 1) {
  base::Uuid u;
  u.bytes.fill(b);
  u.bytes[6] = 0x40 | (b & 0x0f);
  u.bytes[8] = 0x80 | (b & 0x3f);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

const base::Uuid kEndpoint = id(0xe0), kAgent = id(0xa0), kAccount = id(0xac), kSession = id(0x5e);
const std::string kToken(64, 'a');

// The result depends on the arguments alone: the same n, scheme and port give an equal item
// wherever it is built. open_streams relies on this to rebuild the items that serve_session handed
// out. The three prefixes keep the resource, deployment and revision ids apart for one n.
ResourceDesiredStateItem item(std::uint16_t n, ResourceOriginScheme scheme, std::uint16_t port) {
  return ResourceDesiredStateItem{id(0x11, n).canonical(),
                                  2,
                                  id(0x12, n).canonical(),
                                  3,
                                  id(0x13, n).canonical(),
                                  4,
                                  tunnel_protocol::ResourceIntent::active,
                                  scheme,
                                  tunnel_protocol::ResourceOriginHostKind::ipv4_loopback,
                                  "127.0.0.1",
                                  port,
                                  tunnel_protocol::ResourceAccessMode::open};
}

// Takes ids, generation and revision number straight from the item and adds the session, so a
// route names exactly the item that was served under kSession.
ResourceStreamRoute route_of(const ResourceDesiredStateItem& i) {
  return {i.resource_id, i.deployment_id, i.resource_revision_id, i.deployment_generation, i.resource_revision_number,
          kSession};
}

// Owns a fresh directory for one benchmark and deletes it at scope end. The name comes from the
// caller, so the two benchmarks that use it work in separate trees.
struct Root {
  explicit Root(const std::string& name) {
    path = fs::temp_directory_path() / name;
    fs::remove_all(path);
    fs::create_directories(path);
    env = credentials::StateEnvironment{&platform::real_file_ops(), path / "sys"};
  }
  ~Root() { fs::remove_all(path); }
  paths::ClientPaths paths() const { return paths::ClientPaths{path / "data"}; }
  fs::path path;
  credentials::StateEnvironment env;
};

// Takes the vector by value because it sorts it. The index is the size times p, cut to a whole
// number: 10,000 samples give index 5000 for the median and 9900 for p99, 200 samples give 198 for
// p99. The clamp keeps p = 1 inside the vector, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// ------------------------------------------------------------ resolve + admit

// The bound session's side: answers the one page request with 256 tcp
// items (accepted without a connection), counts the acks.
asio::awaitable<void> serve_session(async::ChannelReceiver<TunnelMessage> rx, ResourceManagerHandle handle,
                                    std::shared_ptr<std::atomic<int>> acks) {
  // Runs until the channel has no more messages to give; kinds other than the two below are
  // dropped.
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    if (std::holds_alternative<TunnelMessage::ResourceDesiredStatePageRequest>(m->value)) {
      TunnelMessage::ResourceDesiredStatePage page;
      page.protocol_version = 1;
      page.desired_state_token = kToken;
      // Items count from 1, with ports 1001 to 1256. open_streams uses the same numbering and must
      // be changed along with this.
      for (std::uint16_t i = 1; i <= 256; ++i) {
        page.items.push_back(item(i, ResourceOriginScheme::tcp, static_cast<std::uint16_t>(1000 + i)));
      }
      const bool sent = co_await handle.forward_desired_state_page(kSession, std::move(page));
      (void)sent;
    } else if (std::holds_alternative<TunnelMessage::ResourceAgentAck>(m->value)) {
      // The counter is atomic because the benchmark thread polls it while this coroutine runs on
      // the runtime.
      ++*acks;
    }
  }
}

// A stream refused at resolve adds to refused and leaves no sample in either vector. One refused
// at admission is counted as refused too, but its time stays in open_us and its bare trip is still
// taken.
struct OpenFigures {
  std::vector<double> open_us;
  std::vector<double> bare_us;
  std::size_t refused = 0;
};

// Opens the streams one at a time, so the times show a round trip without other opens competing.
// The bare trip follows directly after each open, which exposes both figures to the same
// conditions in the run.
asio::awaitable<OpenFigures> open_streams(ResourceManagerHandle handle, async::ChannelSender<async::OneshotSender<int>> bare,
                                          int opens, bool keep) {
  OpenFigures f;
  // With keep set, the revocation receivers stay here until the coroutine ends, so the manager's
  // registrations pile up while the later opens are timed.
  std::vector<RevocationReceiver> kept;
  for (int i = 0; i < opens; ++i) {
    // Walks the 256 served items in a circle: i = 0 gives item 1 on port 1001, i = 255 item 256 on
    // port 1256, and i = 256 starts again at item 1.
    const auto desired = item(static_cast<std::uint16_t>(1 + i % 256), ResourceOriginScheme::tcp,
                              static_cast<std::uint16_t>(1001 + i % 256));
    const auto route = route_of(desired);
    auto t0 = std::chrono::steady_clock::now();
    auto resolved = co_await handle.resolve_stream_origin(kSession, route);
    // Two levels can fail: the outer result of the trip to the manager and the answer inside it.
    // Both count as a refusal.
    if (!resolved || !*resolved) {
      ++f.refused;
      continue;
    }
    // Stream ids start at 1 and do not repeat within a run. The generation and epoch come from the
    // resolve just made, which ties the admission to the state that the resolve saw.
    AdmissionRequest request{static_cast<std::uint64_t>(i + 1), route, (*resolved)->generation, (*resolved)->epoch,
                             65536, 65536};
    auto admitted = co_await handle.admit_stream(std::move(request));
    // Taken before the answer is checked, so the sample covers the two trips to the manager and
    // nothing else.
    f.open_us.push_back(micros_since(t0));
    if (!admitted || !*admitted) {
      ++f.refused;
    } else if (keep) {
      // Without keep, the receiver goes away with admitted at the end of this loop pass, before
      // the next stream is opened.
      kept.push_back(std::move((*admitted)->revocation));
    }

    // The same trip with nothing to do: a channel of 64, a one-shot reply.
    auto t1 = std::chrono::steady_clock::now();
    auto [reply_tx, reply_rx] = async::Oneshot<int>::create();
    const bool sent = co_await bare.send(std::move(reply_tx));
    auto echoed = co_await reply_rx.recv();
    f.bare_us.push_back(micros_since(t1));
    benchmark::DoNotOptimize(sent && echoed.has_value());
  }
  co_return f;
}

// The far side of the bare trip: it answers at once through the one-shot sender it was given and
// ends when the channel yields nothing more.
asio::awaitable<void> echo(async::ChannelReceiver<async::OneshotSender<int>> rx) {
  for (;;) {
    auto reply = co_await rx.recv();
    if (!reply) co_return;
    reply->send(1);
  }
}

// Brings a manager up with a bound session and 256 accepted routes before timing starts, then runs
// the opens as one coroutine on the runtime. The argument decides whether registrations are kept.
void BM_ResolveAndAdmit(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  Root root("vt-resource-manager-bench");
  async::Runtime runtime;
  std::shared_ptr<ResourceCacheStore> cache = open_resource_desired_state_store(root.paths(), kEndpoint, root.env).value();
  std::shared_ptr<ResourceRestrictionStore> restrictions =
      open_resource_restriction_store(root.paths(), kEndpoint, root.env).value();
  auto [shutdown_tx, shutdown_rx] = async::Watch<bool>::create(false);
  ResourceManagerOptions options;
  options.log = [](std::string) {};
  auto started = start_resource_manager(runtime, async::real_clock(), {cache, restrictions}, shutdown_rx, options);
  auto [out_tx, out_rx] = async::Channel<TunnelMessage>::create(64);
  auto acks = std::make_shared<std::atomic<int>>(0);
  // Started before the bind, so the page request that follows the bind already has a reader to
  // answer it.
  auto session = runtime.spawn(serve_session(std::move(out_rx), started.handle, acks));
  SessionBinding binding{kSession, standard_subject(kAccount), kAgent, kEndpoint,
                         AuthSource::Standard, false};
  auto bound = runtime.block_on(started.handle.bind_session(binding, out_tx));
  if (!bound.is_value() || bound.value() != ManagerStatus::ok) {
    state.SkipWithError("bind failed");
    return;
  }
  // Binding returns before the routes are in place, so this polls for one ack per served item, for
  // at least ten seconds at most before giving up. Opens started earlier could be refused for want
  // of a route.
  for (int i = 0; i < 10000 && acks->load() < 256; ++i) std::this_thread::sleep_for(1ms);
  if (acks->load() < 256) {
    state.SkipWithError("the routes were not accepted");
    return;
  }
  // Uses the manager's own queue capacity, so the bare channel differs from the manager's queue in
  // the work done behind it and not in its size.
  auto [bare_tx, bare_rx] = async::Channel<async::OneshotSender<int>>::create(kManagerQueueCapacity);
  auto echoing = runtime.spawn(echo(std::move(bare_rx)));
  OpenFigures f;
  for (auto _ : state) {
    auto r = runtime.block_on(open_streams(started.handle, bare_tx, 10'000, keep));
    f = std::move(r).value();
  }
  state.counters["open_p50_us"] = percentile(f.open_us, 0.50);
  state.counters["open_p99_us"] = percentile(f.open_us, 0.99);
  state.counters["bare_p50_us"] = percentile(f.bare_us, 0.50);
  state.counters["bare_p99_us"] = percentile(f.bare_us, 0.99);
  // The lower bound avoids a division by zero when there are no bare samples.
  state.counters["p99_ratio"] = percentile(f.open_us, 0.99) / std::max(percentile(f.bare_us, 0.99), 1e-9);
  state.counters["refused"] = static_cast<double>(f.refused);
  // The manager is told to stop and joined first. The two helper coroutines loop on their
  // channels, so they are aborted before the runtime is shut down.
  shutdown_tx.send(true);
  (void)started.task.join_blocking();
  session.abort();
  echoing.abort();
  runtime.shutdown();
}
BENCHMARK(BM_ResolveAndAdmit)->ArgName("keep_registrations")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ probe passes

// Accepts connections on 127.0.0.1 and either never answers or answers every
// request with a small 200. Counts connections.
class OriginServer {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The thread starts in the
  // constructor body, after all members are initialised, because run() uses them right away.
  explicit OriginServer(bool answer) : answer_(answer), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  // The accept in run() blocks and doesn't notice the flag by itself. Setting stop_ first and then
  // connecting once wakes it, and the join follows. In the opposite order the wake-up could be
  // taken for a normal connection and the thread would block again.
  ~OriginServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void run() {
    // Keeps silent connections open until the server ends. If the sockets were closed, the probes
    // would see the end of the connection instead of running into their deadline.
    std::vector<asio::ip::tcp::socket> held;
    while (!stop_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Checked before the count goes up, so the destructor's wake-up connection is not included
      // in accepted().
      if (stop_ || ec) break;
      ++accepted_;
      if (!answer_) {
        held.push_back(std::move(socket));
        continue;
      }
      asio::streambuf head;
      // Reads up to the blank line that ends a request head, which is the whole of a GET without a
      // body. If that fails, the answer is skipped and the socket is closed.
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (!ec) asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
  }

  bool answer_;
  // Declared ahead of the acceptor because members are initialised in this order and the acceptor
  // is built on the context.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// The real prober, counting the probes in flight.
class CountingProber final : public OriginProber {
 public:
  // Wraps the real prober's get in a scope object, so the call counts as in flight from before the
  // connect until its result is back.
  asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> get(const OriginAddress& origin,
                                                                  const async::Clock& clock,
                                                                  std::chrono::milliseconds connect_timeout) override {
    struct InFlight {
      CountingProber* self;
      explicit InFlight(CountingProber* p) : self(p) {
        const int now = ++self->in_flight;
        ++self->started;
        int seen = self->peak.load();
        // Raises the peak without a lock. A failed exchange reloads seen: with now = 5 and seen =
        // 3, another thread storing 6 makes the exchange fail, seen becomes 6 and the loop ends
        // with the higher peak kept.
        while (now > seen && !self->peak.compare_exchange_weak(seen, now)) {
        }
      }
      // Doing this in the destructor also covers a coroutine that ends by an exception or is
      // destroyed while suspended.
      ~InFlight() { --self->in_flight; }
    } counted(this);
    auto r = co_await real_.get(origin, clock, connect_timeout);
    co_return r;
  }
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> started{0};

 private:
  HttpOriginProber real_;
};

// Holds what a probe pass needs without starting a whole manager: a runtime, the command channel
// on which results arrive, a stop signal and the state that ties them together. The state keeps a
// pointer to the clock, so the clock must outlive the rig.
struct ProbeRig {
  explicit ProbeRig(const async::Clock& clock) : pair(async::Channel<ResourceManagerCommand>::create(64)),
                                                 stop(async::Watch<bool>::create(false)),
                                                 state(pair.first, stop.second) {
    state.runtime = &runtime;
    state.clock = &clock;
    state.health = std::make_shared<async::Semaphore>(kHealthPermits);
    state.prober = prober;
  }
  std::vector<AcceptedRoute> items(std::uint16_t port) const {
    std::vector<AcceptedRoute> out;
    // Items 1 to 256 all point at the same port, so one origin server receives the whole pass.
    for (std::uint16_t i = 1; i <= 256; ++i) out.push_back(AcceptedRoute::from_item(item(i, ResourceOriginScheme::http, port)));
    return out;
  }
  async::Runtime runtime;
  std::shared_ptr<CountingProber> prober = std::make_shared<CountingProber>();
  // The pairs stand before state because its initialiser takes the sender and the stop receiver
  // from them.
  std::pair<CommandSender, CommandReceiver> pair;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop;
  ManagerState state;
};

// Waits for one command and returns how many results it carries. A closed channel or another kind
// of command gives 0, which then shows in the results counter.
asio::awaitable<std::size_t> results_of(CommandReceiver* rx) {
  auto m = co_await rx->recv();
  if (!m) co_return 0;
  auto* r = std::get_if<command::ProbeResults>(&*m);
  co_return r ? r->results.size() : 0;
}

void BM_ProbePassSilentOrigin(benchmark::State& state) {
  OriginServer silent(false);
  for (auto _ : state) {
    async::ManualClock clock;
    ProbeRig rig(clock);
    const auto start = clock.steady_now();
    spawn_health_probe(rig.state, ProbeBatchContext{}, rig.items(silent.port()));
    auto done = rig.runtime.spawn(results_of(&rig.pair.second));
    // Each round: the probes of the round have connected and wait on their
    // 5 s deadline; then the clock moves to it.
    const std::size_t base = silent.accepted();
    while (!done.is_finished()) {
      // Started minus in flight is the number of probes that have returned; the checks below are
      // built on that.
      const auto started = static_cast<std::size_t>(rig.prober->started.load());
      const auto in_flight = static_cast<std::size_t>(rig.prober->in_flight.load());
      // A full round is a whole batch, or what is left of the 256 if that is less. With batches of
      // 8 and 16 probes returned, 240 remain, so 8 must be in flight.
      const std::size_t full = std::min<std::size_t>(kProbesPerBatch, 256 - (started - in_flight));
      const auto due = clock.next_deadline();
      // Rounds in lockstep: every probe of the last round has returned.
      const bool round_done = (started - in_flight) % kProbesPerBatch == 0;
      // The clock may move once the round is full, its connections are accepted and the next
      // deadline is exactly 5 s away. Moving it sooner would give late probes a later deadline
      // than the rest and pull the round apart, which would distort the virtual time.
      if (in_flight == full && round_done && silent.accepted() - base == started && due &&
          *due - clock.steady_now() == 5s) {
        clock.advance(5s);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    auto n = done.join_blocking();
    // Time on the manual clock grows by 5 s a round and is independent of the machine: batches of
    // 8 would make 32 rounds and 160 s.
    state.counters["virtual_s"] = std::chrono::duration<double>(clock.steady_now() - start).count();
    state.counters["peak_in_flight"] = rig.prober->peak.load();
    state.counters["results"] = static_cast<double>(n.value());
  }
}
BENCHMARK(BM_ProbePassSilentOrigin)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProbePassAnsweringOrigin(benchmark::State& state) {
  OriginServer origin(true);
  double ms = 0;
  for (auto _ : state) {
    // The rig, with its runtime, is set up before t0, so pass_ms leaves out that cost, while the
    // benchmark's own time includes it.
    ProbeRig rig(async::real_clock());
    auto t0 = std::chrono::steady_clock::now();
    spawn_health_probe(rig.state, ProbeBatchContext{}, rig.items(origin.port()));
    auto n = rig.runtime.block_on(results_of(&rig.pair.second));
    // Overwritten in each iteration, so the counter reports the last pass, not a mean.
    ms = micros_since(t0) / 1000;
    state.counters["results"] = static_cast<double>(n.value());
    state.counters["peak_in_flight"] = rig.prober->peak.load();
  }
  state.counters["pass_ms"] = ms;
}
BENCHMARK(BM_ProbePassAnsweringOrigin)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends its requests one after another, so the number of workers is the number of requests in
// flight. The url is taken by value and lives in the coroutine frame; the client is a plain
// pointer and must outlive the worker.
asio::awaitable<int> direct_worker(const net::HttpClient* client, std::string url, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    net::HttpRequest request("GET", url::Url::parse(url).value());
    auto response = co_await client->send(std::move(request));
    // Counts responses that arrived, whatever their status.
    ok += response.has_value() ? 1 : 0;
  }
  co_return ok;
}

void BM_DirectGetsEightAtATime(benchmark::State& state) {
  OriginServer origin(true);
  async::Runtime runtime;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  net::HttpClientOptions options;
  options.timeout = 5s;
  options.connect_timeout = 3s;
  options.header_limit = kProbeHeadLimit;
  auto client = net::HttpClient::create(std::move(options), async::real_clock()).value();
  double ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<async::JoinHandle<int>> workers;
    // Eight workers with 32 requests each make 256 GETs, as many as a probe pass. All are spawned
    // before the first join; joining inside this loop would run them one by one.
    for (int w = 0; w < 8; ++w) workers.push_back(runtime.spawn(direct_worker(&client, url, 32)));
    int ok = 0;
    for (auto& w : workers) ok += w.join_blocking().value();
    ms = micros_since(t0) / 1000;
    state.counters["ok"] = ok;
  }
  state.counters["pass_ms"] = ms;
}
BENCHMARK(BM_DirectGetsEightAtATime)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ desired-state save

void BM_DesiredStateSave(benchmark::State& state) {
  // Argument 0 times the store's protected save, argument 1 the plain atomic write.
  const bool direct = state.range(0) != 0;
  Root root("vt-desired-state-save-bench");
  auto store = open_resource_desired_state_store(root.paths(), kEndpoint, root.env).value();
  std::vector<ResourceDesiredStateItem> entries;
  for (std::uint16_t i = 1; i <= 256; ++i) entries.push_back(item(i, ResourceOriginScheme::https, 8443));
  auto envelope = ResourceCacheEnvelope::make(kEndpoint, AuthSource::Standard,
                                              standard_subject(kAccount), kAgent, kToken,
                                              std::move(entries))
                      .value();
  // Encoded once before the loop. The plain write thus starts from ready bytes, whereas the
  // store's save is handed the envelope.
  const auto document = write_desired_state_document(envelope, kEndpoint).value();
  const auto plain = root.path / "plain.json";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The conditional evaluates one branch, so an iteration writes one file, and repeated
    // iterations replace that same file.
    bool ok = direct ? platform::write_file_atomic(plain, document).has_value() : store->save(envelope).has_value();
    us.push_back(micros_since(t0));
    if (!ok) state.SkipWithError("save failed");
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["document_bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_DesiredStateSave)->ArgName("write_file_atomic")->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
