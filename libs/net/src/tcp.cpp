/*
 * Connects, accepts, reads and writes TCP streams for coroutines. The waiting calls pass a small
 * *_op coroutine to on_strand with a deadline; the outer failure of its result becomes TimedOut
 * and the inner result is the operation's own. The try_ calls use the socket directly, without a
 * hop to its strand, and return 0 when nothing can move at once. Reads also keep the readiness
 * state behind when_readable up to date: begin_read clears it before a read, and read_drained
 * starts a new watch after a read that emptied the socket.
 */
#include "vpntolvek/net/tcp.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "detail/tcp_impl.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::net {

namespace {

using detail::ErrorCode;
using tcp = asio::ip::tcp;

TcpError with_cause(TcpErrorKind kind, const ErrorCode& ec) {
  return TcpError::wrapping(kind, base::Error(detail::describe(ec)));
}

using ResolveAnswer = std::pair<ErrorCode, std::vector<tcp::endpoint>>;

// Runs on its own: a resolution that outlives the caller's deadline ends
// later and its answer is dropped.
asio::awaitable<void> resolve_into(std::string host, std::uint16_t port, async::OneshotSender<ResolveAnswer> reply) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), detail::kTuple);
  detail::throw_if_aborted(ec);
  std::vector<tcp::endpoint> endpoints;
  if (!ec) {
    // The resolver's order is kept, and connect_tcp tries the addresses in that order.
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // A failed lookup is sent as an answer too, so the waiting side learns of it at once rather than
  // at its deadline.
  reply.send(ResolveAnswer{ec, std::move(endpoints)});
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, TcpError>> resolve(const detail::Strand& strand,
                                                                            const std::string& host,
                                                                            std::uint16_t port,
                                                                            const async::Clock& clock,
                                                                            async::SteadyTime deadline) {
  ErrorCode parse_ec;
  // A host that is already an IP address skips the lookup and gives exactly one endpoint, so it
  // cannot fail as Resolve or use up the deadline here.
  auto literal = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto [tx, rx] = async::Oneshot<ResolveAnswer>::create();
  // Spawned apart from this coroutine, because the lookup may go on after the deadline. It
  // therefore takes its own copies of host and port and holds nothing that belongs to this frame.
  asio::co_spawn(strand, resolve_into(host, port, std::move(tx)), asio::detached);
  auto answer = co_await async::timeout_at(clock, deadline, rx.recv());
  CO_RETURN_IF_ERROR(answer, TcpError(TcpErrorKind::TimedOut));
  // Covers a sender that went away without answering, a failed lookup and an empty list. The test
  // for an answer must come first, as the other two look inside it. Callers can thus count on at
  // least one endpoint.
  if (!*answer || (*answer)->first || (*answer)->second.empty()) {
    co_return std::unexpected(TcpError(TcpErrorKind::Resolve));
  }
  co_return std::move((*answer)->second);
}

asio::awaitable<ErrorCode> connect_one(tcp::socket* socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket->async_connect(endpoint, detail::kTuple);
  detail::throw_if_aborted(ec);
  co_return ec;
}

// The socket must be open already, since options are set on its descriptor. Errors are dropped: an
// option that cannot be set does not stop the connection.
void apply_options(tcp::socket& socket, const TcpOptions& options) {
  ErrorCode ignored;
  if (options.no_delay) socket.set_option(tcp::no_delay(true), ignored);
  if (options.user_timeout) {
    using UserTimeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
    // The option is an int, so longer times are capped at its maximum. The floor of 1 matters
    // because 0 tells the kernel to use its default: a timeout of 0 becomes 1 ms here, not the
    // default.
    auto ms = std::clamp<std::chrono::milliseconds::rep>(options.user_timeout->count(), 1,
                                                         std::numeric_limits<int>::max());
    socket.set_option(UserTimeout(static_cast<int>(ms)), ignored);
  }
}

// Completes as soon as some bytes are there, so n may be less than the room offered. The peer's
// orderly end is the error Closed, not a count of 0.
asio::awaitable<std::expected<std::size_t, TcpError>> read_op(tcp::socket* socket, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await socket->async_read_some(asio::buffer(into.data(), into.size()), detail::kTuple);
  detail::throw_if_aborted(ec);
  if (ec == asio::error::eof) co_return std::unexpected(TcpError(TcpErrorKind::Closed));
  if (ec) co_return std::unexpected(detail::io_error(ec));
  co_return n;
}

// async_write repeats partial sends until all the bytes are taken or an error comes. After an
// error the caller is not told how many went out.
asio::awaitable<std::expected<void, TcpError>> write_op(tcp::socket* socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()), detail::kTuple);
  detail::throw_if_aborted(ec);
  (void)n;
  if (ec) co_return std::unexpected(detail::io_error(ec));
  co_return std::expected<void, TcpError>();
}

