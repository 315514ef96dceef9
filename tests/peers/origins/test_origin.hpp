#pragma once
// Origins for data-plane tests and benches: a listener whose every connection
// behaves one way, over TCP or over TLS with a certificate of the test CA.
//
//   OriginOptions options{.kind = OriginKind::Echo};  // named: g++ 12 frees a temporary argument twice
//   auto origin = (co_await TestOrigin::start(runtime, std::move(options))).value();
//   manager.to(origin.port());  ...  origin.counters().bytes_in
//
// - Echo: sends back what it reads, until the end of the stream.
// - Sink: reads everything and counts it.
// - Source: sends `source_bytes` (a fixed pattern), ends its output, reads on.
// - NeverReader: holds the connection and never reads (no task per
//   connection: a bench holding thousands measures the streams, not this).
// - HalfCloser: ends its output at once, then reads everything.
// - Reset: closes every connection with a reset as soon as it arrives.
// A TLS origin does the handshake first (5 s); a failed handshake is counted.
// Destroying the origin closes the listener and every connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "test_ca.hpp"
#include "vpntolvek/async/runtime.hpp"

namespace vpntolvek::testing {

enum class OriginKind { Echo, Sink, Source, NeverReader, HalfCloser, Reset };

// "echo", "sink", "source", "never-reader", "half-closer", "rst".
std::optional<OriginKind> origin_kind_from_name(std::string_view name);

struct OriginOptions {
  OriginKind kind = OriginKind::Echo;
  std::optional<IssuedCertificate> tls = std::nullopt;  // TLS with this certificate
  std::size_t source_bytes = 1 << 20;
  // A slow reader (echo and sink): each read takes at most `read_size`
  // bytes and is followed by `read_pause`.
  std::size_t read_size = 65'536;
  std::chrono::milliseconds read_pause{0};
  std::string ip = "127.0.0.1";  // another address only inside a test's namespace
  std::uint16_t port = 0;        // 0: any free port
};

struct OriginCounters {
  std::uint64_t accepted = 0;
  std::uint64_t handshakes_failed = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t ended = 0;  // connections whose peer ended its output
};

class TestOrigin {
 public:
  static boost::asio::awaitable<std::expected<TestOrigin, std::string>> start(async::Runtime& runtime,
                                                                              OriginOptions options);
  TestOrigin(TestOrigin&&) noexcept;
  TestOrigin& operator=(TestOrigin&&) noexcept;
  ~TestOrigin();

  std::uint16_t port() const;
  OriginCounters counters() const;

  struct State;

 private:
  explicit TestOrigin(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::testing
