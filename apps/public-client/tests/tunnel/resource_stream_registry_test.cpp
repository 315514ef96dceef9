// Resource streams end to end: the registry, its origin opens and pumps
// against real origins on loopback (echo, sink, never-reader, the test
// origins' TLS echo with certificates of the test CA), the fake manager
// scripted per open, and the pump queue read as the session loop would.
#include "tunnel/resource_stream_registry.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "stream_test_support.hpp"
#include "fake_origin_manager.hpp"
#include "test_ca.hpp"
#include "test_origin.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/sha256.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using tunnel_protocol::StreamErrorCode;
namespace msg = tunnel_protocol::messages;
using resources::ResourceOriginScheme;
using PumpQueue = async::ChannelReceiver<TunnelMessage>;
using namespace stream_test;
using stream_test::data_msg;  // beside the text form below

using testing::FakeOriginManager;
using Script = testing::OriginScript;

resources::OriginAddress loopback(std::uint16_t port, ResourceOriginScheme scheme = ResourceOriginScheme::tcp) {
  return testing::loopback_origin(port, scheme);
}

std::shared_ptr<FakeOriginManager> manager_of(std::vector<Script> scripts) {
  return std::make_shared<FakeOriginManager>(std::move(scripts));
}

struct Rig {
  async::ChannelReceiver<TunnelMessage> pumps;
  ResourceStreamRegistry registry;
  std::shared_ptr<int> ended = std::make_shared<int>(0);
  // What a turn's end gives goes out beside what the pumps queued, as a
  // session sends both.
  async::ChannelSender<TunnelMessage> turn_out;
};

Rig make_rig(async::Runtime& runtime, std::shared_ptr<FakeOriginManager> manager, const async::Clock& clock,
             std::uint64_t limit = 16, std::uint32_t window = 4096, bool at_turn_end = true) {
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  auto ended = std::make_shared<int>(0);
  ResourceRegistryConfig config{
      .session_id = base::Uuid{{7}}, .stream_limit = limit, .initial_window_bytes = window, .writes_at_turn_end = at_turn_end};
  auto turn_out = tx;
  ResourceStreamRegistry registry(runtime, config, std::move(manager), [ended] { ++*ended; }, std::move(tx), clock);
  return Rig{std::move(rx), std::move(registry), ended, std::move(turn_out)};
}

TunnelMessage open_msg(std::uint64_t id, std::uint32_t window = 65'536) {
  return TunnelMessage{msg::ResourceStreamOpen{.protocol_version = 1,
                                               .stream_id = id,
                                               .resource_id = "{A0B1C2D3-0000-4000-8000-000000000001}",
                                               .deployment_id = "urn:uuid:a0b1c2d3-0000-4000-8000-000000000002",
                                               .deployment_generation = 1,
                                               .resource_revision_id = "A0B1C2D3-0000-4000-8000-000000000003",
                                               .resource_revision_number = 1,
                                               .initial_window_bytes = window}};
}
TunnelMessage data_msg(std::uint64_t id, std::string_view text) {
  return data_msg(id, tunnel_protocol::StreamBytes(text.begin(), text.end()));
}
std::string describe_registry_message(const TunnelMessage& m) {
  if (auto* r = std::get_if<msg::StreamOpenResult>(&m.value)) {
    if (r->accepted) return "open " + std::to_string(r->stream_id) + " ok w=" + std::to_string(r->initial_window_bytes);
    return "open " + std::to_string(r->stream_id) + " " + std::string(base::code_wire(*r->error_code)) + " \"" +
           r->message.value_or("") + "\" w=" + std::to_string(r->initial_window_bytes);
  }
  if (auto* r = std::get_if<msg::StreamReset>(&m.value)) {
    return "reset " + std::to_string(r->stream_id) + " " + r->reason.value_or("");
  }
  if (auto* c = std::get_if<msg::StreamClose>(&m.value)) {
    return "close " + std::to_string(c->stream_id) + " " + c->reason.value_or("");
  }
  if (auto* d = std::get_if<msg::StreamData>(&m.value)) {
    return "data " + std::string(reinterpret_cast<const char*>(d->data.data()), d->data.size());
  }
  if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m.value)) return "update " + std::to_string(u->bytes);
  return std::string(m.kind_name());
}

// "not handled", "-" (handled, no reply) or the replies; a turn of its own.
awaitable<std::string> handle(Rig& rig, TunnelMessage m) {
  auto routed = co_await rig.registry.handle_message(std::move(m));
  for (auto& update : rig.registry.end_turn()) EXPECT_EQ(rig.turn_out.try_send(std::move(update)), async::TrySend::Sent);
  if (!routed.handled) co_return "not handled";
  if (routed.replies.empty()) co_return "-";
  std::string out;
  for (const auto& r : routed.replies) out += (out.empty() ? "" : "; ") + describe_registry_message(r);
  co_return out;
}

