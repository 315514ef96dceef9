/*
 * Describes, as plain structs, what the two sides of the tunnel say to each other, with
 * compile-time tables beside the data. The `fields`, `variants` and `code_table` entries pair
 * members, alternatives and enumerators with wire names and positions, so generic code can write
 * and read them without a routine per message. A message travels as a `TunnelMessage`, whose
 * `value` holds one record from `messages`, which may in turn hold enums, tagged unions or a boxed
 * page. The kind number is a position, so `Value`, `variants` and the sender table share one order
 * and change together. The types fix the shape of a message; rules on its values belong to
 * `validate()` and `check_dralvex_overview()`.
 */
#pragma once
// The 30 kinds of tunnel message, their code tables and the Dralvex records.
//
// Every kind is a record whose first field is `protocol_version`; the field
// order is the wire order. `TunnelMessage` holds exactly one kind, tagged by
// "type" with the kind's wire name; the kind's index is its position in
// `TunnelMessage::variants`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/tunnel_protocol/error.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"
#include "vpntolvek/tunnel_protocol/stream_bytes.hpp"

namespace vpntolvek::tunnel_protocol {

// An owned value in an allocation of its own, compared by value. Keeps a
// large record (the snapshot page) from making every message large.
template <class T>
class Box {
 public:
  // Starts with a default-made T, so a fresh box already holds a value and can be read at once. A
  // snapshot page message built with defaults relies on this.
  Box() : ptr_(std::make_unique<T>()) {}
  // Takes T by value and moves it into the allocation, so a caller that passes a temporary avoids
  // copying the record. Being explicit, it keeps a plain T from turning into a heap allocation
  // unnoticed.
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  // Moving hands over the pointer and leaves the source empty, so the cost does not depend on the
  // size of T. Being noexcept, it also lets std::vector move boxes instead of copying them when it
  // grows.
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  // Copies the value and not the pointer, so two boxes do not share an allocation and a change
  // through one is not seen through the other. The source must hold a value.
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box& operator=(const Box& other) {
    // The new allocation is complete before the old one is released, so if copying T throws, this
    // box keeps its old value. The self check merely saves a needless copy. An empty target is
    // fine: it gets a value again.
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  // A moved-from box is empty; reading it is a programming error (comparing
  // it is not).
  T& operator*() { return *ptr_; }
  // Constness passes through to the value: a const box gives a const T. A bare std::unique_ptr
  // would give a mutable T even when it is const itself, and the page of a const message could
  // then be changed.
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  bool operator==(const Box& other) const {
    // Deals with empty boxes before the dereference below. At least one pointer is null in this
    // branch, so comparing the pointers gives the right answer: two empty boxes are equal, an
    // empty and a filled one are not.
    if (!ptr_ || !other.ptr_) return ptr_ == other.ptr_;
    return *ptr_ == *other.ptr_;
  }

 private:
  // Sole owner of the value. It becomes null through moves: when the value is moved out, or when
  // an empty box is moved in.
  std::unique_ptr<T> ptr_;
};

// Bytes of a stream (stream_bytes.hpp). A distinct field kind on the wire:
// written as bin, read from bin, from str (its bytes) or from an array of
// integers 0 to 255.

// ---------------------------------------------------------------- code tables

enum class ServerRejectCode {
  // Declared in the order of the table below, so enumerator and position agree here: auth_failed
  // is 3 in both. Code should still go through the table, because the two differ for
  // StateInvalidationScope and DralvexOverviewReason.
  invalid_payload,
  unsupported_capability,
  unsupported_version,
  auth_failed,
  reauth_required,
  control_plane_unavailable,
  internal_error
};
// The unnamed parameter selects the overload by its type and its value is ignored, so generic code
// can ask for the table of an enum it knows just as a template argument. Each entry holds the
// enumerator, its text and its position. The size is written by hand: a list longer than 7 fails
// to compile, while a shorter one would be padded with default entries.
constexpr std::array<base::CodeEntry<ServerRejectCode>, 7> code_table(ServerRejectCode) {
  return {{{ServerRejectCode::invalid_payload, "invalid_payload", 0},
           {ServerRejectCode::unsupported_capability, "unsupported_capability", 1},
           {ServerRejectCode::unsupported_version, "unsupported_version", 2},
           {ServerRejectCode::auth_failed, "auth_failed", 3},
           {ServerRejectCode::reauth_required, "reauth_required", 4},
           {ServerRejectCode::control_plane_unavailable, "control_plane_unavailable", 5},
           {ServerRejectCode::internal_error, "internal_error", 6}}};
}

// Position 1 names no value.
enum class StateInvalidationScope { resources, contract, all };
// Enumerator values and positions part here: contract is 1 in C++ but 2 in the table, and all is 2
// but 3 in the table. Casting the enum to an integer would therefore send contract as the unused 1
// and all as contract.
constexpr std::array<base::CodeEntry<StateInvalidationScope>, 3> code_table(StateInvalidationScope) {
  return {{{StateInvalidationScope::resources, "resources", 0},
           {StateInvalidationScope::contract, "contract", 2},
           {StateInvalidationScope::all, "all", 3}}};
}

// Shares invalid_payload at 0 and internal_error at 6 with ServerRejectCode, while 1 to 5 mean
// other things. A bare number can be read only together with the message it came in: 3 is
// auth_failed in a ServerReject and flow_control_exceeded in a TunnelError.
enum class StreamErrorCode {
  invalid_payload,
  stream_not_found,
  stream_limit_reached,
  flow_control_exceeded,
  forbidden,
  unsupported,
  internal_error
};
// Two messages use this table: StreamOpenResult carries such a code as an optional, TunnelError as
// a required field. Changing a text or a position here changes the wire form of both.
constexpr std::array<base::CodeEntry<StreamErrorCode>, 7> code_table(StreamErrorCode) {
  return {{{StreamErrorCode::invalid_payload, "invalid_payload", 0},
           {StreamErrorCode::stream_not_found, "stream_not_found", 1},
           {StreamErrorCode::stream_limit_reached, "stream_limit_reached", 2},
           {StreamErrorCode::flow_control_exceeded, "flow_control_exceeded", 3},
           {StreamErrorCode::forbidden, "forbidden", 4},
           {StreamErrorCode::unsupported, "unsupported", 5},
           {StreamErrorCode::internal_error, "internal_error", 6}}};
}

// allow has the value 0 and is also the default in DralvexPolicyStatus, so a sender that means
// restrict has to set it explicitly.
enum class DralvexPolicyDisposition { allow, restrict };
constexpr std::array<base::CodeEntry<DralvexPolicyDisposition>, 2> code_table(DralvexPolicyDisposition) {
  return {{{DralvexPolicyDisposition::allow, "allow", 0}, {DralvexPolicyDisposition::restrict, "restrict", 1}}};
}

// Four names here also occur in DralvexOverviewReason, but at other positions: quarantined is 1
// here and 5 there, local_unavailable is 2 here and 1 there. Converting between the two enums has
// to go name by name, not by number.
enum class DralvexPolicyReason {
  restricted,
  quarantined,
  local_unavailable,
  not_activated,
  identity_mismatch,
  tolvek_unavailable
};
constexpr std::array<base::CodeEntry<DralvexPolicyReason>, 6> code_table(DralvexPolicyReason) {
  return {{{DralvexPolicyReason::restricted, "restricted", 0},
           {DralvexPolicyReason::quarantined, "quarantined", 1},
           {DralvexPolicyReason::local_unavailable, "local_unavailable", 2},
           {DralvexPolicyReason::not_activated, "not_activated", 3},
           {DralvexPolicyReason::identity_mismatch, "identity_mismatch", 4},
           {DralvexPolicyReason::tolvek_unavailable, "tolvek_unavailable", 5}}};
}

// removed is a status of its own, so a resource that is gone can still be reported with its id.
// That differs from an overview whose `resource` is absent, which names no resource.
enum class DralvexBaseResourceStatus { pending, available, suspended, removed };
constexpr std::array<base::CodeEntry<DralvexBaseResourceStatus>, 4> code_table(DralvexBaseResourceStatus) {
  return {{{DralvexBaseResourceStatus::pending, "pending", 0},
           {DralvexBaseResourceStatus::available, "available", 1},
           {DralvexBaseResourceStatus::suspended, "suspended", 2},
           {DralvexBaseResourceStatus::removed, "removed", 3}}};
}

// Positions 8 and 9 name no value.
enum class DralvexOverviewReason {
  installation_code_mismatch,
  local_unavailable,
  not_activated,
  tolvek_unavailable,
  superseded,
  quarantined,
  invalid_public_host,
  user_disconnected,
  contract_not_configured,
  contract_installation_code_invalid
};
// The jump from 7 to 10 sets the last two entries apart from their enumerators:
// contract_not_configured is 8 in C++ and 10 here, contract_installation_code_invalid is 9 and 11.
// The array size counts the entries, which are 10, and not the highest position, which is 11.
constexpr std::array<base::CodeEntry<DralvexOverviewReason>, 10> code_table(DralvexOverviewReason) {
  return {{{DralvexOverviewReason::installation_code_mismatch, "installation_code_mismatch", 0},
           {DralvexOverviewReason::local_unavailable, "local_unavailable", 1},
           {DralvexOverviewReason::not_activated, "not_activated", 2},
           {DralvexOverviewReason::tolvek_unavailable, "tolvek_unavailable", 3},
           {DralvexOverviewReason::superseded, "superseded", 4},
           {DralvexOverviewReason::quarantined, "quarantined", 5},
           {DralvexOverviewReason::invalid_public_host, "invalid_public_host", 6},
           {DralvexOverviewReason::user_disconnected, "user_disconnected", 7},
           {DralvexOverviewReason::contract_not_configured, "contract_not_configured", 10},
           {DralvexOverviewReason::contract_installation_code_invalid, "contract_installation_code_invalid", 11}}};
}

// ------------------------------------------------------------ Dralvex records

namespace variant_types {

// Has the same two fields as DralvexIdentityChanged but is a type of its own, because the
// alternatives of DralvexObservationStatus are named by type. Merging the two would leave no way
// to tell activated from identity_changed by type.
struct DralvexActivated {
  std::uint64_t contract_id = 0;
  // Signed, unlike contract_id, so the type itself admits negative codes. Mixing the two in a
  // comparison or a cast needs care.
  std::int64_t installation_code = 0;
  bool operator==(const DralvexActivated&) const = default;
  static constexpr auto fields = std::tuple{field("contract_id", &DralvexActivated::contract_id),
                                            field("installation_code", &DralvexActivated::installation_code)};
};
// Carries no data, since the tag says what there is to say. The empty `fields` tuple is still
// needed so that generic code can treat it as a record like its siblings.
struct DralvexNotActivated {
  bool operator==(const DralvexNotActivated&) const = default;
  static constexpr std::tuple<> fields{};
};
struct DralvexIdentityChanged {
  std::uint64_t contract_id = 0;
  std::int64_t installation_code = 0;
  bool operator==(const DralvexIdentityChanged&) const = default;
  static constexpr auto fields = std::tuple{field("contract_id", &DralvexIdentityChanged::contract_id),
                                            field("installation_code", &DralvexIdentityChanged::installation_code)};
};
// Without members, two of these compare equal at all times. What sets this state apart from
// DralvexNotActivated is the alternative held by the surrounding variant.
struct DralvexUnavailable {
  bool operator==(const DralvexUnavailable&) const = default;
  static constexpr std::tuple<> fields{};
};
// Names a host and no port, unlike AddressTcp, so this form has no place of its own for a port
// number.
struct AddressHttps {
  std::string host;
  bool operator==(const AddressHttps&) const = default;
  static constexpr auto fields = std::tuple{field("host", &AddressHttps::host)};
};
struct AddressTcp {
  std::string host;
  // Sixteen bits keep the value within 0 to 65535, and 0 is the default. Rules beyond that range
  // are not in the type; `check_dralvex_overview()` has an error text of its own for ports.
  std::uint16_t port = 0;
  bool operator==(const AddressTcp&) const = default;
  static constexpr auto fields = std::tuple{field("host", &AddressTcp::host), field("port", &AddressTcp::port)};
};

}  // namespace variant_types

// Wraps the variant in a struct because a bare std::variant has no place for a tag key and names.
// The key is "type", as in TunnelMessage, but one level deeper, so the two do not clash: a message
// tagged dralvex_observation holds a status tagged, for example, activated.
struct DralvexObservationStatus {
  using Activated = variant_types::DralvexActivated;
  using NotActivated = variant_types::DralvexNotActivated;
  using IdentityChanged = variant_types::DralvexIdentityChanged;
  using Unavailable = variant_types::DralvexUnavailable;