// The buffers of a gathered write as the socket takes them; `pieces` must
// outlive the result.
std::vector<asio::const_buffer> as_buffers(std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<asio::const_buffer> out;
  out.reserve(pieces.size());
  // Only pointers and lengths are copied, so the bytes themselves must stay in place until the
  // write is done.
  for (const auto& piece : pieces) out.emplace_back(piece.data(), piece.size());
  return out;
}

// The buffer list is taken by value so that it lives in the coroutine's frame for the whole write;
// the bytes it points at remain the caller's to keep.
asio::awaitable<std::expected<void, TcpError>> write_gathered_op(tcp::socket* socket,
                                                                 std::vector<asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(*socket, buffers, detail::kTuple);
  detail::throw_if_aborted(ec);
  (void)n;
  if (ec) co_return std::unexpected(detail::io_error(ec));
  co_return std::expected<void, TcpError>();
}

}  // namespace

namespace detail {

std::optional<SocketAddress> to_address(const tcp::endpoint& ep) {
  auto address = ep.address();
  // A v4 peer on a v6 socket appears as a mapped v6 address. It is turned back first so that the
  // text is the usual v4 form and the loopback test works, as a mapped loopback address does not
  // count as loopback in v6 form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return SocketAddress{address.to_string(), ep.port(), address.is_loopback()};
}

TcpError io_error(const ErrorCode& ec) {
  if (ec == asio::error::eof) return TcpError(TcpErrorKind::Closed);
  return with_cause(TcpErrorKind::Io, ec);
}

}  // namespace detail

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

// The memory behind into must stay valid until this returns, since the read writes straight into
// it.
asio::awaitable<std::expected<std::size_t, TcpError>> TcpStream::read_some(std::span<std::uint8_t> into,
                                                                           const async::Clock& clock,
                                                                           async::SteadyTime deadline) {
  // Cleared before the read and not after it: a signal for bytes that arrive during the read would
  // otherwise be wiped and a waiter could miss them.
  detail::begin_read(*impl_->readiness);
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline, read_op(&impl_->socket, into));
  CO_RETURN_IF_ERROR(r, TcpError(TcpErrorKind::TimedOut));
  co_return std::move(*r);
}

// After TimedOut or an I/O error part of the bytes may already be sent, so repeating the call with
// the same bytes could send that part twice.
asio::awaitable<std::expected<void, TcpError>> TcpStream::write_all(std::span<const std::uint8_t> bytes,
                                                                    const async::Clock& clock,
                                                                    async::SteadyTime deadline) {
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline, write_op(&impl_->socket, bytes));
  CO_RETURN_IF_ERROR(r, TcpError(TcpErrorKind::TimedOut));
  co_return std::move(*r);
}

namespace {
// The socket's own calls answer at once instead of waiting (asio keeps the
// mode, so asking costs no system call); its asynchronous operations work
// the same either way.
void answer_at_once(asio::ip::tcp::socket& socket) {
  if (socket.non_blocking()) return;
  ErrorCode ignored;
  socket.non_blocking(true, ignored);
}

// What a call that must not wait moved: would-block is no failure, only nothing moved.
std::expected<std::size_t, TcpError> moved_at_once(std::size_t n, const ErrorCode& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) return std::unexpected(detail::io_error(ec));
  return n;
}
}  // namespace

