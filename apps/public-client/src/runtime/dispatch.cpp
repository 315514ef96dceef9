#include "runtime/dispatch.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "credentials/attestation.hpp"
#include "runtime/command_line.hpp"

namespace vpntolvek::runtime {
namespace {

constexpr std::string_view kClientVersion = "0.1.101";

std::string mode_name(const AgentCommand& command) {
  const auto flag = command_flag(command);
  return flag.empty() ? std::string("the interactive console") : std::string(flag);
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run(async::Runtime* /*runtime*/, std::vector<std::string> args) {
  auto command = parse_command_line(args);
  if (!command) co_return std::unexpected(std::move(command).error());
  if (std::holds_alternative<command::Version>(*command)) {
    std::fputs(fmt::format("{}\n", kClientVersion).c_str(), stdout);
    co_return base::Result<void>{};
  }
  if (std::holds_alternative<command::RepairCredentialIdentityAttestation>(*command)) {
    co_return credentials::repair_credential_identity_attestation_command({});
  }
  co_return std::unexpected(base::Error(fmt::format("{} is not available in this build", mode_name(*command))));
}

}  // namespace vpntolvek::runtime
