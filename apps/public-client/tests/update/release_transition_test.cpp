/*
 * Runs the release rollback against a temporary store and a scripted machine, then checks the
 * link, the records, the lock, the journal and the order of service requests. A run checks the
 * release pair, notes its plan in a journal, stops desktop and services, switches, restores the
 * services and validates that persistent client state did not change; on failure it tries to
 * switch back. Tests step into that path through hooks that fire on named actions such as "ensure
 * client", changing files or failing at that moment. Recovery tests first build the remains of a
 * run that died after switching and then start a new run on them.
 */
#include "update/release_transition.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "credentials/attestation.hpp"
#include "store_fixture.hpp"
#include "update/update_lock.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/platform/launch.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;

using testing::kNow;

// These words become part of the action strings, so hooks and expected lists have to use the same
// spelling.
std::string service_name(TransitionService s) { return s == TransitionService::Client ? "client" : "updater"; }

// The machine around the transition: services and desktop apps as a script
// that records every request, with an optional hook per step.
struct ScriptedHost {
  std::vector<std::string> actions;
  bool client_running = true;
  bool updater_running = true;
  std::function<void(const std::string&)> on_action;
  std::function<base::Result<>(const std::string&)> fail_action;

  // The action is logged first, then the hook runs, then the failure is decided. A refused request
  // therefore still shows in the log, and a hook can capture files as they were before the failure
  // had any effect.
  base::Result<> record(std::string action) {
    actions.push_back(action);
    if (on_action) on_action(action);
    if (fail_action) return fail_action(action);
    return {};
  }

  // The callbacks hold a pointer to this object, so it must outlive the returned host and must not
  // be moved while the host is in use.
  TransitionHost host() {
    TransitionHost h;
    h.request_desktop_exit = [this] { return record("desktop-exit"); };
    h.stop_service = [this](TransitionService s) { return record("stop " + service_name(s)); };
    h.ensure_service = [this](TransitionService s) { return record("ensure " + service_name(s)); };
    h.start_service = [this](TransitionService s) { return record("start " + service_name(s)); };
    // Queries are answered from the flags as they stand at the time of the call and are not
    // logged, so the action lists hold requests only.
    h.service_running = [this](TransitionService s) -> base::Result<bool> {
      return s == TransitionService::Client ? client_running : updater_running;
    };
    h.launch_desktop_hidden = [this] { return record("desktop-launch"); };
    return h;
  }
};

class ReleaseTransitionTest : public testing::StoreTest {
 protected:
  // Leaves A active and B previous, both complete, so a rollback goes from A to B. Several tests
  // call it again after deleting the root, to get the same start for each case.
  void SetUp() override {
    make_release("A", "a");
    make_release("B", "b");
    ASSERT_TRUE(switch_current_junction(paths_, paths_.releases() / "A"));
    ASSERT_TRUE(write_active_release_record(paths_, new_release_record(paths_, "A", "vpntolvek", false).value()));
    ASSERT_TRUE(write_previous_release_record(paths_, new_release_record(paths_, "B", "vpntolvek", true).value()));
    host_ = scripted_.host();
  }

  // Each program file holds the content prefix followed by its own name, so the two releases
  // differ in every artifact digest.
  void make_release(const std::string& id, const std::string& content) {
    const auto dir = paths_.releases() / id;
    for (auto name : kRequiredReleaseArtifacts) spit(dir / name, content + std::string(name));
    ASSERT_TRUE(write_release_record(paths_, dir / kReleaseManifestFile,
                                     new_release_record(paths_, id, "vpntolvek", true).value(),
                                     ReleaseRecordKind::ReleaseManifest));
  }

  fs::path state(std::string_view file) const { return paths_.root / "state" / file; }
  fs::path journal() const { return paths_.root / kReleaseTransitionFile; }

