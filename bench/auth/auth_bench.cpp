// The authorization coordinator's figures:
// - an access-token round trip through the transport handle (1 and 64
//   requesters) against a bare round trip over a channel of the same size
//   with a one-shot reply, in the same run; and the same round trips while
//   refreshes run whose credential saves wait 100 ms in fsync;
// - parsing an 8 KiB callback head, and reading a token reply, each against
//   json::parse of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "auth/coordinator.hpp"
#include "auth/loopback.hpp"
#include "auth/token_replies.hpp"
#include "auth/transport_authorization.hpp"
#include "credentials/refresh_operation.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/base64url.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/platform/file_ops.hpp"

namespace {

using namespace vpntolvek;
using namespace vpntolvek::auth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Measures what an access-token request costs beside a plain channel round trip, and what the
// callback and token-reply readers cost beside the JSON parser. The round-trip benchmark starts a
// coordinator on real credential files in a temporary folder, with a token API that answers at
// once, so no network time enters the figures. Requesters run as coroutines on that runtime and
// return their samples in microseconds, which the benchmark joins, merges and reports as
// percentiles. It waits for a first token before it samples. The reader benchmarks need no
// coordinator and work on byte strings built before their timed loops.
base::Uuid uuid(std::string_view text) { return *base::parse_uuid(text); }
// These ids are shared by the saved credential, the endpoint identity and the refreshed
// credentials, so all of them describe one endpoint, agent and account. The text of kReply spells
// out the same three.
const base::Uuid kEndpoint = uuid("11111111-1111-4111-8111-111111111111");
const base::Uuid kAgent = uuid("33333333-3333-4333-8333-333333333333");
const base::Uuid kAccount = uuid("44444444-4444-4444-8444-444444444444");

// The string depends on the fill byte alone: equal fills give equal tokens, different fills give
// different ones of the same length.
std::string token(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return base::encode_base64url(bytes);
}

// Wall-clock time, because credentials carry Unix seconds. Durations are taken from the steady
// clock instead.
std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Issued 100 seconds ago and expiring in a day, so it is current when the coordinator loads it.
// Only the refresh token varies with the fill; the ids stay fixed.
credentials::AgentCredential credential(std::uint8_t fill) {
  credentials::AgentCredential c;
  c.auth_source = credentials::AuthSource::Standard;
  c.agent_id = kAgent;
  c.subject = credentials::StandardSubject{kAccount};
  c.endpoint_id = kEndpoint;
  c.refresh_token = base::SecretString(token(fill));
  c.issued_at_unix_seconds = now_s() - 100;
  c.expires_at_unix_seconds = now_s() + 86'400;
  return c;
}

// Takes its own copy because it sorts. The index is the size times p, rounded down: 200 samples at
// 0.50 give index 100. At p = 1 the product would be 200, one past the end, so it is held to 199.
// No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The real file calls, with fsync held up while `delay_sync` is set.
class DelayingFileOps final : public platform::FileOps {
 public:
  // Atomic because the benchmark thread flips it while saves may be running on other threads.
  std::atomic<bool> delay_sync{false};
  platform::FileOps& real = platform::real_file_ops();

