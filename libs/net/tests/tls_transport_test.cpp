// The TLS transport beneath the WebSocket and HTTP clients, driven directly
// against an independent end: plain OpenSSL over a blocking socket on a
// thread of its own, with a certificate of the test CA, on loopback. What
// it shows: one socket read takes everything the socket has and later reads
// are served from it; how a stream ends maps as asio's stream mapped it;
// the records the session makes on its own (a key update's answer) leave
// in order with the writes around them; and a writer to a peer that never
// reads stops at the queue's bound and ends when cancelled.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

// The transport is private to the library; these tests drive it directly.
#include "../src/detail/tls_impl.hpp"
#include "net_support.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::net {
namespace tls_transport_test {
namespace {

using namespace std::chrono_literals;
using detail::ErrorCode;
using detail::TlsTransport;
using vpntolvek::testing::TestCa;

const async::Clock& clock_() { return async::real_clock(); }
async::SteadyTime deadline() { return clock_().steady_now() + 10s; }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Steps the test and the peer hand each other.
struct Steps {
  std::counting_semaphore<64> to_test{0};
  std::counting_semaphore<64> to_peer{0};
};

// One TLS 1.3 server connection over a blocking socket; `script` runs once
// the handshake is done.
class OpensslPeer {
 public:
  using Script = std::function<void(SSL*, int fd, Steps&)>;

