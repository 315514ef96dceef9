/*
 * Prints one transition as a single key=value log line; presence decides the cap's text, so a cap
 * of 0 prints as cap_ms=0, not none.
 */
#include "tunnel_types/transport.hpp"

#include <fmt/format.h>

namespace vpntolvek::tunnel_types {

std::string format_transport_transition(const TransportTransition& t) {
  return fmt::format(
      "transport_transition component=public_client agent_id={} transport_status={} error_category={} cap_ms={}",
      t.agent_id.canonical(), base::code_wire(t.transport_status), t.error_category.value_or("none"),
      t.cap_ms ? fmt::format("{}", *t.cap_ms) : std::string("none"));
}

}  // namespace vpntolvek::tunnel_types
