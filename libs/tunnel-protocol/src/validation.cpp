/*
 * Checks the field values of a tunnel message and reports the first rule it breaks.
 * TunnelMessage::validate tests the protocol version, then visits the variant, and overload
 * resolution picks the rules function for the kind at hand. Those functions join small field
 * checks with conditions between fields, and pass nested records on to the validate functions
 * further down. A failed check ends the run at once, so the order of the checks decides which
 * error a caller sees when several fields are bad. Nothing is stored or changed: messages come in
 * by const reference and the result is either empty or one error.
 */
#include "vpntolvek/tunnel_protocol/validation.hpp"

#include <array>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::tunnel_protocol {

namespace {

using Kind = TunnelProtocolError::Kind;
using Ok = TunnelResult<void>;

// Wrapping the error in std::unexpected lets one helper serve all the result-returning checks
// here, since it converts to their return type.
std::unexpected<TunnelProtocolError> fail(TunnelProtocolError e) { return std::unexpected(std::move(e)); }
std::unexpected<TunnelProtocolError> fail(Kind kind) { return fail(TunnelProtocolError::of(kind)); }

// The label ends up in the error, so a caller can tell which number was zero. Narrower unsigned
// fields widen to 64 bits without loss.
Ok non_zero(std::uint64_t value, std::string_view label) {
  if (value == 0) return fail(TunnelProtocolError::zero_number(label));
  return {};
}

// An absent number passes; a number that is present must follow the same rule as a required one,
// so a present 0 is refused rather than read as absent.
Ok optional_non_zero(const std::optional<std::uint64_t>& value, std::string_view label) {
  if (value) return non_zero(*value, label);
  return {};
}

// Exact match, not a minimum: version 0 and version 2 are both refused, and the error carries the
// number received.
Ok check_version(std::uint16_t version) {
  if (version != 1) return fail(TunnelProtocolError::unsupported_version(version));
  return {};
}

// Stream ids have an error kind of their own, so this does not go through non_zero with a label.
Ok check_stream_id(std::uint64_t id) {
  if (id == 0) return fail(Kind::ZeroStreamId);
  return {};
}

Ok check_token(std::string_view token) {
  if (!is_state_token(token)) return fail(Kind::InvalidStateToken);
  return {};
}

// At most 500 characters; no control character but tab, line feed and
// carriage return. Empty and blank descriptions pass.
Ok check_description(const std::optional<std::string>& description) {
  // Absent is fine. The limit counts code points, not bytes, so the text has to be decoded first;
  // a description that does not decode as UTF-8 is refused as inconsistent.
  if (!description) return {};
  const auto code_points = base::decode_utf8(*description);
  if (!code_points) return fail(Kind::InconsistentFields);
  if (code_points->size() > max_description_chars) {
    return fail(TunnelProtocolError::field_too_long(max_description_chars, "resource_description"));
  }
  for (const char32_t cp : *code_points) {
    // Covers both control ranges and the delete character between them: 0x00 to 0x1f, and 0x7f to
    // 0x9f. For example 0x1b is refused, 0x0a is let through by the next line, and 0xa0 is not a
    // control at all.
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (control && cp != U'\t' && cp != U'\n' && cp != U'\r') return fail(Kind::InconsistentFields);
  }
  return {};
}

// Pass a kind when the message states one, and the host must then be of that kind. With nullopt a
// loopback or a private address will do.
Ok check_origin(std::uint16_t port, std::string_view host, std::optional<ResourceOriginHostKind> kind) {
  if (port == 0) return fail(Kind::ZeroPort);
  if (!is_allowed_origin_host(host, kind)) return fail(Kind::InvalidOriginHost);
  return {};
}

// The count is tested before the entries, so an oversized list is refused without looking at its
// texts. The entries share one label, which means the error does not tell which of them was bad.
Ok check_capabilities(const std::vector<std::string>& capabilities, std::string_view label) {
  if (capabilities.size() > max_capabilities) {
    return fail(TunnelProtocolError::with_limit(Kind::TooManyCapabilities, max_capabilities));
  }
  for (const auto& capability : capabilities) TRY(check_text_field(capability, label));
  return {};
}

template <class T>
Ok check_count(const std::vector<T>& list, Kind kind) {
  // A list of exactly max_page_entries passes, and so does an empty one. The caller chooses the
  // error kind because different lists report an overflow differently.
  if (list.size() > max_page_entries) return fail(TunnelProtocolError::with_limit(kind, max_page_entries));
  return {};
}

// The status and the times are held to the general text rule and nothing more: no set of known
// states and no date format is enforced here.
Ok validate_restriction(const ResourceManagementRestriction& r) {
  TRY(check_identifier(r.operation_id, "operation_id"));
  TRY(check_text_field(r.status, "restriction_status"));
  TRY(non_zero(r.resource_generation, "restriction_resource_generation"));
  TRY(check_text_field(r.created_at, "restriction_created_at"));
  TRY(check_optional_text_field(r.reconciled_at, "restriction_reconciled_at"));
  return {};
}

// Just the public state is required. The other texts may be absent, but one that is present must
// not be blank.
Ok validate_publication(const ResourceManagementPublication& p) {
  TRY(check_text_field(p.public_state, "public_state"));
  TRY(check_optional_text_field(p.last_error_code, "last_error_code"));
  TRY(check_optional_text_field(p.last_probe_at, "last_probe_at"));
  TRY(check_optional_text_field(p.published_at, "published_at"));
  TRY(check_optional_text_field(p.next_retry_at, "next_retry_at"));
  return {};
}

// The reason is not tied to the status: a policy may come with or without one whatever its status
// says.
Ok validate_policy(const ResourceManagementPolicy& p) {
  TRY(check_text_field(p.status, "policy_status"));
  TRY(check_optional_text_field(p.reason, "policy_reason"));
  TRY(non_zero(p.generation, "policy_generation"));
  return {};
}

// All three identifiers are required, unlike most nested records, where some fields may be
// missing.
Ok validate_subject(const ResourceManagementSubject& s) {
  TRY(check_identifier(s.subject_id, "subject_id"));
  TRY(check_identifier(s.agent_id, "agent_id"));
  TRY(check_identifier(s.endpoint_id, "endpoint_id"));
  return {};
}

// The desired revision and label must be there, while the current ones may be absent. The two
// sides are checked one by one, so a current revision without a current label passes.
Ok validate_namespace(const ResourceManagementNamespace& n) {
  TRY(non_zero(n.generation, "namespace_generation"));
  TRY(optional_non_zero(n.current_revision_number, "current_namespace_revision"));
  TRY(non_zero(n.desired_revision_number, "desired_namespace_revision"));
  TRY(check_optional_text_field(n.current_label, "current_namespace_label"));
  TRY(check_text_field(n.desired_label, "desired_namespace_label"));
  TRY(check_optional_text_field(n.transition_phase, "namespace_transition_phase"));
  return {};
}

// The route of a create or replace: names, then the origin.
template <class M>
Ok validate_route(const M& m) {
  // Works for any message type with these four fields; validate_mutation uses it for Create and
  // Replace. The route carries no host kind, hence the nullopt, which accepts both loopback and
  // private origins.
  TRY(check_text_field(m.display_name, "display_name"));
  TRY(check_text_field(m.label, "resource_label"));
  TRY(check_origin(m.origin_port, m.origin_host, std::nullopt));
  return {};
}

// ------------------------------------------------------------ per kind

Ok rules(const TunnelMessage::ClientHello& m) {
  // The token is a secret string, so it is checked through a view. A refusal names the field and
  // perhaps the limit, not the text itself.
  TRY(check_text_field(m.token.view(), "token"));
  TRY(check_optional_text_field(m.client_version, "client_version"));
  TRY(check_capabilities(m.capabilities, "capability"));
  return {};
}

Ok rules(const TunnelMessage::ServerWelcome& m) {
  TRY(check_text_field(m.connection_id, "connection_id"));
  TRY(check_optional_text_field(m.traffic_blocked_reason, "traffic_blocked_reason"));
  // An interval of zero gets its own error kind instead of the labelled zero-number error.
  if (m.heartbeat_interval_ms == 0) return fail(Kind::ZeroHeartbeatInterval);
  TRY(check_capabilities(m.accepted_capabilities, "accepted_capability"));
  return {};
}

Ok rules(const TunnelMessage::ServerReject& m) { return check_text_field(m.message, "message"); }

Ok rules(const TunnelMessage::StreamOpen& m) {
  TRY(check_stream_id(m.stream_id));
  // A port or window of zero is refused here, so code that runs after validation need not handle
  // either case.
  if (m.target_port == 0) return fail(Kind::ZeroPort);
  if (m.initial_window_bytes == 0) return fail(Kind::ZeroWindow);
  return {};
}

// Names the exact deployment and revision the stream is meant for: each identifier must be a
// non-nil UUID, and the generation and revision numbers must start from 1.
Ok rules(const TunnelMessage::ResourceStreamOpen& m) {
  TRY(check_stream_id(m.stream_id));
  TRY(check_identifier(m.resource_id, "resource_id"));
  TRY(check_identifier(m.deployment_id, "deployment_id"));
  TRY(check_identifier(m.resource_revision_id, "resource_revision_id"));
  TRY(non_zero(m.deployment_generation, "deployment_generation"));
  TRY(non_zero(m.resource_revision_number, "resource_revision_number"));
  if (m.initial_window_bytes == 0) return fail(Kind::ZeroWindow);
  return {};
}

Ok rules(const TunnelMessage::StreamOpenResult& m) {
  TRY(check_stream_id(m.stream_id));
  // Applies to refused opens as well: even with accepted false, the window must be above zero.
  if (m.initial_window_bytes == 0) return fail(Kind::ZeroWindow);
  // The outcome and the error fields must agree. A refusal needs an error code and may add a
  // message; an acceptance must carry neither, so accepted with a message alone is refused too.
  if (!m.accepted) {
    if (!m.error_code) return fail(Kind::InconsistentOpenResult);
    TRY(check_optional_text_field(m.message, "message"));
  } else if (m.error_code || m.message) {
    return fail(Kind::InconsistentOpenResult);
  }
  return {};
}

Ok rules(const TunnelMessage::StreamData& m) {
  TRY(check_stream_id(m.stream_id));
  // A data frame without bytes is an error, not a no-op, so it cannot serve as an end marker or a
  // keepalive.
  if (m.data.empty()) return fail(Kind::EmptyStreamData);
  return {};
}

Ok rules(const TunnelMessage::StreamWindowUpdate& m) {
  TRY(check_stream_id(m.stream_id));
  // An update that grants nothing is refused with the same kind as a zero initial window.
  if (m.bytes == 0) return fail(Kind::ZeroWindow);
  return {};
}

Ok rules(const TunnelMessage::StreamFlush& m) { return check_stream_id(m.stream_id); }

// One template covers the StreamEnd messages for every value of D, so they share their rules and
// cannot drift apart. A reason may be left out but not left blank.
template <int D>
Ok rules(const messages::StreamEnd<D>& m) {
  TRY(check_stream_id(m.stream_id));
  TRY(check_optional_text_field(m.reason, "reason"));
  return {};
}

Ok rules(const TunnelMessage::TunnelError& m) {
  // The stream id may be absent. A present id of 0 is refused, so absence has a single form.
  if (m.stream_id) TRY(check_stream_id(*m.stream_id));
  TRY(check_text_field(m.message, "message"));
  return {};
}

// Sequence numbers start from 1. The contract id has to be dug out of the status variant, since
// not every alternative needs to have one.
Ok rules(const TunnelMessage::DralvexObservation& m) {
  if (m.sequence == 0) return fail(Kind::ZeroSequence);
  const auto contract = std::visit(
      [](const auto& s) -> std::optional<std::uint64_t> {
        // Asks at compile time whether this alternative has a contract_id member. Those without
        // one yield nullopt and skip the range check below, so a new alternative compiles without
        // a change here.
        if constexpr (requires { s.contract_id; }) {
          return s.contract_id;
        } else {
          return std::nullopt;
        }
      },
      m.status.value);
  // The smallest id accepted is 2: 0 and 1 are refused, while a status without an id passes.
  if (contract && *contract < 2) return fail(Kind::InvalidContractId);
  return {};
}

Ok rules(const TunnelMessage::DralvexObservationAck& m) {
  if (m.sequence == 0) return fail(Kind::ZeroSequence);
  return {};
}

Ok rules(const TunnelMessage::DralvexPolicyStatus& m) {
  if (m.policy_generation == 0) return fail(Kind::ZeroPolicyGeneration);
  const bool restrict = m.disposition == DralvexPolicyDisposition::restrict;
  // Both sides are booleans, so inequality catches both mismatches at once: restrict without a
  // reason, and a reason with any other disposition.
  if (restrict != m.reason.has_value()) return fail(Kind::InconsistentPolicyStatus);
  return {};
}

Ok rules(const TunnelMessage::DralvexOverviewStatus& m) {
  if (m.sequence == 0) return fail(Kind::ZeroSequence);
  // Here a result that tests true means refusal, the reverse of the TunnelResult checks around it,
  // which is why TRY is not used.
  if (check_dralvex_overview(m.overview)) return fail(Kind::InvalidOverview);
  // A ready route makes stronger demands on the overview: no reason, and a resource that has an
  // address. The resource is tested before it is dereferenced, so keep that order.
  if (m.route_ready) {
    const auto& o = m.overview;
    if (o.reason || !o.resource || !o.resource->address) return fail(Kind::InvalidOverview);
  }
  return {};
}

Ok rules(const TunnelMessage::ResourceDesiredStatePageRequest& m) {
  // The token and the cursor come together or not at all. Both absent is the first request of a
  // fetch; one without the other could not be tied to a state, so it is refused before either text
  // is checked.
  if (m.desired_state_token.has_value() != m.cursor.has_value()) return fail(Kind::UnpairedDesiredStateCursor);
  if (m.desired_state_token) TRY(check_token(*m.desired_state_token));
  TRY(check_optional_text_field(m.cursor, "cursor"));
  return {};
}

Ok rules(const TunnelMessage::ResourceDesiredStatePage& m) {
  TRY(check_token(m.desired_state_token));
  // The size is tested before the loop so that an oversized page does not cost a check per item.
  // An empty page is valid.
  TRY(check_count(m.items, Kind::TooManyDesiredStateItems));
  for (const auto& item : m.items) TRY(validate_desired_state_item(item));
  TRY(check_optional_text_field(m.next_cursor, "next_cursor"));
  return {};
}

// Repeats the identifiers of the acknowledged deployment along with the state token, so an
// acknowledgement is complete without reference to earlier messages.
Ok rules(const TunnelMessage::ResourceAgentAck& m) {
  TRY(check_token(m.desired_state_token));
  TRY(check_identifier(m.resource_id, "resource_id"));
  TRY(check_identifier(m.deployment_id, "deployment_id"));
  TRY(check_identifier(m.resource_revision_id, "resource_revision_id"));
  TRY(non_zero(m.deployment_generation, "deployment_generation"));
  return {};
}

Ok rules(const TunnelMessage::ResourceAgentAckResult& m) {
  TRY(check_identifier(m.resource_id, "resource_id"));
  TRY(check_identifier(m.deployment_id, "deployment_id"));
  return {};
}

// Shared by the batch and its result. Unlike check_count it refuses an empty list, and both
// directions report through the same two error kinds.
template <class T>
Ok check_batch_size(const std::vector<T>& entries) {
  if (entries.empty()) return fail(Kind::EmptyRestrictionBatch);
  if (entries.size() > max_page_entries) {
    return fail(TunnelProtocolError::with_limit(Kind::TooManyRestrictionEntries, max_page_entries));
  }
  return {};
}

Ok rules(const TunnelMessage::ResourceRestrictionBatch& m) {
  TRY(check_batch_size(m.operations));
  for (const auto& op : m.operations) TRY(validate_restriction_operation(op));
  return {};
}

// Checks each result on its own. That the results match the operations of an earlier batch cannot
// be seen from one message and is not tested.
Ok rules(const TunnelMessage::ResourceRestrictionBatchResult& m) {
  TRY(check_batch_size(m.results));
  for (const auto& r : m.results) TRY(check_identifier(r.operation_id, "operation_id"));
  return {};
}

Ok rules(const TunnelMessage::ResourceManagementSnapshotRequest& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  // The same pairing as for desired state pages, with its own error kind.
  if (m.snapshot_token.has_value() != m.cursor.has_value()) return fail(Kind::UnpairedSnapshotCursor);
  if (m.snapshot_token) TRY(check_token(*m.snapshot_token));
  TRY(check_optional_text_field(m.cursor, "cursor"));
  // The range is 1 to max_page_entries, both ends included. A limit of 0 is reported with the same
  // kind as one that is too high.
  if (m.limit < 1 || m.limit > max_page_entries) {
    return fail(TunnelProtocolError::with_limit(Kind::SnapshotLimitExceeded, max_page_entries));
  }
  return {};
}

// The request id belongs to this message; all that concerns the page is left to
// validate_snapshot_page.
Ok rules(const TunnelMessage::ResourceManagementSnapshotPage& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  TRY(validate_snapshot_page(*m.page));
  return {};
}

Ok rules(const TunnelMessage::ResourceManagementRequestError& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  TRY(check_text_field(m.code, "code"));
  return {};
}

Ok rules(const TunnelMessage::ResourceManagementMutationRequest& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  TRY(validate_mutation(m.mutation));
  return {};
}

Ok rules(const TunnelMessage::ResourceManagementMutationResult& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  TRY(check_identifier(m.operation_id, "operation_id"));
  TRY(check_text_field(m.code, "code"));
  if (m.resource_id) TRY(check_identifier(*m.resource_id, "resource_id"));
  TRY(optional_non_zero(m.resource_generation, "resource_generation"));
  // Any outcome but rejected must name the resource and its generation. A rejected result may
  // carry both, one or neither, for instance when no resource came to exist.
  const bool complete = m.resource_id && m.resource_generation;
  if (!complete && m.outcome != ResourceManagementMutationOutcome::rejected) return fail(Kind::InconsistentFields);
  return {};
}

Ok rules(const TunnelMessage::ResourceManagementReceiptRequest& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  TRY(check_identifier(m.operation_id, "operation_id"));
  return {};
}

Ok rules(const TunnelMessage::ResourceManagementReceiptResult& m) {
  TRY(check_identifier(m.request_id, "request_id"));
  TRY(check_identifier(m.operation_id, "operation_id"));
  TRY(check_optional_text_field(m.code, "code"));
  if (m.resource_id) TRY(check_identifier(*m.resource_id, "resource_id"));
  TRY(optional_non_zero(m.resource_generation, "resource_generation"));
  TRY(check_optional_text_field(m.created_at, "created_at"));
  // The presence of the four optional fields is compared as a whole with the pattern of the
  // outcome. The contents have been checked above, so what remains is whether the right fields are
  // there.
  const bool code = m.code.has_value();
  const bool id = m.resource_id.has_value();
  const bool generation = m.resource_generation.has_value();
  const bool created = m.created_at.has_value();
  // Starts as false, so an outcome value that matches no case is refused instead of slipping
  // through.
  bool matches = false;
  switch (m.outcome) {
    case ResourceManagementReceiptOutcome::not_found:
      // Nothing was found, so nothing may be reported: one stray field is enough for refusal.
      matches = !code && !id && !generation && !created;
      break;
    case ResourceManagementReceiptOutcome::applied:
      matches = code && id && generation && created;
      break;
    case ResourceManagementReceiptOutcome::rejected:
      // Stricter than a mutation result, where a rejection may still name the resource: here the
      // id and the generation must both be absent.
      matches = code && created && !id && !generation;
      break;
  }
  if (!matches) return fail(Kind::InconsistentFields);
  return {};
}

// Has no rules of its own, yet the overload must exist, because validate calls rules for every
// alternative of the variant.
Ok rules(const TunnelMessage::StateInvalidated&) { return {}; }

}  // namespace

