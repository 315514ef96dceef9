#pragma once
// The client log: one redacted line per message appended to "client.log" in
// the `logs` folder of the product data directory, rotated by size, with
// repeated transport transitions folded. Each write opens, appends and
// closes; nothing is buffered and no lock is held across file operations,
// so the agent's threads and the updater append to the same file at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "paths/client_paths.hpp"
#include "tunnel_types/transport.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::client_log {

inline constexpr std::string_view kLogFileName = "client.log";
inline constexpr std::uint64_t kRotationLimitBytes = 10'485'760;
inline constexpr int kRotatedFiles = 4;  // client.log.1 (newest) .. client.log.4
inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::uint64_t kFoldWindowMs = 60'000;
inline constexpr std::uint64_t kEvictionAgeMs = 900'000;

// Whole Unix milliseconds of the clock's system time; 0 before 1970.
std::uint64_t unix_millis(const base::Clock& clock);

// The message split at white space and re-joined with single blanks, each
// word with a secret removed: the value after a key of the key table (first
// key of the table found, ASCII case ignored), "bearer" and the word after
// it, and a word holding "@" unless it begins with "component=".
std::string redact(std::string_view message);

// Redacts, rotates when the line would make the file larger than the limit,
// and appends "{unix_ms} pid={pid} {redacted}\n". Returns the first
// file-system failure; after a failed rotation the line is not written.
base::Result<void> append_line(const std::filesystem::path& data_dir, std::string_view message,
                               std::uint64_t unix_ms);

// append_line at the clock's current time.
base::Result<void> append_line_now(const paths::ClientPaths& paths, std::string_view message,
                                   const base::Clock& clock = base::real_clock());

// Best effort: resolve the product paths, stamp and append; every failure,
// an unresolvable directory included, is dropped and nothing is written.
void log_event(std::string_view message, const base::Clock& clock = base::real_clock());
void log_event_owned(std::string message, const base::Clock& clock = base::real_clock());
void log_line(std::string_view message, const base::Clock& clock = base::real_clock());
void log_line_owned(std::string message, const base::Clock& clock = base::real_clock());

// Best effort with paths already resolved.
void log_event_in(const paths::ClientPaths& paths, std::string message,
                  const base::Clock& clock = base::real_clock());

struct TransitionLogEntry {
  tunnel_types::TransportTransition transition;  // the last one written
  std::uint64_t logged_at_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t repeated = 0;  // identical transitions not written since logged_at_ms
};

// The folding state; its owner guards it with a lock (it has none of its own).
struct TransportTransitionLog {
  std::filesystem::path data_dir;
  std::map<base::Uuid, TransitionLogEntry> entries;
};

// Writes zero, one or two lines for one transition and updates the map: a
// transition identical to its agent's last written one within the folding
// window is only counted; otherwise the count of the old one is written as
// "{old} repeated={n}" (when not zero) and then the new transition. Entries
// not seen for fifteen minutes are dropped without their summary. Write
// failures are dropped.
void record_transport_transition(TransportTransitionLog& log, const tunnel_types::TransportTransition& transition,
                                 std::uint64_t now_ms);

}  // namespace vpntolvek::client_log
