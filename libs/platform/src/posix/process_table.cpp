/*
 * Lists the processes in /proc and pins single ones by pidfd, so that facts read by pid can be
 * tied to one process. A pid from list_process_ids can go to pin_process, which opens the pidfd
 * first, then reads stat, sessionid, status and exe, and checks last that the process has not
 * ended. The resulting PinnedProcess owns the pidfd; waiting and signalling go through it, while
 * environment() reads by pid and then confirms with it. The pinning and image functions report a
 * vanished process as an empty optional, not as an error.
 */
#include "vpntolvek/platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

// send_signal hands its number to the kernel unchanged, so the shared constants must equal the
// system's.
static_assert(SIGTERM == vpntolvek::platform::kSignalTerminate && SIGKILL == vpntolvek::platform::kSignalKill);

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::unexpected<SystemError> fail(int code) { return std::unexpected(SystemError::from_errno(code)); }

// Reading an already open /proc file of an ended process gives ESRCH; opening one by path gives
// ENOENT.
bool gone_errno(int code) { return code == ESRCH || code == ENOENT; }

// A small /proc file read whole through one descriptor.
std::expected<std::string, SystemError> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(code);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Past 4 MiB reading stops, and the text so far is returned as a success.
    if (out.size() > (std::size_t{1} << 22)) break;
  }
  ::close(fd);
  return out;
}

std::expected<std::string, SystemError> read_link(const std::string& path) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(errno);
    // Only a result shorter than the buffer is known to be whole. The buffer doubles from 256 to
    // 65536 bytes, after which a full one is ENAMETOOLONG.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (std::size_t{1} << 16)) return fail(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

// Takes `text` only as a whole: "12" passes, while "12\n", " 12" and an empty text fail. A value
// too large for T fails too.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool pidfd_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  // The zero timeout makes this a look, not a wait; anything but 0, a failed poll included, counts
  // as ended.
  return ::poll(&p, 1, 0) != 0;
}

// The fields after the last ")": the state is the first, the start time the 20th.
struct StatFacts {
  char state = '?';
  std::uint64_t start_time = 0;
};
// For "5 (a) Z) S 1 ..." the last ')' leaves S as the state; counting from the first would give Z,
// and the process would pass for a zombie.
std::optional<StatFacts> parse_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // Twenty tokens are enough: the first is field 3 of the file, so index 19 is field 22.
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const auto start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
    if (i < rest.size() && rest[i] == '\n') break;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  StatFacts facts;
  facts.state = fields[0][0];
  if (!parse_number(fields[19], facts.start_time)) return std::nullopt;
  return facts;
}

struct StatusIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// The Uid and Gid lines list the real, effective, saved and filesystem ids in that order, and the
// first is taken: "Uid:\t1000\t0\t0\t0" gives 1000. Both lines must be present and parse, while a
// missing or empty Groups line just leaves `groups` empty.
std::optional<StatusIds> parse_status(std::string_view status) {
  StatusIds ids;
  bool have_uid = false, have_gid = false;
  std::size_t pos = 0;
  while (pos < status.size()) {
    auto end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    const auto line = status.substr(pos, end - pos);
    pos = end + 1;
    const auto first_value = [](std::string_view values) {
      const auto begin = values.find_first_not_of(" \t");
      if (begin == std::string_view::npos) return std::string_view{};
      values.remove_prefix(begin);
      return values.substr(0, values.find_first_of(" \t"));
    };
    if (line.starts_with("Uid:")) {
      have_uid = parse_number(first_value(line.substr(4)), ids.uid);
    } else if (line.starts_with("Gid:")) {
      have_gid = parse_number(first_value(line.substr(4)), ids.gid);
    } else if (line.starts_with("Groups:")) {
      std::string_view rest = line.substr(7);
      // "\t4 24 " yields 4 and 24; the trailing blank then ends the loop. A token that is no
      // number is passed over.
      while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(" \t");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto len = rest.find_first_of(" \t");
        gid_t g = 0;
        if (parse_number(rest.substr(0, len), g)) ids.groups.push_back(g);
        if (len == std::string_view::npos) break;
        rest.remove_prefix(len);
      }
    }
  }
  if (!have_uid || !have_gid) return std::nullopt;
  return ids;
}

}  // namespace

