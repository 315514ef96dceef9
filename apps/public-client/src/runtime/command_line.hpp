#pragma once
// The command line of `vpntolvek`: one strict parse into one AgentCommand
// before any mode runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "install/install_options.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::runtime {

// The options of `--install` belong to the installer.
using install::InstallOptions;
using install::InstallOrigin;
using install::install_origin_text;

struct UninstallSecondPhaseArgs {
  std::uint32_t parent_pid = 0;
  std::filesystem::path install_root;
  std::filesystem::path ready_file;
  bool operator==(const UninstallSecondPhaseArgs&) const = default;
};

// One struct per mode; AgentCommand holds exactly one of them.
namespace command {
struct Interactive { bool operator==(const Interactive&) const = default; };
struct Install { InstallOptions options; bool operator==(const Install&) const = default; };
struct Uninstall { bool operator==(const Uninstall&) const = default; };
struct UninstallSecondPhase { UninstallSecondPhaseArgs args; bool operator==(const UninstallSecondPhase&) const = default; };
struct RepairInstallation { bool operator==(const RepairInstallation&) const = default; };
struct Status { bool json = false; bool operator==(const Status&) const = default; };
struct Service { bool operator==(const Service&) const = default; };
struct Debug { bool operator==(const Debug&) const = default; };
struct UpdateCheck { bool operator==(const UpdateCheck&) const = default; };
struct UpdateApply { bool operator==(const UpdateApply&) const = default; };
struct ReleaseRollback { bool operator==(const ReleaseRollback&) const = default; };
struct RepairCredentialIdentityAttestation { bool operator==(const RepairCredentialIdentityAttestation&) const = default; };
struct Version { bool operator==(const Version&) const = default; };
struct SelfCheck { bool operator==(const SelfCheck&) const = default; };
}  // namespace command

// The variants in their fixed order (the index is the mode's number).
using AgentCommand =
    std::variant<command::Interactive, command::Install, command::Uninstall, command::UninstallSecondPhase,
                 command::RepairInstallation, command::Status, command::Service, command::Debug,
                 command::UpdateCheck, command::UpdateApply, command::ReleaseRollback,
                 command::RepairCredentialIdentityAttestation, command::Version, command::SelfCheck>;

// The command flag of a command ("--install"); empty for Interactive.
std::string_view command_flag(const AgentCommand& command);

// Parses the process arguments, the program path first (it is skipped).
// Arguments are the raw bytes of argv: flags compare byte for byte, paths
// keep their bytes, texts and quoted arguments in messages show bytes that
// are not UTF-8 as U+FFFD.
base::Result<AgentCommand> parse_command_line(std::span<const std::string> args);

}  // namespace vpntolvek::runtime