// The replies of the next finished open, within `limit` of real time ("none").
awaitable<std::string> next_open(ResourceStreamRegistry& registry, async::Duration limit = 5s) {
  auto ready = registry.when_open_finished();
  auto branch_wait = ready.wait_ready();
  auto waited = co_await async::timeout(real(), limit, std::move(branch_wait));
  if (!waited) co_return "none";
  auto replies = registry.finish_open();
  std::string out;
  for (const auto& r : replies) out += (out.empty() ? "" : "; ") + describe_registry_message(r);
  co_return out.empty() ? std::string("-") : out;
}

awaitable<net::TcpListener> bind_loopback() { co_return (co_await net::TcpListener::bind("127.0.0.1")).value(); }

// ------------------------------------------------------------ admission

awaitable<std::vector<std::string>> registry_admission(async::Runtime* runtime) {
  auto rig = make_rig(*runtime, manager_of({Script{.hold_resolve = true}}), real(), 2);
  auto& r = rig.registry;
  r.share_ids_with([](std::uint64_t id) { return id == 7; });  // a plain stream holds 7
  std::vector<std::string> seen;
  seen.push_back(co_await handle(rig, open_msg(2, 99)));
  seen.push_back(co_await handle(rig, open_msg(1, 99)));
  seen.push_back(co_await handle(rig, open_msg(1, 99)));
  seen.push_back(co_await handle(rig, open_msg(7, 99)));
  seen.push_back(co_await handle(rig, open_msg(3, 99)));
  seen.push_back(co_await handle(rig, open_msg(5, 99)));  // two pending: the limit
  seen.push_back(co_await handle(rig, data_msg(1, "early")));
  seen.push_back(co_await handle(rig, update_msg(1, 10)));
  seen.push_back(co_await handle(rig, reset_msg(1)));     // cancels the open
  seen.push_back(co_await handle(rig, open_msg(5, 99)));  // room again
  seen.push_back(co_await handle(rig, reset_msg(9)));
  TunnelMessage named{msg::TunnelError{1, 9, StreamErrorCode::internal_error, "x"}};
  seen.push_back(co_await handle(rig, std::move(named)));
  TunnelMessage unnamed{msg::TunnelError{1, std::nullopt, StreamErrorCode::internal_error, "x"}};
  seen.push_back(co_await handle(rig, std::move(unnamed)));
  seen.push_back(std::to_string(r.pending_count()) + " pending");
  co_await r.close_all();
  seen.push_back(std::to_string(*rig.ended) + " end");
  seen.push_back(co_await handle(rig, open_msg(11, 99)));
  TunnelMessage after{msg::TunnelError{1, 11, StreamErrorCode::internal_error, "x"}};
  seen.push_back(co_await handle(rig, std::move(after)));
  seen.push_back(co_await handle(rig, data_msg(11, "x")));
  co_return seen;
}

TEST(ResourceStreamRegistry, AdmitsInTheDocumentedOrderAndRefusesOnceClosed) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, registry_admission(&runtime));
  std::vector<std::string> expected{
      "open 2 invalid_payload \"invalid or duplicate resource stream\" w=4096",
      "-",
      "open 1 invalid_payload \"invalid or duplicate resource stream\" w=4096",
      "open 7 invalid_payload \"invalid or duplicate resource stream\" w=4096",
      "-",
      "open 5 stream_limit_reached \"resource stream limit reached\" w=4096",
      "not handled",
      "not handled",
      "-",
      "-",
      "not handled",
      "-",
      "not handled",
      "2 pending",
      "1 end",
      "open 11 forbidden \"resource is not authorized\" w=99",
      "-",
      "not handled",
  };
  EXPECT_EQ(seen, expected);
}

// ------------------------------------------------------ opens, on the clock

struct ClockSeen {
  std::string before;
  std::string at_limit;
  std::string again;
  std::string reset_open;
};

TEST(ResourceStreamRegistry, AnOpenHeldPastFiveSecondsIsRefusedOnceAndAResetOneNever) {
  async::ManualClock clock;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto rig = make_rig(runtime, manager_of({Script{.hold_resolve = true}}), clock);
  ClockSeen seen;
  EXPECT_EQ(runtime.block_on(handle(rig, open_msg(1))).value(), "-");
  EXPECT_EQ(runtime.block_on(handle(rig, open_msg(3))).value(), "-");
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(runtime.block_on(handle(rig, reset_msg(3))).value(), "-");
  clock.advance(4999ms);
  seen.before = runtime.block_on(next_open(rig.registry, 100ms)).value();
  clock.advance(1ms);
  seen.at_limit = runtime.block_on(next_open(rig.registry)).value();
  clock.advance(10s);
  seen.again = runtime.block_on(next_open(rig.registry, 200ms)).value();
  EXPECT_EQ(rig.registry.pending_count(), 0u);
  runtime.block_on(rig.registry.close_all()).value();
  EXPECT_EQ(seen.before, "none");
  EXPECT_EQ(seen.at_limit, "open 1 internal_error \"origin_connect_timeout\" w=4096");
  EXPECT_EQ(seen.again, "none");
}

