/*
 * Dispatches a page's command by name and sends its answer through the reply callback. Bridge
 * commands are answered before the function returns, while shell commands pass the callback on to
 * the shell, which may use it later. The return value says only whether the name was known, so a
 * rejected command still returns true.
 */
#include "commands/invoke_handler.hpp"

#include <fmt/format.h>

#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::commands {

namespace {

// Goes through the JSON writer so that quotes and control characters in the text are escaped.
std::string json_text(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

InvokeAnswer argument_error(std::string_view command, std::string_view message) {
  return {false, json_text(fmt::format("invalid args `action` for command `{}`: {}", command, message))};
}

// Null covers both an argument value that is not an object and an object without the key.
const json::Value* action_argument(const json::Value& args) {
  if (!args.is_object()) return nullptr;
  return args.find("action");
}

}  // namespace

bool invoke_handler(bridge::DesktopBridge& bridge, ShellCommands* shell, std::string_view label, std::string_view command,
                    const json::Value& args, const InvokeReply& reply) {
  if (command == "get_snapshot") {
    const bridge::DesktopSnapshot snapshot = bridge.current_snapshot();
    reply({true, bridge::serialize(snapshot)});
    return true;
  }
  if (command == "execute_action") {
    const json::Value* action = action_argument(args);
    if (!action) {
      reply(argument_error(command, "command execute_action missing required key action"));
      return true;
    }
    // Decoding comes first, so a malformed action never reaches the bridge.
    auto decoded = bridge::decode_desktop_action(*action);
    if (!decoded) {
      reply(argument_error(command, decoded.error()));
      return true;
    }
    auto result = bridge.execute(*decoded);
    if (result) {
      reply({true, bridge::serialize(*result)});
    } else {
      reply({false, bridge::serialize(result.error())});
    }
    return true;
  }
  if (command == "get_shell_context") {
    if (shell) {
      shell->get_shell_context(label, reply);
    } else {
      reply({false, json_text("get_shell_context is not available")});
    }
    return true;
  }
  if (command == "shell_action") {
    const json::Value* action = action_argument(args);
    if (!action) {
      reply(argument_error(command, "command shell_action missing required key action"));
      return true;
    }
    if (shell) {
      // The action is passed on undecoded; the shell reads and rejects it by its own rules.
      shell->shell_action(label, *action, reply);
    } else {
      reply({false, json_text("shell_action is not available")});
    }
    return true;
  }
  return false;
}

}  // namespace vpntolvek::commands
