// Plain streams end to end: the table and its pumps against real local
// targets on loopback (echo, sink, source, never-reader), the outgoing queue
// read as the session loop would.
#include "tunnel/stream_table.hpp"
#include "tunnel/standard_tunnel_config.hpp"
#include "tunnel/stream_pumps.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "stream_test_support.hpp"
#include "test_origin.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/sha256.hpp"
#include "vpntolvek/base/text.hpp"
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
using Outgoing = async::ChannelReceiver<TunnelMessage>;
using namespace stream_test;

StreamTableConfig config_for(std::uint16_t port, std::uint64_t max_streams = 16, std::uint32_t window = 65'536) {
  return StreamTableConfig{.target_host = "127.0.0.1",
                           .allowed_ports = {port},
                           .connect_timeout = 3000ms,
                           .max_streams = max_streams,
                           .initial_window_bytes = window};
}

TunnelMessage table_open_msg(std::uint64_t id, std::uint16_t port, std::uint32_t window = 65'536) {
  return TunnelMessage{msg::StreamOpen{.protocol_version = 1, .stream_id = id, .target_port = port,
                                       .initial_window_bytes = window}};
}
// One line per reply, for comparing with a table.
std::string describe_table_message(const TunnelMessage& m) {
  if (auto* r = std::get_if<msg::StreamOpenResult>(&m.value)) {
    if (r->accepted) return "open " + std::to_string(r->stream_id) + " ok w=" + std::to_string(r->initial_window_bytes);
    return "open " + std::to_string(r->stream_id) + " " + std::string(base::code_wire(*r->error_code)) +
           " \"" + r->message.value_or("") + "\" w=" + std::to_string(r->initial_window_bytes);
  }
  if (auto* e = std::get_if<msg::TunnelError>(&m.value)) {
    return "error " + (e->stream_id ? std::to_string(*e->stream_id) : std::string("-")) + " " +
           std::string(base::code_wire(e->code)) + " \"" + e->message + "\"";
  }
  if (auto* r = std::get_if<msg::StreamReset>(&m.value)) {
    return "reset " + std::to_string(r->stream_id) + " " + r->reason.value_or("");
  }
  if (auto* c = std::get_if<msg::StreamClose>(&m.value)) {
    return "close " + std::to_string(c->stream_id) + " " + c->reason.value_or("");
  }
  if (auto* d = std::get_if<msg::StreamData>(&m.value)) return "data " + std::to_string(d->data.size());
  if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m.value)) return "update " + std::to_string(u->bytes);
  return std::string(m.kind_name());
}

awaitable<std::vector<std::string>> handle(StreamTable& table, TunnelMessage m) {
  auto replies = co_await table.handle_message(std::move(m));
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(describe_table_message(r));
  co_return out;
}

awaitable<std::string> handle_one(StreamTable& table, TunnelMessage m) {
  auto replies = co_await handle(table, std::move(m));
  co_return replies.empty() ? std::string("-") : replies.front();
}

// ------------------------------------------------------------ admission

awaitable<std::vector<std::string>> table_admission(async::Runtime* runtime) {
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(port, 2, 4096), tx, real());
  std::vector<std::string> seen;
  seen.push_back(co_await handle_one(table, table_open_msg(0, port, 99)));
  seen.push_back(co_await handle_one(table, table_open_msg(2, port, 99)));
  seen.push_back(co_await handle_one(table, table_open_msg(1, port, 99)));
  seen.push_back(co_await handle_one(table, table_open_msg(1, port, 99)));
  table.share_ids_with([](std::uint64_t id) { return id == 7; });  // a resource stream holds 7
  seen.push_back(co_await handle_one(table, table_open_msg(7, port, 99)));
  seen.push_back(co_await handle_one(table, table_open_msg(3, 80, 99)));
  seen.push_back(co_await handle_one(table, table_open_msg(3, port, 99)));
  seen.push_back(co_await handle_one(table, table_open_msg(5, port, 99)));  // two open: the limit
  seen.push_back(co_await handle_one(table, reset_msg(3)));
  seen.push_back(co_await handle_one(table, table_open_msg(5, port, 99)));  // room again
  seen.push_back(co_await handle_one(table, table_open_msg(std::numeric_limits<std::uint64_t>::max(), 80, 99)));
  co_await table.close_all();
  co_return seen;
}

