#include "runtime/command_line.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vpntolvek/base/quote.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::runtime {
namespace {

constexpr std::string_view kParentPid = "--parent-pid";
constexpr std::string_view kInstallRoot = "--install-root";
constexpr std::string_view kReadyFile = "--ready-file";

struct CommandFlag {
  std::string_view flag;
  AgentCommand command;
};

// Every command flag with the command it starts, defaults in place.
// `--uninstall-second-phase` is parsed on its own and is not here.
const std::array<CommandFlag, 12>& command_flags() {
  static const std::array<CommandFlag, 12> table{{
      {"--install", command::Install{}},
      {"--uninstall", command::Uninstall{}},
      {"--repair-installation", command::RepairInstallation{}},
      {"--status", command::Status{}},
      {"--service", command::Service{}},
      {"--debug", command::Debug{}},
      {"--update-check", command::UpdateCheck{}},
      {"--update-apply", command::UpdateApply{}},
      {"--release-rollback", command::ReleaseRollback{}},
      {"--repair-credential-identity-attestation", command::RepairCredentialIdentityAttestation{}},
      {"--version", command::Version{}},
      {"--self-check", command::SelfCheck{}},
  }};
  return table;
}

base::Error fail(std::string message) { return base::Error(std::move(message)); }

// A parse of a `--parent-pid` value: optional "+", ASCII digits, <= u32 max.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  base::Result<AgentCommand> parse() {
    next_ = 1;  // the program path is skipped
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_++];
      TRY(parse_one(arg));
    }
    if (json_) {
      auto* status = command_ ? std::get_if<command::Status>(&*command_) : nullptr;
      if (status == nullptr) return std::unexpected(fail("--json requires --status"));
      status->json = true;
    }
    if (!command_) return AgentCommand{command::Interactive{}};
    return std::move(*command_);
  }

 private:
  base::Result<void> parse_one(const std::string& arg) {
    for (const auto& entry : command_flags()) {
      if (arg == entry.flag) return set_command(entry.flag, entry.command);
    }
    if (arg == "--json") {
      json_ = true;
      return {};
    }
    if (arg == "--source-dir") {
      auto value = TRY(take_value(arg));
      auto* install = TRY(install_options(arg));
      install->source_dir = std::filesystem::path(std::move(value));
      return {};
    }
    if (arg == "--release-id") {
      auto value = TRY(take_value(arg));
      auto* install = TRY(install_options(arg));
      install->release_id = base::utf8_lossy(value);
      return {};
    }
    if (arg == "--install-origin") {
      const auto value = TRY(take_value(arg));
      InstallOrigin origin{};
      if (value == "manual") {
        origin = InstallOrigin::Manual;
      } else if (value == "auto-update") {
        origin = InstallOrigin::AutoUpdate;
      } else {
        return std::unexpected(fail(fmt::format("unsupported --install-origin {}", base::quote(value))));
      }
      auto* install = TRY(install_options(arg));
      install->install_origin = origin;
      return {};
    }
    if (arg == "--no-update-check") {
      auto* install = TRY(install_options(arg));
      install->no_update_check = true;
      return {};
    }
    if (arg == "--uninstall-second-phase") {
      UninstallSecondPhaseArgs second;
      auto pid_text = take_named_value(kParentPid);
      if (!pid_text) return std::unexpected(std::move(pid_text).error());
      const auto pid = parse_pid(*pid_text);
      if (!pid) return std::unexpected(fail(fmt::format("argument {} must be a positive integer", kParentPid)));
      second.parent_pid = *pid;
      second.install_root = TRY(take_named_value(kInstallRoot));
      second.ready_file = TRY(take_named_value(kReadyFile));
      return set_command(arg, command::UninstallSecondPhase{std::move(second)});
    }
    return std::unexpected(fail(fmt::format("unknown argument {}", base::quote(arg))));
  }

  base::Result<void> set_command(std::string_view flag, AgentCommand command) {
    if (command_) return std::unexpected(fail(fmt::format("{} cannot be combined with another command flag", flag)));
    command_ = std::move(command);
    return {};
  }

  base::Result<InstallOptions*> install_options(std::string_view option) {
    auto* install = command_ ? std::get_if<command::Install>(&*command_) : nullptr;
    if (install == nullptr) return std::unexpected(fail(fmt::format("{} requires --install", option)));
    return &install->options;
  }

  // The next argument as the value of `option`; an argument of two or more
  // characters beginning with "--" is the next flag, not a value.
  base::Result<std::string> take_value(std::string_view option) {
    if (next_ >= args_.size() || (args_[next_].size() >= 2 && args_[next_].starts_with("--"))) {
      return std::unexpected(fail(fmt::format("argument {} requires a value", option)));
    }
    return args_[next_++];
  }

  base::Result<std::string> take_named_value(std::string_view name) {
    if (next_ >= args_.size() || args_[next_] != name) {
      return std::unexpected(fail(fmt::format("missing required argument {}", name)));
    }
    ++next_;
    return take_value(name);
  }

  std::span<const std::string> args_;
  std::size_t next_ = 1;
  std::optional<AgentCommand> command_;
  bool json_ = false;
};

}  // namespace

std::string_view command_flag(const AgentCommand& command) {
  if (std::holds_alternative<command::Interactive>(command)) return {};
  if (std::holds_alternative<command::UninstallSecondPhase>(command)) return "--uninstall-second-phase";
  for (const auto& entry : command_flags()) {
    if (entry.command.index() == command.index()) return entry.flag;
  }
  return {};
}

base::Result<AgentCommand> parse_command_line(std::span<const std::string> args) {
  return Parser(args).parse();
}

}  // namespace vpntolvek::runtime