  platform::SysResult<platform::Fd> open_at(platform::Fd dir, std::string_view name, platform::OpenKind kind,
                                            std::uint32_t mode) override {
    return real.open_at(dir, name, kind, mode);
  }
  void close(platform::Fd fd) override { real.close(fd); }
  platform::SysResult<platform::FileStat> stat(platform::Fd fd) override { return real.stat(fd); }
  platform::SysResult<platform::FileStat> stat_at(platform::Fd dir, std::string_view name) override {
    return real.stat_at(dir, name);
  }
  platform::SysResult<void> mkdir_at(platform::Fd dir, std::string_view name, std::uint32_t mode) override {
    return real.mkdir_at(dir, name, mode);
  }
  platform::SysResult<std::size_t> read(platform::Fd fd, void* buffer, std::size_t size) override {
    return real.read(fd, buffer, size);
  }
  platform::SysResult<std::size_t> write(platform::Fd fd, const void* buffer, std::size_t size) override {
    return real.write(fd, buffer, size);
  }
  platform::SysResult<void> sync(platform::Fd fd) override {
    // The flag is read once on entry, so clearing it does not shorten a wait already begun. The
    // wait blocks the calling thread, as a slow disk would, and a save that syncs both a file and
    // its folder waits twice.
    if (delay_sync) std::this_thread::sleep_for(100ms);
    return real.sync(fd);
  }
  platform::SysResult<void> rename_at(platform::Fd from_dir, std::string_view from, platform::Fd to_dir,
                                      std::string_view to) override {
    return real.rename_at(from_dir, from, to_dir, to);
  }
  platform::SysResult<void> unlink_at(platform::Fd dir, std::string_view name, bool directory) override {
    return real.unlink_at(dir, name, directory);
  }
  platform::SysResult<void> chown(platform::Fd fd, std::uint32_t uid, std::uint32_t gid) override {
    return real.chown(fd, uid, gid);
  }
  platform::SysResult<void> chmod(platform::Fd fd, std::uint32_t mode) override { return real.chmod(fd, mode); }
  platform::SysResult<void> remove_xattr(platform::Fd fd, std::string_view name) override {
    return real.remove_xattr(fd, name);
  }
  platform::SysResult<bool> has_xattr(platform::Fd fd, std::string_view name) override {
    return real.has_xattr(fd, name);
  }
  platform::SysResult<void> lock_exclusive(platform::Fd fd, std::stop_token stop) override {
    return real.lock_exclusive(fd, std::move(stop));
  }
  platform::SysResult<void> random_bytes(void* buffer, std::size_t size) override {
    return real.random_bytes(buffer, size);
  }
};

class FixedIdentity final : public EndpointIdentitySource {
 public:
  // Must give the same endpoint id that credential() writes, so that the saved credential belongs
  // to this endpoint.
  std::expected<EndpointIdentity, BrowserAuthorizationError> resolve_endpoint_identity() const override {
    return EndpointIdentity{kEndpoint, "bench-host"};
  }
};

// Answers every refresh at once with a rotated credential and an access
// token valid for an hour.
class InstantApi final : public StandardTokenApi {
 public:
  std::atomic<int> refreshes{0};
  boost::asio::awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>> begin_browser_authorization(
      base::Uuid, std::string) override {
    // Browser sign-in is refused, so the only way to a token here is refreshing the credential
    // that Rig saved.
    co_return std::unexpected(BrowserAuthorizationError::Kind::BrowserUnavailable);
  }
  boost::asio::awaitable<TokenResult<TokenGrant>> exchange_code(PendingBrowserAuthorization, base::SecretString) override {
    co_return std::unexpected(TokenApiError(TokenApiError::Kind::Transport));
  }
  boost::asio::awaitable<TokenResult<TokenGrant>> refresh(base::SecretString, base::Uuid) override {
    // Counts from 1. The number names both the new refresh token and the access token, so each
    // refresh is told apart from the one before.
    const int n = ++refreshes;
    // The cast keeps the low byte: neighbouring refreshes get different tokens, while number 257
    // would repeat that of number 1.
    auto c = credential(static_cast<std::uint8_t>(n));
    c.issued_at_unix_seconds = now_s();
    // Replaces the one-day life set by credential() with 90 days, the same figure as in kReply.
    c.expires_at_unix_seconds = now_s() + 7'776'000;
    co_return TokenGrant{std::move(c), base::SecretString(std::string("access-") + std::to_string(n)),
                         std::chrono::steady_clock::now(), now_s() + 3600};
  }
  boost::asio::awaitable<TokenResult<void>> disconnect(StandardDisconnectRequest) override {
    co_return TokenResult<void>();
  }
};

// Holds all that one coordinator needs. The constructor only prepares the files and saves a
// credential; start() launches the coordinator and can fail, and transport() may be called only
// after it has returned true. The folder name is fixed, so two of these must not exist at once.
struct Rig {
  Rig() {
    path = fs::temp_directory_path() / "vt-auth-bench";
    // Clears what an interrupted earlier run may have left, so each run begins with just the
    // credential saved below.
    fs::remove_all(path);
    fs::create_directories(path);
    const auto paths = credentials::StatePaths::for_product_data_dir(path / "data");
    // The environment points at ops, which is how the sync delay reaches the stores. ops is
    // declared before them and so is destroyed after them.
    const credentials::StateEnvironment env{&ops, path / "sys"};
    store = credentials::StandardCredentialStore::create(paths, env).value();
    operations = credentials::RefreshOperationStore::create(paths, env).value();
    (void)store->save(credential(0xA1));
  }
  ~Rig() {
    // The order matters: signal the stop, wait for the coordinator to end, shut the runtime down,
    // and only then delete the folder its saves go to. When start() failed there is no handle and
    // nothing to join.
    stop_tx.send(true);
    if (handle) (void)handle->task.join_blocking();
    runtime.shutdown();
    fs::remove_all(path);
  }
  bool start() {
    CoordinatorCollaborators c;
    c.identity = std::make_shared<FixedIdentity>();
    c.credentials = store;
    c.refresh_operations = operations;
    c.standard_api = api;
    c.log = [](std::string_view) {};
    auto started = runtime.block_on(StandardAuthorizationCoordinator::start(runtime, async::real_clock(), c, stop_rx));
    // Two results are nested here: whether the blocking run finished with a value, and whether the
    // coordinator itself started.
    if (!started.is_value() || !started.value()) return false;
    handle.emplace(std::move(*started.value()));
    return true;
  }
  StandardTransportAuthorization transport() const {
    return StandardTransportAuthorization(handle->transport_requests, handle->transport_stop);
  }