TEST(StreamTable, AdmitsInTheDocumentedOrderAndAnswersWithTheConfiguredWindow) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, table_admission(&runtime));
  std::vector<std::string> expected{
      "open 0 invalid_payload \"invalid data-plane stream id\" w=4096",
      "open 2 invalid_payload \"invalid data-plane stream id\" w=4096",
      "open 1 ok w=4096",
      "open 1 invalid_payload \"stream already exists\" w=4096",
      "open 7 invalid_payload \"stream already exists\" w=4096",
      "open 3 forbidden \"target port is not allowed\" w=4096",
      "open 3 ok w=4096",
      "open 5 stream_limit_reached \"stream limit reached\" w=4096",
      "-",
      "open 5 ok w=4096",
      "open 18446744073709551615 stream_limit_reached \"stream limit reached\" w=4096",
  };
  EXPECT_EQ(seen, expected);
}

// ----------------------------------------------------- unknown and odd kinds

awaitable<std::vector<std::string>> unknown_ids(async::Runtime* runtime) {
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(2080), tx, real());
  std::vector<std::string> seen;
  seen.push_back(co_await handle_one(table, data_msg(9, tunnel_protocol::StreamBytes(2, 1))));
  TunnelMessage flush{msg::StreamFlush{1, 9}};
  seen.push_back(co_await handle_one(table, std::move(flush)));
  seen.push_back(co_await handle_one(table, close_msg(9)));
  seen.push_back(co_await handle_one(table, reset_msg(0)));
  seen.push_back(co_await handle_one(table, update_msg(9, 10)));
  TunnelMessage error{msg::TunnelError{1, 9, StreamErrorCode::internal_error, "x"}};
  seen.push_back(co_await handle_one(table, std::move(error)));
  TunnelMessage result{msg::StreamOpenResult{1, 9, true, {}, {}, 1}};
  seen.push_back(co_await handle_one(table, std::move(result)));
  co_return seen;
}

TEST(StreamTable, MessagesForStreamsThatAreNotOpenAreAnsweredAndChangeNothing) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, unknown_ids(&runtime));
  std::vector<std::string> expected{
      "error 9 stream_not_found \"stream not found\"",
      "error 9 stream_not_found \"stream not found\"",
      "error 9 stream_not_found \"stream not found\"",
      "error 0 stream_not_found \"stream not found\"",
      "error 9 stream_not_found \"stream not found\"",
      "-",
      "error - invalid_payload \"unexpected data-plane tunnel message after handshake\"",
  };
  EXPECT_EQ(seen, expected);
}

// -------------------------------------------------------------- credit

struct CreditSeen {
  std::size_t before_update = 0;
  std::size_t total = 0;
  std::string overflow;
  std::string after;
};

awaitable<CreditSeen> credit_scenario(async::Runtime* runtime) {
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(port), tx, real());
  CreditSeen seen;
  (void)co_await handle(table, table_open_msg(1, port, 100));
  auto local = co_await accept_one(listener);
  std::vector<std::uint8_t> thousand(1000, 'x');
  (void)co_await local.write_all(thousand, real(), async::deadline_after(real(), 5s));
  // Only the window goes out before the server widens it.
  while (seen.before_update < 100) {
    auto m = co_await next_out(rx);
    if (!m) break;
    seen.before_update += std::get<msg::StreamData>(m->value).data.size();
  }
  EXPECT_FALSE(rx.try_recv().has_value());
  (void)co_await handle(table, update_msg(1, 901));  // one byte stays unused
  seen.total = seen.before_update;
  while (seen.total < 1000) {
    auto m = co_await next_out(rx);
    if (!m) break;
    seen.total += std::get<msg::StreamData>(m->value).data.size();
  }
  // The reader holds what it took; the window itself fills up to the largest value.
  EXPECT_EQ(co_await handle_one(table, update_msg(1, std::numeric_limits<std::uint32_t>::max())), "-");
  seen.overflow = co_await handle_one(table, update_msg(1, 1));
  seen.after = co_await handle_one(table, data_msg(1, tunnel_protocol::StreamBytes(1, 1)));
  co_await table.close_all();
  co_return seen;
}

TEST(StreamTable, TheReaderSendsOnlyWithinTheWindowAndAnOverflowingUpdateResets) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, credit_scenario(&runtime));
  EXPECT_EQ(seen.before_update, 100u);
  EXPECT_EQ(seen.total, 1000u);
  EXPECT_EQ(seen.overflow, "reset 1 stream_credit_unavailable");
  EXPECT_EQ(seen.after, "error 1 stream_not_found \"stream not found\"");
}

// ------------------------------------------------------------ reads in runs

// What the target wrote at once reaches the server whole and in order, in
// stream_data of at most one chunk each, within the window it was given.
struct ReadRunSeen {
  std::string got;
  std::size_t largest = 0;
  std::string last;
};