  // No endpoint id, no credential: the identity is never reconciled.
  FenceEnvironment fence_env() {
    FenceEnvironment env;
    // The callbacks read the members when called, so a test may set the endpoint id before the run
    // without building a new environment.
    env.read_endpoint_id = [this]() -> base::Result<std::optional<std::string>> { return endpoint_id_; };
    env.repair_credential_identity = [this]() -> base::Result<std::string> {
      // Counted before the check for a credential, so an attempt that fails is counted as well.
      ++repairs_;
      if (!fs::exists(state("agent-credential.v1"))) {
        return std::unexpected(base::Error("no stored credential for the endpoint"));
      }
      return base::sha256_hex(slurp(state("agent-credential.v1")));
    };
    return env;
  }

  // Without a probe from the test, each process counts as gone, which lets recovery take over a
  // journal left by another pid.
  RollbackEnvironment env(OwnerProbe probe = nullptr) {
    RollbackEnvironment e;
    e.transition = TransitionContext{.paths = paths_,
                                     .journal = journal(),
                                     .host = &host_,
                                     .fence = fence_env(),
                                     .clock = &clock_,
                                     .own_pid = static_cast<std::uint32_t>(::getpid())};
    e.owner_probe = probe ? std::move(probe) : [](std::uint32_t) -> base::Result<std::optional<std::string>> {
      return std::optional<std::string>{};
    };
    return e;
  }

  std::string active_id() { return load_active_release_record(paths_).value()->release_id; }
  ReleaseTransition read_journal() { return read_transition_journal(journal()).value().value(); }

  // A journal left by a run of `pid` that died after switching.
  ReleaseTransition leave_switched_journal(std::uint32_t owner_pid) {
    // A host of its own keeps the requests of the dying run out of the fixture's log. The process
    // does not really die: the run fails, compensates and returns, and the steps after it put back
    // what a killed run would have left.
    ScriptedHost dying;
    // Both the restore after the switch and the one during compensation ask for this action, so
    // both fail.
    dying.fail_action = [](const std::string& a) -> base::Result<> {
      if (a == "ensure client") return std::unexpected(base::Error("killed"));
      return {};
    };
    dying.on_action = [this](const std::string& a) {
      // The runtime restore never returns: the journal says "switched" and
      // the compensation's writes are thrown away below.
      if (a == "ensure client") saved_ = slurp(journal());
    };
    const auto host = dying.host();
    auto e = env();
    e.transition.host = &host;
    // The run is expected to fail; only the journal text saved by the hook is of use.
    EXPECT_FALSE(run_release_rollback(e));
    // Puts back the journal as it was at the failed restore, over whatever the compensation wrote.
    spit(journal(), saved_);
    auto t = read_journal();
    EXPECT_EQ(t.phase, ReleaseTransitionPhase::Switched);
    // The journal names this process as its owner, since the run happened here. Replacing the pid
    // lets a test choose whether the owner seems to be gone, alive or ourselves.
    t.owner_pid = owner_pid;
    // The lock below is created exclusively, so that step also fails if the compensated run left
    // its own lock behind.
    EXPECT_TRUE(write_transition_journal(journal(), t));
    // Its lock, with the transition's ids, as the dead run left it.
    EXPECT_TRUE(platform::create_file_exclusive(
        paths_.update_lock(), serialize_update_lock(UpdateLockFile{1, "B", "A", kNow}).value()));
    // Undo the compensation's switch back so the store is as the run left it.
    EXPECT_TRUE(apply_release_pair(paths_, t.target, t.source.manifest));
    return t;
  }

  // Starts at the time used for the locks, so they are fresh unless a test moves the clock.
  FakeClock clock_{kNow};
  ScriptedHost scripted_;
  TransitionHost host_;
  std::optional<std::string> endpoint_id_;
  int repairs_ = 0;
  std::string saved_;
};