  fs::path path;
  DelayingFileOps ops;
  async::Runtime runtime;
  std::shared_ptr<credentials::StandardCredentialStore> store;
  std::shared_ptr<credentials::RefreshOperationStore> operations;
  std::shared_ptr<InstantApi> api = std::make_shared<InstantApi>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop_pair = async::Watch<bool>::create(false);
  // Names for the two halves of stop_pair. They must stay declared after it, since members are
  // initialised in order of declaration.
  async::WatchSender<bool>& stop_tx = stop_pair.first;
  async::WatchReceiver<bool>& stop_rx = stop_pair.second;
  // Empty until start() succeeds; the destructor tests it.
  std::optional<CoordinatorHandle> handle;
};

// One requester: `count` round trips (or as many as fit before `stop_at`),
// each timed; `tokens` counts the answers that held a token.
asio::awaitable<std::vector<double>> ask_tokens(StandardTransportAuthorization transport, int count,
                                                std::shared_ptr<std::atomic<int>> tokens,
                                                std::chrono::steady_clock::time_point stop_at) {
  std::vector<double> us;
  // Reserved up front so that a growing vector does not hold up other requesters' samples. A
  // refreshing run passes 1,000,000, which is 8 MB for each requester.
  us.reserve(static_cast<std::size_t>(count));
  // The deadline is checked between requests and outside the timed part, so a request already sent
  // is always awaited and counted.
  for (int i = 0; i < count && std::chrono::steady_clock::now() < stop_at; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto reply = co_await transport.access_token(0ns, false);
    // Every answer is timed, with or without a token; the share of tokens is worked out later from
    // the two counts.
    us.push_back(micros_since(t0));
    if (reply && std::holds_alternative<access_token_reply::Token>(*reply)) ++*tokens;
  }
  co_return us;
}

asio::awaitable<std::vector<double>> ask_bare(async::ChannelSender<async::OneshotSender<int>> tx, int count) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // The one-shot pair is made inside the timed part, so its creation counts towards the bare
    // round trip.
    auto [reply_tx, reply_rx] = async::Oneshot<int>::create();
    const bool sent = co_await tx.send(std::move(reply_tx));
    auto got = co_await reply_rx.recv();
    us.push_back(micros_since(t0));
    benchmark::DoNotOptimize(sent && got.has_value());
  }
  co_return us;
}

