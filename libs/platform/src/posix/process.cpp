/*
 * Answers questions about the running process itself: its id, its parent, its terminal and its
 * executable.
 */
#include "vpntolvek/platform/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vpntolvek::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t parent_process_id() { return static_cast<std::uint32_t>(::getppid()); }

// Both standard input and standard output must be terminals; a pipe on either one gives false.
bool console_is_interactive() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

std::expected<std::filesystem::path, SystemError> current_executable() {
  // readlink does not say whether it truncated: grow until the link fits with room to spare.
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(SystemError::last());
    // A full buffer may hold a cut-off link: a path of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= (std::size_t{1} << 20)) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vpntolvek::platform