  // A default status holds the first alternative, Activated, with both numbers 0. Code that builds
  // a status therefore has to assign the alternative it means.
  std::variant<Activated, NotActivated, IdentityChanged, Unavailable> value;

  bool operator==(const DralvexObservationStatus&) const = default;
  static constexpr std::string_view tag_key = "type";
  // Listed in the order of the alternatives in `value`, from activated at 0 to unavailable at 3. A
  // new state goes into both lists at the same place.
  static constexpr auto variants =
      std::tuple{variant_case<Activated>("activated"), variant_case<NotActivated>("not_activated"),
                 variant_case<IdentityChanged>("identity_changed"), variant_case<Unavailable>("unavailable")};
};

// An address takes one of two shapes, so code that reads it has to handle both. The default is
// Https with an empty host. A third shape needs a struct, an alternative in `value` and an entry
// at the same place in `variants`.
struct DralvexPublicAddressV1 {
  using Https = variant_types::AddressHttps;
  using Tcp = variant_types::AddressTcp;

  std::variant<Https, Tcp> value;

  bool operator==(const DralvexPublicAddressV1&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr auto variants = std::tuple{variant_case<Https>("https"), variant_case<Tcp>("tcp")};
};

struct DralvexBaseResourceV1 {
  std::string resource_id;
  DralvexBaseResourceStatus status = DralvexBaseResourceStatus::pending;
  // An absent address is not the same as an address with an empty host. The type does not tie this
  // member to `status`, so a reader tests the optional whatever the status says.
  std::optional<DralvexPublicAddressV1> address;

