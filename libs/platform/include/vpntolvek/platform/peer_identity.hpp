#pragma once
// Who is at the other end of a local connection, and whether it is a local
// interactive user.
//
// The peer is pinned before anything is read about it: a pidfd (the
// socket's own where the kernel has it, else one opened from the peer
// credential's pid) and the process start time. Its audit session and the
// login manager's answer are read between two readings of the start time,
// and the pidfd must still be alive at the end: any change means the
// process changed during validation.
//
// An interactive user has an audit session (session 0, the services', or an
// unset one is refused; so is pid 0), but that is no proof of a login: a
// process whose login uid is unset may set its own without any privilege.
// The login itself is taken from the login manager alone: the peer's pid
// must belong to a login session that is local, of the "user" class and of
// the peer's own uid, and the pinned peer must still be alive after the
// answer. Where no login manager answers, only root passes.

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
  std::uint32_t uid = 0;      // the session's user
};

struct LoginManagerError {
  enum class Kind : std::uint8_t {
    Absent,  // no login manager answered: no bus, nobody owns its name, or no answer in time
    Failed,  // it answered, but not with a session that can be read
  };
  Kind kind = Kind::Absent;
  std::string detail;
};

// The login manager's view of sessions; tests give their own answers, or
// run a login manager of their own on a private system bus.
class LoginSessions {
 public:
  virtual ~LoginSessions() = default;
  // The login session of the process; nullopt when the login manager says
  // it belongs to none.
  virtual std::expected<std::optional<LoginSession>, LoginManagerError> session_of(std::uint32_t pid) const = 0;
};

// org.freedesktop.login1 over the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS when
// set): GetSessionByPID, then the session's Remote, Class and User; the
// whole question, connect included, within 2 s.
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
    NotLocalInteractive,  // no audit session, pid 0, or not a local user session of its uid
    ProcessChanged,       // the process ended or changed while it was examined
    NoLoginManager,       // none answered, and the peer is not root
    LoginManagerFailed,   // the login manager's answer could not be read
  };
  Kind kind = Kind::System;
  SystemError error;   // for System
  std::string detail;  // why, for the login manager's kinds

  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const PeerIdentityError&) const = default;
};

// The identity of the peer of the connected socket `fd`.
std::expected<PeerIdentity, PeerIdentityError> validate_local_peer(int fd, const LoginSessions& sessions);

// The uid the kernel recorded for the peer of the connected socket `fd`
// when it connected; nothing is asked of the process itself.
std::expected<std::uint32_t, SystemError> peer_uid(int fd);

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot).
std::expected<std::uint64_t, SystemError> process_start_time(std::uint32_t pid);
// /proc/<pid>/sessionid.
std::expected<std::uint32_t, SystemError> process_audit_session(std::uint32_t pid);

}  // namespace vpntolvek::platform