// One task answers all bare requesters in turn. It ends when the channel closes, or when the
// benchmark aborts it.
asio::awaitable<void> echo(async::ChannelReceiver<async::OneshotSender<int>> rx) {
  for (;;) {
    auto reply = co_await rx.recv();
    if (!reply) co_return;
    reply->send(1);
  }
}

// Forces a refresh every 250 ms while the requesters run.
asio::awaitable<void> force_refreshes(StandardTransportAuthorization transport, std::shared_ptr<std::atomic<bool>> done) {
  while (!*done) {
    auto reply = co_await transport.access_token(0ns, true);
    (void)reply;
    // The pause starts after the reply, so forced refreshes begin at least 250 ms apart, at most
    // about twelve in three seconds. Once `done` is set, the task still finishes its current
    // pause.
    co_await async::sleep(async::real_clock(), 250ms);
  }
}

// All tasks are spawned before the first is joined, so the requesters run side by side. Joining
// blocks the calling thread, so this is called from outside the runtime. A task that ended without
// a value adds no samples.
template <class Make>
std::vector<double> run_requesters(async::Runtime& runtime, int requesters, int per_requester, Make make) {
  std::vector<async::JoinHandle<std::vector<double>>> tasks;
  for (int r = 0; r < requesters; ++r) tasks.push_back(runtime.spawn(make(per_requester)));
  std::vector<double> all;
  for (auto& t : tasks) {
    auto got = t.join_blocking();
    if (got.is_value()) all.insert(all.end(), got.value().begin(), got.value().end());
  }
  return all;
}

