/*
 * Fixed inputs and procfs readings for measuring tunnel sessions in this process. The builders
 * return a fresh value on each call, so a caller can move one into every attempt. The readings are
 * plain snapshots that keep no state: a caller takes one before and one after the measured stretch
 * and compares them.
 */
#pragma once
// What the tunnel benchmarks share: connector inputs for a URL, a standard
// grant, and the process's figures read from /proc.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tunnel/tunnel_connector.hpp"

namespace vpntolvek::bench {

using namespace std::chrono_literals;

// The clock is kept as a bare pointer, so it must outlive whatever uses the returned inputs. The
// URL, status and receiver are taken by value and moved on.
inline tunnel::ConnectorInputs connector_inputs(std::string url, tunnel::TransportStatus status,
                                                tunnel::DralvexObservationReceiver observations,
                                                const async::Clock* clock) {
  tunnel::StandardTunnelConfig config{.tunnel_url = std::move(url),
                                      .client_version = "1.2.3",
                                      .ws_connect_timeout = 5000ms,
                                      .ws_handshake_timeout = 5000ms,
                                      .local_connect_timeout = 3000ms,
                                      .max_tunnel_message_bytes = 1048576,
                                      .max_tunnel_streams = 16,
                                      .initial_stream_window_bytes = 65536};
  return tunnel::ConnectorInputs{.config = config,
                                 .observations = std::move(observations),
                                 .status = std::move(status),
                                 .manager = std::nullopt,
                                 .coordinator = std::nullopt,
                                 .endpoint_id = base::Uuid{{7}},
                                 .clock = clock};
}

inline tunnel::AccessGrant standard_grant() {
  tunnel::AccessGrant g;
  g.access_token = base::SecretString("secret-token");
  g.agent_id = base::Uuid{{0xa}};
  g.auth_source = credentials::AuthSource::Standard;
  g.subject = credentials::StandardSubject{base::Uuid{{0xc}}};
  return g;
}

// The sum of one field ("voluntary_ctxt_switches") over every thread of the process.
inline std::uint64_t thread_status_sum(const std::string& field) {
  // A thread that has exited no longer has a task entry, so its count drops out of later sums.
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      // The match must start at column 0 and include the colon; otherwise
      // "voluntary_ctxt_switches" would also hit the "nonvoluntary_ctxt_switches" line.
      if (line.rfind(field + ":", 0) == 0) total += std::stoull(line.substr(field.size() + 1));
    }
  }
  return total;
}

inline std::size_t open_fds() {
  std::size_t n = 0;
  // The descriptor that the iterator itself holds on this directory is counted too, equally in
  // each call, so differences between calls are unaffected.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Resident set size in KiB.
inline std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Six is the length of "VmRSS:"; stoull skips the blanks after it and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace vpntolvek::bench