TEST_F(ReleaseTransitionTest, RollsBackToThePreviousReleaseAndForwardAgain) {
  auto first = run_release_rollback(env());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "B");
  EXPECT_EQ(release_rollback_completion_line(*first), "VPN Tolvek release transition completed. Active release: B.\n");
  EXPECT_EQ(fs::read_symlink(paths_.current()), paths_.releases() / "B");
  auto active = load_active_release_record(paths_).value().value();
  EXPECT_EQ(active.release_id, "B");
  // The records swap forms along with their roles: B, now active, is reached through current, and
  // A, now previous, through its own folder.
  EXPECT_EQ(active.artifact_path, paths_.current() / "vpntolvek");
  EXPECT_EQ(load_previous_release_record(paths_).value().value(),
            new_release_record(paths_, "A", "vpntolvek", true).value());
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  // The journal stays after success, with its phase set to completed. A later run has to read that
  // as finished work and not as something to recover.
  const auto t = read_journal();
  EXPECT_EQ(t.phase, ReleaseTransitionPhase::Completed);
  EXPECT_EQ(t.owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(t.created_at_unix_seconds, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(t.source.manifest.release_id, "A");
  // The digest is taken over the content "b" followed by the file name, as the fixture wrote it,
  // so the journal pins the bytes of the target and not just its id.
  EXPECT_EQ(t.target.artifact_sha256.at("vpntolvek-desktop"), base::sha256_hex(std::string("bvpntolvek-desktop")));
  // The desktop leaves first and returns last. The updater stops before the client, and on the way
  // back the client comes first, with both services ensured before either is started.
  EXPECT_EQ(scripted_.actions,
            (std::vector<std::string>{"desktop-exit", "stop updater", "stop client", "ensure client",
                                      "ensure updater", "start client", "start updater", "desktop-launch"}));
  EXPECT_EQ(repairs_, 0);  // never a credential here

  // The first run made A the previous release, so the same command now leads back to it.
  auto second = run_release_rollback(env());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "A");
  EXPECT_EQ(active_id(), "A");
  // A completed journal is replaced by a new operation with its own id.
  EXPECT_NE(read_journal().operation_id, t.operation_id);
}

TEST_F(ReleaseTransitionTest, JournalRoundTripsInItsFixedForm) {
  ASSERT_TRUE(run_release_rollback(env()));
  const auto bytes = slurp(journal());
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema_version\": 1,\n  \"operation_id\": \""));
  EXPECT_NE(bytes.find("\"phase\": \"completed\",\n  \"owner_pid\""), std::string::npos);
  // A missing endpoint is written as null, but a missing credential identity is left out
  // altogether. The two must stay distinct for the text to round-trip.
  EXPECT_NE(bytes.find("\"endpoint_id_sha256\": null"), std::string::npos);
  EXPECT_EQ(bytes.find("credential_identity_sha256"), std::string::npos);
  EXPECT_FALSE(bytes.ends_with("\n"));
  // Parsing and writing again must give the same bytes, so no member is lost or reordered on the
  // way.
  EXPECT_EQ(serialize_release_transition(parse_release_transition(bytes).value()).value(), bytes);
  // No temporary journal stays after successful writes.
  for (const auto& entry : fs::directory_iterator(paths_.root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".release-transition-")) << entry.path();
  }
}