  bool operator==(const DralvexBaseResourceV1&) const = default;
  static constexpr auto fields = std::tuple{field("resource_id", &DralvexBaseResourceV1::resource_id),
                                            field("status", &DralvexBaseResourceV1::status),
                                            field("address", &DralvexBaseResourceV1::address)};
};

// The payload of DralvexOverviewStatus, and the one record here with an acceptance hook. After
// reading, `accept_after_read()` turns the record down if `check_dralvex_overview()` returns a
// text; it tests whether the optional holds a value, not what the text says. An overview put
// together in code does not pass through reading, so its builder has to call the check.
struct OverviewWire {
  std::uint64_t contract_id = 0;
  std::uint64_t policy_generation = 0;
  // Absent when no reason is given. A default-made enum would read as installation_code_mismatch,
  // the first enumerator, so the optional is what keeps "no reason" apart from a real one.
  std::optional<DralvexOverviewReason> reason;
  std::optional<DralvexBaseResourceV1> resource;

  bool operator==(const OverviewWire&) const = default;
  static constexpr auto fields = std::tuple{field("contract_id", &OverviewWire::contract_id),
                                            field("policy_generation", &OverviewWire::policy_generation),
                                            field("reason", &OverviewWire::reason),
                                            field("resource", &OverviewWire::resource)};
};

// The overview's own consistency check: nullopt when it passes, else one of
// "dralvex_overview_contract_invalid", "dralvex_overview_resource_invalid",
// "dralvex_overview_address_restricted", "dralvex_overview_port_invalid",
// "dralvex_overview_host_invalid".
std::optional<std::string_view> check_dralvex_overview(const OverviewWire& overview);

// An overview that fails its check is not readable at all.
inline bool accept_after_read(const OverviewWire& overview) { return !check_dralvex_overview(overview); }

// ------------------------------------------------------------------ messages

namespace messages {

// Kinds a peer may extend with new keys: the map form skips unknown keys.
inline constexpr base::RecordOptions message_options{.skip_unknown_keys = true};

// Sent by the agent, with `capabilities` taken from one of the two lists at the end of this
// header. The server's counterparts are ServerWelcome, which lists the accepted capabilities, and
// ServerReject, which carries a code.
struct ClientHello {
  // The message records repeat this member with the same name and type because
  // `TunnelMessage::protocol_version()` reads it through one generic visitor. A record without it
  // would not compile there, and std::visit requires the same result type from each alternative.
  std::uint16_t protocol_version = 1;
  base::SecretString token;  // the access token
  std::optional<std::string> client_version;
  std::vector<std::string> capabilities;
  // Optional, so a hello without a nonce stays distinct from one whose nonce is 0.
  std::optional<std::uint64_t> nonce;

