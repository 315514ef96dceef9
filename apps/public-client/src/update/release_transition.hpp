#pragma once
// `--release-rollback`: the previous release becomes the active one again.
//
// The move is journalled in `release-transition.json` (operation id, phase,
// owner, both releases as snapshots of their manifest and executables, and a
// fence of the persistent client state), replaced whole by a flushed
// temporary file renamed over it. A run that stops half way leaves an
// unfinished journal; the next run takes it up and runs the transition again
// toward the same target. A failure once the desktop app has been asked to
// exit is compensated: the source release is put back, the services are
// repaired and restarted and the fence is checked again. Everything runs
// under the held `update.lock`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "update/release_store.hpp"
#include "update/update_lock.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::update {

inline constexpr std::string_view kReleaseTransitionFile = "release-transition.json";

enum class ReleaseTransitionPhase { Prepared, Switched, Completed, Compensated };
std::string_view release_transition_phase_text(ReleaseTransitionPhase phase);
inline bool is_finished(ReleaseTransitionPhase phase) {
  return phase == ReleaseTransitionPhase::Completed || phase == ReleaseTransitionPhase::Compensated;
}

// The executables every release must hold, in the order they are hashed.
inline constexpr std::string_view kRequiredReleaseArtifacts[] = {"vpntolvek", "vpntolvek-desktop",
                                                                  "vpntolvek-updater"};

struct ReleaseSnapshot {
  ReleaseRecord manifest;
  std::map<std::string, std::string> artifact_sha256;
  bool operator==(const ReleaseSnapshot&) const = default;
};

// The fenced files of the `state` folder, in capture order.
inline constexpr std::string_view kFenceAgentCredential = "agent_credential";
inline constexpr std::string_view kFenceDralvexIntent = "dralvex_intent";
inline constexpr std::string_view kFenceResourceDesiredState = "resource_desired_state";
inline constexpr std::string_view kFenceResourceManagementJournal = "resource_management_journal";

struct StateFence {
  std::optional<std::string> endpoint_id_sha256;
  std::optional<std::string> credential_identity_sha256;
  std::map<std::string, std::optional<std::string>> file_sha256;
  bool operator==(const StateFence&) const = default;
};

struct ReleaseTransition {
  std::uint32_t schema_version = 1;
  base::Uuid operation_id;
  ReleaseTransitionPhase phase = ReleaseTransitionPhase::Prepared;
  std::uint32_t owner_pid = 0;
  std::uint64_t created_at_unix_seconds = 0;
  ReleaseSnapshot source;
  ReleaseSnapshot target;
  StateFence state_fence;
  bool operator==(const ReleaseTransition&) const = default;
};

// Pretty JSON, keys in the journal's order, no final line break.
base::Result<std::string> serialize_release_transition(const ReleaseTransition& transition);
// Every key required, a repeated key refused, unknown keys skipped. The
// schema version is read, not judged.
base::Result<ReleaseTransition> parse_release_transition(std::string_view bytes);

// A missing journal is none. Failures: "failed to read transition journal {}",
// "failed to parse transition journal {}".
base::Result<std::optional<ReleaseTransition>> read_transition_journal(const std::filesystem::path& journal);

// An exclusive ".release-transition-<uuid>.tmp" beside the journal, written,
// flushed and renamed over it, then the folder flushed.
base::Result<> write_transition_journal(const std::filesystem::path& journal, const ReleaseTransition& transition);

base::Result<std::map<std::string, std::string>> hash_release_artifacts(const StorePaths& paths,
                                                                        std::string_view release_id);
base::Result<ReleaseSnapshot> snapshot_release(const StorePaths& paths, const ReleaseRecord& record);
base::Result<> verify_snapshot_artifacts(const StorePaths& paths, const ReleaseSnapshot& snapshot);

// Where the fence finds the endpoint id and how it reconciles the credential
// identity; production uses the machine registry and the credential store.
struct FenceEnvironment {
  // The endpoint id's canonical text, none when absent.
  std::function<base::Result<std::optional<std::string>>()> read_endpoint_id;
  // Reconciles the attestation with the credential; the identity digest.
  std::function<base::Result<std::string>()> repair_credential_identity;
};

base::Result<StateFence> capture_state_fence(const std::filesystem::path& data_dir, const FenceEnvironment& env);
base::Result<> validate_state_fence(const std::filesystem::path& data_dir, const StateFence& fence,
                                    const FenceEnvironment& env);

base::Result<> apply_release_pair(const StorePaths& paths, const ReleaseSnapshot& active, const ReleaseRecord& previous);
base::Result<> switch_to_target_release(const StorePaths& paths, const ReleaseTransition& transition);

enum class TransitionService { Client, Updater };

// What the transition asks of the machine around the switch: the desktop
// apps, the two services. Production binds the service manager and the
// desktop processes; tests script them.
struct TransitionHost {
  // Asks this installation's desktop apps in the caller's session to exit
  // and waits for them; remembers them for `launch_desktop_hidden`.
  std::function<base::Result<>()> request_desktop_exit;
  std::function<base::Result<>(TransitionService)> stop_service;
  std::function<base::Result<>(TransitionService)> ensure_service;
  std::function<base::Result<>(TransitionService)> start_service;
  std::function<base::Result<bool>(TransitionService)> service_running;
  // Starts `current/vpntolvek-desktop --start-hidden` again for each app the
  // exit request ended, never as root.
  std::function<base::Result<>()> launch_desktop_hidden;
};

base::Result<> restore_client_runtime(const TransitionHost& host);
base::Result<> verify_transition_outcome(const StorePaths& paths, const ReleaseTransition& transition,
                                         const TransitionHost& host);

struct TransitionContext {
  StorePaths paths;
  std::filesystem::path journal;
  const TransitionHost* host = nullptr;
  FenceEnvironment fence;
  const base::Clock* clock = nullptr;
  std::uint32_t own_pid = 0;
};

// Runs a new transition (no journal taken up) or the recovery of `journal`;
// the target's release id.
base::Result<std::string> run_release_transition(const TransitionContext& context,
                                                 std::optional<ReleaseTransition> recovered);

// How the owner of an unfinished journal is judged: none when no process
// has the pid, else its executable's file name (" (deleted)" stripped).
using OwnerProbe = std::function<base::Result<std::optional<std::string>>(std::uint32_t pid)>;
OwnerProbe system_owner_probe();

struct RollbackEnvironment {
  TransitionContext transition;
  OwnerProbe owner_probe;
};

// The whole command after the privilege checks: journal, lock inspection,
// lock, transition, lock release; the completion line on success.
base::Result<std::string> run_release_rollback(const RollbackEnvironment& env);
std::string release_rollback_completion_line(std::string_view release_id);

}  // namespace vpntolvek::update
