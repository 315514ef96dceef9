/*
 * Turns the command line into one of three launch requests and carries out the restart. Parsing is
 * strict: an unknown or surplus argument is an error, not ignored. `run_restart_helper` takes the
 * pid of the old process and works in a fixed order, wait, resolve the executable, spawn, log,
 * leaving at the first failure with its text.
 */
#include "lifecycle/desktop_args.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vpntolvek/platform/desktop_session.hpp"
#include "vpntolvek/platform/launch.hpp"

namespace vpntolvek::lifecycle {

namespace {

// The lead byte gives the number n of continuation bytes, each adding six bits. For E2 82 AC, n is
// 2 and cp goes 0x02, 0x82, 0x20AC.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the last byte needed, so a sequence cut off by the end is refused
    // before it is read.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Indexed by n, the smallest code point that needs that length. C0 AF decodes to 0x2F, below
    // 0x80, and is refused as overlong; surrogates are refused too.
    const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<LaunchRequest, std::string> parse_desktop_args(std::span<const std::string> args, std::uint32_t own_pid) {
  if (args.empty()) return launch::Visible{};
  if (args.size() == 1 && args[0] == kStartHidden) return launch::Hidden{};
  if (args.size() == 2 && args[0] == kRestartAfterPid) {
    const std::string& text = args[1];
    if (!valid_utf8(text)) return std::unexpected(std::string("restart parent process id is not valid UTF-16"));
    std::string_view digits = text;
    // from_chars takes no leading plus, so one is stripped: "+7" gives 7, while "++7" still fails
    // below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The end check refuses "12x" and `ec` refuses 4294967296, which overflows. A process given
    // its own pid would wait for itself until the timeout.
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || ec != std::errc{} ||
        end != digits.data() + digits.size() || pid == 0 || pid == own_pid) {
      return std::unexpected(std::string("restart parent process id is invalid"));
    }
    return launch::RestartAfter{pid};
  }
  return std::unexpected(std::string("unsupported desktop argument"));
}

std::expected<void, std::string> run_restart_helper(std::uint32_t pid, const RestartEnvironment& environment) {
  auto waited = platform::wait_for_process_exit(pid, environment.wait);
  if (!waited) return std::unexpected(std::string("failed to observe previous desktop process"));
  // On a timeout nothing is started, so the old and new desktop do not run side by side.
  if (*waited == platform::ProcessWait::TimedOut) {
    return std::unexpected(std::string("previous desktop process did not exit before restart timeout"));
  }
  auto self = environment.executable.empty() ? platform::own_executable()
                                              : std::expected<std::filesystem::path, platform::SystemError>(
                                                    environment.executable);
  if (!self) return std::unexpected(std::string("failed to resolve restart helper path"));
  const std::string args[] = {std::string(kStartHidden)};
  auto child = platform::spawn_process(*self, args);
  if (!child) return std::unexpected(fmt::format("failed to launch updated desktop {}", self->string()));
  if (environment.log) environment.log(kRestartedLine);
  return {};
}

}  // namespace vpntolvek::lifecycle