// ---------------------------------------------------------- opened streams

struct FlowSeen {
  std::string opened;
  std::string echoed;
  std::string update;
  std::string eof;
  std::string after_eof;
  std::string stale;
  bool stale_connection_closed = false;
  std::string refused;
};

awaitable<FlowSeen> flow(async::Runtime* runtime) {
  auto listener = co_await bind_loopback();
  const auto port = listener.port();
  std::uint16_t free_port = 0;
  {
    auto gone = co_await bind_loopback();
    free_port = gone.port();
  }
  auto manager = manager_of({Script{.address = loopback(port)},
                             Script{.address = loopback(port), .revoke_before_admit = true},
                             Script{.address = loopback(free_port)}});
  auto rig = make_rig(*runtime, manager, real());
  FlowSeen seen;
  (void)co_await handle(rig, open_msg(1, 100));
  auto origin = co_await accept_one(listener);
  seen.opened = co_await next_open(rig.registry);
  (void)co_await handle(rig, data_msg(1, "ping"));
  std::array<std::uint8_t, 16> buf{};
  auto n = co_await origin.read_some(buf, real(), async::deadline_after(real(), 5s));
  EXPECT_TRUE(n.has_value());
  (void)co_await origin.write_all({buf.data(), n.value_or(0)}, real(), async::deadline_after(real(), 5s));
  // The update for the written payload and the echo, in either order.
  for (int i = 0; i < 2; ++i) {
    auto m = co_await next_out(rig.pumps);
    if (!m) break;
    (std::holds_alternative<msg::StreamData>(m->value) ? seen.echoed : seen.update) = describe_registry_message(*m);
  }
  (void)origin.shutdown_write();
  auto eof = co_await next_out(rig.pumps);
  if (eof) {
    seen.eof = describe_registry_message(*eof);
    co_await rig.registry.after_send(*eof);
  }
  seen.after_eof = co_await handle(rig, data_msg(1, "late"));

  (void)co_await handle(rig, open_msg(3));
  auto revoked_origin = co_await accept_one(listener);
  seen.stale = co_await next_open(rig.registry);
  std::array<std::uint8_t, 8> none{};
  auto r = co_await revoked_origin.read_some(none, real(), async::deadline_after(real(), 5s));
  seen.stale_connection_closed = !r && r.error().kind() == net::TcpErrorKind::Closed;

  (void)co_await handle(rig, open_msg(5));
  seen.refused = co_await next_open(rig.registry);
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, AnOpenedStreamRelaysBothWaysAndEndsWithTheOrigin) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, flow(&runtime));
  EXPECT_EQ(seen.opened, "open 1 ok w=4096");
  EXPECT_EQ(seen.echoed, "data ping");
  EXPECT_EQ(seen.update, "update 4");
  EXPECT_EQ(seen.eof, "close 1 origin_eof");
  EXPECT_EQ(seen.after_eof, "not handled");
  EXPECT_EQ(seen.stale, "open 3 forbidden \"stale_route\" w=4096");
  EXPECT_TRUE(seen.stale_connection_closed);
  EXPECT_EQ(seen.refused, "open 5 internal_error \"origin_connect_failed\" w=4096");
}

// -------------------------------------------- revocation of an open stream

struct RevokedSeen {
  std::string reset;
  std::string after;
  bool origin_saw_the_end = false;
};

// A stream whose route is revoked while data flows both ways: one reset,
// nothing after it, and the origin reads the end of its input.
awaitable<RevokedSeen> revoked_while_open(async::Runtime* runtime) {
  auto listener = co_await bind_loopback();
  auto manager = manager_of({Script{.address = loopback(listener.port())}});
  auto rig = make_rig(*runtime, manager, real());
  RevokedSeen seen;
  (void)co_await handle(rig, open_msg(1, 100));
  auto origin = co_await accept_one(listener);
  EXPECT_EQ(co_await next_open(rig.registry), "open 1 ok w=4096");
  (void)co_await handle(rig, data_msg(1, "ping"));
  std::array<std::uint8_t, 16> buf{};
  auto n = co_await origin.read_some(buf, real(), async::deadline_after(real(), 5s));
  EXPECT_TRUE(n.has_value());
  auto update = co_await next_out(rig.pumps);  // for the "ping" written
  EXPECT_EQ(update ? describe_registry_message(*update) : "none", "update 4");
  manager->revoke_admitted(0);
  auto reset = co_await next_out(rig.pumps);
  if (reset) {
    seen.reset = describe_registry_message(*reset);
    co_await rig.registry.after_send(*reset);
  }
  auto rest = co_await read_all(origin);
  seen.origin_saw_the_end = rest.empty();
  auto late = co_await next_out(rig.pumps, 200ms);
  seen.after = late ? describe_registry_message(*late) : "none";
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, ARevokedOpenStreamIsResetOnceAndItsOriginSeesTheEnd) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, revoked_while_open(&runtime));
  EXPECT_EQ(seen.reset, "reset 1 stale_route");
  EXPECT_TRUE(seen.origin_saw_the_end);
  EXPECT_EQ(seen.after, "none");
}

