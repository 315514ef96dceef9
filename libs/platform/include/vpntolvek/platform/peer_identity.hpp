#pragma once
// Who is at the other end of a local connection, and whether it is a local
// interactive user.
//
// The peer is pinned before anything is read about it: a pidfd (the
// socket's own where the kernel has it, else one opened from the peer
// credential's pid) and the process start time. Its audit session is read
// between two readings of the start time, and the pidfd must still be alive
// at the end: any change means the process changed during validation.
//
// An interactive user has an audit session (session 0, the services', or an
// unset one is refused; so is pid 0). Where the login manager runs, the
// peer's login session must also be local and of the "user" class.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The audit session id the kernel shows for "no session".
inline constexpr std::uint32_t kUnsetAuditSession = 4294967295u;

struct LoginSession {
  bool remote = false;
  std::string session_class;  // "user", "greeter", ...
};

// The login manager's view of sessions (sd-login where logind runs); tests
// give their own answers.
class LoginSessions {
 public:
  virtual ~LoginSessions() = default;
  // Whether a login manager runs on this machine.
  virtual bool available() const = 0;
  // The login session of the process, or nullopt when it has none.
  virtual std::optional<LoginSession> session_of(std::uint32_t pid) const = 0;
};

// logind through sd-login; `available()` when /run/systemd/seats/ exists.
const LoginSessions& system_login_sessions();

struct PeerIdentity {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t session_id = 0;  // the audit session
  bool operator==(const PeerIdentity&) const = default;
};

struct PeerIdentityError {
  enum class Kind : std::uint8_t {
    System,               // a query failed (the peer may have gone)
    NotLocalInteractive,  // no audit session, pid 0, or not a local user session
    ProcessChanged,       // the process ended or changed while it was examined
  };
  Kind kind = Kind::System;
  SystemError error;  // for System

  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const PeerIdentityError&) const = default;
};

// The identity of the peer of the connected socket `fd`.
std::expected<PeerIdentity, PeerIdentityError> validate_local_peer(int fd, const LoginSessions& sessions);

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot).
std::expected<std::uint64_t, SystemError> process_start_time(std::uint32_t pid);
// /proc/<pid>/sessionid.
std::expected<std::uint32_t, SystemError> process_audit_session(std::uint32_t pid);

}  // namespace vpntolvek::platform