// The target writes `bursts`, each once the server has had all of the one
// before (so that the pump's read after a burst finds the connection empty),
// and ends its output right behind the last (`end_behind`) or once the
// server has had it all. The server gives back its whole window each time
// it is spent.
awaitable<ReadRunSeen> read_run_scenario(async::Runtime* runtime, std::vector<std::size_t> bursts,
                                         std::uint32_t window, bool end_behind) {
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(port), tx, real());
  ReadRunSeen seen;
  (void)co_await handle(table, table_open_msg(1, port, window));
  auto local = co_await accept_one(listener);
  std::string sent;
  std::uint64_t credit = window;
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    std::string burst(bursts[b], '\0');
    for (std::size_t k = 0; k < burst.size(); ++k) {
      const std::size_t i = sent.size() + k;
      burst[k] = static_cast<char>('a' + (i * 13 + i / 1021) % 26);
    }
    sent += burst;
    (void)co_await local.write_all({reinterpret_cast<const std::uint8_t*>(burst.data()), burst.size()}, real(),
                                   async::deadline_after(real(), 5s));
    if (end_behind && b + 1 == bursts.size()) (void)local.shutdown_write();
    while (seen.got.size() < sent.size()) {
      auto m = co_await next_out(rx);
      auto* d = m ? std::get_if<msg::StreamData>(&m->value) : nullptr;
      if (d == nullptr) {
        seen.last = m ? describe_table_message(*m) : "nothing within the wait";
        co_await table.close_all();
        co_return seen;
      }
      seen.largest = std::max(seen.largest, d->data.size());
      seen.got.append(d->data.begin(), d->data.end());
      if (d->data.size() > credit) seen.last = "beyond the window";
      credit -= std::min<std::uint64_t>(credit, d->data.size());
      if (credit == 0) {
        (void)co_await handle(table, update_msg(1, window));
        credit = window;
      }
    }
  }
  if (!end_behind) (void)local.shutdown_write();
  auto m = co_await next_out(rx);
  if (seen.last.empty()) seen.last = m ? describe_table_message(*m) : "nothing within the wait";
  EXPECT_TRUE(seen.got == sent);
  co_await table.close_all();
  co_return seen;
}

// What the target wrote at once, its end right behind.
awaitable<ReadRunSeen> read_run_scenario(async::Runtime* runtime, std::size_t total, std::uint32_t window) {
  return read_run_scenario(runtime, {total}, window, true);
}