// ------------------------------------------- an open token per pending entry

struct TokenSeen {
  std::string first_open;
  std::string second_open;
  std::string later;
  std::string first_origin;
  std::string second_origin;
};

awaitable<TokenSeen> tokens(async::Runtime* runtime) {
  auto first = co_await bind_loopback();
  auto second = co_await bind_loopback();
  auto [gate_tx, gate_rx] = async::Watch<bool>::create(false);
  auto manager = manager_of({Script{.address = loopback(first.port())},
                             Script{.address = loopback(second.port()),
                                    .admit_gate = std::make_shared<async::WatchReceiver<bool>>(gate_rx)}});
  auto rig = make_rig(*runtime, manager, real());
  TokenSeen seen;
  (void)co_await handle(rig, open_msg(5));
  auto a = co_await accept_one(first);
  // The first open has finished, but the server resets it before the
  // session takes the outcome, and opens 5 again.
  auto ready = rig.registry.when_open_finished();
  auto wait = ready.wait_ready();
  co_await std::move(wait);
  (void)co_await handle(rig, reset_msg(5));
  (void)co_await handle(rig, open_msg(5));
  auto b = co_await accept_one(second);
  seen.first_open = co_await next_open(rig.registry);  // the first outcome: dropped
  gate_tx.send(true);
  seen.second_open = co_await next_open(rig.registry);
  seen.later = co_await next_open(rig.registry, 200ms);
  (void)co_await handle(rig, data_msg(5, "only-b"));
  (void)co_await handle(rig, close_msg(5));
  seen.first_origin = "[" + co_await read_all(a) + "]";
  seen.second_origin = "[" + co_await read_all(b) + "]";
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, AnOpenResetAndOpenedAgainGetsOneResultAndOnlyTheSecondOrigin) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, tokens(&runtime));
  EXPECT_EQ(seen.first_open, "-");
  EXPECT_EQ(seen.second_open, "open 5 ok w=4096");
  EXPECT_EQ(seen.later, "none");
  EXPECT_EQ(seen.first_origin, "[]");
  EXPECT_EQ(seen.second_origin, "[only-b]");
}

// ------------------------------------------- a reset after the open finished

struct FinishedSeen {
  std::string reset;
  std::size_t fds_before = 0;
  std::size_t fds_after_reset = 0;
  std::size_t pending = 0;
  std::string later;
};

// The open has connected and been admitted, and the session has not yet
// taken its result, when the server's reset for the stream is handled.
awaitable<FinishedSeen> reset_after_finish(async::Runtime* runtime) {
  FinishedSeen seen;
  auto listener = co_await bind_loopback();
  auto rig = make_rig(*runtime, manager_of({Script{.address = loopback(listener.port())}}), real());
  seen.fds_before = open_fds();
  (void)co_await handle(rig, open_msg(1));
  std::optional<net::TcpStream> origin = co_await accept_one(listener);
  auto finished = rig.registry.when_open_finished();
  auto finished_wait = finished.wait_ready();
  (void)co_await async::timeout(real(), 5s, std::move(finished_wait));
  seen.reset = co_await handle(rig, reset_msg(1));
  origin.reset();  // the origin's own end: what is left open is the agent's
  seen.fds_after_reset = open_fds();
  seen.pending = rig.registry.pending_count();
  seen.later = co_await next_open(rig.registry, 200ms);
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, AResetAfterTheOpenFinishedClosesItsOriginAtOnce) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  {
    auto warm_up = runtime.block_on(bind_loopback());
    ASSERT_TRUE(warm_up.is_value());
  }
  auto seen = run(runtime, reset_after_finish(&runtime));
  EXPECT_EQ(seen.reset, "-");
  EXPECT_EQ(seen.fds_after_reset, seen.fds_before);
  EXPECT_EQ(seen.pending, 0u);
  EXPECT_EQ(seen.later, "-");  // word of the finished open, carrying nothing to send
}

// ------------------------------------------- queue, credit, close, teardown

struct LimitsSeen {
  std::string beyond;
  std::string overflow;
  std::size_t received = 0;
  bool digest_equal = false;
  bool update_after_close = false;
  async::Duration stuck_reset{};
  async::Duration close_all{};
  std::size_t sent_at_end = 0;
};

