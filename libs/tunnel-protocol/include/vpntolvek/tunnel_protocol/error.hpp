/*
 * Carries any failure of the tunnel codec as a plain value: a kind plus a few general slots for a
 * label, a text, a limit, a number and a direction. The constructor is private, so an error is
 * made through the static functions, which fill only the slots that belong to their kind. A reader
 * looks at kind() first, because the other accessors return an empty or zero default where the
 * kind does not use them.
 */
#pragma once
// The one error of encoding, decoding and validating a tunnel message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vpntolvek::tunnel_protocol {

class TunnelProtocolError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedProtocolVersion,
    EmptyField,
    FieldTooLong,
    ZeroHeartbeatInterval,
    ZeroStreamId,
    ZeroPort,
    ZeroWindow,
    EmptyStreamData,
    InconsistentOpenResult,
    TooManyCapabilities,
    ZeroSequence,
    InvalidContractId,
    ZeroPolicyGeneration,
    InconsistentPolicyStatus,
    InvalidOverview,
    InvalidIdentifier,
    InvalidStateToken,
    UnpairedDesiredStateCursor,
    TooManyDesiredStateItems,
    TooManyRestrictionEntries,
    EmptyRestrictionBatch,
    UnpairedSnapshotCursor,
    SnapshotLimitExceeded,
    InconsistentFields,
    ZeroNumber,
    InvalidOriginHost,
    PayloadTooLarge,
    Decode,
    Encode,
    UnexpectedDirection,
  };

  // Kinds that carry nothing.
  static TunnelProtocolError of(Kind kind) { return TunnelProtocolError(kind); }
  // The version is kept in the number slot, which payload_too_large uses for a size; only the kind
  // tells which one it is.
  static TunnelProtocolError unsupported_version(std::uint16_t version) {
    TunnelProtocolError e(Kind::UnsupportedProtocolVersion);
    e.number_ = version;
    return e;
  }
  static TunnelProtocolError empty_field(std::string_view label) { return labelled(Kind::EmptyField, label); }
  // The limit comes before the label, in the same order as the diagnostic form prints them.
  static TunnelProtocolError field_too_long(std::uint64_t limit, std::string_view label) {
    auto e = labelled(Kind::FieldTooLong, label);
    e.limit_ = limit;
    return e;
  }
  static TunnelProtocolError invalid_identifier(std::string_view label) {
    return labelled(Kind::InvalidIdentifier, label);
  }
  static TunnelProtocolError zero_number(std::string_view label) { return labelled(Kind::ZeroNumber, label); }
  // Accepts any kind without a check, so the caller must pass one whose limit is meant to be read.
  static TunnelProtocolError with_limit(Kind kind, std::uint64_t limit) {
    TunnelProtocolError e(kind);
    e.limit_ = limit;
    return e;
  }
  // Keeps both the size and the limit, in that order; both are 64-bit integers, so swapped
  // arguments would still compile.
  static TunnelProtocolError payload_too_large(std::uint64_t size, std::uint64_t limit) {
    TunnelProtocolError e(Kind::PayloadTooLarge);
    e.number_ = size;
    e.limit_ = limit;
    return e;
  }
  // The text is copied into the error, so the view need only last for the call.
  static TunnelProtocolError decode(std::string_view text) {
    TunnelProtocolError e(Kind::Decode);
    e.text_ = text;
    return e;
  }
  static TunnelProtocolError encode(std::string_view text) {
    TunnelProtocolError e(Kind::Encode);
    e.text_ = text;
    return e;
  }
  // Here kind_name is the wire name of the message, not the function of the same name below, which
  // names error kinds.
  static TunnelProtocolError unexpected_direction(std::string_view kind_name, bool from_server) {
    TunnelProtocolError e(Kind::UnexpectedDirection);
    e.text_ = kind_name;
    e.from_server_ = from_server;
    return e;
  }

  Kind kind() const { return kind_; }
  // The field label (EmptyField, FieldTooLong, InvalidIdentifier, ZeroNumber).
  const std::string& label() const { return label_; }
  // The limit (FieldTooLong, TooManyCapabilities, TooMany..., SnapshotLimitExceeded, PayloadTooLarge).
  std::uint64_t limit() const { return limit_; }
  // The received version (UnsupportedProtocolVersion) or the size (PayloadTooLarge).
  std::uint64_t number() const { return number_; }
  // The fixed text (Decode, Encode) or the kind's wire name (UnexpectedDirection).
  const std::string& text() const { return text_; }
  // Has a meaning only for UnexpectedDirection; other kinds leave it false, which says nothing
  // about who sent the message.
  bool from_server() const { return from_server_; }

  // Fixed message form, e.g. "tunnel message field token is empty".
  std::string message() const;
  // Variant name with its values, e.g. FieldTooLong(512, token).
  std::string diagnostic() const;

  // Compares all slots and not just the kind: FieldTooLong with limit 512 and one with limit 256
  // differ even for the same label. Unused slots keep their defaults, so they do not disturb the
  // result.
  bool operator==(const TunnelProtocolError&) const = default;

 private:
  explicit TunnelProtocolError(Kind kind) : kind_(kind) {}
  // Shared by the factories whose kinds name a field; field_too_long then adds its limit.
  static TunnelProtocolError labelled(Kind kind, std::string_view label) {
    TunnelProtocolError e(kind);
    e.label_ = label;
    return e;
  }

  // Has no default, so an error cannot exist without a kind.
  Kind kind_;
  std::string label_;
  std::string text_;
  std::uint64_t limit_ = 0;
  std::uint64_t number_ = 0;
  bool from_server_ = false;
};

std::string_view kind_name(TunnelProtocolError::Kind kind);

// Holds either the result or the error, never both; failures come back as values, and a caller
// must test for success before reading the result.
template <class T>
using TunnelResult = std::expected<T, TunnelProtocolError>;

}  // namespace vpntolvek::tunnel_protocol