  bool operator==(const ClientHello&) const = default;
  // Each message record asks for this option by itself. The Dralvex records above do not declare
  // it, so tolerance for unknown keys at message level does not extend to an overview or an
  // address nested inside.
  static constexpr auto record_options = message_options;
  // Pointers to members let generic code both read a member and set it from one table. A member
  // that is added to the struct but not listed here still counts in operator==, yet does not reach
  // the wire, so a message could differ from its own copy after a round trip. Renaming a text here
  // changes the wire, renaming the member does not.
  static constexpr auto fields = std::tuple{
      field("protocol_version", &ClientHello::protocol_version), field("token", &ClientHello::token),
      field("client_version", &ClientHello::client_version), field("capabilities", &ClientHello::capabilities),
      field("nonce", &ClientHello::nonce)};
};

// Keeps the connection apart from the permission to use it: a welcome can come with
// traffic_allowed false and a reason in text beside it. The default is false, so a welcome that
// was not filled in does not allow traffic.
struct ServerWelcome {
  std::uint16_t protocol_version = 1;
  std::string connection_id;
  bool traffic_allowed = false;
  std::optional<std::string> traffic_blocked_reason;
  // Counted in milliseconds, so a sender that thinks in seconds multiplies by 1000: 15 seconds go
  // out as 15000.
  std::uint64_t heartbeat_interval_ms = 0;
  std::vector<std::string> accepted_capabilities;

  bool operator==(const ServerWelcome&) const = default;
  static constexpr auto record_options = message_options;
  // accepted_capabilities is the one field in this header with options of its own: an empty list
  // may be left out, and a missing one leaves the vector empty, so absent and empty mean the same.
  // It stands last, so leaving it out does not shift the place of another field.
  static constexpr auto fields = std::tuple{
      field("protocol_version", &ServerWelcome::protocol_version),
      field("connection_id", &ServerWelcome::connection_id),
      field("traffic_allowed", &ServerWelcome::traffic_allowed),
      field("traffic_blocked_reason", &ServerWelcome::traffic_blocked_reason),
      field("heartbeat_interval_ms", &ServerWelcome::heartbeat_interval_ms),
      field("accepted_capabilities", &ServerWelcome::accepted_capabilities,
            {.may_omit = true, .omit_when_empty = true})};
};

// `code` is meant for programs and `message` is free text. The default code is invalid_payload,
// which looks like a real answer, so a sender sets the code even when it fills in the text.
struct ServerReject {
  std::uint16_t protocol_version = 1;
  ServerRejectCode code = ServerRejectCode::invalid_payload;
  std::string message;

  bool operator==(const ServerReject&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ServerReject::protocol_version), field("code", &ServerReject::code),
                 field("message", &ServerReject::message)};
};

// Opens a stream to a port number, where ResourceStreamOpen names a resource. Both introduce a
// stream_id, and the later stream messages refer to the stream by that id alone. By the sender
// table either side may send this kind, while the resource form comes from the server.
struct StreamOpen {
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;
  std::uint16_t target_port = 0;
  // Holds at most 4294967295 bytes, just under 4 GiB. The answering side states a window of its
  // own in StreamOpenResult, so the two values need not be equal.
  std::uint32_t initial_window_bytes = 0;

  bool operator==(const StreamOpen&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &StreamOpen::protocol_version),
                                            field("stream_id", &StreamOpen::stream_id),
                                            field("target_port", &StreamOpen::target_port),
                                            field("initial_window_bytes", &StreamOpen::initial_window_bytes)};
};

// Pins down the target: the resource, the deployment with its generation, and the revision with
// its number. Ids and counters are separate fields, so a receiver can tell a new generation of a
// deployment from the one it already knows.
struct ResourceStreamOpen {
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;
  std::string resource_id;
  std::string deployment_id;
  std::uint64_t deployment_generation = 0;
  std::string resource_revision_id;
  std::uint64_t resource_revision_number = 0;
  std::uint32_t initial_window_bytes = 0;

  bool operator==(const ResourceStreamOpen&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{
      field("protocol_version", &ResourceStreamOpen::protocol_version),
      field("stream_id", &ResourceStreamOpen::stream_id),
      field("resource_id", &ResourceStreamOpen::resource_id),
      field("deployment_id", &ResourceStreamOpen::deployment_id),
      field("deployment_generation", &ResourceStreamOpen::deployment_generation),
      field("resource_revision_id", &ResourceStreamOpen::resource_revision_id),
      field("resource_revision_number", &ResourceStreamOpen::resource_revision_number),
      field("initial_window_bytes", &ResourceStreamOpen::initial_window_bytes)};
};

// The one result kind for both ways of opening a stream, tied to the request by stream_id. The
// type does not link `accepted` with `error_code`, so a sender has to keep them in step. Built
// with defaults, it is a refusal without a code.
struct StreamOpenResult {
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;
  bool accepted = false;
  std::optional<StreamErrorCode> error_code;
  std::optional<std::string> message;
  std::uint32_t initial_window_bytes = 0;

  bool operator==(const StreamOpenResult&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &StreamOpenResult::protocol_version),
                                            field("stream_id", &StreamOpenResult::stream_id),
                                            field("accepted", &StreamOpenResult::accepted),
                                            field("error_code", &StreamOpenResult::error_code),
                                            field("message", &StreamOpenResult::message),
                                            field("initial_window_bytes", &StreamOpenResult::initial_window_bytes)};
};

// Has no offset or sequence number, so the bytes of a stream can be put together only in the order
// in which its messages arrive. Reordering messages of one stream would corrupt its content.
struct StreamData {
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;
  // Being a type of its own is what lets generic code choose the binary form for this field.
  // Changing the member to std::string would change the wire format as well.
  StreamBytes data;

  bool operator==(const StreamData&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &StreamData::protocol_version), field("stream_id", &StreamData::stream_id),
                 field("data", &StreamData::data)};
};

// Uses the same 32-bit width as the initial windows. Code that adds `bytes` to a 32-bit window has
// to guard against overflow, since 4294967295 plus 1 wraps around to 0.
struct StreamWindowUpdate {
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;
  std::uint32_t bytes = 0;

  bool operator==(const StreamWindowUpdate&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &StreamWindowUpdate::protocol_version),
                                            field("stream_id", &StreamWindowUpdate::stream_id),
                                            field("bytes", &StreamWindowUpdate::bytes)};
};

// Says what it has to say through its kind; the id names the stream it applies to.
struct StreamFlush {
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;