// stat follows links, so two names for one file give the same pair, which can be compared with the
// device and inode of a ProcessImage.
std::expected<FileIdentity, SystemError> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  return FileIdentity{st.st_dev, st.st_ino};
}

// A snapshot: a listed process may have ended by the time its pid is used, which pin_process
// reports as an empty optional.
std::expected<std::vector<pid_t>, SystemError> list_process_ids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(errno);
  std::vector<pid_t> pids;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (!name.empty() && name[0] != '0' && parse_number(name, pid) && pid > 0) pids.push_back(pid);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return fail(code);
  return pids;
}

PinnedProcess::~PinnedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// The source is left with no pidfd: its destructor closes nothing, and exited() is true for it.
PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      start_time_(other.start_time_),
      audit_session_(other.audit_session_),
      uid_(other.uid_),
      gid_(other.gid_),
      groups_(std::move(other.groups_)),
      image_(std::move(other.image_)) {}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  if (this != &other) {
    // The pidfd held so far would leak if overwritten; the self-check above keeps an object from
    // closing its own.
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    start_time_ = other.start_time_;
    audit_session_ = other.audit_session_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    groups_ = std::move(other.groups_);
    image_ = std::move(other.image_);
  }
  return *this;
}

bool PinnedProcess::exited() const { return pidfd_ < 0 || pidfd_exited(pidfd_); }

std::expected<bool, SystemError> PinnedProcess::wait_exit(std::chrono::milliseconds timeout) const {
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  // The cap, about 12 days, keeps the count within int. A result below 0 is passed as 0, because
  // poll would take a negative timeout as waiting forever.
  const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 1 << 30));
  while (true) {
    const int n = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    return n > 0;
  }
}

// The signal goes to the pinned process itself, so a new process under the same pid is not hit.
// One that has already ended counts as success.
std::expected<void, SystemError> PinnedProcess::send_signal(int signal) const {
  if (pidfd_ < 0) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) != 0) {
    if (errno == ESRCH) return {};
    return fail(errno);
  }
  return {};
}