// ------------------------------------------------------------- shared rules

TunnelResult<void> check_text_field(std::string_view text, std::string_view label) {
  // A text of white space alone counts as empty. The length limit is in bytes and applies to the
  // untrimmed text, so surrounding spaces use up room and a non-ASCII character counts more than
  // once.
  if (base::trim_white_space(text).empty()) return fail(TunnelProtocolError::empty_field(label));
  if (text.size() > max_text_bytes) return fail(TunnelProtocolError::field_too_long(max_text_bytes, label));
  return {};
}

// Tells absent from empty: nullopt passes, while a present empty string is refused.
TunnelResult<void> check_optional_text_field(const std::optional<std::string>& text, std::string_view label) {
  if (text) return check_text_field(*text, label);
  return {};
}

// Text that does not parse and the nil UUID give the same error, so an all-zero identifier cannot
// stand for a missing one.
TunnelResult<void> check_identifier(std::string_view text, std::string_view label) {
  const auto uuid = base::parse_uuid(text);
  if (!uuid || uuid->is_nil()) return fail(TunnelProtocolError::invalid_identifier(label));
  return {};
}

// Exactly 64 lower-case hex digits. Upper case is refused, so tokens can be compared as plain
// strings without two spellings of one value.
bool is_state_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_allowed_origin_host(std::string_view host, std::optional<ResourceOriginHostKind> kind) {
  if (host.empty() || host.size() > 15) return false;
  std::array<unsigned, 4> octets{};
  std::size_t part = 0;
  std::size_t digits = 0;
  unsigned value = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // No digits means an empty octet, as in 1..2.3 or after a final dot. The test on part must
      // come before the store, or a fifth octet would be written past the array.
      if (digits == 0 || part >= 4) return false;
      octets[part++] = value;
      digits = 0;
      value = 0;
      continue;
    }
    const char c = host[i];
    if (c < '0' || c > '9') return false;
    // A lone 0 is fine, but 01 is refused, because some parsers read a leading zero as octal and
    // would reach a different address.
    if (digits == 1 && value == 0) return false;  // a leading zero
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so value stays small and cannot overflow: 25 followed by 6 gives
    // 256 and is refused on the spot.
    if (++digits > 3 || value > 255) return false;
  }
  // Catches short forms such as 10.1, which stop after two octets.
  if (part != 4) return false;
  const bool loopback = octets[0] == 127;
  const bool is_private = octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
                          (octets[0] == 192 && octets[1] == 168);
  if (!kind) return loopback || is_private;
  return *kind == ResourceOriginHostKind::ipv4_loopback ? loopback : is_private;
}

