/*
 * Decides whether a directory or file can be changed by someone other than root, and reads files
 * so that the decision stays tied to what is read. The directory checks look at names with lstat
 * and return the first offending path with a reason. InspectedFile works on one descriptor
 * instead: open() obtains it without following links, and status(), read() and
 * unprotected_reason() use it, so they concern the same file even if the path is replaced
 * meanwhile. read() and rewind() share that descriptor's offset.
 */
#include "vpntolvek/platform/path_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "parent_directory.hpp"

#include <cerrno>
#include <vector>

namespace vpntolvek::platform {
namespace fs = std::filesystem;

namespace {

std::unexpected<UnprotectedPath> refuse(const fs::path& path, std::string reason) {
  return std::unexpected(UnprotectedPath{path, std::move(reason)});
}

// Why an entry with this status may be changed by someone other than root.
std::optional<std::string> ownership_fault(const struct stat& st) {
  // The first fault wins: a root-owned entry with mode 0666 is reported as writable by its group.
  if (st.st_uid != 0) return fmt::format("owned by uid {}", st.st_uid);
  if (st.st_mode & S_IWGRP) return std::string("writable by its group");
  if (st.st_mode & S_IWOTH) return std::string("writable by others");
  return std::nullopt;
}

std::expected<struct stat, UnprotectedPath> lstat_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(path, OsError::from_errno(errno).message());
  // lstat reports the link itself, so a link to a directory ends here rather than being judged by
  // its target.
  if (S_ISLNK(st.st_mode)) return refuse(path, "a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse(path, "not a directory");
  return st;
}

}  // namespace

// Judges `dir` alone, not its parents; the sticky bit excuses nothing here.
std::expected<void, UnprotectedPath> check_protected_directory(const fs::path& dir) {
  if (dir.native().find('\0') != std::string::npos) return refuse(dir, "contains NUL");
  auto st = lstat_directory(dir);
  if (!st) return std::unexpected(st.error());
  if (auto fault = ownership_fault(*st)) return refuse(dir, *fault);
  return {};
}

std::expected<void, UnprotectedPath> check_protected_directory_chain(const fs::path& dir) {
  if (dir.native().find('\0') != std::string::npos) return refuse(dir, "contains NUL");
  auto absolute = dir.is_absolute() ? dir : fs::current_path() / dir;
  // Dots are resolved in the text alone: "/opt/x/../app/" becomes "/opt/app/", whose trailing
  // slash yields the empty part skipped below.
  absolute = absolute.lexically_normal();
  // "/", then each prefix down to `dir`.
  std::vector<fs::path> chain;
  fs::path prefix = absolute.root_path();
  chain.push_back(prefix);
  for (const auto& part : absolute.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    chain.push_back(prefix);
  }
  for (const auto& path : chain) {
    auto st = lstat_directory(path);
    if (!st) return std::unexpected(st.error());
    if (st->st_uid != 0) return refuse(path, fmt::format("owned by uid {}", st->st_uid));
    const bool open_to_all = (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // With root as owner, mode 1777 passes for /tmp when the chain goes on to /tmp/x, and is
    // refused when /tmp is `dir` itself. Mode 1775 is refused at either place, as it lacks the
    // write bit for others.
    const bool sticky_open = open_to_all && (st->st_mode & S_ISVTX) && (st->st_mode & S_IWOTH);
    // A shared sticky directory is fine above a root-owned entry (checked
    // next), but never at the end of the chain.
    if (open_to_all && !(sticky_open && path != chain.back())) {
      return refuse(path, (st->st_mode & S_IWGRP) ? "writable by its group" : "writable by others");
    }
  }
  return {};
}

InspectedFile::~InspectedFile() {
  if (fd_ >= 0) ::close(fd_);
}

InspectedFile& InspectedFile::operator=(InspectedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OsResult<InspectedFile> InspectedFile::open(const fs::path& path) {
  auto opened = posix::open_for_read_no_follow(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  const int fd = *opened;
  // Takes over the descriptor before the checks, so each early return below closes it.
  InspectedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    auto error = OsError::from_errno(EINVAL);
    error.detail = "not a regular file";
    return std::unexpected(std::move(error));
  }
  // Regular files never block; reads go on in the ordinary mode.
  if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return std::unexpected(OsError::last());
  return file;
}

OsResult<InspectedFile::Status> InspectedFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(OsError::last());
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return Status{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint32_t>(st.st_uid),
                static_cast<std::uint32_t>(st.st_mode & 07777)};
}

// One successful read, which may fill less than `buffer`; 0 means the end of the file, or an empty
// buffer.
OsResult<std::size_t> InspectedFile::read(std::span<std::uint8_t> buffer) {
  while (true) {
    const auto n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

OsResult<> InspectedFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(OsError::last());
  return {};
}

OsResult<std::optional<std::string>> InspectedFile::unprotected_reason() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(OsError::last());
  return ownership_fault(st);
}

}  // namespace vpntolvek::platform