awaitable<LimitsSeen> limits(async::Runtime* runtime) {
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  auto listener = co_await bind_loopback();
  auto manager = manager_of({Script{.address = loopback(listener.port())}});
  LimitsSeen seen;
  {
    // A server that ignores the window: 1 MiB into the 100 bytes advertised.
    auto small = make_rig(*runtime, manager, real(), 16, 100);
    (void)co_await handle(small, open_msg(1));
    auto o1 = co_await accept_one(listener);
    (void)co_await next_open(small.registry);
    seen.beyond = co_await handle(small, data_msg(1, tunnel_protocol::StreamBytes(1024 * 1024, 'z')));
    // An update past 2^32 - 1.
    (void)co_await handle(small, open_msg(3));
    auto o3 = co_await accept_one(listener);
    (void)co_await next_open(small.registry);
    seen.overflow = co_await handle(small, update_msg(3, std::numeric_limits<std::uint32_t>::max()));
    co_await small.registry.close_all();
  }
  auto rig = make_rig(*runtime, manager, real(), 200, 64 * 1024 * 1024);
  // 4 MiB, then the server's close: every byte, then the end, no update for them.
  (void)co_await handle(rig, open_msg(5));
  auto o5 = co_await accept_one(listener);
  (void)co_await next_open(rig.registry);
  std::vector<std::uint8_t> all(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) all[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t at = 0; at < kTotal; at += 16'384) {
    (void)co_await handle(rig, data_msg(5, tunnel_protocol::StreamBytes(all.begin() + at,
                                                                                  all.begin() + at + 16'384)));
  }
  // What the origin took before the close came back as it was written (the
  // turns write at once while the kernel has room); nothing may come after.
  while (rig.pumps.try_recv()) {
  }
  (void)co_await handle(rig, close_msg(5));
  auto got = co_await read_all(o5);
  seen.received = got.size();
  seen.digest_equal =
      base::sha256_digest({reinterpret_cast<const std::uint8_t*>(got.data()), got.size()}) == base::sha256_digest(all);
  std::size_t updated = 0;
  while (auto m = rig.pumps.try_recv()) {
    if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value); u && u->stream_id == 5) updated += u->bytes;
  }
  seen.update_after_close = updated > 0;
  // A never-reader: the write pump is stuck in a write; a reset aborts it.
  (void)co_await handle(rig, open_msg(7));
  auto never = co_await accept_one(listener);
  (void)co_await next_open(rig.registry);
  for (int i = 0; i < 1024; ++i) (void)co_await handle(rig, data_msg(7, tunnel_protocol::StreamBytes(32'768, 'n')));
  const auto t0 = real().steady_now();
  (void)co_await handle(rig, reset_msg(7));
  seen.stuck_reset = real().steady_now() - t0;
  // The end of the session with 100 streams sends nothing for them.
  std::vector<net::TcpStream> origins;
  for (std::uint64_t id = 9; id < 209; id += 2) {
    (void)co_await handle(rig, open_msg(id));
    origins.push_back(co_await accept_one(listener));
    (void)co_await next_open(rig.registry);
  }
  while (rig.pumps.try_recv()) {
  }
  const auto t1 = real().steady_now();
  co_await rig.registry.close_all();
  seen.close_all = real().steady_now() - t1;
  while (rig.pumps.try_recv()) ++seen.sent_at_end;
  co_return seen;
}

TEST(ResourceStreamRegistry, QueueAndCreditBoundsACloseThatDrainsAndTeardowns) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  {
    auto warm_up = runtime.block_on(bind_loopback());
    ASSERT_TRUE(warm_up.is_value());
  }
  const auto fds_before = open_fds();
  auto seen = run(runtime, limits(&runtime));
  EXPECT_EQ(seen.beyond, "reset 1 resource_command_queue_unavailable");
  EXPECT_EQ(seen.overflow, "reset 3 resource_credit_unavailable");
  EXPECT_EQ(seen.received, 4u * 1024 * 1024);
  EXPECT_TRUE(seen.digest_equal);
  EXPECT_FALSE(seen.update_after_close);
  // Whether the write pump is inside its write when the reset comes depends
  // on how far it got: either way the reset ends within the pumps' limit.
  EXPECT_LT(seen.stuck_reset, 1600ms);
  EXPECT_LT(seen.close_all, 1600ms);
  EXPECT_EQ(seen.sent_at_end, 0u);
  EXPECT_EQ(open_fds(), fds_before);
}

// ------------------------------------------------------------ https origins

awaitable<std::string> tls_round(async::Runtime* runtime, std::uint16_t port) {
  auto rig = make_rig(*runtime, manager_of({Script{.address = loopback(port, ResourceOriginScheme::https)}}), real());
  (void)co_await handle(rig, open_msg(1));
  std::string out = co_await next_open(rig.registry, 10s);
  if (out == "open 1 ok w=4096") {
    (void)co_await handle(rig, data_msg(1, "over-tls"));
    for (int i = 0; i < 2; ++i) {
      auto m = co_await next_out(rig.pumps);
      if (m && std::holds_alternative<msg::StreamData>(m->value)) out += "; " + describe_registry_message(*m);
    }
  }
  co_await rig.registry.close_all();
  co_return out;
}

// The test CA in a folder of the test's, trusted by this process's TLS
// clients until the test ends.
struct TrustedTestCa {
  platform::testing::TempDir dir{"vt-registry"};
  testing::TestCa ca = trust(dir);

  ~TrustedTestCa() { ::unsetenv("SSL_CERT_FILE"); }

  static testing::TestCa trust(const platform::testing::TempDir& in) {
    auto ca = testing::TestCa::open(in.path()).value();
    ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return ca;
  }
};

TEST(ResourceStreamRegistry, HttpsOriginsRelayWhenTheirCertificateNamesTheIp) {
  TrustedTestCa trusted;
  auto& ca = trusted.ca;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    testing::CertificateRequest cert;
    const char* expect;
  };
  for (const Case& c : {Case{"ip", testing::TestCa::ip_only(), "open 1 ok w=4096; data over-tls"},
                        Case{"dns", testing::TestCa::dns_only(),
                             "open 1 internal_error \"origin_connect_failed\" w=4096"}}) {
    auto cert = ca.issue(c.name, c.cert).value();
    auto origin = runtime.block_on(testing::TestOrigin::start(runtime, {.kind = testing::OriginKind::Echo, .tls = cert}));
    ASSERT_TRUE(origin.is_value() && origin.value().has_value());
    EXPECT_EQ(run(runtime, tls_round(&runtime, origin.value()->port())), c.expect) << c.name;
  }
}

// A run of stream_data that arrives together goes to a TLS origin as one
// write of their join: the echo brings every byte back in order, and the
// credit comes back once, after the write.
struct TlsRunSeen {
  std::string opened;
  std::vector<std::uint8_t> echoed;
  std::vector<std::uint8_t> sent;
  std::uint64_t credited = 0;
  std::size_t updates = 0;
};

awaitable<TlsRunSeen> tls_run(async::Runtime* runtime, std::uint16_t port) {
  constexpr std::size_t kChunk = 16'000;
  constexpr std::size_t kMessages = 4;
  auto rig = make_rig(*runtime, manager_of({Script{.address = loopback(port, ResourceOriginScheme::https)}}), real(),
                      16, 65'536);
  TlsRunSeen seen;
  (void)co_await handle(rig, open_msg(1));
  seen.opened = co_await next_open(rig.registry, 10s);
  if (seen.opened == "open 1 ok w=65536") {
    for (std::size_t m = 0; m < kMessages; ++m) {
      std::vector<std::uint8_t> chunk(kChunk);
      for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(((m * kChunk + i) * 2654435761u) >> 13);
      seen.sent.insert(seen.sent.end(), chunk.begin(), chunk.end());
      (void)co_await handle(rig, data_msg(1, tunnel_protocol::StreamBytes(chunk.begin(), chunk.end())));
    }
    while (seen.echoed.size() < seen.sent.size() || seen.credited < seen.sent.size()) {
      auto m = co_await next_out(rig.pumps);
      if (!m) break;
      if (auto* d = std::get_if<msg::StreamData>(&m->value)) seen.echoed.insert(seen.echoed.end(), d->data.begin(), d->data.end());
      if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value)) {
        ++seen.updates;
        seen.credited += u->bytes;
      }
    }
  }
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, AnHttpsOriginGetsARunOfMessagesInOrderAndItsCreditInOneUpdate) {
  TrustedTestCa trusted;
  auto& ca = trusted.ca;
  // One thread: the run is queued whole before the writer takes it.
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  auto cert = ca.issue("ip", testing::TestCa::ip_only()).value();
  auto origin = runtime.block_on(testing::TestOrigin::start(runtime, {.kind = testing::OriginKind::Echo, .tls = cert}));
  ASSERT_TRUE(origin.is_value() && origin.value().has_value());
  auto seen = run(runtime, tls_run(&runtime, origin.value()->port()));
  EXPECT_EQ(seen.opened, "open 1 ok w=65536");
  EXPECT_EQ(seen.echoed.size(), seen.sent.size());
  EXPECT_TRUE(seen.echoed == seen.sent);
  EXPECT_EQ(seen.credited, seen.sent.size());
  EXPECT_EQ(seen.updates, 1u);
  ::unsetenv("SSL_CERT_FILE");
}

// ------------------------------- data written in the caller's own turn

struct TurnSeen {
  std::string opened;
  std::vector<std::string> turn_updates;  // what end_turn gave
  std::uint64_t queued_credit = 0;        // what the pump queue's updates gave back meanwhile
  bool origin_got_it_in_order = false;
};

// Four messages handled in one turn reach a TCP origin that keeps up, and
// their credit comes back from the turn's end in one update, nothing of it
// through the pump; a registry whose caller does not end its turns hands
// them to the pump, which gives the credit back.
awaitable<TurnSeen> one_turn(async::Runtime* runtime, bool at_turn_end) {
  constexpr std::size_t kChunk = 16'000;
  auto listener = co_await bind_loopback();
  auto rig = make_rig(*runtime, manager_of({Script{.address = loopback(listener.port())}}), real(), 16, 65'536,
                      at_turn_end);
  TurnSeen seen;
  (void)co_await rig.registry.handle_message(open_msg(1));
  auto origin = co_await accept_one(listener);
  seen.opened = co_await next_open(rig.registry);
  std::vector<std::uint8_t> sent;
  for (std::size_t m = 0; m < 4; ++m) {
    auto chunk = turn_pattern(m, kChunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    auto routed = co_await rig.registry.handle_message(data_msg(1, std::move(chunk)));
    EXPECT_TRUE(routed.handled && routed.replies.empty());
  }
  for (const auto& u : rig.registry.end_turn()) seen.turn_updates.push_back(describe_registry_message(u));
  seen.queued_credit = co_await queued_credit(rig.pumps);
  seen.origin_got_it_in_order = co_await reads_exactly(origin, sent);
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, ARunHandledInOneTurnReachesATcpOriginAndItsCreditComesBackFromTheTurn) {
  for (const auto& c : kTurnCases) {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    auto seen = run(runtime, one_turn(&runtime, c.at_turn_end));
    EXPECT_EQ(seen.opened, "open 1 ok w=65536");
    EXPECT_EQ(seen.turn_updates, c.turn_updates) << c.at_turn_end;
    EXPECT_EQ(seen.queued_credit, c.queued_credit) << c.at_turn_end;
    EXPECT_TRUE(seen.origin_got_it_in_order) << c.at_turn_end;
  }
}

struct StalledSeen {
  std::uint64_t sent = 0;
  std::uint64_t from_turns = 0;  // credit end_turn gave back
  std::uint64_t from_pump = 0;   // credit the pump's writer gave back
  bool origin_got_it_in_order = false;
  bool credit_within_what_arrived = true;
};

// An origin that reads nothing for a while: the kernel's buffers fill, and
// what a turn's send leaves goes to the pump, ahead of later data. Every
// byte arrives in order, and credit never runs ahead of what was written.
awaitable<StalledSeen> stalled_origin(async::Runtime* runtime) {
  constexpr std::size_t kChunk = 16'000;
  constexpr std::size_t kMessages = 1'500;  // 24 MB: more than loopback buffers hold
  constexpr std::uint32_t kWindow = 1U << 20;
  auto listener = co_await bind_loopback();
  auto rig = make_rig(*runtime, manager_of({Script{.address = loopback(listener.port())}}), real(), 16, kWindow);
  StalledSeen seen;
  (void)co_await rig.registry.handle_message(open_msg(1));
  auto origin = co_await accept_one(listener);
  EXPECT_EQ(co_await next_open(rig.registry), "open 1 ok w=1048576");
  // The origin starts reading only after half a second, then reads to the end.
  auto reader = runtime->spawn([](net::TcpStream* o) -> awaitable<std::vector<std::uint8_t>> {
    co_await async::sleep(real(), 500ms);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      auto n = co_await o->read_some(buf, real(), async::deadline_after(real(), 10s));
      if (!n) co_return got;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }(&origin));
  std::vector<std::uint8_t> sent;
  std::uint64_t credit = kWindow;
  std::size_t m = 0;
  while (m < kMessages) {
    // A turn of up to four messages, within the credit the agent gave.
    for (std::size_t in_turn = 0; in_turn < 4 && m < kMessages && credit >= kChunk; ++in_turn, ++m) {
      auto chunk = turn_pattern(m, kChunk);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      credit -= kChunk;
      (void)co_await rig.registry.handle_message(data_msg(1, std::move(chunk)));
    }
    for (const auto& u : rig.registry.end_turn()) {
      const auto bytes = std::get<msg::StreamWindowUpdate>(u.value).bytes;
      seen.from_turns += bytes;
      credit += bytes;
    }
    if (credit >= kChunk || m == kMessages) continue;
    auto update = co_await next_out(rig.pumps, 10s);
    if (!update) break;
    if (auto* u = std::get_if<msg::StreamWindowUpdate>(&update->value)) {
      seen.from_pump += u->bytes;
      credit += u->bytes;
    }
  }
  seen.sent = sent.size();
  // What is still queued is written, then the end; the origin reads it all.
  (void)co_await rig.registry.handle_message(close_msg(1));
  auto got = co_await reader.join();
  const auto& bytes = got.value();
  seen.origin_got_it_in_order = bytes == sent;
  seen.credit_within_what_arrived = seen.from_turns + seen.from_pump <= bytes.size();
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, AnOriginThatStallsGetsWhatATurnCouldNotWriteThroughItsPumpInOrder) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, stalled_origin(&runtime));
  EXPECT_EQ(seen.sent, 1'500u * 16'000u);
  EXPECT_TRUE(seen.origin_got_it_in_order);
  EXPECT_TRUE(seen.credit_within_what_arrived);
  EXPECT_GT(seen.from_turns, 0u);
  EXPECT_GT(seen.from_pump, 0u);  // the kernel's buffers filled: the rest went to the pump
}