// ------------------------------------------------------------ record rules

TunnelResult<void> validate_desired_state_item(const ResourceDesiredStateItem& item) {
  TRY(check_identifier(item.resource_id, "resource_id"));
  TRY(non_zero(item.resource_generation, "resource_generation"));
  TRY(check_identifier(item.deployment_id, "deployment_id"));
  TRY(check_identifier(item.resource_revision_id, "resource_revision_id"));
  TRY(non_zero(item.deployment_generation, "deployment_generation"));
  TRY(non_zero(item.resource_revision_number, "resource_revision_number"));
  // Desired state items state the kind of their host, so unlike configurations and routes they are
  // held to that kind.
  TRY(check_origin(item.origin_port, item.origin_host, item.origin_host_kind));
  return {};
}

TunnelResult<void> validate_restriction_operation(const ResourceRestrictionOperation& op) {
  TRY(check_identifier(op.operation_id, "operation_id"));
  TRY(check_identifier(op.resource_id, "resource_id"));
  TRY(check_identifier(op.deployment_id, "deployment_id"));
  TRY(check_identifier(op.resource_revision_id, "resource_revision_id"));
  TRY(non_zero(op.resource_generation, "resource_generation"));
  TRY(non_zero(op.deployment_generation, "deployment_generation"));
  TRY(non_zero(op.resource_revision_number, "resource_revision_number"));
  return {};
}