std::expected<std::map<std::string, std::string>, SystemError> PinnedProcess::environment(
    std::span<const std::string_view> names) const {
  auto bytes = read_proc_file("/proc/" + std::to_string(pid_) + "/environ");
  if (!bytes) return std::unexpected(bytes.error());
  std::map<std::string, std::string> out;
  std::string_view rest(*bytes);
  // Entries are "name=value", separated by NUL. Only the first '=' splits, so "A=b=c" gives "b=c"
  // for A, and an entry without one is skipped. Of duplicate names the first is kept; a wanted
  // name that is absent is left out of the map.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto entry = rest.substr(0, end);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      const auto name = entry.substr(0, eq);
      for (const auto wanted : names) {
        if (wanted == name && !out.contains(std::string(name))) {
          out.emplace(std::string(name), std::string(entry.substr(eq + 1)));
        }
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The file was opened by pid. If the pinned process has not ended by now, it held the pid
  // throughout and the bytes are its own.
  if (exited()) return fail(ESRCH);
  return out;
}

// Gives a value, an empty optional when the process has ended, or an error. EIO stands for /proc
// text that could not be parsed.
std::expected<std::optional<PinnedProcess>, SystemError> pin_process(pid_t pid) {
  if (pid <= 0) return fail(EINVAL);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return std::optional<PinnedProcess>{};
    return fail(errno);
  }
  PinnedProcess process;
  process.pid_ = pid;
  // `process` owns the pidfd from here on, so the early returns below close it.
  process.pidfd_ = pidfd;
  const std::string base = "/proc/" + std::to_string(pid);

  auto stat = read_proc_file(base + "/stat");
  if (!stat) {
    // The pidfd is asked too, so a reading that failed with another code is still put down to the
    // process's end if it has ended.
    if (gone_errno(stat.error().code) || pidfd_exited(pidfd)) return std::optional<PinnedProcess>{};
    return std::unexpected(stat.error());
  }
  const auto facts = parse_stat(*stat);
  if (!facts) return fail(EIO);
  // A zombie (Z) or dead (X) process can still have a /proc entry but runs no more, so it counts
  // as gone.
  if (facts->state == 'Z' || facts->state == 'X') return std::optional<PinnedProcess>{};
  process.start_time_ = facts->start_time;

  auto session = read_proc_file(base + "/sessionid");
  if (!session) {
    if (gone_errno(session.error().code) || pidfd_exited(pidfd)) return std::optional<PinnedProcess>{};
    return std::unexpected(session.error());
  }
  if (!parse_number(std::string_view(*session), process.audit_session_)) return fail(EIO);

  auto status = read_proc_file(base + "/status");
  if (!status) {
    if (gone_errno(status.error().code) || pidfd_exited(pidfd)) return std::optional<PinnedProcess>{};
    return std::unexpected(status.error());
  }
  const auto ids = parse_status(*status);
  if (!ids) return fail(EIO);
  process.uid_ = ids->uid;
  process.gid_ = ids->gid;
  process.groups_ = ids->groups;

  auto link = read_link(base + "/exe");
  if (link) {
    struct stat st {};
    // stat through the exe link reaches the file that is running, even after its name was removed
    // or taken by another.
    if (::stat((base + "/exe").c_str(), &st) != 0) {
      if (gone_errno(errno) || pidfd_exited(pidfd)) return std::optional<PinnedProcess>{};
      return fail(errno);
    }
    ProcessImage image{.path = *link, .deleted = false, .device = st.st_dev, .inode = st.st_ino};
    // The kernel appends the suffix to the path of a removed file. The link count is checked as
    // well, so a present file really named "x (deleted)" keeps its name; with count 0, "/opt/x
    // (deleted)" becomes "/opt/x".
    if (st.st_nlink == 0 && link->ends_with(kDeletedSuffix)) {
      image.path = link->substr(0, link->size() - kDeletedSuffix.size());
      image.deleted = true;
    }
    process.image_ = std::move(image);
  } else if (!gone_errno(link.error().code)) {
    return std::unexpected(link.error());
  } else if (pidfd_exited(pidfd)) {
    return std::optional<PinnedProcess>{};
  }
  // A kernel thread has no executable (ENOENT while it lives).

  if (pidfd_exited(pidfd)) return std::optional<PinnedProcess>{};
  return std::optional<PinnedProcess>(std::move(process));
}

// A single reading without pinning: the text is what the link says at that moment, with any "
// (deleted)" left on. The result is also empty for a live process that has no executable.
std::expected<std::optional<std::string>, SystemError> process_image_link(pid_t pid) {
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link) {
    if (gone_errno(link.error().code)) return std::optional<std::string>{};
    return std::unexpected(link.error());
  }
  return std::optional<std::string>(std::move(*link));
}

std::expected<std::optional<std::string>, SystemError> process_image_name(pid_t pid) {
  auto pinned = pin_process(pid);
  if (!pinned) return std::unexpected(pinned.error());
  if (!*pinned) return std::optional<std::string>{};
  // The link is read by pid, and the exited() check after it confirms that it belongs to the
  // pinned process.
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link) {
    if (gone_errno(link.error().code)) return std::optional<std::string>{};
    return std::unexpected(link.error());
  }
  if ((*pinned)->exited()) return std::optional<std::string>{};
  std::string name = fs::path(*link).filename().string();
  // Goes by the text alone, without the link count: "/opt/x (deleted)" gives "x".
  if (name.ends_with(kDeletedSuffix)) name.resize(name.size() - kDeletedSuffix.size());
  return std::optional<std::string>(std::move(name));
}

}  // namespace vpntolvek::platform
