/*
 * Every public writer ends in append_line, which redacts the message, stamps it, opens the log
 * directory afresh, rotates if needed and appends. The log_* functions drop its result, so logging
 * cannot fail their callers. record_transport_transition sits on top: it folds repeats in a map
 * the caller owns and writes through the same path, using the time it is handed instead of a
 * clock.
 */
#include "client_log/client_log.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vpntolvek/base/log_redaction.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/process.hpp"

namespace vpntolvek::client_log {
namespace {

constexpr std::uint32_t kLogFileMode = 0640;

std::string rotated_name(int n) { return fmt::format("{}.{}", kLogFileName, n); }

// Subtracting b from the maximum first keeps the comparison itself from wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A clock set back yields 0 instead of a huge unsigned age, so entries are not evicted early and
// repeats still fold.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

base::Error file_error(std::string_view action, const std::filesystem::path& path, platform::SystemError error) {
  return base::Error(fmt::format("failed to {} {}", action, base::utf8_lossy(path.string())), error);
}

// Shifts the generations up by one: .4 is deleted, .3 -> .4, ..., log -> .1.
// Renames never replace: a target that already holds a regular file means
// another writer is rotating right now; this one then stops and appends, so
// two writers rotating together never overwrite a generation.
base::Result<void> rotate(const platform::Directory& dir, const std::filesystem::path& logs) {
  const auto oldest = rotated_name(kRotatedFiles);
  if (dir.entry(oldest)) {
    // A file that vanished between the lookup and the removal is as good as removed, so only other
    // errors stop the rotation.
    if (auto removed = dir.remove_file(oldest); !removed && !removed.error().not_found()) {
      return std::unexpected(file_error("remove", logs / oldest, removed.error()));
    }
  }
  // Runs from the highest number down so that each rename frees the name the next one needs;
  // counting up, client.log would run into a still present .1. A missing generation is skipped and
  // leaves a gap.
  for (int n = kRotatedFiles; n >= 1; --n) {
    const auto from = n == 1 ? std::string(kLogFileName) : rotated_name(n - 1);
    const auto to = rotated_name(n);
    if (!dir.entry(from)) continue;
    auto renamed = dir.rename_no_replace(from, to);
    if (renamed) continue;
    const auto& error = renamed.error();
    if (error.not_found()) continue;  // another writer moved it first
    if (error.already_exists()) {
      const auto target = dir.entry(to);
      // Success here means "go on and append", even though the shift is incomplete. A target that
      // is no regular file, or that has gone again, falls through to the error.
      if (target && target->kind == platform::EntryKind::Regular) return {};
    }
    return std::unexpected(file_error(fmt::format("rename {} to", from), logs / to, error));
  }
  return {};
}

}  // namespace

std::uint64_t unix_millis(const base::Clock& clock) {
  const auto ms = clock.unix_millis();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string redact(std::string_view message) { return base::redact_log_message(message); }

base::Result<void> append_line(const std::filesystem::path& data_dir, std::string_view message,
                               std::uint64_t unix_ms) {
  const auto logs = data_dir / paths::kLogsDirName;
  if (auto made = platform::create_directory_tree(logs); !made) {
    return std::unexpected(file_error("create log directory", logs, made.error()));
  }
  // Redaction sits in the one function that writes, so no caller can bypass it. The line is
  // complete before the size check because its full length, stamp and newline included, counts
  // towards the limit.
  const auto line = fmt::format("{} pid={} {}\n", unix_ms, platform::current_process_id(), redact(message));

  // Link-proof, and only a directory no other user can write in.
  auto dir = platform::Directory::open_owned(logs);
  if (!dir) return std::unexpected(file_error("open log directory", logs, dir.error()));

  const auto current = dir->entry(kLogFileName);
  const std::uint64_t size = current ? current->size : 0;
  // Reaching the limit exactly is allowed: 10,485,700 bytes plus a 60-byte line stays in the file,
  // a 61-byte line rotates first. A missing log counts as 0 bytes.
  if (saturating_add(size, line.size()) > kRotationLimitBytes) TRY(rotate(*dir, logs));

  // After a rotation the name is free, so this append starts a new file with the mode given here.
  if (auto written = dir->append(kLogFileName, line, kLogFileMode); !written) {
    return std::unexpected(file_error("append to", logs / kLogFileName, written.error()));
  }
  return {};
}

base::Result<void> append_line_now(const paths::ClientPaths& paths, std::string_view message,
                                   const base::Clock& clock) {
  return append_line(paths.data_dir, message, unix_millis(clock));
}

void log_event(std::string_view message, const base::Clock& clock) {
  const auto paths = paths::ClientPaths::resolve();
  if (!paths) return;
  (void)append_line_now(*paths, message, clock);
}

void log_event_owned(std::string message, const base::Clock& clock) { log_event(message, clock); }
void log_line(std::string_view message, const base::Clock& clock) { log_event(message, clock); }
void log_line_owned(std::string message, const base::Clock& clock) { log_event(message, clock); }

void log_event_in(const paths::ClientPaths& paths, std::string message, const base::Clock& clock) {
  (void)append_line_now(paths, message, clock);
}

void record_transport_transition(TransportTransitionLog& log, const tunnel_types::TransportTransition& transition,
                                 std::uint64_t now_ms) {
  if (!log.entries.empty()) {
    // Eviction comes before the lookup, so an agent silent for over 900,000 ms has its next
    // transition written as new, even an identical one.
    std::erase_if(log.entries, [&](const auto& item) { return elapsed(now_ms, item.second.last_seen_ms) > kEvictionAgeMs; });
  }
  const auto found = log.entries.find(transition.agent_id);
  if (found != log.entries.end()) {
    auto& entry = found->second;
    // The window runs from the last written line, not the last sighting, so a steady stream still
    // surfaces. Identical transitions at 0, 30,000 and 59,999 ms give one line and a count of 2;
    // another at 60,000 writes "repeated=2" and then the transition again.
    if (entry.transition == transition && elapsed(now_ms, entry.logged_at_ms) < kFoldWindowMs) {
      entry.repeated = saturating_add(entry.repeated, 1);
      entry.last_seen_ms = now_ms;
      return;
    }
    // Moved out first because erasing destroys the entry that the reference points to, and the
    // summary still needs it.
    const auto old = std::move(entry);
    log.entries.erase(found);
    if (old.repeated != 0) {
      const auto summary =
          fmt::format("{} repeated={}", tunnel_types::format_transport_transition(old.transition), old.repeated);
      (void)append_line(log.data_dir, summary, now_ms);
    }
  }
  (void)append_line(log.data_dir, tunnel_types::format_transport_transition(transition), now_ms);
  // Stored even when the append failed, so repeats of a transition that could not be written are
  // folded too.
  log.entries.insert_or_assign(transition.agent_id, TransitionLogEntry{transition, now_ms, now_ms, 0});
}

}  // namespace vpntolvek::client_log
