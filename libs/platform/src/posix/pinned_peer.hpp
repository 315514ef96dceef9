#pragma once
// Pinning the process at the other end of a connected local socket: its
// credentials and a pidfd (the socket's own where the kernel has it, else
// one opened from the credential's pid), so that later readings about the
// pid can be confirmed to concern the same process.

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "vpntolvek/platform/peer_identity.hpp"
#include "vpntolvek/platform/system_error.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vpntolvek::platform::detail {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.fd_), other.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The pidfd has signalled the process's end.
inline bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

struct PinnedPeer {
  ucred cred{};
  Fd pidfd;
};

// NotLocalInteractive for pid 0; ProcessChanged when the process is gone.
inline std::expected<PinnedPeer, PeerIdentityError> pin_peer(int fd) {
  using Kind = PeerIdentityError::Kind;
  PinnedPeer out;
  socklen_t len = sizeof out.cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &out.cred, &len) != 0) {
    return std::unexpected(PeerIdentityError{Kind::System, SystemError::last(), {}});
  }
  if (out.cred.pid <= 0) return std::unexpected(PeerIdentityError{Kind::NotLocalInteractive, {}, {}});
  int own = -1;
  socklen_t own_len = sizeof own;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &own, &own_len) == 0 && own >= 0) {
    out.pidfd.reset(own);
  } else {
    const long opened = ::syscall(SYS_pidfd_open, out.cred.pid, 0);
    if (opened < 0) {
      if (errno == ESRCH) return std::unexpected(PeerIdentityError{Kind::ProcessChanged, {}, {}});
      return std::unexpected(PeerIdentityError{Kind::System, SystemError::last(), {}});
    }
    out.pidfd.reset(static_cast<int>(opened));
  }
  if (exited(out.pidfd.get())) return std::unexpected(PeerIdentityError{Kind::ProcessChanged, {}, {}});
  return out;
}

}  // namespace vpntolvek::platform::detail
