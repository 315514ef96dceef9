#include "vpntolvek/desktop_protocol/desktop_commands.hpp"

namespace vpntolvek::desktop_protocol {

base::Uuid DesktopCommand::request_id() const {
  return std::visit([](const auto& c) { return c.request_id; }, value);
}

}  // namespace vpntolvek::desktop_protocol