  // `receive_buffer`, when not 0, pins the accepted socket's receive buffer
  // (set on the listener, so the connection is made with it).
  OpensslPeer(const vpntolvek::testing::IssuedCertificate& cert, Script script, int receive_buffer = 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0 &&
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
      ADD_FAILURE() << "no receive buffer";
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(addr.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) script(ssl, fd, steps);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~OpensslPeer() {
    steps.to_peer.release(8);  // a script still waiting goes on and ends
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  OpensslPeer(const OpensslPeer&) = delete;
  OpensslPeer& operator=(const OpensslPeer&) = delete;

  std::uint16_t port() const { return port_; }
  Steps steps;

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

bool write_all(SSL* ssl, const std::uint8_t* p, std::size_t n) {
  std::size_t written = 0;
  return SSL_write_ex(ssl, p, n, &written) == 1 && written == n;
}

std::vector<std::uint8_t> read_exactly(SSL* ssl, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t at = 0;
  while (at < n) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, out.data() + at, n - at, &got) != 1) break;
    at += got;
  }
  out.resize(at);
  return out;
}

std::size_t unread_in_socket(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// Runs `op` on the stream's strand, as every connection's operations run.
template <class T>
T on_strand(async::Runtime& runtime, TlsStream& tls, asio::awaitable<T> op) {
  auto strand = tls.impl().strand;
  return testing::run(runtime, asio::co_spawn(strand, std::move(op), asio::use_awaitable));
}

struct Read {
  ErrorCode ec;
  std::size_t n = 0;
};

asio::awaitable<Read> read_some(TlsTransport* t, std::uint8_t* into, std::size_t n) {
  auto [ec, got] = co_await t->async_read_some(asio::buffer(into, n), detail::kTuple);
  co_return Read{ec, got};
}

class TlsTransportTest : public ::testing::Test {
 protected:
  TlsStream connect(std::uint16_t port) {
    auto context = TlsClientContext::create().value();
    auto stream = testing::run(runtime, [](std::uint16_t p, TlsClientContext c) -> asio::awaitable<std::optional<TlsStream>> {
      auto tcp = co_await connect_tcp("127.0.0.1", p, {}, clock_(), deadline());
      if (!tcp) co_return std::nullopt;
      auto tls = co_await tls_handshake(std::move(*tcp), c, "127.0.0.1", clock_(), deadline());
      if (!tls) co_return std::nullopt;
      co_return std::move(*tls);
    }(port, context));
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  platform::testing::TempDir dir{"vt-tls-transport"};
  TestCa ca = TestCa::open(dir.path()).value();
  testing::TrustTestCa trust{ca};
  vpntolvek::testing::IssuedCertificate cert = ca.issue("server", TestCa::loopback()).value();
  async::Runtime runtime;
};

// The peer's records: sizes around a record's limit and small ones, 190 KiB
// in all, so that everything fits in one socket read of a grown buffer.
std::vector<std::size_t> record_sizes() {
  std::vector<std::size_t> sizes;
  const std::size_t cycle[] = {1, 16384, 700, 16383, 5, 9000, 16384, 2};
  for (int round = 0; round < 3; ++round) sizes.insert(sizes.end(), std::begin(cycle), std::end(cycle));
  return sizes;
}

std::size_t total_of(const std::vector<std::size_t>& sizes) {
  std::size_t total = 0;
  for (auto s : sizes) total += s;
  return total;
}

// How the peer ends after its records, and what the read after the last
// byte reports.
enum class Ending { CloseNotify, BareClose, HalfARecord };

struct EndingCase {
  const char* name;
  Ending ending;
  ErrorCode expected;
};

TEST_F(TlsTransportTest, OneSocketReadTakesEverythingAndLaterReadsNeedNoSocket) {
  const EndingCase cases[] = {
      {"close_notify", Ending::CloseNotify, asio::error::eof},
      {"bare close", Ending::BareClose, asio::ssl::error::stream_truncated},
      // The half first, then the end.
      {"half a record", Ending::HalfARecord, asio::ssl::error::stream_truncated},
  };
  const auto sizes = record_sizes();
  const auto bytes = pattern(total_of(sizes), 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslPeer peer(cert, [&](SSL* ssl, int fd, Steps& steps) {
      steps.to_peer.acquire();
      std::size_t at = 0;
      for (auto s : sizes) {
        if (!write_all(ssl, bytes.data() + at, s)) return;
        at += s;
      }
      steps.to_test.release();
      steps.to_peer.acquire();
      if (c.ending == Ending::CloseNotify) SSL_shutdown(ssl);
      if (c.ending == Ending::HalfARecord) {
        const std::uint8_t head[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
        (void)::send(fd, head, sizeof head, MSG_NOSIGNAL);
      }
      ::shutdown(fd, SHUT_WR);
      steps.to_peer.acquire();
    });
    auto tls = connect(peer.port());
    auto& transport = tls.impl().stream;
    const int fd = transport.lowest_layer().native_handle();
    // Room for all of it in the socket, so that the peer's writes all land.
    const int room = 1 << 20;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    peer.steps.to_peer.release();
    peer.steps.to_test.acquire();
    // Every record is in the socket before the first read.
    for (int i = 0; i < 500 && unread_in_socket(fd) < bytes.size(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(unread_in_socket(fd), bytes.size());

    const std::size_t wire = unread_in_socket(fd);
    ASSERT_GT(wire, detail::kTlsReadBytes / 2);
    ASSERT_LE(wire, detail::kTlsReadBytes);

    // A new connection's first socket read fills only its first buffer,
    // which shows it bursts: the next socket read takes everything left.
    std::vector<std::uint8_t> got(bytes.size());
    auto first = on_strand(runtime, tls, read_some(&transport, got.data(), 100));
    ASSERT_FALSE(first.ec) << first.ec.message();
    ASSERT_EQ(first.n, 100u);
    EXPECT_EQ(unread_in_socket(fd), wire - detail::kTlsFirstReadBytes);
    std::size_t at = first.n;
    // The rest in reads of every shape; one of them goes to the socket and
    // empties it (the peer sends nothing more until told).
    const std::size_t shapes[] = {1, 16384, 3, 40000, 17000, 65536};
    for (std::size_t i = 0; at < got.size(); ++i) {
      const std::size_t want = std::min(shapes[i % std::size(shapes)], got.size() - at);
      auto r = on_strand(runtime, tls, read_some(&transport, got.data() + at, want));
      ASSERT_FALSE(r.ec) << r.ec.message() << " at " << at;
      ASSERT_GT(r.n, 0u);
      at += r.n;
      const auto left = unread_in_socket(fd);
      EXPECT_TRUE(left == 0 || left == wire - detail::kTlsFirstReadBytes) << left << " left in the socket at " << at;
    }
    EXPECT_EQ(unread_in_socket(fd), 0u);
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(transport.buffered(), 0u);
    peer.steps.to_peer.release();
    std::uint8_t more[16];
    auto end = on_strand(runtime, tls, read_some(&transport, more, sizeof more));
    EXPECT_EQ(end.ec, c.expected) << end.ec.message();
    EXPECT_EQ(end.n, 0u);
  }
}

// The peer asks for a key update while sending; our answer is a record the
// session makes on its own, between the writes of ours before and after
// it. The peer reads everything with its new keys only if each record left
// in the order it was made.
TEST_F(TlsTransportTest, AKeyUpdateAnsweredWhileReadingLeavesInOrderWithTheWrites) {
  const auto before = pattern(50000, 21);
  const auto after = pattern(70000, 22);
  const auto pushed = pattern(30000, 23);
  std::vector<std::uint8_t> peer_got;
  {
    OpensslPeer peer(cert, [&](SSL* ssl, int, Steps& steps) {
      auto first = read_exactly(ssl, before.size());
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
      if (!write_all(ssl, pushed.data(), pushed.size())) return;
      auto second = read_exactly(ssl, after.size());
      peer_got = first;
      peer_got.insert(peer_got.end(), second.begin(), second.end());
      steps.to_test.release();
      steps.to_peer.acquire();
    });
    auto tls = connect(peer.port());
    auto& transport = tls.impl().stream;
    auto exchange = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto [ec1, n1] = co_await asio::async_write(transport, asio::buffer(before), detail::kTuple);
      if (ec1) co_return std::vector<std::uint8_t>{};
      std::vector<std::uint8_t> got(pushed.size());
      std::size_t at = 0;
      while (at < got.size()) {
        auto [ec, n] = co_await transport.async_read_some(asio::buffer(got.data() + at, got.size() - at), detail::kTuple);
        if (ec) break;
        at += n;
      }
      auto [ec2, n2] = co_await asio::async_write(transport, asio::buffer(after), detail::kTuple);
      (void)ec2;
      (void)n1;
      (void)n2;
      co_return got;
    };
    auto got = on_strand(runtime, tls, exchange());
    EXPECT_TRUE(got == pushed);
    peer.steps.to_test.acquire();
  }
  auto expected = before;
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(peer_got == expected) << peer_got.size() << " bytes reached the peer";
}

// A writer to a peer that never reads: once the kernel's buffers and the
// queue are full the write waits, the queue never holds more than its
// bound and one write's records, and cancelling the write (what a deadline
// does) ends it.
TEST_F(TlsTransportTest, AWriterToAPeerThatNeverReadsStopsAtTheBoundAndEndsWhenCancelled) {
  // Both kernel buffers are pinned: left to grow, the kernel takes megabytes
  // more on its own schedule and the queue drains again after it looked
  // full.
  constexpr int kKernelBuffer = 65536;
  OpensslPeer peer(
      cert, [](SSL*, int, Steps& steps) { steps.to_peer.acquire(); },  // never reads
      kKernelBuffer);
  auto tls = connect(peer.port());
  auto& transport = tls.impl().stream;
  ASSERT_EQ(::setsockopt(transport.next_layer().next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF,
                         &kKernelBuffer, sizeof kKernelBuffer),
            0);
  const auto chunk = pattern(65536, 31);
  struct Outcome {
    std::size_t completed = 0;
    std::size_t most_unsent = 0;
    ErrorCode last;
  };
  std::atomic<std::size_t> completed{0};
  asio::cancellation_signal cancel;
  auto writer = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    for (;;) {
      auto [ec, n] = co_await transport.async_write_some(
          asio::buffer(chunk), asio::bind_cancellation_slot(cancel.slot(), detail::kTuple));
      out.most_unsent = std::max(out.most_unsent, transport.next_layer().unsent());
      if (ec) {
        out.last = ec;
        co_return out;
      }
      (void)n;
      completed.store(++out.completed);
    }
  };
  auto strand = tls.impl().strand;
  auto running = runtime.spawn(asio::co_spawn(strand, writer(), asio::use_awaitable));
  auto unsent = [&] {
    return on_strand(runtime, tls, [](TlsTransport* t) -> asio::awaitable<std::size_t> {
      co_return t->next_layer().unsent();
    }(&transport));
  };
  // Wait until the writes stop completing: the queue is full and stays so.
  const std::size_t queue_records = detail::kWriteBehindBytes + chunk.size() + chunk.size() / 16384 * 64;
  std::size_t seen = completed.load();
  for (int quiet = 0, i = 0; quiet < 10 && i < 2000; ++i) {
    std::this_thread::sleep_for(5ms);
    const std::size_t now = completed.load();
    quiet = now == seen && now > 0 && unsent() >= detail::kWriteBehindBytes ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_FALSE(running.is_finished());
  EXPECT_GE(unsent(), detail::kWriteBehindBytes);
  // A cancellation reaches the write that waits when it comes. The kernel
  // may still take a little now and then (its send buffer grows), letting
  // one write complete and the next start: one that lands in between
  // reaches no write, so it is sent again until the writer ends, as a
  // deadline would end the wait of whichever write is waiting.
  for (int i = 0; i < 1000 && !running.is_finished(); ++i) {
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    std::this_thread::sleep_for(5ms);
  }
  auto out = running.join_blocking().value();
  (void)unsent();  // a round on the strand: every emit posted before has run
  EXPECT_EQ(out.last, asio::error::operation_aborted);
  EXPECT_GT(out.completed, 0u);
  EXPECT_LE(out.most_unsent, queue_records);
}

}  // namespace
}  // namespace tls_transport_test
}  // namespace vpntolvek::net
