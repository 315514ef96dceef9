#pragma once
// The shell's page-facing records: which auxiliary window shows what
// (`AuxiliaryTarget`), what a page asks the shell to do (`ShellAction`) and
// what a page learns of its surface (`ShellContext`). Readers refuse a key
// given twice ("duplicate field `section`"), a missing required key
// ("missing field `target`"), a wrong type and an unknown tag; other keys are
// ignored.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::flyout {

enum class AuxiliarySection { diagnostics, settings, resources, enrollment };

struct AuxiliaryWindowSpec {
  AuxiliarySection section;
  std::string_view wire;
  std::string_view label;
  std::string_view title;
  double width;
  double height;
};

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kFlyoutTitle = "VPN Tolvek — Dralvex";

inline constexpr std::array<AuxiliaryWindowSpec, 4> kAuxiliaryWindows{{
    {AuxiliarySection::diagnostics, "diagnostics", "auxiliary-diagnostics", "Diagnóstico — VPN Tolvek", 520, 440},
    {AuxiliarySection::settings, "settings", "auxiliary-settings", "Sobre o aplicativo — VPN Tolvek", 440, 280},
    {AuxiliarySection::resources, "resources", "auxiliary-resources", "Recursos — VPN Tolvek", 560, 510},
    {AuxiliarySection::enrollment, "enrollment", "auxiliary-enrollment", "Configurar acesso — VPN Tolvek", 760, 540},
}};

const AuxiliaryWindowSpec& auxiliary_window(AuxiliarySection section);
// The spec of an auxiliary window label, or nullptr for any other label.
const AuxiliaryWindowSpec* auxiliary_window_by_label(std::string_view label);
// One of the five labels that get the page commands.
bool is_app_window_label(std::string_view label);

struct AuxiliaryTarget {
  AuxiliarySection section = AuxiliarySection::diagnostics;
  std::optional<base::Uuid> resource_id;
  bool create = false;
  bool operator==(const AuxiliaryTarget&) const = default;
};

namespace shell_actions {
struct HideFlyout {
  bool operator==(const HideFlyout&) const = default;
};
struct OpenAuxiliary {
  AuxiliaryTarget target;
  bool operator==(const OpenAuxiliary&) const = default;
};
struct CloseAuxiliary {
  bool operator==(const CloseAuxiliary&) const = default;
};
struct AuxiliaryReady {
  bool operator==(const AuxiliaryReady&) const = default;
};
struct SetFlyoutContentHeight {
  double height = 0;
  bool operator==(const SetFlyoutContentHeight&) const = default;
};
}  // namespace shell_actions

using ShellAction = std::variant<shell_actions::HideFlyout, shell_actions::OpenAuxiliary, shell_actions::CloseAuxiliary,
                                 shell_actions::AuxiliaryReady, shell_actions::SetFlyoutContentHeight>;

struct ShellContext {
  bool auxiliary = false;  // surface "auxiliary", else "main"
  std::string version;
  AuxiliaryTarget target;
  double max_flyout_height = 0;
};

// The reader's message on a refusal (the shell's argument error).
std::expected<AuxiliaryTarget, std::string> read_auxiliary_target(const json::Value& value);
std::expected<ShellAction, std::string> read_shell_action(const json::Value& value);

// {"section":"resources","resourceId":null,"create":true}
std::string write_auxiliary_target(const AuxiliaryTarget& target);
// {"mode":"dralvexFlyout","surface":…,"version":…,"target":…,"maxFlyoutHeight":…}
std::string write_shell_context(const ShellContext& context);
// A JSON number for a double (shortest text that reads back the same).
std::string json_number(double value);

}  // namespace vpntolvek::flyout
