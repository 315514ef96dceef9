/*
 * Runs a scripted server whose connections all behave in one chosen way, and counts what happens
 * on them. Starting it loads the certificate, binds the listener and spawns an accept loop; that
 * loop gives a connection its own task on the connection's strand, or handles it in place when the
 * behaviour never waits. With TLS the task completes the handshake before the same behaviour runs.
 * The origin object and its tasks share one state: counters are atomic, while the lists of tasks
 * and held streams and the stop flag are under a mutex. Destruction sets the flag, aborts the
 * tasks and drops the held streams.
 */
#include "test_origin.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_server.hpp"

namespace vpntolvek::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
const async::Clock& clock_() { return async::real_clock(); }
// Operations without a deadline run in place on the connection's strand.
async::SteadyTime forever() { return async::deadline_after(clock_(), async::Duration::max()); }
}  // namespace

std::optional<OriginKind> origin_kind_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, OriginKind> kNames[] = {
      {"echo", OriginKind::Echo},
      {"sink", OriginKind::Sink},
      {"source", OriginKind::Source},
      {"never-reader", OriginKind::NeverReader},
      {"half-closer", OriginKind::HalfCloser},
      {"rst", OriginKind::Reset},
  };
  for (const auto& [text, kind] : kNames) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

// Shared by the origin and each of its tasks, so a task still unwinding after the origin is gone
// finds valid options and counters. The runtime is only a raw pointer and must outlive the accept
// loop, which spawns on it.
struct TestOrigin::State {
  async::Runtime* runtime = nullptr;
  OriginOptions options;
  std::optional<net::TcpListener> listener;
  std::optional<net::TlsServerContext> tls;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> handshakes_failed{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> ended{0};
  std::mutex mutex;
  std::optional<async::AbortHandle> acceptor;
  std::vector<async::AbortHandle> connections;
  std::vector<std::variant<net::TcpStream, net::TlsStream>> held;  // never-readers
  // Set once, by the destructor. Code that stores a connection checks it under the mutex, so one
  // that arrives after the destructor's sweep is not kept.
  bool stopped = false;
};

namespace {

using State = TestOrigin::State;

template <class Stream>
void shut_output(Stream& s) {
  if constexpr (std::is_same_v<Stream, net::TcpStream>) {
    (void)s.shutdown_write();
  } else {
    s.shutdown_write();
  }
}

// Reads to the end; echoes what it reads when `echo`.
template <class Stream>
asio::awaitable<void> read_on(State& state, Stream& s, bool echo) {
  // A read_size of 0 is raised to 1, as a read into an empty buffer could make no progress.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(state.options.read_size, 1));
  for (;;) {
    auto n = co_await s.read_some(buf, clock_(), forever());
    if (!n) {
      // Only an orderly end by the peer counts as ended; a reset or another error stops the loop
      // without being counted.
      if (n.error().kind() == decltype(n.error().kind())::Closed) ++state.ended;
      co_return;
    }
    // Counted before the pause and the echo, so bytes_in can run ahead of bytes_out on a slow
    // echo.
    state.bytes_in += *n;
    if (state.options.read_pause.count() > 0) co_await async::sleep(clock_(), state.options.read_pause);
    if (!echo) continue;
    auto w = co_await s.write_all({buf.data(), *n}, clock_(), forever());
    if (!w) co_return;
    state.bytes_out += *n;
  }
}

template <class Stream>
asio::awaitable<void> behave(std::shared_ptr<State> state, Stream s) {
  switch (state->options.kind) {
    case OriginKind::Echo:
      co_await read_on(*state, s, true);
      break;
    case OriginKind::Sink:
      co_await read_on(*state, s, false);
      break;
    case OriginKind::Source: {
      std::vector<std::uint8_t> chunk(65'536);
      std::size_t left = state->options.source_bytes;
      std::uint64_t at = 0;
      while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        // The byte depends only on its offset in the whole stream, so chunk borders leave no mark:
        // offset 0 gives 0 and offset 1 gives 187, however the data is split.
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(((at + i) * 2654435761u) >> 13);
        auto w = co_await s.write_all({chunk.data(), n}, clock_(), forever());
        if (!w) co_return;
        state->bytes_out += n;
        left -= n;
        at += n;
      }
      shut_output(s);
      // Reading on until the client ends keeps the connection open after the last byte. Closing
      // TCP with unread input can cause a reset, which may cost the client the tail of the data.
      co_await read_on(*state, s, false);
      break;
    }
    case OriginKind::HalfCloser:
      shut_output(s);
      co_await read_on(*state, s, false);
      break;
    case OriginKind::NeverReader: {
      std::lock_guard lock(state->mutex);
      // Moving the stream into the state keeps it open after this coroutine returns; once stopped,
      // it is left to close with the coroutine.
      if (!state->stopped) state->held.emplace_back(std::move(s));
      break;
    }
    case OriginKind::Reset:
      if constexpr (std::is_same_v<Stream, net::TcpStream>) {
        s.close(true);
      } else {
        s.close();
      }
      break;
  }
}

asio::awaitable<void> serve_tls(std::shared_ptr<State> state, net::TcpStream tcp) {
  // The limit also covers a client that connects and then says nothing: after 5 s it counts as a
  // failed handshake. It was already counted in accepted.
  auto tls = co_await net::tls_accept(std::move(tcp), *state->tls, clock_(), async::deadline_after(clock_(), 5s));
  if (!tls) {
    ++state->handshakes_failed;
    co_return;
  }
  co_await behave(state, std::move(*tls));
}

// A task spawned while the origin is being destroyed may get here after the destructor has aborted
// the list, so it is aborted at once instead of stored.
void keep(State& state, async::AbortHandle handle) {
  std::lock_guard lock(state.mutex);
  if (state.stopped) {
    handle.abort();
    return;
  }
  // Ended connections leave: an origin serving thousands holds only the live ones.
  std::erase_if(state.connections, [](const async::AbortHandle& c) { return c.is_finished(); });
  state.connections.push_back(std::move(handle));
}

asio::awaitable<void> accept_all(std::shared_ptr<State> state) {
  for (;;) {
    auto s = co_await state->listener->accept(clock_(), forever());
    if (!s) co_return;
    ++state->accepted;
    if (state->tls) {
      // Read before the stream is moved into the task: the order in which call arguments are
      // evaluated is not fixed, so asking within the same call could reach a moved-from stream.
      auto strand = s->strand();
      keep(*state, state->runtime->spawn_on(strand, serve_tls(state, std::move(*s))).abort_handle());
      continue;
    }
    // For these kinds behave() never suspends, so awaiting it here does not hold up the next
    // accept. TLS connections always take a task, because the handshake waits on the client.
    if (state->options.kind == OriginKind::NeverReader || state->options.kind == OriginKind::Reset) {
      co_await behave(state, std::move(*s));  // nothing to wait for
      continue;
    }
    auto strand = s->strand();
    keep(*state, state->runtime->spawn_on(strand, behave(state, std::move(*s))).abort_handle());
  }
}

}  // namespace

asio::awaitable<std::expected<TestOrigin, std::string>> TestOrigin::start(async::Runtime& runtime,
                                                                          OriginOptions options) {
  auto state = std::make_shared<State>();
  state->runtime = &runtime;
  if (options.tls) {
    auto context = net::TlsServerContext::create(options.tls->cert, options.tls->key);
    if (!context) co_return std::unexpected("origin certificate: " + context.error().message());
    state->tls.emplace(std::move(*context));
  }
  auto listener = co_await net::TcpListener::bind(options.ip, options.port);
  if (!listener) co_return std::unexpected("origin listener: " + listener.error().message());
  state->listener.emplace(std::move(*listener));
  // Moved only after the certificate, address and port have been used, and before the accept loop
  // starts, since that loop and its connections read the options.
  state->options = std::move(options);
  state->acceptor.emplace(runtime.spawn(accept_all(state)).abort_handle());
  co_return TestOrigin(std::move(state));
}

TestOrigin::TestOrigin(std::shared_ptr<State> state) : state_(std::move(state)) {}
TestOrigin::TestOrigin(TestOrigin&&) noexcept = default;
TestOrigin& TestOrigin::operator=(TestOrigin&&) noexcept = default;

// A moved-from origin has no state and nothing to stop. Otherwise the accept loop must be aborted,
// because it holds its own reference to the state and would keep the listener open.
TestOrigin::~TestOrigin() {
  if (!state_) return;
  // Declared before the lock, so it is destroyed after the lock is released and the streams close
  // outside the mutex.
  std::vector<std::variant<net::TcpStream, net::TlsStream>> held;
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  if (state_->acceptor) state_->acceptor->abort();
  for (auto& c : state_->connections) c.abort();
  held.swap(state_->held);
}

// Asks the listener and not the options, where the port may be 0 for any free one.
std::uint16_t TestOrigin::port() const { return state_->listener->port(); }

// Each counter is loaded separately, so a reading taken during traffic can mix moments; compare
// them once the connection has finished.
OriginCounters TestOrigin::counters() const {
  return OriginCounters{state_->accepted, state_->handshakes_failed, state_->bytes_in, state_->bytes_out,
                        state_->ended};
}

}  // namespace vpntolvek::testing