TunnelResult<void> validate_action_decision(const ResourceManagementActionDecision& decision) {
  TRY(check_optional_text_field(decision.reason, "action_reason"));
  // A reason must be present exactly when the action is not allowed. Equal booleans mean a
  // mismatch: allowed with a reason, or denied without one.
  if (decision.allowed == decision.reason.has_value()) return fail(Kind::InconsistentFields);
  return {};
}

TunnelResult<void> validate_configuration(const ResourceManagementConfiguration& c) {
  TRY(check_identifier(c.revision_id, "resource_revision_id"));
  TRY(non_zero(c.revision_number, "resource_revision_number"));
  TRY(check_text_field(c.label, "resource_label"));
  // A configuration has no host kind, so loopback and private origins both pass.
  TRY(check_origin(c.origin_port, c.origin_host, std::nullopt));
  return {};
}

TunnelResult<void> validate_deployment(const ResourceManagementDeployment& d) {
  TRY(check_identifier(d.deployment_id, "deployment_id"));
  TRY(non_zero(d.generation, "deployment_generation"));
  // Lifecycle and acknowledgement states are free text here, so a value unknown to this code still
  // passes. The codes and times may be absent.
  TRY(check_text_field(d.lifecycle, "deployment_lifecycle"));
  TRY(check_text_field(d.agent_ack_status, "agent_ack_status"));
  TRY(check_text_field(d.edge_ack_status, "edge_ack_status"));
  TRY(check_optional_text_field(d.agent_ack_code, "agent_ack_code"));
  TRY(check_optional_text_field(d.edge_ack_code, "edge_ack_code"));
  TRY(check_optional_text_field(d.edge_ack_lifecycle, "edge_ack_lifecycle"));
  TRY(check_optional_text_field(d.last_health_at, "last_health_at"));
  return {};
}