  bool operator==(const StreamFlush&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &StreamFlush::protocol_version),
                                            field("stream_id", &StreamFlush::stream_id)};
};

// stream_close and stream_reset share their fields; the parameter keeps the
// two kinds apart.
template <int Discriminator>
struct StreamEnd {
  // The template parameter is not read anywhere in the struct. Its values 9 and 10 match the
  // positions of stream_close and stream_reset in `TunnelMessage::Value`, but what matters is that
  // they differ: with one type listed twice, the variant could no longer be assigned or queried by
  // type.
  std::uint16_t protocol_version = 1;
  std::uint64_t stream_id = 0;
  std::optional<std::string> reason;

  bool operator==(const StreamEnd&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &StreamEnd::protocol_version),
                                            field("stream_id", &StreamEnd::stream_id),
                                            field("reason", &StreamEnd::reason)};
};
using StreamClose = StreamEnd<9>;
using StreamReset = StreamEnd<10>;

// Reports on one stream, or on no particular stream when stream_id is absent. A reader tests the
// optional first, since 0 is an ordinary value of the field and does not mark absence.
struct TunnelError {
  std::uint16_t protocol_version = 1;
  std::optional<std::uint64_t> stream_id;
  StreamErrorCode code = StreamErrorCode::invalid_payload;
  std::string message;

  bool operator==(const TunnelError&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &TunnelError::protocol_version), field("stream_id", &TunnelError::stream_id),
                 field("code", &TunnelError::code), field("message", &TunnelError::message)};
};

// Sent by the agent, with DralvexObservationAck as the server's counterpart. The number sits
// beside the status and not in it, so two reports of the same state differ in `sequence` while
// their `status` members compare equal.
struct DralvexObservation {
  std::uint16_t protocol_version = 1;
  std::uint64_t sequence = 0;
  DralvexObservationStatus status;

  bool operator==(const DralvexObservation&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &DralvexObservation::protocol_version),
                                            field("sequence", &DralvexObservation::sequence),
                                            field("status", &DralvexObservation::status)};
};

// Brings back nothing of the observation but a number, so the agent has to remember what it sent
// under that number to know what was acknowledged.
struct DralvexObservationAck {
  std::uint16_t protocol_version = 1;
  std::uint64_t sequence = 0;

  bool operator==(const DralvexObservationAck&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &DralvexObservationAck::protocol_version),
                                            field("sequence", &DralvexObservationAck::sequence)};
};

// `disposition` carries the decision, and `reason` may be absent. The generation also appears in
// OverviewWire, so a reader can relate a policy status to an overview by comparing the two
// numbers.
struct DralvexPolicyStatus {
  std::uint16_t protocol_version = 1;
  std::uint64_t policy_generation = 0;
  DralvexPolicyDisposition disposition = DralvexPolicyDisposition::allow;
  std::optional<DralvexPolicyReason> reason;

  bool operator==(const DralvexPolicyStatus&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &DralvexPolicyStatus::protocol_version),
                                            field("policy_generation", &DralvexPolicyStatus::policy_generation),
                                            field("disposition", &DralvexPolicyStatus::disposition),
                                            field("reason", &DralvexPolicyStatus::reason)};
};

// Keeps `sequence` and `route_ready` outside the overview. `check_dralvex_overview()` sees the
// inner record alone and cannot take them into account, and an unchanged overview still compares
// equal when it is sent again under a new number.
struct DralvexOverviewStatus {
  std::uint16_t protocol_version = 1;
  std::uint64_t sequence = 0;
  OverviewWire overview;
  bool route_ready = false;

  bool operator==(const DralvexOverviewStatus&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &DralvexOverviewStatus::protocol_version),
                                            field("sequence", &DralvexOverviewStatus::sequence),
                                            field("overview", &DralvexOverviewStatus::overview),
                                            field("route_ready", &DralvexOverviewStatus::route_ready)};
};

// Asks for one page of the desired state. A request with neither optional has nothing to continue
// from, while the token and the next_cursor of a received page fit the two members of the
// following request.
struct ResourceDesiredStatePageRequest {
  std::uint16_t protocol_version = 1;
  std::optional<std::string> desired_state_token;
  std::optional<std::string> cursor;

  bool operator==(const ResourceDesiredStatePageRequest&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{
      field("protocol_version", &ResourceDesiredStatePageRequest::protocol_version),
      field("desired_state_token", &ResourceDesiredStatePageRequest::desired_state_token),
      field("cursor", &ResourceDesiredStatePageRequest::cursor)};
};

// The token is required here although the request may lack it, so each page says which state it
// belongs to. A reader that collects several pages can compare the tokens and notice a change in
// between. An absent next_cursor leaves nothing to continue with; an empty `items` list is not
// that signal.
struct ResourceDesiredStatePage {
  std::uint16_t protocol_version = 1;
  std::string desired_state_token;
  std::vector<ResourceDesiredStateItem> items;
  std::optional<std::string> next_cursor;

  bool operator==(const ResourceDesiredStatePage&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceDesiredStatePage::protocol_version),
                 field("desired_state_token", &ResourceDesiredStatePage::desired_state_token),
                 field("items", &ResourceDesiredStatePage::items),
                 field("next_cursor", &ResourceDesiredStatePage::next_cursor)};
};

// Sent by the agent about one deployment of one resource. It repeats the token, the generation and
// the revision, so an acknowledgement for an older generation can be told from one for the current
// generation.
struct ResourceAgentAck {
  std::uint16_t protocol_version = 1;
  std::string desired_state_token;
  std::string resource_id;
  std::string deployment_id;
  std::uint64_t deployment_generation = 0;
  std::string resource_revision_id;
  ResourceAckDisposition disposition;