void BM_AccessTokenRoundTrip(benchmark::State& state) {
  const int requesters = static_cast<int>(state.range(0));
  const bool refreshing = state.range(1) != 0;
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError("the coordinator did not start");
    return;
  }
  // The start-up refresh: wait for the first token.
  auto transport = rig.transport();
  // Up to 5000 tries, 1 ms apart, which keeps the first refresh out of the samples.
  for (int i = 0; i < 5000; ++i) {
    auto r = rig.runtime.block_on(transport.access_token(0ns, false));
    if (r.is_value() && r.value() && std::holds_alternative<access_token_reply::Token>(*r.value())) break;
    std::this_thread::sleep_for(1ms);
  }
  // Each requester has at most one message waiting, so even 64 of them never find this channel
  // full.
  auto [bare_tx, bare_rx] = async::Channel<async::OneshotSender<int>>::create(64);
  auto echoing = rig.runtime.spawn(echo(std::move(bare_rx)));
  // Keeps the total near 20,000: one requester makes 20,000 trips, 64 make 312 each. The floor of
  // 200 applies above 100 requesters.
  const int per = std::max(200, 20'000 / requesters);
  std::vector<double> token_us, bare_us;
  auto tokens = std::make_shared<std::atomic<int>>(0);
  for (auto _ : state) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::optional<async::JoinHandle<void>> forcing;
    if (refreshing) {
      // Set before the forcing task is spawned, so the first forced refresh already meets the slow
      // sync.
      rig.ops.delay_sync = true;
      forcing.emplace(rig.runtime.spawn(force_refreshes(transport, done)));
    }
    // While refreshing: three seconds of requests, a dozen forced refreshes.
    const auto stop_at = std::chrono::steady_clock::now() + (refreshing ? 3s : 600s);
    // With refreshes the deadline ends the run and the million is only a ceiling; without them the
    // count ends it and 600 s is the ceiling. The lambda runs on this thread before each spawn,
    // and ask_tokens takes its arguments by value, so the captured references are not used later.
    token_us = run_requesters(rig.runtime, requesters, refreshing ? 1'000'000 : per,
                              [&](int n) { return ask_tokens(transport, n, tokens, stop_at); });
    *done = true;
    // Joined before the bare trips begin, so no new refresh is forced while the baseline is
    // measured.
    if (forcing) (void)forcing->join_blocking();
    rig.ops.delay_sync = false;
    bare_us = run_requesters(rig.runtime, requesters, per, [&](int n) { return ask_bare(bare_tx, n); });
  }
  state.counters["token_p50_us"] = percentile(token_us, 0.50);
  state.counters["token_p99_us"] = percentile(token_us, 0.99);
  state.counters["bare_p50_us"] = percentile(bare_us, 0.50);
  state.counters["bare_p99_us"] = percentile(bare_us, 0.99);
  // The tiny lower bound avoids a division by zero when there are no bare samples and the
  // percentile is 0.
  state.counters["p50_ratio"] = percentile(token_us, 0.50) / std::max(percentile(bare_us, 0.50), 1e-9);
  state.counters["p99_ratio"] = percentile(token_us, 0.99) / std::max(percentile(bare_us, 0.99), 1e-9);
  state.counters["token_share"] = static_cast<double>(tokens->load()) / static_cast<double>(token_us.size());
  // Includes the refresh made at start-up, not just the forced ones.
  state.counters["refreshes"] = rig.api->refreshes.load();
  state.counters["token_max_us"] = token_us.empty() ? 0 : *std::max_element(token_us.begin(), token_us.end());
  // bare_tx is still open here, so echo is still waiting; this ends it before the rig shuts the
  // runtime down.
  echoing.abort();
}
// A single iteration, because each pass replaces the sample vectors while `tokens` keeps counting,
// and token_share divides one by the other.
BENCHMARK(BM_AccessTokenRoundTrip)
    ->ArgNames({"requesters", "refreshing"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 1})
    ->Args({64, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ------------------------------------------------------------ pure readers

const std::string kHost = "127.0.0.1:53124";
// Used both inside the request and as the value the parser expects, so the two match.
const std::string kState = token(0x51);

std::string callback_head() {
  std::string head = "GET /callback?code=" + token(0x52) + "&state=" + kState + " HTTP/1.1\r\nHost: " + kHost +
                     "\r\nUser-Agent: ";
  // Pads the head to exactly the limit, less 4 bytes for the closing blank line. With a limit of
  // 8192 and 200 bytes so far, 7988 letters are added: 200 + 7988 + 4 = 8192.
  head.append(kMaxCallbackHead - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

void BM_CallbackParse(benchmark::State& state) {
  const auto head = callback_head();
  for (auto _ : state) {
    // A new reader for each pass, because it gathers the head across appends.
    CallbackHeadReader reader;
    // Fed in pieces of the read size, as a socket would deliver it; substr shortens the last
    // piece.
    for (std::size_t at = 0; at < head.size(); at += kCallbackReadChunk) {
      benchmark::DoNotOptimize(reader.append(std::string_view(head).substr(at, kCallbackReadChunk)));
    }
    auto r = parse_callback_request(reader.head(), kHost, kState);
    benchmark::DoNotOptimize(r.index());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_CallbackParse);

// json::parse of the head's bytes as one JSON string: the reference cost of
// touching 8 KiB once with the strict reader.
void BM_CallbackHeadAsJsonString(benchmark::State& state) {
  const auto head = callback_head();
  std::string text = "\"";
  for (char c : head) {
    // JSON strings may not hold raw control characters. The head has no others, and no quotes or
    // backslashes, so the rest is copied as it is. Four line ends and two quotes make the text 10
    // bytes longer than the head.
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  text += "\"";
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CallbackHeadAsJsonString);

// Joined once at start-up, because the refresh token is computed; both benchmarks below read this
// same string.
const std::string kReply =
    R"({"access_token":"at-secret-0123456789","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
    token(0x42) +
    R"(","refresh_token_expires_in":7776000,"agent_id":"33333333-3333-4333-8333-333333333333",)"
    R"("account_id":"44444444-4444-4444-8444-444444444444","endpoint_id":"11111111-1111-4111-8111-111111111111"})";

void BM_TokenReplyRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_standard_token_reply(kReply).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_TokenReplyRead);

void BM_TokenReplyJsonParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(kReply).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_TokenReplyJsonParse);

}  // namespace

BENCHMARK_MAIN();