struct HeldNowSeen {
  std::vector<std::string> offers;  // per offer: "held", or "left N" (N bytes still in the message)
  std::vector<std::string> first_turn_updates;
  bool origin_got_the_first_turn_in_order = false;
  std::string past_the_window;  // what handle_message() makes of the offer hold_now() left
};

// hold_now() holds a turn's data as handle_message() would, and leaves
// untouched what it cannot hold (a stream it does not have, data past the
// window), which handle_message() then answers as it always did.
awaitable<HeldNowSeen> held_now(async::Runtime* runtime) {
  constexpr std::size_t kChunk = 16'000;
  auto listener = co_await bind_loopback();
  auto rig = make_rig(*runtime, manager_of({Script{.address = loopback(listener.port())}}), real(), 16, 65'536);
  HeldNowSeen seen;
  (void)co_await rig.registry.handle_message(open_msg(1));
  auto origin = co_await accept_one(listener);
  (void)co_await next_open(rig.registry);
  auto offer = [&](std::uint64_t id, tunnel_protocol::StreamBytes bytes) {
    msg::StreamData data{.protocol_version = 1, .stream_id = id, .data = std::move(bytes)};
    const bool held = rig.registry.hold_now(data);
    seen.offers.push_back(held ? "held" : "left " + std::to_string(data.data.size()));
    return data;
  };
  std::vector<std::uint8_t> sent;
  for (std::size_t m = 0; m < 4; ++m) {
    auto chunk = turn_pattern(m, kChunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    (void)offer(1, std::move(chunk));
  }
  (void)offer(3, turn_pattern(4, 10));
  for (const auto& u : rig.registry.end_turn()) seen.first_turn_updates.push_back(describe_registry_message(u));
  seen.origin_got_the_first_turn_in_order = co_await reads_exactly(origin, sent);

  for (std::size_t m = 0; m < 4; ++m) (void)offer(1, turn_pattern(5 + m, kChunk));
  // Named, not a braced temporary inside the co_await: g++ 12 destroys such
  // a temporary twice.
  TunnelMessage left{offer(1, turn_pattern(9, kChunk))};
  seen.past_the_window = co_await handle(rig, std::move(left));
  co_await rig.registry.close_all();
  co_return seen;
}

TEST(ResourceStreamRegistry, HoldNowHoldsATurnsDataAndLeavesWhatOnlyHandleMessageMayAnswer) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, held_now(&runtime));
  EXPECT_EQ(seen.offers, (std::vector<std::string>{"held", "held", "held", "held", "left 10", "held", "held", "held",
                                                   "held", "left 16000"}));
  EXPECT_EQ(seen.first_turn_updates, (std::vector<std::string>{"update 64000"}));
  EXPECT_TRUE(seen.origin_got_the_first_turn_in_order);
  EXPECT_EQ(seen.past_the_window, "reset 1 resource_command_queue_unavailable");
}

