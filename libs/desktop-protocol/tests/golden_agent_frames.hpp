#pragma once
// The agent frames kept as golden bytes (tests/golden/agent_frames.txt):
// what the agent's writers give for each record below, per protocol version.
// `desktop_golden_frames` writes the file anew; a test fails when the stored
// copy is stale, and the desktop reading test reads every frame back.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vpntolvek/desktop_protocol/envelopes.hpp"

namespace vpntolvek::desktop_protocol::golden {

struct GoldenFrame {
  std::uint16_t version = 0;
  // What was written: a hello, an event, a resource event or a snapshot.
  std::variant<ServerHello, DesktopEvent, ResourceDesktopEventV3, OperationalSnapshot> record;
};

// The agent version the stored hellos name.
inline constexpr std::string_view kGoldenBinaryVersion = "0.1.101";

inline base::Uuid golden_id(int n) {
  return *base::parse_uuid("6f9619ff-8b86-4d11-b42d-00c04fc964" + std::to_string(10 + n));
}

inline std::vector<GoldenFrame> golden_frames() {
  std::vector<GoldenFrame> out;
  ResourceManagementPageV3 page;
  page.online = true;
  page.capable = true;
  page.projection_generation = 18446744073709551615ull;
  ResourceManagementItem item;
  item.resource_id = golden_id(1);
  item.display_name = "Wiki";
  item.intent = "active";
  item.public_host = "wiki.example";
  item.desired_configuration.origin_host = "10.0.0.5";
  item.created_at = "2026-01-01T00:00:00Z";
  item.updated_at = "2026-01-01T00:00:00Z";
  item.description = "Team wiki";
  page.items.push_back(item);
  OperationalSnapshot snapshot;
  snapshot.machine_name = "host";
  snapshot.transport.state = TransportState::connected;
  snapshot.transport.last_error_category = TransportErrorCategory::heartbeat_timeout;
  for (std::uint16_t v = kOldestProtocolVersion; v <= kNewestProtocolVersion; ++v) {
    out.push_back({v, ServerHello{v, std::string(kGoldenBinaryVersion)}});
    out.push_back({v, DesktopEvent{DesktopEvent::StateSnapshot{
                          golden_id(2), ServiceAuthState{ServiceAuthState::Authorized{golden_id(3), golden_id(4)}}}}});
    out.push_back({v, DesktopEvent{DesktopEvent::DralvexStateChanged{
                          std::nullopt, DralvexLifecycleSnapshot{7, DralvexLifecycleState{
                                                                        DralvexLifecycleState::EnrollmentPending{5, true}}}}}});
    out.push_back({v, DesktopEvent{DesktopEvent::LoginStarted{golden_id(5), "https://login.example/authorize?x=1"}}});
    out.push_back({v, DesktopEvent{DesktopEvent::CommandRejected{golden_id(6), CommandErrorCode::StaleDralvexSnapshot}}});
    if (v >= 3) {
      out.push_back({v, ResourceDesktopEventV3{ResourceDesktopEventV3::ManagementPage{golden_id(7), page}}});
      out.push_back({v, ResourceDesktopEventV3{ManagementChanged{9, true, false}}});
      out.push_back({v, ResourceDesktopEventV3{ResourceDesktopEventV3::OperationAccepted{golden_id(8), {golden_id(9)}}}});
    }
    if (v >= 4) out.push_back({v, snapshot});
  }
  return out;
}

// The frame the agent writes for `frame` on a connection of its version.
inline EncodedFrame encode_golden(const GoldenFrame& frame) {
  if (auto* h = std::get_if<ServerHello>(&frame.record)) return encode_server_hello(h->protocol_version, h->binary_version);
  if (auto* e = std::get_if<DesktopEvent>(&frame.record)) return encode_event_frame(*e);
  if (auto* r = std::get_if<ResourceDesktopEventV3>(&frame.record)) return encode_server_frame(*r, frame.version);
  return encode_operational_snapshot(std::get<OperationalSnapshot>(frame.record));
}

}  // namespace vpntolvek::desktop_protocol::golden
