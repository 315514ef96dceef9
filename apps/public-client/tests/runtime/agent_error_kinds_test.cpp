// Every error enumeration of the agent with its variants in declaration
// order, its message form and its diagnostic form, as one table each.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/browser_authorization_error.hpp"
#include "credentials/errors.hpp"
#include "desktop_ipc/client_identity_validation_error.hpp"
#include "dralvex/dralvex_errors.hpp"
#include "install/webview2_error.hpp"
#include "resources/resource_management_error.hpp"
#include "resources/store_errors.hpp"
#include "resources/store_records.hpp"
#include "runtime/essential_runtime.hpp"
#include "tunnel/essential_transport_error.hpp"
#include "tunnel/session_outcome.hpp"
#include "vpntolvek/base/error.hpp"

namespace vpntolvek {
namespace {

// Rows are written diagnostic first, message second. Both are strings, so swapped texts would
// compile and show up only as a failed comparison.
struct Form {
  std::string diagnostic;
  std::string message;
};

// Walks the kinds of a table-driven error in declaration order.
template <class E>
void expect_forms(const std::vector<Form>& expected) {
  using Kind = typename E::Kind;
  // Stops the test when the table and the list differ in length, so a kind added to the table
  // needs a row here. It also keeps the loop within both.
  ASSERT_EQ(E::table().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The row number becomes the kind, which relies on kinds being numbered from 0 without gaps.
    // Reordering the enumeration therefore fails here even if every text is still right.
    const E error(static_cast<Kind>(i));
    EXPECT_EQ(error.diagnostic(), expected[i].diagnostic);
    EXPECT_EQ(error.message(), expected[i].message);
    // An error without a cause gives a chain of one element, its own message.
    EXPECT_EQ(base::Error(error).chain(), std::vector<std::string>{expected[i].message});
  }
}

// These errors are built by factory functions and carry a detail, so the walk over a table does
// not fit. The detail appears in both forms: in parentheses in the diagnostic, after a colon in
// the message.
TEST(AgentErrorKinds, EssentialTransportError) {
  using tunnel::EssentialTransportError;
  using tunnel::FatalProtocolDetail;
  struct Case {
    EssentialTransportError error;
    Form form;
  };
  const Case cases[] = {
      {EssentialTransportError::protocol(FatalProtocolDetail::InvalidLocalPayload),
       {"Protocol(InvalidLocalPayload)", "fatal tunnel protocol error: InvalidLocalPayload"}},
      {EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant),
       {"Protocol(ProtocolInvariant)", "fatal tunnel protocol error: ProtocolInvariant"}},
      {EssentialTransportError::essential_channel_closed(),
       {"EssentialChannelClosed", "an essential transport channel closed unexpectedly"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.diagnostic(), c.form.diagnostic);
    EXPECT_EQ(c.error.message(), c.form.message);
    EXPECT_EQ(base::Error(c.error).chain(), std::vector<std::string>{c.form.message});
  }
}

TEST(AgentErrorKinds, TunnelSessionOutcomeAndFatalProtocolDetail) {
  using namespace tunnel;
  // The bare names are checked first because the outcome texts below embed them in parentheses.
  EXPECT_EQ(diagnostic_name(FatalProtocolDetail::InvalidLocalPayload), "InvalidLocalPayload");
  EXPECT_EQ(diagnostic_name(FatalProtocolDetail::ProtocolInvariant), "ProtocolInvariant");
  // An alternative without data prints its name alone; one with data adds the value in
  // parentheses. Transient and FatalProtocol therefore take several rows, and nine rows cover six
  // alternatives.
  const std::pair<TunnelSessionOutcome, std::string> cases[] = {
      {outcome::Shutdown{}, "Shutdown"},
      {outcome::Transient{TransportErrorCategory::Network}, "Transient(Network)"},
      {outcome::Transient{TransportErrorCategory::ServerUnavailable}, "Transient(ServerUnavailable)"},
      {outcome::Transient{TransportErrorCategory::HeartbeatTimeout}, "Transient(HeartbeatTimeout)"},
      {outcome::RefreshAccess{}, "RefreshAccess"},
      {outcome::ReauthRequired{}, "ReauthRequired"},
      {outcome::UpdateRequired{}, "UpdateRequired"},
      {outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}, "FatalProtocol(InvalidLocalPayload)"},
      {outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant}, "FatalProtocol(ProtocolInvariant)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(diagnostic(cases[i].first), cases[i].second);
  }
  // Ties the list above to the variant: a seventh alternative fails here until the count and the
  // rows are extended.
  EXPECT_EQ(std::variant_size_v<TunnelSessionOutcome>, 6u);
  // Indexes start at 0, so 5 is the last of the six alternatives. Inserting or moving one before
  // FatalProtocol changes this number.
  EXPECT_EQ(TunnelSessionOutcome(outcome::FatalProtocol{}).index(), 5u);  // declaration order
}

// The three resource stores share the variant names; each has its own texts.
template <class E>
void expect_store_forms(const std::vector<std::pair<resources::ResourceStoreErrorKind, Form>>& expected) {
  // Kinds are named in each row instead of being taken from its position, because the stores do
  // not list the same set: the cache, for one, has no row for a duplicate operation. A kind left
  // out of a list is not tested for that store.
  for (const auto& [kind, form] : expected) {
    const E error(kind);
    EXPECT_EQ(error.diagnostic(), form.diagnostic);
    EXPECT_EQ(error.message(), form.message);
    // Built from a kind alone, the error has nothing beneath it, not even for ProtectedStore. A
    // cause comes in only through protected_store below.
    EXPECT_FALSE(error.cause().has_value());
  }
  // The protected-file failure follows as the cause and is not repeated.
  const auto lower = credentials::CredentialStoreError::io(credentials::CredentialStoreOperation::Read, 5);
  // From here on expected.front() is taken to be the ProtectedStore row, so each list has to begin
  // with it. The order of the other rows does not matter.
  const auto wrapped = E::protected_store(lower);
  EXPECT_EQ(wrapped.message(), expected.front().second.message);
  // The diagnostics nest: the inner Io(Read) stands inside the outer name. The number 5 given to
  // the lower error is not shown.
  EXPECT_EQ(wrapped.diagnostic(), "ProtectedStore(Io(Read))");
  // The outer message comes first and the lower one second. If the outer message also contained
  // its cause, the chain would say the same thing twice.
  EXPECT_EQ(base::Error(wrapped).chain(), (std::vector<std::string>{expected.front().second.message, lower.message()}));
}

TEST(AgentErrorKinds, ResourceStoreErrors) {
  using K = resources::ResourceStoreErrorKind;
  expect_store_forms<resources::ResourceCacheError>({
      {K::ProtectedStore, {"ProtectedStore", "resource cache security operation failed"}},
      {K::TooLarge, {"TooLarge", "resource cache is too large"}},
      {K::Malformed, {"Malformed", "resource cache is malformed"}},
      {K::UnsupportedVersion, {"UnsupportedVersion", "resource cache version is unsupported"}},
      {K::InvalidEnvelope, {"InvalidEnvelope", "resource cache identity is invalid"}},
  });
  // Adds DuplicateOperation to the kinds of the cache. Its message and the one for TooLarge are
  // also compared in the restriction document tests, so a change of wording has to be made in both
  // places.
  expect_store_forms<resources::ResourceRestrictionStoreError>({
      {K::ProtectedStore, {"ProtectedStore", "resource restriction security operation failed"}},
      {K::TooLarge, {"TooLarge", "resource restriction state is too large"}},
      {K::Malformed, {"Malformed", "resource restriction state is malformed"}},
      {K::UnsupportedVersion, {"UnsupportedVersion", "resource restriction state version is unsupported"}},
      {K::InvalidEnvelope, {"InvalidEnvelope", "resource restriction state identity is invalid"}},
      {K::DuplicateOperation, {"DuplicateOperation", "resource restriction operation is duplicated"}},
  });
  // The longest of the three lists, as it also has TooManyEntries. That message speaks of a
  // journal without a terminal entry to compact, not of a plain count, so it should not be
  // confused with TooLarge.
  expect_store_forms<resources::ResourceManagementStoreError>({
      {K::ProtectedStore, {"ProtectedStore", "resource management protected store failed"}},
      {K::Malformed, {"Malformed", "resource management state is malformed"}},
      {K::TooLarge, {"TooLarge", "resource management state is too large"}},
      {K::UnsupportedVersion, {"UnsupportedVersion", "resource management state version is unsupported"}},
      {K::InvalidEnvelope, {"InvalidEnvelope", "resource management state identity is invalid"}},
      {K::DuplicateOperation, {"DuplicateOperation", "resource management operation is duplicated"}},
      {K::TooManyEntries, {"TooManyEntries", "resource management journal has no terminal entry to compact"}},
  });
}

// Unavailable and Unsupported have messages with the same ending; the first speaks of the
// coordinator, the second of the capability. Swapping the two kinds would be easy to overlook
// without the fixed order.
TEST(AgentErrorKinds, ResourceManagementError) {
  expect_forms<resources::ResourceManagementError>({
      {"Unavailable", "resource management coordinator is unavailable"},
      {"Unsupported", "resource management capability is unavailable"},
      {"Offline", "resource management requires an online authoritative session"},
      {"InvalidRequest", "resource management request is invalid"},
      {"InvalidResponse", "resource management response is stale or malformed"},
      {"Store", "resource management persistence failed"},
  });
}

TEST(AgentErrorKinds, ResourceOperationPhaseTexts) {
  using resources::ResourceOperationPhase;
  // These are wire spellings in lower case with underscores, unlike the diagnostic names
  // elsewhere. The loop runs over this list, so a phase appended to the enumeration has to be
  // added here by hand.
  const std::vector<std::string> texts = {"awaiting_result", "awaiting_receipt", "requires_confirmation", "applied",
                                          "rejected"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(base::code_wire(static_cast<ResourceOperationPhase>(i)), texts[i]);
  }
}

// Row order is the numbering of the kinds, from InvalidOptions as 0 to EndpointConflict as 3. A
// new kind belongs at the same place here as in the enumeration.
TEST(AgentErrorKinds, DralvexObserverError) {
  expect_forms<dralvex::DralvexObserverError>({
      {"InvalidOptions", "Dralvex observer options are invalid"},
      {"IntentStore", "Dralvex intent store failed"},
      {"RevisionOverflow", "Dralvex observer revision overflowed"},
      {"EndpointConflict", "Dralvex endpoint conflicts with another contract"},
  });
}

// The store tells four failures apart, while the observer's table has the single row IntentStore
// for a failing store.
TEST(AgentErrorKinds, DralvexIntentStoreError) {
  expect_forms<dralvex::DralvexIntentStoreError>({
      {"InvalidFormat", "Dralvex intent format is invalid"},
      {"EndpointMismatch", "Dralvex intent belongs to another endpoint"},
      {"Unavailable", "Dralvex intent store is unavailable"},
      {"DurabilityUncertain", "Dralvex intent durability is uncertain"},
  });
}

// The texts are fixed strings without details: UnexpectedStatus does not name the status received,
// and PayloadTooLarge gives neither the size nor the limit.
TEST(AgentErrorKinds, LocalActivationError) {
  expect_forms<dralvex::LocalActivationError>({
      {"InstallationMissing", "Dralvex installation is missing"},
      {"InvalidEndpoint", "local activation endpoint is invalid"},
      {"EndpointUnreachable", "local activation endpoint is unreachable"},
      {"EndpointMissing", "local activation endpoint is missing"},
      {"UnexpectedStatus", "local activation endpoint returned an unexpected status"},
      {"PayloadTooLarge", "local activation payload exceeds the size limit"},
      {"ForbiddenXmlDeclaration", "local activation payload contains forbidden XML declarations"},
      {"InvalidResponse", "local activation response is invalid"},
      {"NotActivated", "Dralvex is not activated"},
  });
}

TEST(AgentErrorKinds, DralvexEnrollmentError) {
  using dralvex::DralvexEnrollmentError;
  const std::vector<Form> expected = {
      {"InvalidIdentity", "Dralvex enrollment identity is invalid"},
      {"Timeout", "Dralvex enrollment request timed out"},
      {"Transport", "Dralvex enrollment transport failed"},
      {"InvalidResponse", "Dralvex enrollment returned an invalid response"},
      {"RateLimited", "Dralvex enrollment was rate limited"},
      {"ResponseTooLarge", "Dralvex enrollment response is too large"},
      {"Rejected", "Dralvex enrollment was rejected"},
      {"EndpointConflict", "Dralvex enrollment endpoint conflicts with another contract"},
  };
  // The texts are a constant beside the class, so the length check and the loop are written out
  // here instead of going through expect_forms. A failed check ends the test before the casts
  // below can go past the last kind.
  ASSERT_EQ(dralvex::kDralvexEnrollmentErrorTexts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DralvexEnrollmentError error(static_cast<DralvexEnrollmentError::Kind>(i));
    EXPECT_EQ(error.diagnostic(), expected[i].diagnostic);
    EXPECT_EQ(error.message(), expected[i].message);
  }
  // The waiting time is carried but never shown.
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(90'000)}) {
    // A wait of 0 has to come back as 0 just as 90 seconds come back as 90 seconds. The message
    // stays equal to that of the RateLimited row above.
    const auto limited = DralvexEnrollmentError::rate_limited(wait);
    EXPECT_EQ(limited.message(), "Dralvex enrollment was rate limited");
    EXPECT_EQ(limited.retry_after(), wait);
  }
}

// Here the message is itself a code in lower case with underscores, not a sentence: DownloadFailed
// becomes webview2_download_failed. Rewording it for readers would break the comparison.
TEST(AgentErrorKinds, WebView2Error) {
  expect_forms<install::WebView2Error>({
      {"DownloadFailed", "webview2_download_failed"},
      {"UntrustedBootstrapper", "webview2_untrusted_bootstrapper"},
      {"InstallFailed", "webview2_install_failed"},
      {"InstallTimeout", "webview2_install_timeout"},
      {"RuntimeUnavailable", "webview2_runtime_unavailable"},
  });
}

// There is a single form of this error and no kind to choose, so the diagnostic is the name of the
// type.
TEST(AgentErrorKinds, ClientIdentityValidationError) {
  const desktop_ipc::ClientIdentityValidationError error;
  EXPECT_EQ(error.message(), "desktop pipe client identity is not a local interactive user");
  EXPECT_EQ(error.diagnostic(), "ClientIdentityValidationError");
}

TEST(AgentErrorKinds, BrowserAuthorizationError) {
  using auth::BrowserAuthorizationError;
  using Kind = BrowserAuthorizationError::Kind;
  // The kinds that carry no data. CommandRejected is left out because its texts depend on a
  // command code; it is tested separately at the end.
  const std::vector<std::pair<Kind, Form>> plain = {
      {Kind::Unavailable, {"Unavailable", "standard authorization coordinator is unavailable"}},
      {Kind::EndpointUnavailable, {"EndpointUnavailable", "endpoint identity is unavailable"}},
      {Kind::CredentialStoreUnavailable, {"CredentialStoreUnavailable", "standard credential store is unavailable"}},
      {Kind::BrowserUnavailable, {"BrowserUnavailable", "browser authorization could not be started"}},
      {Kind::Cancelled, {"Cancelled", "browser authorization was cancelled"}},
      {Kind::AuthorizationExpired, {"AuthorizationExpired", "browser authorization expired"}},
      {Kind::CallbackFailed, {"CallbackFailed", "browser callback failed"}},
      {Kind::ResponseFailed, {"ResponseFailed", "browser callback response failed"}},
  };
  // The one extra text belongs to the kind missing from the list. A kind added to the class makes
  // this count fail.
  EXPECT_EQ(BrowserAuthorizationError::kTexts.size(), plain.size() + 1);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // The kinds listed run from 1 to 8, which leaves 0 for the one that is not listed. Hence the
    // offset between the row and the value.
    EXPECT_EQ(static_cast<std::size_t>(plain[i].first), i + 1);  // declaration order
    const BrowserAuthorizationError error(plain[i].first);
    EXPECT_EQ(error.diagnostic(), plain[i].second.diagnostic);
    EXPECT_EQ(error.message(), plain[i].second.message);
  }

