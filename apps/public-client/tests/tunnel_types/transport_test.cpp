/*
 * Pins the one-line text written for a transport transition and the wire names of its states. The
 * expected strings are spelled out in full, so a renamed key or a reordered field fails here.
 */
#include <gtest/gtest.h>

#include "tunnel_types/transport.hpp"
#include "vpntolvek/base/error.hpp"

namespace vpntolvek::tunnel_types {
namespace {

TEST(TransportTransition, FormatAndEquality) {
  const auto id = *base::parse_uuid("6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c");
  // The braces take the cap, agent id, category and state, while the text prints state, category
  // and cap in the opposite order.
  const TransportTransition full{1500, id, "network", TransportState::Reconnecting};
  EXPECT_EQ(format_transport_transition(full),
            "transport_transition component=public_client agent_id=6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c "
            "transport_status=reconnecting error_category=network cap_ms=1500");
  // Both optionals are empty: their keys stay in the line with the value none.
  const TransportTransition bare{std::nullopt, id, std::nullopt, TransportState::UpdateRequired};
  EXPECT_EQ(format_transport_transition(bare),
            "transport_transition component=public_client agent_id=6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c "
            "transport_status=update_required error_category=none cap_ms=none");
  EXPECT_NE(full, bare);
  // A copy with one changed field, so the inequality can only come from that field.
  TransportTransition zero_cap = bare;
  zero_cap.cap_ms = 0;
  EXPECT_NE(zero_cap, bare);  // an absent cap equals only an absent one
  TransportTransition empty_category = bare;
  empty_category.error_category = "";
  EXPECT_NE(empty_category, bare);
}

TEST(TransportCodes, WireNames) {
  EXPECT_EQ(base::code_wire(TransportState::Idle), "idle");
  EXPECT_EQ(base::code_wire(TransportState::Connecting), "connecting");
  EXPECT_EQ(base::code_wire(TransportState::Connected), "connected");
  EXPECT_EQ(base::code_wire(TransportState::Reconnecting), "reconnecting");
  EXPECT_EQ(base::code_wire(TransportState::UpdateRequired), "update_required");
}

}  // namespace
}  // namespace vpntolvek::tunnel_types
