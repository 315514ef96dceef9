#pragma once
// Origin health probes and desired-state acknowledgements. Before an item is
// acknowledged its origin is checked: a usable address, and for http and
// https one GET of "/" that must answer with a header block of at most
// 65,536 bytes. Probes run in tasks of their own (at most 8 per batch, and
// at most 8 across the agent through the health semaphore) and report back
// with one `ProbeResults` command.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "resources/manager_state.hpp"

namespace vpntolvek::resources {

inline constexpr std::size_t kMaxHeaderBlockBytes = 65'536;
inline constexpr std::size_t kProbesPerBatch = 8;
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds kProbeRequestTimeout{5'000};

// The verdict on one item's origin; never fails.
asio::awaitable<ProbeResult> probe_origin(OriginProber& prober, const async::Clock& clock, const AcceptedRoute& item);

// Starts the probe task of one batch and returns at once.
void spawn_health_probe(ManagerState& state, ProbeBatchContext context, std::vector<AcceptedRoute> items);

// A table of that session and generation whose fetch token is `token`, byte for byte.
bool sync_matches(const ManagerState& state, const base::Uuid& session_id, std::uint64_t generation,
                  const std::string& token);

// False when a hold or a local restriction keeps the item back.
bool probe_needed(const ManagerState& state, const AcceptedRoute& item);

// After the re-probe back-off (jitter over the resource id text) sends `ReprobeItem`.
void schedule_item_reprobe(ManagerState& state, const base::Uuid& session_id, std::uint64_t generation,
                           const std::string& token, AcceptedRoute item, std::uint8_t attempt);

TunnelMessage::ResourceAgentAck build_agent_ack(const std::string& token, const AcceptedRoute& item,
                                                const tunnel_protocol::ResourceAckDisposition& disposition);

}  // namespace vpntolvek::resources