TEST(StreamTable, WhatTheTargetWroteAtOnceComesInChunksWithinTheWindow) {
  struct Case {
    std::size_t total;
    std::uint32_t window;
  };
  const Case cases[] = {
      {1, 65'536},
      {kStreamReadChunk, 65'536},
      {kStreamReadChunk + 1, 65'536},
      {3 * kStreamReadChunk + 5, 1U << 20},
      {kStreamReadRun + 1, 1U << 20},
      {200'000, 1U << 20},
      {200'000, 20'000},  // a window smaller than one read's run
  };
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes, window " + std::to_string(c.window));
    auto seen = run(runtime, read_run_scenario(&runtime, c.total, c.window));
    EXPECT_EQ(seen.got.size(), c.total);
    EXPECT_LE(seen.largest, kStreamReadChunk);
    EXPECT_EQ(seen.last, "close 1 local_eof");
  }
}

// Reads that found nothing between the bursts keep the stream and its
// credit: every byte arrives in order, within the window, and the end is
// the target's.
TEST(StreamTable, ReadsThatFindNothingBetweenBurstsKeepTheStreamAndItsCredit) {
  const std::vector<std::size_t> bursts = {1,  kStreamReadChunk, 3, kStreamReadChunk + 1, 100'000, 1, kStreamReadRun,
                                           17, kStreamReadRun + 1, 2, 40'000, 1};
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  for (const std::uint32_t window : {65'536U, 20'000U, 1U << 20}) {
    SCOPED_TRACE("window " + std::to_string(window));
    auto seen = run(runtime, read_run_scenario(&runtime, bursts, window, false));
    EXPECT_EQ(seen.got.size(), std::accumulate(bursts.begin(), bursts.end(), std::size_t{0}));
    EXPECT_LE(seen.largest, kStreamReadChunk);
    EXPECT_EQ(seen.last, "close 1 local_eof");
  }
}

// ------------------------------------------------------------ window updates

struct GivenBack {
  std::size_t updates = 0;
  std::uint64_t bytes = 0;
  bool each_within_window = true;
  bool never_ahead_of_writes = true;
};

// Another stream of the table that writes beside the measured one: not at
// all, just before each of its chunks, or just before but 2 ms ago.
enum class Neighbour { None, Lately, LongAgo };

struct WindowRun {
  std::uint32_t window;
  std::size_t chunk;
  std::size_t total;
  Neighbour neighbour;
  std::uint64_t back;  // what the server has had back at the end
  std::size_t updates;
};

// The server sends `total` bytes to stream 1, a chunk at a time that the
// target reads before the next (so that the writer never joins them). On a
// one-thread runtime the writer decides before the test goes on, so the
// updates are exactly those of the policy.
awaitable<GivenBack> window_given_back(async::Runtime* runtime, WindowRun c) {
  async::ManualClock clock;
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(port, 16, c.window), tx, clock);
  std::optional<net::TcpStream> neighbour;
  if (c.neighbour != Neighbour::None) {
    (void)co_await handle(table, table_open_msg(3, port, 0));
    neighbour.emplace(co_await accept_one(listener));
  }
  (void)co_await handle(table, table_open_msg(1, port, 0));
  auto local = co_await accept_one(listener);
  GivenBack seen;
  auto count = [&](const TunnelMessage& m) {
    auto* u = std::get_if<msg::StreamWindowUpdate>(&m.value);
    if (!u || u->stream_id != 1) return;
    ++seen.updates;
    seen.bytes += u->bytes;
    seen.each_within_window = seen.each_within_window && u->bytes > 0 && u->bytes <= c.window;
    seen.never_ahead_of_writes = seen.never_ahead_of_writes && seen.bytes <= c.total;
  };
  auto read_exactly = [&](net::TcpStream& s, std::size_t n) -> awaitable<void> {
    std::vector<std::uint8_t> buf(n);
    for (std::size_t got = 0; got < n;) {
      auto r = co_await s.read_some(std::span(buf).subspan(got), real(), async::deadline_after(real(), 5s));
      if (!r) co_return;
      got += *r;
    }
  };
  for (std::size_t at = 0; at < c.total; at += c.chunk) {
    if (neighbour) {
      (void)co_await handle(table, data_msg(3, tunnel_protocol::StreamBytes(1, 'n')));
      co_await read_exactly(*neighbour, 1);
      if (c.neighbour == Neighbour::LongAgo) clock.advance(2ms);
    }
    const std::size_t n = std::min<std::size_t>(c.chunk, c.total - at);
    (void)co_await handle(table, data_msg(1, tunnel_protocol::StreamBytes(n, 'w')));
    co_await read_exactly(local, n);
  }
  while (seen.bytes < c.back) {
    auto m = co_await next_out(rx, 2s);
    if (!m) break;
    count(*m);
  }
  co_await table.close_all();
  while (auto m = rx.try_recv()) count(*m);
  co_return seen;
}

TEST(StreamTable, WrittenBytesComeBackAtOnceAloneAndHalfAWindowAtATimeBesideABusyStream) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  const WindowRun cases[] = {
      {65'536, 16'384, 65'536, Neighbour::None, 65'536, 4},
      {65'536, 1'000, 65'536, Neighbour::None, 65'536, 66},
      {65'536, 16'384, 65'536, Neighbour::Lately, 65'536, 2},
      {65'536, 16'384, 65'536, Neighbour::LongAgo, 65'536, 4},
      // Beside a busy stream the server keeps credit for a full chunk: of a
      // 20,500-byte window at most 4,116 bytes stay back, so updates come
      // every 5,000 and the last 500 wait.
      {20'500, 1'000, 20'500, Neighbour::Lately, 20'000, 4},
      // A window below a chunk comes back whole, write by write.
      {4'096, 1'024, 4'096, Neighbour::Lately, 4'096, 4},
  };
  for (const auto& c : cases) {
    auto seen = run(runtime, window_given_back(&runtime, c));
    const std::string label = std::to_string(c.window) + "/" + std::to_string(c.chunk) + "/" +
                              std::to_string(static_cast<int>(c.neighbour));
    EXPECT_EQ(seen.bytes, c.back) << label;
    EXPECT_EQ(seen.updates, c.updates) << label;
    EXPECT_TRUE(seen.each_within_window) << label;
    EXPECT_TRUE(seen.never_ahead_of_writes) << label;
  }
}

// ----------------------------------------------------- runs of stream_data

struct RunCase {
  std::uint32_t window;
  std::size_t chunk;
  std::size_t messages;
  // A turn writes up to 256 KiB or 64 payloads; its credit comes back once
  // half the window is written or nothing more is queued.
  std::size_t updates;
  // 0: the target takes what an update says was written at once; else it
  // reads at most this much at a time, 1 ms apart (a slow origin).
  std::size_t slow_read = 0;
};

struct RunSeen {
  std::vector<std::uint8_t> got;
  std::size_t updates = 0;
  std::uint64_t credited = 0;
  bool never_ahead_of_writes = true;
};

std::uint8_t run_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// The server's stream_data for stream 1 arrive together, as a read of the
// tunnel that held them all hands them on: on a one-thread runtime no pump
// runs between them. The test is the session and the target at once, in
// lock-step with the pumps: when it sees an update, every write the writer
// gave back has finished, so the bytes counted must already be waiting in
// the target's socket, and a read that does not wait finds them.
awaitable<RunSeen> run_of_messages(async::Runtime* runtime, RunCase c) {
  const std::size_t total = c.chunk * c.messages;
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(port, 16, c.window), tx, real());
  (void)co_await handle(table, table_open_msg(1, port, 0));
  auto local = co_await accept_one(listener);
  for (std::size_t m = 0; m < c.messages; ++m) {
    std::vector<std::uint8_t> chunk(c.chunk);
    for (std::size_t i = 0; i < c.chunk; ++i) chunk[i] = run_byte(m * c.chunk + i);
    auto r = co_await handle(table, data_msg(1, tunnel_protocol::StreamBytes(chunk.begin(), chunk.end())));
    EXPECT_TRUE(r.empty());
  }
  RunSeen seen;
  std::vector<std::uint8_t> buf(65'536);
  auto take_now = [&](std::size_t at_most) {
    while (seen.got.size() < total && at_most > 0) {
      auto n = local.try_read_some(std::span(buf).first(std::min(at_most, buf.size())));
      if (!n || *n == 0) return;
      seen.got.insert(seen.got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      at_most -= *n;
    }
  };
  auto count = [&](const TunnelMessage& m) {
    auto* u = std::get_if<msg::StreamWindowUpdate>(&m.value);
    if (!u || u->stream_id != 1) return;
    ++seen.updates;
    seen.credited += u->bytes;
    if (seen.credited > seen.got.size()) take_now(seen.credited - seen.got.size());
    seen.never_ahead_of_writes = seen.never_ahead_of_writes && seen.credited <= seen.got.size();
  };
  const auto deadline = async::deadline_after(real(), 20s);
  while ((seen.credited < total || seen.got.size() < total) && real().steady_now() < deadline) {
    if (c.slow_read == 0) {
      auto m = co_await next_out(rx, 5s);
      if (!m) break;
      count(*m);
      continue;
    }
    while (auto m = rx.try_recv()) count(*m);
    take_now(c.slow_read);
    co_await async::sleep(real(), 1ms);
  }
  co_await table.close_all();
  co_return seen;
}

TEST(StreamTable, ARunOfMessagesReachesTheTargetInOrderAndComesBackInFewerUpdatesAfterItsWrites) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  const RunCase cases[] = {
      // A run that fits one turn: one write, one update for all of it.
      {65'536, 16'384, 4, 1},
      {65'536, 16'320, 4, 1},  // the size the agent's own reads send
      {65'536, 1'000, 65, 1},
      {4'096, 1'024, 4, 1},
      {100'000, 16'320, 6, 1},
      // Four turns of 256 KiB: the second writes half the window, the last empties the queue.
      {1'048'576, 16'384, 64, 2},
      {4'194'304, 16'384, 256, 2},
      // A slow target: the writes wait for room, the credit for the writes.
      {4'194'304, 16'384, 256, 2, 16'384},
      {65'536, 16'384, 4, 1, 1'000},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.window) + "/" + std::to_string(c.chunk) + "x" +
                              std::to_string(c.messages) + "/" + std::to_string(c.slow_read);
    auto seen = run(runtime, run_of_messages(&runtime, c));
    const std::size_t total = c.chunk * c.messages;
    ASSERT_EQ(seen.got.size(), total) << label;
    bool in_order = true;
    for (std::size_t i = 0; i < total && in_order; ++i) in_order = seen.got[i] == run_byte(i);
    EXPECT_TRUE(in_order) << label;
    EXPECT_EQ(seen.credited, total) << label;
    EXPECT_EQ(seen.updates, c.updates) << label;
    EXPECT_TRUE(seen.never_ahead_of_writes) << label;
  }
}

// ------------------------------------------------ close drains, reset discards

struct DrainSeen {
  bool digest_equal = false;
  std::size_t received = 0;
  std::size_t updates_after_close = 0;
};

awaitable<DrainSeen> drain_scenario(async::Runtime* runtime) {
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(port, 16, kTotal), tx, real());
  (void)co_await handle(table, table_open_msg(1, port, 0));
  auto local = co_await accept_one(listener);
  std::vector<std::uint8_t> all(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) all[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t at = 0; at < kTotal; at += 16'384) {
    tunnel_protocol::StreamBytes chunk(all.begin() + at, all.begin() + at + 16'384);
    auto r = co_await handle(table, data_msg(1, std::move(chunk)));
    EXPECT_TRUE(r.empty());
  }
  auto r = co_await handle(table, close_msg(1));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(table.holds(1));
  // The local target reads only now: everything queued before the close
  // arrives, then the end of input.
  auto got = co_await read_all(local);
  DrainSeen seen;
  seen.received = got.size();
  seen.digest_equal =
      base::sha256_digest({reinterpret_cast<const std::uint8_t*>(got.data()), got.size()}) == base::sha256_digest(all);
  // Updates for what was written before the close are fine; none may count
  // the bytes written after it, so their sum stays below the total.
  std::size_t updated = 0;
  while (auto m = rx.try_recv()) {
    if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value)) updated += u->bytes;
  }
  seen.updates_after_close = updated >= kTotal ? 1 : 0;
  co_await table.close_all();
  co_return seen;
}

TEST(StreamTable, AServerCloseDeliversEveryQueuedByteThenTheEndWithoutWindowUpdates) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, drain_scenario(&runtime));
  EXPECT_EQ(seen.received, 4u * 1024 * 1024);
  EXPECT_TRUE(seen.digest_equal);
  EXPECT_EQ(seen.updates_after_close, 0u);
}

// ------------------------------------- data written in the caller's turn

struct TableTurnSeen {
  std::vector<std::string> turn_updates;  // what end_turn gave
  std::uint64_t queued_credit = 0;        // what the pumps' updates gave back meanwhile
  bool target_got_it_in_order = false;
};

// A table whose caller ends its turns: four messages handled in one turn
// reach the local target at the turn's end and come back as one update
// from it; one whose caller does not hands them to the pump, which gives
// the credit back through its queue.
awaitable<TableTurnSeen> table_turn(async::Runtime* runtime, bool at_turn_end) {
  constexpr std::size_t kChunk = 16'000;
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  auto config = config_for(listener.port());
  config.writes_at_turn_end = at_turn_end;
  StreamTable table(*runtime, std::move(config), tx, real());
  TableTurnSeen seen;
  EXPECT_EQ(co_await handle_one(table, table_open_msg(1, listener.port())), "open 1 ok w=65536");
  auto target = co_await accept_one(listener);
  std::vector<std::uint8_t> sent;
  for (std::size_t m = 0; m < 4; ++m) {
    auto chunk = turn_pattern(m, kChunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    EXPECT_TRUE((co_await handle(table, data_msg(1, std::move(chunk)))).empty());
  }
  for (const auto& u : table.end_turn()) seen.turn_updates.push_back(describe_table_message(u));
  seen.queued_credit = co_await queued_credit(rx);
  seen.target_got_it_in_order = co_await reads_exactly(target, sent);
  co_await table.close_all();
  co_return seen;
}

TEST(StreamTable, ARunHandledInOneTurnReachesTheTargetAndItsCreditComesBackFromTheTurn) {
  for (const auto& c : kTurnCases) {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    auto seen = run(runtime, table_turn(&runtime, c.at_turn_end));
    EXPECT_EQ(seen.turn_updates, c.turn_updates) << c.at_turn_end;
    EXPECT_EQ(seen.queued_credit, c.queued_credit) << c.at_turn_end;
    EXPECT_TRUE(seen.target_got_it_in_order) << c.at_turn_end;
  }
}

// ------------------------------------------------- both directions at once

// What the pumps send back: every stream_data's bytes until `total` came,
// a reset, or 10 s without a message.
awaitable<std::vector<std::uint8_t>> collect_echo(Outgoing rx, std::size_t total) {
  std::vector<std::uint8_t> got;
  while (got.size() < total) {
    auto m = co_await next_out(rx, 10s);
    if (!m || std::holds_alternative<msg::StreamReset>(m->value)) break;
    if (auto* d = std::get_if<msg::StreamData>(&m->value)) got.insert(got.end(), d->data.begin(), d->data.end());
  }
  co_return got;
}

// An echoing target reads only while it can write back: a stream that
// stopped reading while one of its writes waits would wait for ever on a
// target that waits on it.
awaitable<bool> echo_both_ways(async::Runtime* runtime) {
  constexpr std::size_t kTotal = 16 * 1024 * 1024;
  testing::OriginOptions options{.kind = testing::OriginKind::Echo};
  auto origin = (co_await testing::TestOrigin::start(*runtime, std::move(options))).value();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(4096);
  StreamTable table(*runtime, config_for(origin.port(), 16, kTotal), tx, real());
  auto opened = co_await handle_one(table, table_open_msg(1, origin.port(), kTotal));
  EXPECT_EQ(opened, "open 1 ok w=16777216");
  auto echoed = runtime->spawn(collect_echo(std::move(rx), kTotal));
  std::vector<std::uint8_t> all(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) all[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  for (std::size_t at = 0; at < kTotal; at += 16'384) {
    tunnel_protocol::StreamBytes chunk(all.begin() + at, all.begin() + at + 16'384);
    auto r = co_await handle(table, data_msg(1, std::move(chunk)));
    EXPECT_TRUE(r.empty());
  }
  auto got = co_await echoed.join();
  co_await table.close_all();
  co_return got.is_value() && got.value().size() == kTotal &&
      base::sha256_digest(got.value()) == base::sha256_digest(all);
}

TEST(StreamTable, AnEchoingTargetGetsAndReturnsMoreThanItsBuffersHold) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  EXPECT_TRUE(run(runtime, echo_both_ways(&runtime)));
}

// ---------------------------------------------- byte-bounded command queue

struct QueueSeen {
  std::vector<std::string> small;  // replies to the 10,000 one-byte chunks that were not empty
  std::string beyond;
  std::string eof;
  std::size_t closes = 0;
  std::string after_eof;
};

awaitable<QueueSeen> queue_scenario(async::Runtime* runtime) {
  auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
  const auto port = listener.port();
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  QueueSeen seen;
  StreamTable table(*runtime, config_for(port, 16, 20'000), tx, real());
  (void)co_await handle(table, table_open_msg(1, port, 10));
  auto slow = co_await accept_one(listener);  // reads nothing yet
  for (int i = 0; i < 10'000; ++i) {
    auto r = co_await handle(table, data_msg(1, tunnel_protocol::StreamBytes(1, static_cast<std::uint8_t>(i))));
    for (auto& line : r) seen.small.push_back(line);
  }
  // A server that ignores the window: 1 MiB into what is left of 20,000 bytes.
  (void)co_await handle(table, table_open_msg(3, port, 10));
  auto other = co_await accept_one(listener);
  seen.beyond = co_await handle_one(table, data_msg(3, tunnel_protocol::StreamBytes(1024 * 1024, 'z')));
  // The slow reader gets all 10,000 bytes, then ends its side: one local_eof.
  std::string got;
  std::vector<std::uint8_t> buf(20'000);
  while (got.size() < 10'000) {
    auto n = co_await slow.read_some(buf, real(), async::deadline_after(real(), 5s));
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got.size(), 10'000u);
  (void)slow.shutdown_write();
  for (;;) {
    auto m = co_await next_out(rx);
    if (!m) break;
    if (std::holds_alternative<msg::StreamClose>(m->value)) {
      ++seen.closes;
      seen.eof = describe_table_message(*m);
      co_await table.after_send(*m);  // as the loop does once it is sent
      break;
    }
  }
  seen.after_eof = co_await handle_one(table, data_msg(1, tunnel_protocol::StreamBytes(1, 1)));
  co_await table.close_all();
  while (auto m = rx.try_recv()) {
    if (std::holds_alternative<msg::StreamClose>(m->value)) ++seen.closes;
  }
  co_return seen;
}

TEST(StreamTable, TheCommandQueueIsBoundedByTheWindowNotByCount) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, queue_scenario(&runtime));
  EXPECT_TRUE(seen.small.empty()) << seen.small.front();
  EXPECT_EQ(seen.beyond, "reset 3 local_command_queue_unavailable");
  EXPECT_EQ(seen.eof, "close 1 local_eof");
  EXPECT_EQ(seen.closes, 1u);
  EXPECT_EQ(seen.after_eof, "error 1 stream_not_found \"stream not found\"");
}

// ------------------------------------------------------------- teardown

struct TeardownSeen {
  async::Duration stuck_reset{};
  async::Duration close_all{};
  std::size_t sent_at_end = 0;
  std::size_t fds_before = 0;
  std::size_t fds_after = 0;
};

awaitable<TeardownSeen> teardown_scenario(async::Runtime* runtime) {
  TeardownSeen seen;
  {
    // The io_context opens its reactor's descriptors with the first socket.
    auto warm_up = co_await net::TcpListener::bind("127.0.0.1");
    EXPECT_TRUE(warm_up.has_value());
  }
  seen.fds_before = open_fds();
  {
    auto listener = (co_await net::TcpListener::bind("127.0.0.1")).value();
    const auto port = listener.port();
    auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
    StreamTable table(*runtime, config_for(port, 200, 64 * 1024 * 1024), tx, real());
    // A never-reader: the writer blocks in a write once the socket buffers are full.
    (void)co_await handle(table, table_open_msg(1, port, 0));
    auto never = co_await accept_one(listener);
    // More than loopback's socket buffers hold.
    for (int i = 0; i < 1024; ++i) (void)co_await handle(table, data_msg(1, tunnel_protocol::StreamBytes(32'768, 'n')));
    const auto t0 = real().steady_now();
    (void)co_await handle(table, reset_msg(1));
    seen.stuck_reset = real().steady_now() - t0;

    std::vector<net::TcpStream> locals;
    for (std::uint64_t id = 3; id < 203; id += 2) {
      (void)co_await handle(table, table_open_msg(id, port, 65'536));
      locals.push_back(co_await accept_one(listener));
    }
    while (rx.try_recv()) {
    }
    const auto t1 = real().steady_now();
    co_await table.close_all();
    seen.close_all = real().steady_now() - t1;
    while (rx.try_recv()) ++seen.sent_at_end;
  }
  seen.fds_after = open_fds();
  co_return seen;
}

TEST(StreamTable, AStuckPumpIsAbortedAndTheEndOfASessionSendsNothing) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto seen = run(runtime, teardown_scenario(&runtime));
  // About 1 s: the abort ended it (the margin is for a loaded sanitizer run).
  // A write pump stuck in its write ends on the stop signal, or is given up at
  // the pumps' limit: either way the reset ends within it.
  EXPECT_LT(seen.stuck_reset, 1600ms);
  EXPECT_LT(seen.close_all, 1600ms);
  EXPECT_EQ(seen.sent_at_end, 0u);
  EXPECT_EQ(seen.fds_after, seen.fds_before);
}

// --------------------------------------------------------------- texts

TEST(StreamTable, ReasonsBuiltFromErrorsAreFitForTheWire) {
  std::string huge(2048, 'e');
  huge[600] = '\xff';  // invalid UTF-8 past the cut
  auto reason = pump_reason("local_read_failed", true, huge);
  EXPECT_LE(reason.size(), 512u);
  EXPECT_TRUE(reason.starts_with("local_read_failed: eee"));
  EXPECT_EQ(base::utf8_lossy(reason), reason);
  EXPECT_EQ(pump_reason("origin_read_failed", false, huge), "origin_read_failed");
}

// ------------------------------------------- the Dralvex port, in a namespace

awaitable<std::string> open_2080(async::Runtime* runtime, const async::ManualClock* clock) {
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1024);
  StreamTable table(*runtime, config_for(2080), tx, *clock);
  auto reply = co_await handle_one(table, table_open_msg(1, 2080));
  co_return reply;
}

TEST(StreamTableNamespace, TheLocalPortRefusedOrSilentInner) {
  if (std::getenv("VT_TUNNEL_IN_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside the namespace of the outer test";
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_code, 0);
  async::ManualClock clock;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  std::vector<std::string> seen;
  seen.push_back(runtime.block_on(open_2080(&runtime, &clock)).value());  // nobody listens: refused at once
  // A backlog-0 listener whose queue is full drops further SYNs.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor hole(io);
  hole.open(boost::asio::ip::tcp::v4());
  hole.bind({boost::asio::ip::make_address("127.0.0.1"), 2080});
  hole.listen(0);
  boost::asio::ip::tcp::socket filler(io);
  filler.connect(hole.local_endpoint());
  auto silent = runtime.spawn(open_2080(&runtime, &clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3000ms);
  seen.push_back(silent.join_blocking().value());
  std::vector<std::string> expected{
      "open 1 internal_error \"failed to connect local target 127.0.0.1:2080\" w=65536",
      "open 1 internal_error \"local connect timeout\" w=65536",
  };
  EXPECT_EQ(seen, expected);
}

TEST(StreamTableNamespace, TheLocalPortRefusedOrSilent) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv("VT_TUNNEL_IN_NAMESPACE", "1", 1);
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare", {"-n", self->string(), "--gtest_filter=StreamTableNamespace.TheLocalPortRefusedOrSilentInner"},
      std::nullopt, {}, 60s);
  ::unsetenv("VT_TUNNEL_IN_NAMESPACE");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// A full read, framed as the client frames it (masked, 16-bit length), fits
// one TLS record of 16 KiB, whatever the stream id.
TEST(StreamPumps, AFullReadChunkFitsOneTlsRecord) {
  const TunnelMessage data{msg::StreamData{1, std::numeric_limits<std::uint64_t>::max(),
                                           tunnel_protocol::StreamBytes(kStreamReadChunk, 0x5a)}};
  const auto encoded = tunnel_protocol::encode_stream_data(data, kMaxTunnelMessageBytes);
  ASSERT_TRUE(encoded);
  constexpr std::size_t kMaskedFrameHead = 2 + 2 + 4;
  EXPECT_LE(encoded->size() + kMaskedFrameHead, 16384u);
}

}  // namespace
}  // namespace vpntolvek::tunnel
