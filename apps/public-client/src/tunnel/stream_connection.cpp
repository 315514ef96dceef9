/*
 * Carries a stream's bytes over either a TCP connection or a TLS session, held in one variant, and
 * gives the pumps the same kinds of result for both. Errors become text, except that a read's
 * Closed error becomes a count of 0, the end of input. The waiting reads and writes ask for the
 * longest possible deadline, so a caller that must stop one cancels it. The non-waiting ones serve
 * TCP alone, so callers rule out TLS before they use the result.
 */
#include "tunnel/stream_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::tunnel {

namespace {

// The innermost cause is the system's own text ("Connection reset by peer").
template <class E>
std::string error_text(const E& e) {
  if (auto cause = e.cause()) return cause->message();
  return e.message();
}

}  // namespace

boost::asio::any_io_executor StreamConnection::strand() const {
  return std::visit([](const auto& s) { return s.strand(); }, stream_);
}

bool StreamConnection::runs_here() const {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  const auto executor = strand();
  // target() matches the stored executor's exact type and gives null for another one. The answer
  // is then false, and a caller such as hold() queues its data instead of touching the connection
  // from outside its strand.
  const auto* own = executor.target<Strand>();
  return own != nullptr && own->running_in_this_thread();
}

async::Branch StreamConnection::readable() {
  return std::visit([](auto& s) { return when_readable(s); }, stream_);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> StreamConnection::read_some(
    std::span<std::uint8_t> into, const async::Clock& clock) {
  const auto deadline = async::deadline_after(clock, async::Duration::max());
  if (auto* tcp = std::get_if<net::TcpStream>(&stream_)) {
    auto r = co_await tcp->read_some(into, clock, deadline);
    if (r) co_return *r;
    if (r.error().kind() == net::TcpErrorKind::Closed) co_return std::size_t{0};
    co_return std::unexpected(error_text(r.error()));
  }
  auto& tls = std::get<net::TlsStream>(stream_);
  auto r = co_await tls.read_some(into, clock, deadline);
  if (r) co_return *r;
  if (r.error().kind() == net::TlsErrorKind::Closed) co_return std::size_t{0};
  co_return std::unexpected(error_text(r.error()));
}

std::optional<std::expected<std::size_t, std::string>> StreamConnection::try_read_some(
    std::span<std::uint8_t> into) {
  auto* tcp = std::get_if<net::TcpStream>(&stream_);
  if (tcp == nullptr) return std::nullopt;
  auto r = tcp->try_read_some(into);
  // A count of 0 from the TCP read means that nothing has arrived yet, but to this method's caller
  // 0 is the end of input. It therefore becomes nullopt, and only Closed becomes 0; mixing the two
  // would end a live stream.
  if (r && *r == 0) return std::nullopt;
  if (r) return *r;
  if (r.error().kind() == net::TcpErrorKind::Closed) return std::size_t{0};
  return std::unexpected(error_text(r.error()));
}

// The bytes are viewed, not copied, so the caller keeps them in place until the awaited write
// ends.
boost::asio::awaitable<std::expected<void, std::string>> StreamConnection::write_all(
    std::span<const std::uint8_t> bytes, const async::Clock& clock) {
  const auto deadline = async::deadline_after(clock, async::Duration::max());
  if (auto* tcp = std::get_if<net::TcpStream>(&stream_)) {
    // What the kernel takes at once needs no trip through the event loop;
    // only the rest waits for room.
    auto taken = tcp->try_write_some(bytes);
    CO_RETURN_IF_ERROR(taken, error_text(taken.error()));
    bytes = bytes.subspan(*taken);
    if (bytes.empty()) co_return std::expected<void, std::string>();
    auto r = co_await tcp->write_all(bytes, clock, deadline);
    if (r) co_return std::expected<void, std::string>();
    co_return std::unexpected(error_text(r.error()));
  }
  auto& tls = std::get<net::TlsStream>(stream_);
  auto r = co_await tls.write_all(bytes, clock, deadline);
  if (r) co_return std::expected<void, std::string>();
  co_return std::unexpected(error_text(r.error()));
}

boost::asio::awaitable<std::expected<void, std::string>> StreamConnection::write_all(
    std::span<const std::span<const std::uint8_t>> pieces, const async::Clock& clock) {
  // A single piece needs no joining, which over TLS spares it the copy made below.
  if (pieces.size() == 1) co_return co_await write_all(pieces.front(), clock);
  const auto deadline = async::deadline_after(clock, async::Duration::max());
  if (auto* tcp = std::get_if<net::TcpStream>(&stream_)) {
    auto taken = tcp->try_write_gathered(pieces);
    CO_RETURN_IF_ERROR(taken, error_text(taken.error()));
    std::size_t skip = *taken;
    // Drops the pieces that went out whole. With pieces of 100, 200 and 300 bytes and 250 taken,
    // the first goes and skip falls to 150, which is less than 200, so the rest starts at byte 150
    // of the second. The >= also drops a piece that ended exactly where the send stopped.
    while (!pieces.empty() && skip >= pieces.front().size()) {
      skip -= pieces.front().size();
      pieces = pieces.subspan(1);
    }
    if (pieces.empty()) co_return std::expected<void, std::string>();
    // The kernel had no room for everything: only the rest waits, from
    // where the send stopped.
    std::vector<std::span<const std::uint8_t>> rest(pieces.begin(), pieces.end());
    rest.front() = rest.front().subspan(skip);
    auto r = co_await tcp->write_all_gathered(rest, clock, deadline);
    if (r) co_return std::expected<void, std::string>();
    co_return std::unexpected(error_text(r.error()));
  }
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<std::uint8_t> joined;
  joined.reserve(total);
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  auto& tls = std::get<net::TlsStream>(stream_);
  auto r = co_await tls.write_all(joined, clock, deadline);
  if (r) co_return std::expected<void, std::string>();
  co_return std::unexpected(error_text(r.error()));
}

std::optional<std::expected<std::size_t, std::string>> StreamConnection::try_write(
    std::span<const std::span<const std::uint8_t>> pieces) {
  auto* tcp = std::get_if<net::TcpStream>(&stream_);
  if (tcp == nullptr) return std::nullopt;
  auto taken = tcp->try_write_gathered(pieces);
  if (!taken) return std::unexpected(error_text(taken.error()));
  // The count may end in the middle of a piece. The caller has to send what is left before
  // anything newer, or the stream's bytes would go out of order.
  return *taken;
}

void StreamConnection::shutdown_write() {
  if (auto* tcp = std::get_if<net::TcpStream>(&stream_)) {
    (void)tcp->shutdown_write();
    return;
  }
  std::get<net::TlsStream>(stream_).shutdown_write();
}

void StreamConnection::close(bool reset) {
  if (auto* tcp = std::get_if<net::TcpStream>(&stream_)) {
    tcp->close(reset);
    return;
  }
  // A TLS session is closed the same way whatever `reset` says.
  std::get<net::TlsStream>(stream_).close();
}

}  // namespace vpntolvek::tunnel