  bool operator==(const ResourceAgentAck&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &ResourceAgentAck::protocol_version),
                                            field("desired_state_token", &ResourceAgentAck::desired_state_token),
                                            field("resource_id", &ResourceAgentAck::resource_id),
                                            field("deployment_id", &ResourceAgentAck::deployment_id),
                                            field("deployment_generation", &ResourceAgentAck::deployment_generation),
                                            field("resource_revision_id", &ResourceAgentAck::resource_revision_id),
                                            field("disposition", &ResourceAgentAck::disposition)};
};

// Names the resource and the deployment, but not the token, generation or revision of the
// acknowledgement. Results for two generations of one deployment therefore cannot be told apart by
// their fields. The default outcome is recorded, so a sender with another outcome has to set it.
struct ResourceAgentAckResult {
  std::uint16_t protocol_version = 1;
  std::string resource_id;
  std::string deployment_id;
  ResourceAckResultOutcome outcome = ResourceAckResultOutcome::recorded;

  bool operator==(const ResourceAgentAckResult&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &ResourceAgentAckResult::protocol_version),
                                            field("resource_id", &ResourceAgentAckResult::resource_id),
                                            field("deployment_id", &ResourceAgentAckResult::deployment_id),
                                            field("outcome", &ResourceAgentAckResult::outcome)};
};

// Sent by the agent, with ResourceRestrictionBatchResult as the server's counterpart. Unlike the
// management kinds below, neither of the two has a request_id at this level. The type admits an
// empty batch, which is also the default.
struct ResourceRestrictionBatch {
  std::uint16_t protocol_version = 1;
  std::vector<ResourceRestrictionOperation> operations;

  bool operator==(const ResourceRestrictionBatch&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &ResourceRestrictionBatch::protocol_version),
                                            field("operations", &ResourceRestrictionBatch::operations)};
};

// Holds a list and not one verdict, so the entries can end differently. A reader has to go through
// them and cannot take the arrival of this message as success.
struct ResourceRestrictionBatchResult {
  std::uint16_t protocol_version = 1;
  std::vector<ResourceRestrictionResult> results;

  bool operator==(const ResourceRestrictionBatchResult&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceRestrictionBatchResult::protocol_version),
                 field("results", &ResourceRestrictionBatchResult::results)};
};

// Sent by the agent. Its request_id comes back in the page or in a ResourceManagementRequestError,
// so answers can be matched even when several requests are open at once.
struct ResourceManagementSnapshotRequest {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  std::optional<std::string> snapshot_token;
  std::optional<std::string> cursor;
  // A caller that does not set it asks for 32. The type admits 0 to 65535, so a narrower range has
  // to be checked apart from the type.
  std::uint16_t limit = 32;

  bool operator==(const ResourceManagementSnapshotRequest&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementSnapshotRequest::protocol_version),
                 field("request_id", &ResourceManagementSnapshotRequest::request_id),
                 field("snapshot_token", &ResourceManagementSnapshotRequest::snapshot_token),
                 field("cursor", &ResourceManagementSnapshotRequest::cursor),
                 field("limit", &ResourceManagementSnapshotRequest::limit)};
};

// The message of kind 23; the page record it carries lives in its own
// allocation so that every other message stays small.
struct ResourceManagementSnapshotPageMessage {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  // A std::variant is as large as its largest alternative, so a page held inline would make even a
  // StreamFlush take up as much room as a page. The price is one allocation per message of this
  // kind, even one built with defaults.
  Box<tunnel_protocol::ResourceManagementSnapshotPage> page;

  // Compares the page through the box, so two messages with equal content are equal although their
  // pages lie in different allocations.
  bool operator==(const ResourceManagementSnapshotPageMessage&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementSnapshotPageMessage::protocol_version),
                 field("request_id", &ResourceManagementSnapshotPageMessage::request_id),
                 field("page", &ResourceManagementSnapshotPageMessage::page)};
};

// Its request_id lets a waiting caller be told of the failure in place of the answer it expected.
// `code` is text and not one of the enums above, so a reader has to be ready for a code it does
// not know.
struct ResourceManagementRequestError {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  std::string code;

  bool operator==(const ResourceManagementRequestError&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementRequestError::protocol_version),
                 field("request_id", &ResourceManagementRequestError::request_id),
                 field("code", &ResourceManagementRequestError::code)};
};

// request_id ties the reply to this request and says nothing about the change itself. The
// operation_id that the result and the receipts carry is not a member at this level.
struct ResourceManagementMutationRequest {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  ResourceManagementMutation mutation;

  bool operator==(const ResourceManagementMutationRequest&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementMutationRequest::protocol_version),
                 field("request_id", &ResourceManagementMutationRequest::request_id),
                 field("mutation", &ResourceManagementMutationRequest::mutation)};
};

// Carries two ids: request_id for this exchange and operation_id for the change. With the second,
// the change can still be looked up in a later exchange through ResourceManagementReceiptRequest.
struct ResourceManagementMutationResult {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  std::string operation_id;
  // The default reads as success, so a sender that reports a failure has to set the outcome as
  // well as `code`.
  ResourceManagementMutationOutcome outcome = ResourceManagementMutationOutcome::applied;
  std::string code;
  std::optional<std::string> resource_id;
  std::optional<std::uint64_t> resource_generation;
  bool replayed = false;

  bool operator==(const ResourceManagementMutationResult&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementMutationResult::protocol_version),
                 field("request_id", &ResourceManagementMutationResult::request_id),
                 field("operation_id", &ResourceManagementMutationResult::operation_id),
                 field("outcome", &ResourceManagementMutationResult::outcome),
                 field("code", &ResourceManagementMutationResult::code),
                 field("resource_id", &ResourceManagementMutationResult::resource_id),
                 field("resource_generation", &ResourceManagementMutationResult::resource_generation),
                 field("replayed", &ResourceManagementMutationResult::replayed)};
};

// Asks after an earlier change by its operation_id, under a request_id for this new exchange. A
// change x first answered under request a can thus be looked up under request b, which still names
// x.
struct ResourceManagementReceiptRequest {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  std::string operation_id;