std::expected<std::size_t, TcpError> TcpStream::try_read_some(std::span<std::uint8_t> into) {
  // Returns before begin_read, so a call that can read nothing leaves the readiness state alone.
  if (into.empty()) return 0;
  detail::begin_read(*impl_->readiness);
  answer_at_once(impl_->socket);
  ErrorCode ec;
  const std::size_t n = impl_->socket.receive(asio::buffer(into.data(), into.size()), 0, ec);
  // Finding nothing, or less than it asked for, the read has drained the
  // socket: it was the look at it.
  if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && n > 0 && n < into.size())) {
    // A read that fills its room skips this, since more bytes may be waiting. With room for 4096,
    // getting 1000 starts the watch, while getting 4096 leaves the next look to ask the socket.
    detail::read_drained(impl_->readiness, &impl_->socket);
  }
  return moved_at_once(n, ec);
}

// May take only the first part of the bytes. The caller must keep the rest and offer it again from
// the returned offset; 0 for a non-empty input means the socket has no room now.
std::expected<std::size_t, TcpError> TcpStream::try_write_some(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  answer_at_once(impl_->socket);
  ErrorCode ec;
  const std::size_t n = impl_->socket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  return moved_at_once(n, ec);
}

std::expected<std::size_t, TcpError> TcpStream::try_write_gathered(
    std::span<const std::span<const std::uint8_t>> pieces) {
  // On the stack: this is the path of every relayed burst.
  std::array<asio::const_buffer, kMaxGatheredPieces> buffers;
  // Empty pieces take no slot, and filling stops once kMaxGatheredPieces are in place. What was
  // left out is simply missing from the returned count, so the caller treats it like any partial
  // write.
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (count == buffers.size()) break;
    if (!piece.empty()) buffers[count++] = asio::const_buffer(piece.data(), piece.size());
  }
  // With no pieces, or only empty ones, the socket is not touched. A 0 from here means nothing to
  // send, not a full socket.
  if (count == 0) return 0;
  answer_at_once(impl_->socket);
  ErrorCode ec;
  const std::size_t n = impl_->socket.send(std::span<const asio::const_buffer>(buffers.data(), count), 0, ec);
  return moved_at_once(n, ec);
}

// Takes any number of pieces, unlike try_write_gathered, because the list is built on the heap.
// The bytes of every piece must stay valid until the write ends.
asio::awaitable<std::expected<void, TcpError>> TcpStream::write_all_gathered(
    std::span<const std::span<const std::uint8_t>> pieces, const async::Clock& clock, async::SteadyTime deadline) {
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline,
                                      write_gathered_op(&impl_->socket, as_buffers(pieces)));
  CO_RETURN_IF_ERROR(r, TcpError(TcpErrorKind::TimedOut));
  co_return std::move(*r);
}

// Ends only the sending side: the peer sees the end of the stream after the bytes already written,
// while this side can go on reading.
std::expected<void, TcpError> TcpStream::shutdown_write() {
  ErrorCode ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return std::unexpected(with_cause(TcpErrorKind::Io, ec));
  return {};
}

void TcpStream::close(bool reset) {
  ErrorCode ignored;
  // Lingering for 0 seconds makes the close drop unsent bytes and send a reset instead of an
  // orderly end. It must be set before the close, while the socket still has a descriptor.
  if (reset) impl_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  impl_->socket.close(ignored);
}

std::optional<SocketAddress> TcpStream::peer_address() const {
  ErrorCode ec;
  auto ep = impl_->socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return detail::to_address(ep);
}

asio::any_io_executor TcpStream::strand() const { return impl_->strand; }

async::Branch when_readable(TcpStream& stream) {
  // The empty function means that no bytes are held above the socket, so the socket alone decides.
  // The branch keeps a raw pointer to the socket, so the stream must stay alive while the branch
  // is in use.
  return detail::readable_branch(stream.impl_->readiness, &stream.impl_->socket, {});
}

std::optional<SocketAddress> TcpStream::local_address() const {
  ErrorCode ec;
  auto ep = impl_->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return detail::to_address(ep);
}

