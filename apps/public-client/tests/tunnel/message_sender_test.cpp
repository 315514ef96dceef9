// Runs of tunnel messages put on a real WebSocket connection to the test
// tunnel server, which decodes each frame on its own: what it reads is what
// the run meant, in order, one message per frame.
#include "tunnel/message_sender.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_support.hpp"
#include "tunnel_server.hpp"
#include "vpntolvek/async/async.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
namespace msg = tunnel_protocol::messages;
using namespace stream_test;

// Ends what the server collects.
constexpr std::uint64_t kMarkerStream = 999;

std::string describe(const TunnelMessage& m) {
  if (auto* d = std::get_if<msg::StreamData>(&m.value)) {
    // Short enough to read in a failure; the pattern makes it unique.
    return "data " + std::to_string(d->stream_id) + " " + std::to_string(d->data.size()) + " " +
           (d->data.empty() ? std::string("-") : std::string(1, static_cast<char>(d->data.front())) +
                                                     std::string(1, static_cast<char>(d->data.back())));
  }
  if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m.value)) {
    return "update " + std::to_string(u->stream_id) + " " + std::to_string(u->bytes);
  }
  if (auto* c = std::get_if<msg::StreamClose>(&m.value)) return "close " + std::to_string(c->stream_id);
  if (auto* r = std::get_if<msg::StreamReset>(&m.value)) return "reset " + std::to_string(r->stream_id);
  return std::string(m.kind_name());
}

tunnel_protocol::StreamBytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Messages are move-only: no initializer list.
template <class... M>
std::vector<TunnelMessage> messages(M... m) {
  std::vector<TunnelMessage> out;
  (out.push_back(std::move(m)), ...);
  return out;
}

// Every frame up to the marker, decoded; "frame <kind>" for one that is not
// a single tunnel message.
awaitable<std::vector<std::string>> collect(testing::TunnelTestServer* server) {
  std::vector<std::string> seen;
  auto conn = co_await server->accept();
  if (!conn) co_return seen;
  const bool upgraded = co_await conn->upgrade(101);
  if (!upgraded) co_return seen;
  for (;;) {
    auto r = co_await conn->read();
    if (r.kind == testing::PeerRead::Ping || r.kind == testing::PeerRead::Pong) continue;
    if (r.kind != testing::PeerRead::Message) {
      if (r.kind != testing::PeerRead::End) seen.push_back("frame " + std::to_string(static_cast<int>(r.kind)));
      break;
    }
    if (auto* c = std::get_if<msg::StreamClose>(&r.message->value); c != nullptr && c->stream_id == kMarkerStream) {
      // The client ends the connection once its sends are done: ending it
      // here first could fail the marker's send.
      (void)co_await conn->wait_end(5000ms);
      break;
    }
    seen.push_back(describe(*r.message));
  }
  co_return seen;
}

struct RunResult {
  std::optional<SendFailure> failure;  // of the run
  bool marker_sent = false;
};

// Sends `run` with send_all, then the marker on its own.
awaitable<RunResult> send_run(std::string tunnel_url, std::size_t max_bytes, std::vector<TunnelMessage> run) {
  RunResult out;
  auto url = url::Url::parse(tunnel_url).value();
  auto tls = net::TlsClientContext::create();
  if (!tls) co_return out;
  auto ws = co_await net::connect_websocket(url, &*tls, {}, real(), async::deadline_after(real(), 5s));
  if (!ws) co_return out;
  MessageSender sender(*ws, max_bytes, real(), 5s);
  auto sent = co_await sender.send_all(run);
  if (!sent) out.failure = sent.error();
  auto marker = co_await sender.send(close_msg(kMarkerStream));
  out.marker_sent = marker.has_value();
  co_return out;
}

struct Outcome {
  RunResult result;
  std::vector<std::string> seen;
};

Outcome send_and_collect(std::size_t max_bytes, std::vector<TunnelMessage> run) {
  async::Runtime runtime;
  auto log = std::make_shared<testing::TunnelEventLog>();
  auto server = runtime.block_on(testing::TunnelTestServer::bind(log)).value();
  EXPECT_TRUE(server.has_value());
  if (!server) return {};
  auto collecting = runtime.spawn(collect(&*server));
  Outcome out;
  out.result = runtime.block_on(send_run(server->url(), max_bytes, std::move(run))).value();
  out.seen = collecting.join_blocking().value();
  return out;
}

TEST(MessageSender, ARunArrivesInOrderOneFrameEachWithoutZeroWindowUpdates) {
  auto run = messages(update_msg(1, 0), data_msg(1, bytes_of("abc")), update_msg(1, 0), update_msg(1, 5),
                      data_msg(3, bytes_of("z")), data_msg(1, bytes_of("de")), update_msg(3, 0), close_msg(1), reset_msg(3));
  std::vector<std::string> expected{"data 1 3 ac", "update 1 5", "data 3 1 zz", "data 1 2 de", "close 1", "reset 3"};
  // A long run of the data plane: the pumps' chunks among their updates.
  for (int i = 0; i < 100; ++i) {
    std::string text(static_cast<std::size_t>(1 + i * 97), static_cast<char>('a' + i % 26));
    text.back() = static_cast<char>('A' + i % 26);
    run.push_back(data_msg(5, bytes_of(text)));
    expected.push_back("data 5 " + std::to_string(text.size()) + " " + text.front() + text.back());
    run.push_back(update_msg(5, static_cast<std::uint32_t>(i)));
    if (i != 0) expected.push_back("update 5 " + std::to_string(i));
  }
  auto out = send_and_collect(1 << 20, std::move(run));
  EXPECT_FALSE(out.result.failure.has_value());
  EXPECT_TRUE(out.result.marker_sent);
  EXPECT_EQ(out.seen, expected);
}

TEST(MessageSender, ARunOfNothingToSendOrWithAMessageThatDoesNotEncodeSendsNothing) {
  struct Case {
    const char* name;
    std::vector<TunnelMessage> run;
    std::optional<SendFailure> failure;
  };
  const std::string big(600, 'x');
  std::vector<Case> cases;
  cases.push_back({"only zero-byte updates", messages(update_msg(1, 0), update_msg(2, 0)), std::nullopt});
  cases.push_back({"an empty run", {}, std::nullopt});
  // The oversized message comes last: nothing before it may have left.
  cases.push_back({"stream data over the limit",
                   messages(update_msg(1, 7), data_msg(1, bytes_of("ok")), data_msg(1, bytes_of(big))),
                   SendFailure::Encode});
  cases.push_back({"a control message over the limit",
                   messages(data_msg(1, bytes_of("ok")), TunnelMessage{msg::StreamReset{1, 1, std::string(600, 'r')}},
                            close_msg(2)),
                   SendFailure::Encode});
  cases.push_back({"an empty stream_data", messages(update_msg(1, 7), data_msg(1, {}), close_msg(1)),
                   SendFailure::Encode});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = send_and_collect(512, std::move(c.run));
    EXPECT_EQ(out.result.failure, c.failure);
    EXPECT_TRUE(out.result.marker_sent);
    EXPECT_EQ(out.seen, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vpntolvek::tunnel