TunnelResult<void> validate_management_item(const ResourceManagementItem& item) {
  TRY(check_identifier(item.resource_id, "resource_id"));
  TRY(check_text_field(item.display_name, "display_name"));
  TRY(check_description(item.description));
  TRY(check_text_field(item.intent, "resource_intent"));
  TRY(non_zero(item.generation, "resource_generation"));
  TRY(non_zero(item.desired_revision_number, "desired_revision_number"));
  TRY(optional_non_zero(item.current_revision_number, "current_revision_number"));
  TRY(check_text_field(item.public_host, "public_host"));
  // The current configuration and the records after it are validated when present, while the
  // desired configuration is required. The revision numbers of the item are not compared with
  // those inside the configurations.
  if (item.current_configuration) TRY(validate_configuration(*item.current_configuration));
  TRY(validate_configuration(item.desired_configuration));
  if (item.current_deployment) TRY(validate_deployment(*item.current_deployment));
  if (item.pending_deployment) TRY(validate_deployment(*item.pending_deployment));
  if (item.publication) TRY(validate_publication(*item.publication));
  if (item.policy) TRY(validate_policy(*item.policy));
  if (item.restriction) TRY(validate_restriction(*item.restriction));
  const auto& a = item.actions;
  // Loops over pointers so that no decision is copied. An action added to the type must be added
  // to this list too, or its decision goes unchecked.
  for (const auto* decision : {&a.edit_metadata, &a.edit_route, &a.pause, &a.resume, &a.delete_, &a.restore}) {
    TRY(validate_action_decision(*decision));
  }
  TRY(check_text_field(item.created_at, "created_at"));
  TRY(check_text_field(item.updated_at, "updated_at"));
  TRY(check_optional_text_field(item.deleted_at, "deleted_at"));
  return {};
}