  using desktop_protocol::CommandErrorCode;
  // In the order of CommandErrorCode, 14 names from 0 to 13, since the loop turns the position
  // into the code. Appended codes have to be appended here as well.
  const std::vector<std::string> codes = {
      "LoginAlreadyInProgress", "LoginNotInProgress",         "NotAttemptOwner",
      "InvalidCommand",         "ServiceUnavailable",         "StaleDralvexSnapshot",
      "DralvexNotCancellable",  "AuthenticationSourceConflict", "LifecycleUnavailable",
      "ResourceManagementUnsupported", "ResourceManagementOffline", "ResourceProjectionStale",
      "ResourceInvalid",        "ResourceOperationUnavailable",
  };
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto rejected = BrowserAuthorizationError::command_rejected(static_cast<CommandErrorCode>(i));
    // The kind is the same for every code; the code shows up only in the texts, after the colon in
    // the message and in parentheses in the diagnostic.
    EXPECT_EQ(rejected.kind(), Kind::CommandRejected);
    EXPECT_EQ(rejected.message(), "desktop command was rejected: " + codes[i]);
    EXPECT_EQ(rejected.diagnostic(), "CommandRejected(" + codes[i] + ")");
  }
}

TEST(AgentErrorKinds, ProtectedFileStepNames) {
  using credentials::CredentialCryptoOperation;
  using credentials::CredentialStoreOperation;
  // The position is the value of the operation: PrepareState is 0, Read is 2 and FlushDirectory is
  // 9. Names from this list appear inside store diagnostics, as in Io(Read) above.
  const std::vector<std::string> steps = {"PrepareState",   "Open",          "Read",    "CreateTemporary",
                                          "WriteTemporary", "SyncTemporary", "Replace", "Remove",
                                          "Secure",         "FlushDirectory"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(credentials::operation_name(static_cast<CredentialStoreOperation>(i)), steps[i]);
  }
  // The crypto steps are a separate enumeration with its own name function; they are addressed by
  // name, so their numbering is not tested.
  EXPECT_EQ(credentials::crypto_operation_name(CredentialCryptoOperation::Protect), "Protect");
  EXPECT_EQ(credentials::crypto_operation_name(CredentialCryptoOperation::Unprotect), "Unprotect");
}