TEST_F(ReleaseTransitionTest, RefusesBrokenReleasePairsBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string message;
  };
  // Each case spoils one condition of a store that is otherwise good. The functions capture by
  // reference and run only after the store has been rebuilt, so they act on the fresh files.
  const std::vector<Case> cases = {
      {"no previous", [&] { fs::remove(paths_.previous_record()); }, "previous release is not available for rollback"},
      {"same ids",
       [&] {
         ASSERT_TRUE(write_previous_release_record(paths_, new_release_record(paths_, "A", "vpntolvek", true).value()));
       },
       "active and previous release ids must differ"},
      {"manifest differs",
       [&] {
         ASSERT_TRUE(write_release_record(paths_, paths_.releases() / "B" / kReleaseManifestFile,
                                          new_release_record(paths_, "B", "other", true).value(),
                                          ReleaseRecordKind::ReleaseManifest));
       },
       "release record does not match immutable manifest for B"},
      {"manifest missing", [&] { fs::remove(paths_.releases() / "B" / kReleaseManifestFile); },
       "release manifest is missing for B"},
      {"first missing artifact",
       [&] {
         // Two programs are removed, the updater first, yet the message names the desktop one: the
         // order of the check decides, not the order of removal.
         fs::remove(paths_.releases() / "B" / "vpntolvek-updater");
         fs::remove(paths_.releases() / "B" / "vpntolvek-desktop");
       },
       "release B is missing required artifact vpntolvek-desktop"},
      {"credential without endpoint", [&] { spit(state("agent-credential.v1"), "c"); spit(state("credential-identity.v1"), "x"); },
       "credential identity attestation has no endpoint"},
      {"credential without attestation", [&] { endpoint_id_ = "e"; spit(state("agent-credential.v1"), "c"); },
       "credential identity attestation is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The loop rebuilds the store by hand, because the framework sets up the fixture once per test
    // and not once per case.
    fs::remove_all(paths_.root);
    endpoint_id_.reset();
    SetUp();
    c.spoil();
    auto result = run_release_rollback(env());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // No journal, no lock and no request to the host: the pair is judged before anything has
    // happened that would need undoing.
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(paths_.update_lock()));
    EXPECT_TRUE(scripted_.actions.empty());
    scripted_.actions.clear();
  }
}

TEST_F(ReleaseTransitionTest, UnreadableJournalStopsBeforeTheLock) {
  // A real run supplies a valid journal, so each broken version below differs from it in one place
  // only.
  ASSERT_TRUE(run_release_rollback(env()));
  const auto valid = slurp(journal());
  // A lock no journal explains; it must stay exactly as it is.
  const std::string lock_bytes = serialize_update_lock(UpdateLockFile{1, "X", "Y", kNow}).value();
  spit(paths_.update_lock(), lock_bytes);
  struct Case {
    std::string journal;
    std::string message;
  };
  auto v2 = valid;
  // The replaced text, quotes included, is 19 characters long, so just the version number changes.
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  auto dup = valid;
  // Position 2 is right after the opening brace and its newline, so the phase key appears twice,
  // both times with a valid value. A parser that kept the last one would accept the journal.
  dup.insert(2, "\"phase\": \"prepared\",\n");
  auto bad_phase = valid;
  bad_phase.replace(bad_phase.find("\"completed\""), 11, "\"finished\"");
  const std::vector<Case> cases = {
      {v2, "unsupported release transition schema version 2"},
      {"{garbled", "failed to parse transition journal " + journal().string()},
      {dup, "failed to parse transition journal " + journal().string()},
      {bad_phase, "failed to parse transition journal " + journal().string()},
      {valid + " x", "failed to parse transition journal " + journal().string()},
  };
  for (const auto& c : cases) {
    spit(journal(), c.journal);
    auto result = run_release_rollback(env());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // If the journal cannot be read, nobody can say whose lock this is, so it must not be removed
    // or rewritten.
    EXPECT_EQ(slurp(paths_.update_lock()), lock_bytes);
  }
}

