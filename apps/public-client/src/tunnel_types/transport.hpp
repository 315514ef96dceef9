#pragma once
// Transport states and the transition records that the client log compares
// and prints. The session outcomes and error categories live with the tunnel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::tunnel_types {

enum class TransportState { Idle, Connecting, Connected, Reconnecting, UpdateRequired };

constexpr std::array<base::CodeEntry<TransportState>, 5> code_table(TransportState) {
  return {{{TransportState::Idle, "idle", 0},
           {TransportState::Connecting, "connecting", 1},
           {TransportState::Connected, "connected", 2},
           {TransportState::Reconnecting, "reconnecting", 3},
           {TransportState::UpdateRequired, "update_required", 4}}};
}

// One transport status change. Equal when all four fields are equal; an
// absent value equals only an absent one.
struct TransportTransition {
  std::optional<std::uint64_t> cap_ms;
  base::Uuid agent_id;
  std::optional<std::string> error_category;
  TransportState transport_status = TransportState::Idle;

  bool operator==(const TransportTransition&) const = default;
};

// "transport_transition component=public_client agent_id={} transport_status={}
// error_category={} cap_ms={}", "none" for an absent category or cap.
std::string format_transport_transition(const TransportTransition& transition);

}  // namespace vpntolvek::tunnel_types