TEST(AgentErrorKinds, CredentialValidationError) {
  using credentials::CredentialValidationError;
  // A plain enumeration with a text function, so there is neither a diagnostic nor a chain to
  // compare. The order of the texts is that of the enumerators.
  const std::vector<std::string> texts = {
      "unsupported agent credential version",
      "agent credential identifier is invalid",
      "agent credential refresh token is invalid",
      "agent credential timestamps are invalid",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(credentials::validation_text(static_cast<CredentialValidationError>(i)), texts[i]);
  }
}

TEST(AgentErrorKinds, EssentialRuntimeError) {
  using E = runtime::EssentialRuntimeError;
  using runtime::EssentialTask;
  struct Case {
    E error;
    const char* message;
    const char* diagnostic;
  };
  // The first three kinds name the task concerned in both forms; the shutdown timeout and the
  // endpoint conflict concern no single task and have fixed texts. Each of the first three is
  // tried with a different task.
  const Case cases[] = {
      {E::stopped_unexpectedly(EssentialTask::ResourceManager), "essential task ResourceManager stopped unexpectedly",
       "StoppedUnexpectedly(ResourceManager)"},
      {E::task_failed(EssentialTask::TransportSupervisor), "essential task TransportSupervisor failed",
       "TaskFailed(TransportSupervisor)"},
      {E::task_panicked(EssentialTask::Coordinator), "essential task Coordinator panicked", "TaskPanicked(Coordinator)"},
      {E::shutdown_timed_out(), "essential runtime shutdown timed out", "ShutdownTimedOut"},
      {E::endpoint_conflict(), "endpoint identity conflicts with another contract", "EndpointConflict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    EXPECT_EQ(base::Error(c.error).chain(), std::vector<std::string>{c.message});
  }
  // Listed in the order of EssentialTask, from 0 to 5. ResourceManager and ResourceManagement are
  // two separate tasks with similar names, so the order matters most for this pair.
  const char* names[] = {"Coordinator",         "DralvexObserver", "DesktopIpc",
                         "TransportSupervisor", "ResourceManager", "ResourceManagement"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(runtime::essential_task_name(static_cast<EssentialTask>(i)), names[i]);
}

}  // namespace
}  // namespace vpntolvek