// --------------------------------------- a silent origin, in a namespace

TEST(ResourceStreamRegistryNamespace, ASilentOriginFailsAfterThreeSecondsInner) {
  if (std::getenv("VT_REGISTRY_IN_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside the namespace of the outer test";
  // The route below must never reach the host's table.
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_code, 0);
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"route", "add", "10.9.9.0/24", "dev", "lo"}).exit_code, 0);
  async::ManualClock clock;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto silent = resources::OriginAddress{{10, 9, 9, 9}, 443, ResourceOriginScheme::tcp};
  auto rig = make_rig(runtime, manager_of({Script{.address = silent}}), clock);
  EXPECT_EQ(runtime.block_on(handle(rig, open_msg(1))).value(), "-");
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the open's 5 s and the connect's 3 s
  clock.advance(2999ms);
  EXPECT_EQ(runtime.block_on(next_open(rig.registry, 100ms)).value(), "none");
  clock.advance(1ms);
  EXPECT_EQ(runtime.block_on(next_open(rig.registry)).value(), "open 1 internal_error \"origin_connect_failed\" w=4096");
  clock.advance(5s);
  EXPECT_EQ(runtime.block_on(next_open(rig.registry, 200ms)).value(), "none");
  runtime.block_on(rig.registry.close_all()).value();
}

TEST(ResourceStreamRegistryNamespace, ASilentOriginFailsAfterThreeSeconds) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv("VT_REGISTRY_IN_NAMESPACE", "1", 1);
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare",
      {"-n", self->string(), "--gtest_filter=ResourceStreamRegistryNamespace.ASilentOriginFailsAfterThreeSecondsInner"},
      std::nullopt, {}, 60s);
  ::unsetenv("VT_REGISTRY_IN_NAMESPACE");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace vpntolvek::tunnel
