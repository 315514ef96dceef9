/*
 * Decides whether the process at the other end of a local socket belongs to a local interactive
 * user, and returns its pid, uid, gid and audit session. validate_local_peer pins the process
 * first, reads its start time and audit session from /proc, asks the login sessions about the pid,
 * then reads the start time again. These readings go by pid, which the kernel can reuse, so they
 * count only once the second start time and the pidfd confirm the process. The verdict on the
 * login is therefore given last.
 */
#include "vpntolvek/platform/peer_identity.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "pinned_peer.hpp"
#include "vpntolvek/platform/system_error.hpp"


namespace vpntolvek::platform {

namespace {

using detail::exited;
using detail::Fd;
using detail::pin_peer;

std::expected<std::string, SystemError> read_proc(std::uint32_t pid, std::string_view file) {
  const std::string path = fmt::format("/proc/{}/{}", pid, file);
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::unexpected(SystemError::last());
  std::string text;
  char buffer[1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  // fclose may overwrite errno, so it is saved first.
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(SystemError::from_errno(err));
  return text;
}

// Reads the digits at the front and ignores what follows, so "42\n" is 42. No leading digit, or a
// value beyond 64 bits, gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}


using LoginAnswer = std::expected<std::optional<LoginSession>, LoginManagerError>;

// Whether the login manager's answer shows a local login of `uid`; without
// a login manager nothing shows one, and only root is let through.
std::expected<void, PeerIdentityError> login_admits(std::uint32_t uid, const LoginAnswer& answer) {
  using Kind = PeerIdentityError::Kind;
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind == LoginManagerError::Kind::Failed) {
      return std::unexpected(PeerIdentityError{Kind::LoginManagerFailed, {}, error.detail});
    }
    if (uid != 0) return std::unexpected(PeerIdentityError{Kind::NoLoginManager, {}, error.detail});
    return {};
  }
  const auto& session = *answer;
  // Once the manager has answered, root gets no exception: the session must exist, be local, be of
  // class "user" and belong to the socket's uid.
  if (!session || session->remote || session->session_class != "user" || session->uid != uid) {
    return std::unexpected(PeerIdentityError{Kind::NotLocalInteractive, {}, {}});
  }
  return {};
}

}  // namespace

std::string PeerIdentityError::message() const {
  switch (kind) {
    case Kind::System: return error.message();
    case Kind::NotLocalInteractive: return "the peer is not a local interactive user";
    case Kind::ProcessChanged: return "client process changed during validation";
    case Kind::NoLoginManager: return "no login manager answered (" + detail + "): only root may connect";
    case Kind::LoginManagerFailed: return "the login manager's answer could not be used: " + detail;
  }
  return "the peer was refused";
}

std::string PeerIdentityError::diagnostic() const {
  switch (kind) {
    case Kind::System: return error.diagnostic();
    case Kind::NotLocalInteractive: return "NotLocalInteractive";
    case Kind::ProcessChanged: return "ProcessChanged";
    case Kind::NoLoginManager: return "NoLoginManager";
    case Kind::LoginManagerFailed: return "LoginManagerFailed";
  }
  return "Refused";
}

// The credentials are those in effect when the connection was set up, not the peer's current ones.
std::expected<std::uint32_t, SystemError> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(SystemError::last());
  return static_cast<std::uint32_t>(cred.uid);
}

std::expected<std::uint64_t, SystemError> process_start_time(std::uint32_t pid) {
  auto text = read_proc(pid, "stat");
  if (!text) return std::unexpected(text.error());
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(SystemError{EINVAL, "malformed process status"});
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  // After ')' come field 3 (state) onwards; the start time is field 22.
  int field = 2;
  std::size_t pos = 0;
  // Counting starts at 2, so the first token after ')' becomes field 3. For "7 (a) b) S 1 ..." the
  // last ')' leaves " S 1 ...", making S field 3 and 1 field 4.
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < rest.size() && rest[pos] != ' ' && rest[pos] != '\n') ++pos;
    if (start == pos) break;
    if (++field == 22) {
      if (auto n = parse_number(rest.substr(start, pos - start))) return *n;
      break;
    }
  }
  return std::unexpected(SystemError{EINVAL, "malformed process status"});
}

std::expected<std::uint32_t, SystemError> process_audit_session(std::uint32_t pid) {
  auto text = read_proc(pid, "sessionid");
  if (!text) return std::unexpected(text.error());
  auto n = parse_number(*text);
  // The bound is checked on the 64-bit value, before the cast to 32 bits could cut it down.
  if (!n || *n > kUnsetAuditSession) return std::unexpected(SystemError{EINVAL, "malformed audit session id"});
  return static_cast<std::uint32_t>(*n);
}

std::expected<PeerIdentity, PeerIdentityError> validate_local_peer(int fd, const LoginSessions& sessions) {
  using Kind = PeerIdentityError::Kind;
  auto system = [](SystemError e) { return std::unexpected(PeerIdentityError{Kind::System, std::move(e), {}}); };
  auto refuse = [](Kind kind) { return std::unexpected(PeerIdentityError{kind, {}, {}}); };

  auto pinned = pin_peer(fd);
  if (!pinned) return std::unexpected(pinned.error());
  const ucred cred = pinned->cred;
  const auto pid = static_cast<std::uint32_t>(cred.pid);
  const Fd& pidfd = pinned->pidfd;

  // A failed reading is put down to the process's end if its pidfd says so or the code is ENOENT
  // or ESRCH; other errors are passed on as system errors.
  auto gone_or = [&](const SystemError& e) {
    return exited(pidfd.get()) || e.code == ENOENT || e.code == ESRCH ? refuse(Kind::ProcessChanged) : system(e);
  };
  auto started = process_start_time(pid);
  if (!started) return gone_or(started.error());
  auto session = process_audit_session(pid);
  if (!session) return gone_or(session.error());
  // Both 0 and the unset value count as no login, for root as well.
  const bool audit_session = *session != 0 && *session != kUnsetAuditSession;
  // Asked about the pid, so the answer counts only while the pinned process
  // still holds it: checked below, after the answer.
  LoginAnswer login = std::nullopt;
  // The manager is not asked without an audit session; `login` then stays "no session", and the
  // refusal waits until the process is confirmed.
  if (audit_session) login = sessions.session_of(pid);
  auto again = process_start_time(pid);
  if (!again) return gone_or(again.error());
  // Equal start times show that the readings in between concern one process, and the pidfd shows
  // that the pinned one is still running, so the pid was not reused midway.
  if (*again != *started || exited(pidfd.get())) return refuse(Kind::ProcessChanged);

  if (!audit_session) return refuse(Kind::NotLocalInteractive);
  if (auto admitted = login_admits(cred.uid, login); !admitted) return std::unexpected(std::move(admitted).error());
  return PeerIdentity{pid, cred.uid, cred.gid, *session};
}

}  // namespace vpntolvek::platform