TunnelResult<void> validate_snapshot_page(const ResourceManagementSnapshotPage& page) {
  TRY(check_token(page.snapshot_token));
  TRY(validate_subject(page.subject));
  if (page.namespace_) TRY(validate_namespace(*page.namespace_));
  TRY(validate_action_decision(page.create_action));
  // Tested before the loop, which runs the full set of item rules on each entry.
  TRY(check_count(page.items, Kind::SnapshotLimitExceeded));
  for (const auto& item : page.items) TRY(validate_management_item(item));
  TRY(check_optional_text_field(page.next_cursor, "next_cursor"));
  TRY(check_text_field(page.generated_at, "generated_at"));
  return {};
}

TunnelResult<void> validate_mutation(const ResourceManagementMutation& mutation) {
  using M = ResourceManagementMutation;
  return std::visit(
      [](const auto& m) -> Ok {
        using V = std::remove_cvref_t<decltype(m)>;
        // Runs for every alternative, so each mutation type needs an operation_id member to
        // compile.
        TRY(check_identifier(m.operation_id, "operation_id"));
        // A create has no resource yet, so it is tied to the expected generation of the namespace
        // instead of to a resource.
        if constexpr (std::same_as<V, M::Create>) {
          TRY(check_description(m.description));
          TRY(non_zero(m.expected_namespace_generation, "expected_namespace_generation"));
          TRY(validate_route(m));
        } else if constexpr (std::same_as<V, M::Replace>) {
          TRY(check_description(m.description));
          TRY(check_identifier(m.resource_id, "resource_id"));
          TRY(non_zero(m.expected_generation, "expected_generation"));
          // A replace must name both the resource generation and the desired revision it builds
          // on; the remaining mutations give the generation alone.
          TRY(non_zero(m.expected_desired_revision_number, "expected_desired_revision_number"));
          TRY(validate_route(m));
        } else {
          // Every other alternative lands here. A new mutation type with further fields would
          // compile, but those fields would go unchecked until it gets a branch of its own.
          TRY(check_identifier(m.resource_id, "resource_id"));
          TRY(non_zero(m.expected_generation, "expected_generation"));
        }
        return {};
      },
      mutation.value);
}

TunnelResult<void> TunnelMessage::validate() const {
  return std::visit(
      [](const auto& m) -> Ok {
        // The version comes first, so a message of another version is reported as such, even if it
        // also breaks rules written for version 1.
        TRY(check_version(m.protocol_version));
        return rules(m);
      },
      value);
}

}  // namespace vpntolvek::tunnel_protocol