TEST_F(ReleaseTransitionTest, FenceChangesAreCompensatedOnlyForComparedState) {
  struct Case {
    std::string name;
    std::string file;
    bool undone_before_compensation;  // else the compensation's own check fails too
    bool fails;
  };
  // The first two cases put the file back before the compensation looks, so it can succeed. The
  // third leaves the change in place. The fourth changes a file that the fence does not compare,
  // so the transition goes through.
  const std::vector<Case> cases = {
      {"intent changed and restored", "dralvex-intent.v1", true, true},
      {"journal appears and goes", "resource-management-journal.v1", true, true},
      {"intent changed for good", "dralvex-intent.v1", false, true},
      {"desired state changed", "resource-desired-state.v1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root);
    SetUp();
    // Written before the run, so that the fence has a first state to compare with.
    spit(state("dralvex-intent.v1"), "intent-1");
    spit(state("resource-desired-state.v1"), "desired-1");
    // The intent file is there beforehand and the management journal is not. Restoring therefore
    // means writing the old text back in one case and deleting the file in the other.
    const bool existed = fs::exists(state(c.file));
    const auto before = existed ? slurp(state(c.file)) : std::string();
    scripted_.actions.clear();
    int ensures = 0;
    scripted_.on_action = [&](const std::string& a) {
      if (a != "ensure client") return;
      // The services run the target release between its start and the
      // validation; the second restore is the compensation's.
      if (++ensures == 1) spit(state(c.file), "changed");
      if (ensures == 2 && c.undone_before_compensation) {
        if (existed) {
          spit(state(c.file), before);
        } else {
          fs::remove(state(c.file));
        }
      }
    };
    auto result = run_release_rollback(env());
    // The hook refers to variables of this round, so it is dropped before they go out of scope and
    // before the next setup.
    scripted_.on_action = nullptr;
    if (!c.fails) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(active_id(), "B");
      continue;
    }
    ASSERT_FALSE(result);
    // The first cause is the failure that started the compensation, even when the message goes on
    // to report a second one.
    EXPECT_EQ(result.error().causes().at(0), "persistent client state changed during release transition");
    // A is active again whether or not the compensation passed its own check, and the lock is gone
    // in both outcomes.
    EXPECT_EQ(active_id(), "A");
    EXPECT_EQ(load_previous_release_record(paths_).value()->release_id, "B");
    EXPECT_FALSE(fs::exists(paths_.update_lock()));
    if (c.undone_before_compensation) {
      EXPECT_EQ(result.error().message(), "release transition failed and was compensated");
      EXPECT_EQ(read_journal().phase, ReleaseTransitionPhase::Compensated);
    } else {
      EXPECT_EQ(result.error().message(),
                "release transition failed; compensation also failed: state fence: persistent client state changed "
                "during release transition");
      // The phase stays at switched because the compensation was not completed, so a later run can
      // tell that work is left.
      EXPECT_EQ(read_journal().phase, ReleaseTransitionPhase::Switched);
    }
  }
}

TEST_F(ReleaseTransitionTest, ACredentialThatAppearsFailsTheLegacyFence) {
  // Prepared with no identity at all; a credential stored meanwhile makes the
  // reconcile run, and a fence without identity then sees the credential
  // file appear.
  endpoint_id_ = "0b8f6f0c-7d7e-4bd1-9d2a-0f0c6b1f1e11";
  scripted_.on_action = [&](const std::string& a) {
    // Starting the updater comes after the fence was captured and before the final validation. The
    // hook may fire again during compensation and writes the same bytes then.
    if (a == "start updater") spit(state("agent-credential.v1"), "credential");
  };
  auto result = run_release_rollback(env());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "release transition failed; compensation also failed: state fence: credential state changed during "
            "legacy release transition recovery");
  EXPECT_EQ(result.error().causes().at(0), "credential state changed during legacy release transition recovery");
  // Shows that the reconcile did run; the failure comes from comparing the fence and not from a
  // skipped repair.
  EXPECT_GT(repairs_, 0);
  EXPECT_EQ(active_id(), "A");
}