  bool operator==(const ResourceManagementReceiptRequest&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementReceiptRequest::protocol_version),
                 field("request_id", &ResourceManagementReceiptRequest::request_id),
                 field("operation_id", &ResourceManagementReceiptRequest::operation_id)};
};

// Starts at not_found with the optional details absent, so a result built with defaults does not
// claim that a change took place. `code` is optional here but required in
// ResourceManagementMutationResult, so code that turns one into the other has to handle its
// absence.
struct ResourceManagementReceiptResult {
  std::uint16_t protocol_version = 1;
  std::string request_id;
  std::string operation_id;
  ResourceManagementReceiptOutcome outcome = ResourceManagementReceiptOutcome::not_found;
  std::optional<std::string> code;
  std::optional<std::string> resource_id;
  std::optional<std::uint64_t> resource_generation;
  // Held as text, and the type enforces no format. Code that needs a point in time has to parse it
  // and cope with text that does not parse.
  std::optional<std::string> created_at;

  bool operator==(const ResourceManagementReceiptResult&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields =
      std::tuple{field("protocol_version", &ResourceManagementReceiptResult::protocol_version),
                 field("request_id", &ResourceManagementReceiptResult::request_id),
                 field("operation_id", &ResourceManagementReceiptResult::operation_id),
                 field("outcome", &ResourceManagementReceiptResult::outcome),
                 field("code", &ResourceManagementReceiptResult::code),
                 field("resource_id", &ResourceManagementReceiptResult::resource_id),
                 field("resource_generation", &ResourceManagementReceiptResult::resource_generation),
                 field("created_at", &ResourceManagementReceiptResult::created_at)};
};

// Carries no new state but just the scope that is out of date, so a receiver has to obtain the
// content through other messages. The default scope is the widest, so an unset one leads to too
// much refreshing and not too little.
struct StateInvalidated {
  std::uint16_t protocol_version = 1;
  StateInvalidationScope scope = StateInvalidationScope::all;

  bool operator==(const StateInvalidated&) const = default;
  static constexpr auto record_options = message_options;
  static constexpr auto fields = std::tuple{field("protocol_version", &StateInvalidated::protocol_version),
                                            field("scope", &StateInvalidated::scope)};
};

}  // namespace messages

// Which side sends a kind.
enum class Sender { agent, server, either };

// The aliases spare callers the inner namespace, but one name needs care:
// `TunnelMessage::ResourceManagementSnapshotPage` is the message with a request_id, while the name
// in the outer namespace is the page record inside its box. A new kind goes at the end of `Value`,
// `variants` and the sender table, and the count grows by one; placed in the middle, it would
// renumber the kinds after it.
struct TunnelMessage {
  using ClientHello = messages::ClientHello;
  using ServerWelcome = messages::ServerWelcome;
  using ServerReject = messages::ServerReject;
  using StreamOpen = messages::StreamOpen;
  using ResourceStreamOpen = messages::ResourceStreamOpen;
  using StreamOpenResult = messages::StreamOpenResult;
  using StreamData = messages::StreamData;
  using StreamWindowUpdate = messages::StreamWindowUpdate;
  using StreamFlush = messages::StreamFlush;
  using StreamClose = messages::StreamClose;
  using StreamReset = messages::StreamReset;
  using TunnelError = messages::TunnelError;
  using DralvexObservation = messages::DralvexObservation;
  using DralvexObservationAck = messages::DralvexObservationAck;
  using DralvexPolicyStatus = messages::DralvexPolicyStatus;
  using DralvexOverviewStatus = messages::DralvexOverviewStatus;
  using ResourceDesiredStatePageRequest = messages::ResourceDesiredStatePageRequest;
  using ResourceDesiredStatePage = messages::ResourceDesiredStatePage;
  using ResourceAgentAck = messages::ResourceAgentAck;
  using ResourceAgentAckResult = messages::ResourceAgentAckResult;
  using ResourceRestrictionBatch = messages::ResourceRestrictionBatch;
  using ResourceRestrictionBatchResult = messages::ResourceRestrictionBatchResult;
  using ResourceManagementSnapshotRequest = messages::ResourceManagementSnapshotRequest;
  using ResourceManagementSnapshotPage = messages::ResourceManagementSnapshotPageMessage;
  using ResourceManagementRequestError = messages::ResourceManagementRequestError;
  using ResourceManagementMutationRequest = messages::ResourceManagementMutationRequest;
  using ResourceManagementMutationResult = messages::ResourceManagementMutationResult;
  using ResourceManagementReceiptRequest = messages::ResourceManagementReceiptRequest;
  using ResourceManagementReceiptResult = messages::ResourceManagementReceiptResult;
  using StateInvalidated = messages::StateInvalidated;

  using Value = std::variant<ClientHello, ServerWelcome, ServerReject, StreamOpen, ResourceStreamOpen,
                             StreamOpenResult, StreamData, StreamWindowUpdate, StreamFlush, StreamClose, StreamReset,
                             TunnelError, DralvexObservation, DralvexObservationAck, DralvexPolicyStatus,
                             DralvexOverviewStatus, ResourceDesiredStatePageRequest, ResourceDesiredStatePage,
                             ResourceAgentAck, ResourceAgentAckResult, ResourceRestrictionBatch,
                             ResourceRestrictionBatchResult, ResourceManagementSnapshotRequest,
                             ResourceManagementSnapshotPage, ResourceManagementRequestError,
                             ResourceManagementMutationRequest, ResourceManagementMutationResult,
                             ResourceManagementReceiptRequest, ResourceManagementReceiptResult, StateInvalidated>;
  // The 30 types are distinct, so assigning a record to `value` is enough to choose the kind. A
  // message built with defaults is a ClientHello with version 1 and an empty token.
  Value value;

