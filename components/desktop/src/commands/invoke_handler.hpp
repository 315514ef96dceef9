#pragma once
// The four page commands: a page's invoke (command name, argument object,
// calling window) in, exactly one answer out, resolved or rejected with one
// JSON text. "get_snapshot" and "execute_action" are the bridge's;
// "get_shell_context" and "shell_action" are routed to the shell.
//
//   bool known = invoke_handler(bridge, shell, "main", "execute_action", args, reply);
//   // false: not one of the four, the shell rejects the invoke itself

#include <functional>
#include <string>
#include <string_view>

#include "bridge/desktop_bridge.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::commands {

struct InvokeAnswer {
  bool resolved = false;
  std::string json;  // the value (resolved) or the rejection, as JSON text

  bool operator==(const InvokeAnswer&) const = default;
};
using InvokeReply = std::function<void(InvokeAnswer)>;

// The shell's two commands (the calling window is its label).
class ShellCommands {
 public:
  virtual ~ShellCommands() = default;
  virtual void get_shell_context(std::string_view label, InvokeReply reply) = 0;
  // Asynchronous: answers through `reply` when its task ends.
  virtual void shell_action(std::string_view label, const json::Value& action, InvokeReply reply) = 0;
};

inline constexpr std::string_view kSnapshotFailed = "desktop_snapshot_failed";

// Answers one invoke; false when the command is not one of the four (the
// reply is not called then). An `action` that is missing or does not
// decode is rejected with a plain text naming the command and the argument.
bool invoke_handler(bridge::DesktopBridge& bridge, ShellCommands* shell, std::string_view label, std::string_view command,
                    const json::Value& args, const InvokeReply& reply);

}  // namespace vpntolvek::commands