asio::awaitable<std::expected<TcpStream, TcpError>> connect_tcp(std::string host, std::uint16_t port,
                                                                TcpOptions options, const async::Clock& clock,
                                                                async::SteadyTime deadline) {
  // Two statements: g++ 12 miscompiles a co_await inside a conditional expression.
  auto strand = co_await detail::new_strand();
  if (options.on_caller_strand) strand = co_await detail::caller_strand();
  auto endpoints = co_await resolve(strand, host, port, clock, deadline);
  CO_RETURN_IF_ERROR(endpoints);
  ErrorCode last;
  // All attempts share one deadline, so an address that does not answer uses up the time of those
  // after it. A refused address moves on to the next; a timeout ends the whole call.
  for (const auto& endpoint : *endpoints) {
    // Each attempt gets its own socket, because the addresses may be of different families and a
    // socket is opened for one of them.
    auto impl = std::make_unique<TcpStream::Impl>(strand);
    ErrorCode ec;
    impl->socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Between open and connect: earlier there is no descriptor to set options on, and this way
    // they are in place when the connection starts.
    apply_options(impl->socket, options);
    auto r = co_await detail::on_strand(strand, clock, deadline, connect_one(&impl->socket, endpoint));
    CO_RETURN_IF_ERROR(r, TcpError(TcpErrorKind::TimedOut));
    if (!*r) co_return TcpStream(std::move(impl));
    last = *r;
  }
  // Only the last failure is reported. It is always set here, since resolve does not return an
  // empty list and each failed round stores its error.
  co_return std::unexpected(with_cause(TcpErrorKind::Connect, last));
}

struct TcpListener::Impl {
  explicit Impl(detail::Strand s) : strand(s), acceptor(s) {}
  detail::Strand strand;
  tcp::acceptor acceptor;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
// As with the moves above, this must stand after the definition of Impl, which unique_ptr needs in
// full to delete it.
TcpListener::~TcpListener() = default;

// Takes an IP address as text, not a host name: anything else fails as Bind before a socket is
// opened.
asio::awaitable<std::expected<TcpListener, TcpError>> TcpListener::bind(std::string ip, std::uint16_t port) {
  auto strand = co_await detail::new_strand();
  ErrorCode ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) co_return std::unexpected(with_cause(TcpErrorKind::Bind, ec));
  auto impl = std::unique_ptr<Impl>(new Impl(strand));
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it left ec clear, so the first error is the one reported.
  // Address reuse must be set before bind, which is the step it affects.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(with_cause(TcpErrorKind::Bind, ec));
  co_return TcpListener(std::move(impl));
}

// After binding to port 0 this tells which port the system chose. A result of 0 means that the
// local address could not be read.
std::uint16_t TcpListener::port() const {
  ErrorCode ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
// Accept into a socket of its own strand. A cancelled accept_op takes no
// connection: the kernel keeps it in the backlog.
asio::awaitable<std::expected<TcpStream, TcpError>> accept_op(tcp::acceptor* acceptor, detail::Strand strand) {
  // A new strand over the same underlying executor: accepted connections can then run side by side
  // instead of queueing behind each other and the listener.
  auto impl = std::make_unique<TcpStream::Impl>(asio::make_strand(strand.get_inner_executor()));
  auto [ec] = co_await acceptor->async_accept(impl->socket, detail::kTuple);
  detail::throw_if_aborted(ec);
  if (ec) co_return std::unexpected(with_cause(TcpErrorKind::Io, ec));
  ErrorCode ignored;
  impl->socket.set_option(tcp::no_delay(true), ignored);
  co_return TcpStream(std::move(impl));
}
}  // namespace

// A timeout ends only this wait. The acceptor stays open, and a later call can take connections
// that arrived in between.
asio::awaitable<std::expected<TcpStream, TcpError>> TcpListener::accept(const async::Clock& clock,
                                                                        async::SteadyTime deadline) {
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline, accept_op(&impl_->acceptor, impl_->strand));
  CO_RETURN_IF_ERROR(r, TcpError(TcpErrorKind::TimedOut));
  co_return std::move(*r);
}

}  // namespace vpntolvek::net