TEST_F(ReleaseTransitionTest, TheFenceReadsTheAttestationWithoutRewritingIt) {
  const std::string endpoint = "0b8f6f0c-7d7e-4bd1-9d2a-0f0c6b1f1e11";
  endpoint_id_ = endpoint;
  spit(state("agent-credential.v1"), "credential bytes");
  // Deliberately not the digest of the credential bytes, which is what the repair callback would
  // return. Finding this value in the fence proves that it was read from the attestation.
  const std::string identity(64, 'a');
  const credentials::CredentialIdentityAttestation good{1, base::sha256_hex(endpoint), identity,
                                                        base::sha256_hex(std::string("credential bytes"))};
  struct Case {
    std::string name;
    std::string attestation;
    std::string message;  // empty: the fence holds the attestation's identity
  };
  // Well formed and for the right endpoint, but it vouches for other credential bytes. It
  // therefore fails in validation, where the garbled text already fails in decoding.
  auto other_blob = good;
  other_blob.credential_blob_sha256 = std::string(64, 'b');
  const std::vector<Case> cases = {
      {"matching", credentials::encode_attestation(good), ""},
      {"garbled", "{", "credential identity attestation is invalid: "},
      {"other credential", credentials::encode_attestation(other_blob),
       "credential identity attestation validation failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(state("credential-identity.v1"), c.attestation);
    auto fence = capture_state_fence(paths_.root, fence_env());
    if (c.message.empty()) {
      ASSERT_TRUE(fence) << fence.error().message();
      EXPECT_EQ(fence->credential_identity_sha256, identity);
      EXPECT_EQ(fence->endpoint_id_sha256, base::sha256_hex(endpoint));
      EXPECT_EQ(fence->file_sha256.at("agent_credential"), base::sha256_hex(std::string("credential bytes")));
    } else {
      ASSERT_FALSE(fence);
      EXPECT_TRUE(fence.error().message().starts_with(c.message)) << fence.error().message();
    }
    // Capturing the fence is a read: the attestation keeps its bytes and no repair is attempted,
    // even when it is invalid.
    EXPECT_EQ(slurp(state("credential-identity.v1")), c.attestation);
    EXPECT_EQ(repairs_, 0);
  }
}

TEST_F(ReleaseTransitionTest, ChangedSourceExecutableIsNamedByTheCompensation) {
  scripted_.on_action = [&](const std::string& a) {
    // Stopping the client comes after the digests were recorded and before the switch, so the
    // change falls between preparation and use.
    if (a == "stop client") spit(paths_.releases() / "A" / "vpntolvek", "tampered");
  };
  auto result = run_release_rollback(env());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "release transition failed; compensation also failed: source integrity: release artifacts changed after "
            "transition preparation for A");
  EXPECT_EQ(result.error().causes().at(0), "release artifacts changed after transition preparation for A");
  EXPECT_EQ(active_id(), "A");  // the switch never happened
  // The phase is still prepared, as the run did not reach the switch and the compensation could
  // not finish over a changed source.
  EXPECT_EQ(read_journal().phase, ReleaseTransitionPhase::Prepared);
}

