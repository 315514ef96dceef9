/*
 * Sends one exit request to a server on a Unix socket and checks its answer, within the caller's
 * deadline. The order matters: connect, pin the peer process, compare its pid, user and session
 * with the expected ones, and only then send. Each failing step returns its own kind, so a caller
 * can tell a missing server from a wrong one or from a lost answer. The socket is non-blocking,
 * and the waiting is done in wait_ready.
 */
#include "vpntolvek/platform/exit_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "pinned_peer.hpp"
#include "vpntolvek/platform/peer_identity.hpp"

namespace vpntolvek::platform {
namespace {

using Kind = ExitExchangeFailure;
// The longest single poll, so time_left is asked again about every 20 ms.
constexpr std::chrono::milliseconds kSlice{20};

std::unexpected<ExitExchangeError> failed(Kind kind, std::optional<SystemError> reason = std::nullopt) {
  return std::unexpected(ExitExchangeError{kind, std::move(reason)});
}

// Waits for `events` on `fd` until the caller's deadline: true when ready.
std::expected<bool, SystemError> wait_ready(int fd, short events, const ExitExchangeRequest& request) {
  while (true) {
    const auto left = request.time_left();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto slice = std::min<std::chrono::nanoseconds>(left, kSlice);
    pollfd p{fd, events, 0};
    // A rest below a millisecond truncates to 0, which would make poll return at once and the loop
    // spin. With 300 microseconds left it waits 1 ms.
    const int ms = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError::last());
    if (n > 0) return true;
  }
}

}  // namespace

std::expected<void, ExitExchangeError> exchange_exit_request(const ExitExchangeRequest& request) {
  if (request.time_left() <= std::chrono::nanoseconds::zero()) return failed(Kind::DeadlineElapsed);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = request.socket.native();
  // One byte of sun_path stays free for the closing NUL, which the zeroed address already holds.
  // An embedded NUL would cut the path.
  if (text.empty() || text.size() >= sizeof address.sun_path || text.find('\0') != std::string::npos) {
    return failed(Kind::ConnectFailed, SystemError::from_errno(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  detail::Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failed(Kind::ConnectFailed, SystemError::last());
  // Never waited for: a full backlog is EAGAIN at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    // No file, or a file nobody listens on: both mean that no server is running.
    if (code == ENOENT || code == ECONNREFUSED) return failed(Kind::NotFound, SystemError::from_errno(code));
    return failed(Kind::ConnectFailed, SystemError::from_errno(code));
  }

  // The server must be the process the name promises, before anything is sent.
  auto pinned = detail::pin_peer(fd.get());
  if (!pinned) {
    if (pinned.error().kind == PeerIdentityError::Kind::System) {
      return failed(Kind::ServerQueryFailed, pinned.error().error);
    }
    return failed(Kind::IdentityMismatch);
  }
  auto session = process_audit_session(static_cast<std::uint32_t>(pinned->cred.pid));
  if (!session) {
    // A failed lookup may just mean that the peer died meanwhile, which counts as a mismatch and
    // not as a system error.
    if (detail::exited(pinned->pidfd.get())) return failed(Kind::IdentityMismatch);
    return failed(Kind::ServerQueryFailed, session.error());
  }
  // The session was looked up by pid, and a pid can be reused. If the pinned process is still
  // alive now, the number was its own during the lookup.
  if (detail::exited(pinned->pidfd.get())) return failed(Kind::IdentityMismatch);
  if (pinned->cred.pid != request.server_pid || pinned->cred.uid != request.server_uid ||
      *session != request.server_session) {
    return failed(Kind::IdentityMismatch);
  }

  auto writable = wait_ready(fd.get(), POLLOUT, request);
  if (!writable) return failed(Kind::WriteFailed, writable.error());
  if (!*writable) return failed(Kind::DeadlineElapsed);
  // SOCK_SEQPACKET keeps message borders, so the request goes out as one record.
  const ssize_t sent = ::send(fd.get(), request.request.data(), request.request.size(), MSG_NOSIGNAL);
  if (sent < 0) return failed(Kind::WriteFailed, SystemError::last());
  if (static_cast<std::size_t>(sent) != request.request.size()) {
    return failed(Kind::WriteFailed, SystemError::from_errno(EIO));
  }

  auto readable = wait_ready(fd.get(), POLLIN, request);
  if (!readable) return failed(Kind::ReadFailed, readable.error());
  if (!*readable) return failed(Kind::DeadlineElapsed);
  std::array<std::uint8_t, 64> buffer{};
  // Asks for one byte more than expected to notice a longer answer: for an expected 3 bytes it
  // reads up to 4, and a 4-byte record fails the size test.
  const std::size_t want = std::min(buffer.size(), request.answer.size() + 1);
  const ssize_t got = ::recv(fd.get(), buffer.data(), want, 0);
  if (got < 0) {
    return failed(Kind::ReadFailed, SystemError::last());
  }
  // A server that closes without answering gives 0 bytes, which ends here too when an answer was
  // expected.
  if (static_cast<std::size_t>(got) != request.answer.size() ||
      !std::equal(request.answer.begin(), request.answer.end(), buffer.begin())) {
    return failed(Kind::BadAck);
  }
  return {};
}

}  // namespace vpntolvek::platform