  bool operator==(const TunnelMessage&) const = default;
  static constexpr std::string_view tag_key = "type";
  // Positions count from 0 in the order of `Value`: client_hello is 0, stream_data is 6 and
  // state_invalidated is 29. Swapping two entries in one list alone would break the match between
  // a kind's index and its name.
  static constexpr auto variants = std::tuple{
      variant_case<ClientHello>("client_hello"),
      variant_case<ServerWelcome>("server_welcome"),
      variant_case<ServerReject>("server_reject"),
      variant_case<StreamOpen>("stream_open"),
      variant_case<ResourceStreamOpen>("resource_stream_open"),
      variant_case<StreamOpenResult>("stream_open_result"),
      variant_case<StreamData>("stream_data"),
      variant_case<StreamWindowUpdate>("stream_window_update"),
      variant_case<StreamFlush>("stream_flush"),
      variant_case<StreamClose>("stream_close"),
      variant_case<StreamReset>("stream_reset"),
      variant_case<TunnelError>("tunnel_error"),
      variant_case<DralvexObservation>("dralvex_observation"),
      variant_case<DralvexObservationAck>("dralvex_observation_ack"),
      variant_case<DralvexPolicyStatus>("dralvex_policy_status"),
      variant_case<DralvexOverviewStatus>("dralvex_overview_status"),
      variant_case<ResourceDesiredStatePageRequest>("resource_desired_state_page_request"),
      variant_case<ResourceDesiredStatePage>("resource_desired_state_page"),
      variant_case<ResourceAgentAck>("resource_agent_ack"),
      variant_case<ResourceAgentAckResult>("resource_agent_ack_result"),
      variant_case<ResourceRestrictionBatch>("resource_restriction_batch"),
      variant_case<ResourceRestrictionBatchResult>("resource_restriction_batch_result"),
      variant_case<ResourceManagementSnapshotRequest>("resource_management_snapshot_request"),
      variant_case<ResourceManagementSnapshotPage>("resource_management_snapshot_page"),
      variant_case<ResourceManagementRequestError>("resource_management_request_error"),
      variant_case<ResourceManagementMutationRequest>("resource_management_mutation_request"),
      variant_case<ResourceManagementMutationResult>("resource_management_mutation_result"),
      variant_case<ResourceManagementReceiptRequest>("resource_management_receipt_request"),
      variant_case<ResourceManagementReceiptResult>("resource_management_receipt_result"),
      variant_case<StateInvalidated>("state_invalidated")};

  // The kind's index (0 to 29), wire name and sending side.
  std::size_t kind() const { return value.index(); }
  // The name is looked up from `variants` and not stored in the message, so it cannot get out of
  // step with `value`: a message holding a StreamFlush gives stream_flush.
  std::string_view kind_name() const { return base::variant_wire(*this); }
  std::uint16_t protocol_version() const {
    // Returns what the held record carries, which is 1 unless something set another number. It
    // does not judge whether that version is supported.
    return std::visit([](const auto& m) { return m.protocol_version; }, value);
  }

  // The protocol's rules on the field values, in their fixed order: ok, or
  // the first rule broken. Changes nothing.
  TunnelResult<void> validate() const;
};

// Written out and not derived from `Value`, so it has to grow with it. It also sizes the sender
// table below: a longer list there would not compile, but a shorter one would be filled up with
// the value 0, which is agent. The table has six entries to a row, so kind 20, the restriction
// batch, is the third entry of the fourth row: agent.
inline constexpr std::size_t tunnel_message_kind_count = 30;

// The sending side of each kind, by index.
inline constexpr std::array<Sender, tunnel_message_kind_count> tunnel_message_senders = {
    Sender::agent,  Sender::server, Sender::server, Sender::either, Sender::server, Sender::either,
    Sender::either, Sender::either, Sender::either, Sender::either, Sender::either, Sender::either,
    Sender::agent,  Sender::server, Sender::server, Sender::server, Sender::agent,  Sender::server,
    Sender::agent,  Sender::server, Sender::agent,  Sender::server, Sender::agent,  Sender::server,
    Sender::server, Sender::agent,  Sender::server, Sender::agent,  Sender::server, Sender::server};

// The kind whose wire name is exactly `name`; the kind with that index.
std::optional<std::size_t> tunnel_message_kind_from_name(std::string_view name);
// The 64-bit parameter lets a number from the wire be passed in at full width, before a cast could
// cut it down to a valid index. With 30 kinds, 29 is the last index that names one, and 30 the
// first that does not.
std::optional<std::size_t> tunnel_message_kind_from_index(std::uint64_t index);
// The result is not an optional, so the argument should be an index that came from `kind()` or
// from one of the two lookups above.
std::string_view tunnel_message_kind_name(std::size_t kind);

// The capability lists the agent offers in client_hello, in the order sent.
inline constexpr std::array<std::string_view, 7> standard_capabilities = {
    "custom_http_resources.v1",
    "custom_http_resources.cutover_v1",
    "custom_http_resources.restriction_v1",
    "custom_http_resources.management_v1",
    "custom_http_resources.management_restrictions_v1",
    "custom_http_resources.descriptions_v1",
    "state_invalidation.v1"};
// Holds the seven standard entries in the same relative order, plus dralvex_base in front and
// dralvex_overview_v1 before the last entry, which makes nine. The lists are written out
// separately, so a capability meant for both has to be added to each. The spelling of version
// endings varies, with a dot or an underscore or none, so the texts have to be compared as they
// stand.
inline constexpr std::array<std::string_view, 9> dralvex_capabilities = {
    "dralvex_base",
    "custom_http_resources.v1",
    "custom_http_resources.cutover_v1",
    "custom_http_resources.restriction_v1",
    "custom_http_resources.management_v1",
    "custom_http_resources.management_restrictions_v1",
    "custom_http_resources.descriptions_v1",
    "dralvex_overview_v1",
    "state_invalidation.v1"};

}  // namespace vpntolvek::tunnel_protocol