TEST_F(ReleaseTransitionTest, RecoveryOfASwitchedJournalJudgesTheLockOwner) {
  struct Case {
    std::string name;
    std::optional<std::string> owner_image;  // none: no such process
    bool own_pid;
    std::string message;  // empty: recovered
  };
  // A journal is refused only when its pid belongs to another live process with the expected image
  // name. A pid now used by "sleep" does not count as the owner, and neither does our own pid,
  // since this process is the one doing the recovery.
  const std::vector<Case> cases = {
      {"owner gone", std::nullopt, false, ""},
      {"pid reused by another program", "sleep", false, ""},
      {"our own pid", "vpntolvek", true, ""},
      {"owner alive", "vpntolvek", false, "release transition {} is already owned by live process 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root);
    SetUp();
    const auto owner = c.own_pid ? static_cast<std::uint32_t>(::getpid()) : 4242u;
    const auto left = leave_switched_journal(owner);
    // Kept to show that a refusal leaves the live owner's lock byte for byte as it was.
    const auto lock_before = slurp(paths_.update_lock());
    scripted_.actions.clear();
    std::vector<std::uint32_t> probed;
    // Records the pids asked about, so the test sees not just the verdict but whether the probe
    // was needed.
    auto result = run_release_rollback(env([&](std::uint32_t pid) -> base::Result<std::optional<std::string>> {
      probed.push_back(pid);
      return c.owner_image;
    }));
    if (!c.message.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                fmt::format(fmt::runtime(c.message), left.operation_id.canonical()));
      EXPECT_EQ(slurp(paths_.update_lock()), lock_before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "B");
    // Our own pid is recognised without asking the probe; any other owner is asked about once.
    EXPECT_EQ(probed.size(), c.own_pid ? 0u : 1u);
    const auto t = read_journal();
    EXPECT_EQ(t.phase, ReleaseTransitionPhase::Completed);
    // Recovery carries the old operation on: the id and the creation time stay, and only its end
    // is new.
    EXPECT_EQ(t.operation_id, left.operation_id);
    EXPECT_EQ(t.created_at_unix_seconds, left.created_at_unix_seconds);
    EXPECT_FALSE(fs::exists(paths_.update_lock()));
    // The log was cleared after the dying run, so this is the recovery's first request: it clears
    // the desktop out before it touches the services.
    EXPECT_EQ(scripted_.actions.front(), "desktop-exit");
  }
}

TEST_F(ReleaseTransitionTest, ALockOfAnotherOperationOrUnreadableIsRefusedUntilStale) {
  // The default probe reports the owner as gone, so from here on only the lock file can stop the
  // recovery.
  leave_switched_journal(4242);
  const auto lock = paths_.update_lock();
  fs::remove(lock);
  // The lock names C as its target while the journal goes to B. It can be read and belongs to
  // other work, so the dead owner of the journal is no reason to take it.
  spit(lock, serialize_update_lock(UpdateLockFile{1, "C", "A", kNow}).value());
  auto other = run_release_rollback(env());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "update lock belongs to another operation; refusing release transition recovery");

  fs::remove(lock);
  // An empty lock holds neither ids nor a time, which leaves the file's modification time as the
  // only measure of its age.
  spit(lock, "");
  const auto mtime = fs::last_write_time(lock);
  // The file clock may count from another epoch, so its time is converted to system time first.
  // The clock then stands one second short of the stale age.
  clock_.set(std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count() + kStaleLockSeconds - 1);
  auto young = run_release_rollback(env());
  ASSERT_FALSE(young);
  EXPECT_EQ(young.error().message(), "failed to inspect existing release transition lock");
  EXPECT_TRUE(fs::exists(lock));

  // One second more makes the age exactly kStaleLockSeconds, which already counts as stale, so the
  // limit itself is included.
  clock_.advance(1);
  auto stale = run_release_rollback(env());
  ASSERT_TRUE(stale) << stale.error().message();
  // With the lock out of the way, the same journal is carried through to B, although two attempts
  // before it were refused.
  EXPECT_EQ(*stale, "B");
  EXPECT_FALSE(fs::exists(lock));
}

TEST(ReleaseTransitionOwnerProbe, NamesTheImageOfALiveProcessOnly) {
  const auto probe = system_owner_probe();
  auto self = probe(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  // This is the name of the test program itself, so renaming that build target changes the
  // expected value.
  EXPECT_EQ(self->value_or(""), "update_test");

  const std::vector<std::string> args{"30"};
  auto child = platform::spawn_process("/bin/sleep", args).value();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // The name is the file name of the image without its directory, the form that the owner check
  // compares. It relies on /bin/sleep being a program of its own on the machine.
  EXPECT_EQ(probe(pid).value().value_or(""), "sleep");
  ASSERT_TRUE(child.kill());
  // A killed child keeps its pid as a zombie until its parent waits for it, so the probe is asked
  // again only after the wait.
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)).value());
  EXPECT_EQ(probe(pid).value(), std::nullopt);
}

}  // namespace
}  // namespace vpntolvek::update
