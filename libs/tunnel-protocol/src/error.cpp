/*
 * Renders a tunnel protocol error as text in two forms: message() gives a sentence, while
 * diagnostic() gives the kind's name followed by its stored values in parentheses. Both choose by
 * kind which of the stored number, limit, label, text and direction to print. They share
 * kind_name, which looks the kind up in a table and has a general name for values outside it.
 */
#include "vpntolvek/tunnel_protocol/error.hpp"

#include <fmt/format.h>

#include <array>

namespace vpntolvek::tunnel_protocol {

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum's declaration; a new
// kind inserted in the middle needs its name at the same place. The fixed size rejects extra names
// at compile time, but missing ones would become empty strings at the end.
constexpr std::array<std::string_view, 30> kind_names = {
    "UnsupportedProtocolVersion", "EmptyField",
    "FieldTooLong",               "ZeroHeartbeatInterval",
    "ZeroStreamId",               "ZeroPort",
    "ZeroWindow",                 "EmptyStreamData",
    "InconsistentOpenResult",     "TooManyCapabilities",
    "ZeroSequence",               "InvalidContractId",
    "ZeroPolicyGeneration",       "InconsistentPolicyStatus",
    "InvalidOverview",            "InvalidIdentifier",
    "InvalidStateToken",          "UnpairedDesiredStateCursor",
    "TooManyDesiredStateItems",   "TooManyRestrictionEntries",
    "EmptyRestrictionBatch",      "UnpairedSnapshotCursor",
    "SnapshotLimitExceeded",      "InconsistentFields",
    "ZeroNumber",                 "InvalidOriginHost",
    "PayloadTooLarge",            "Decode",
    "Encode",                     "UnexpectedDirection",
};

}  // namespace

std::string_view kind_name(TunnelProtocolError::Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value beyond the table gets the general name instead of a read past the end.
  return index < kind_names.size() ? kind_names[index] : std::string_view("TunnelProtocolError");
}

std::string TunnelProtocolError::message() const {
  using K = Kind;
  // There is no default, so a compiler that warns about unhandled enumerators can point to a kind
  // left out. Such a kind would fall to the bare name at the end.
  switch (kind_) {
    case K::UnsupportedProtocolVersion:
      return fmt::format("unsupported tunnel protocol version {}", number_);
    case K::EmptyField:
      return fmt::format("tunnel message field {} is empty", label_);
    case K::FieldTooLong:
      return fmt::format("tunnel message field {} is longer than {}", label_, limit_);
    case K::ZeroHeartbeatInterval:
      return "tunnel heartbeat interval is zero";
    case K::ZeroStreamId:
      return "tunnel stream id is zero";
    case K::ZeroPort:
      return "tunnel port is zero";
    case K::ZeroWindow:
      return "tunnel stream window is zero";
    case K::EmptyStreamData:
      return "tunnel stream data is empty";
    case K::InconsistentOpenResult:
      return "tunnel stream open result is inconsistent";
    case K::TooManyCapabilities:
      return fmt::format("more than {} tunnel capabilities", limit_);
    case K::ZeroSequence:
      return "Dralvex sequence is zero";
    case K::InvalidContractId:
      return "Dralvex contract id is invalid";
    case K::ZeroPolicyGeneration:
      return "Dralvex policy generation is zero";
    case K::InconsistentPolicyStatus:
      return "Dralvex policy status is inconsistent";
    case K::InvalidOverview:
      return "Dralvex overview is invalid";
    case K::InvalidIdentifier:
      return fmt::format("tunnel message field {} is not a valid identifier", label_);
    case K::InvalidStateToken:
      return "resource state token is invalid";
    case K::UnpairedDesiredStateCursor:
      return "desired-state token and cursor are not paired";
    case K::TooManyDesiredStateItems:
      return fmt::format("more than {} desired-state items", limit_);
    case K::TooManyRestrictionEntries:
      return fmt::format("more than {} restriction entries", limit_);
    case K::EmptyRestrictionBatch:
      return "restriction batch is empty";
    case K::UnpairedSnapshotCursor:
      return "snapshot token and cursor are not paired";
    case K::SnapshotLimitExceeded:
      // One kind covers both ends of the range, so an empty page and an overfull one give the same
      // text.
      return fmt::format("snapshot entries outside 1 to {}", limit_);
    case K::InconsistentFields:
      return "tunnel message fields are inconsistent";
    case K::ZeroNumber:
      return fmt::format("tunnel message field {} is zero", label_);
    case K::InvalidOriginHost:
      return "resource origin host is not allowed";
    case K::PayloadTooLarge:
      // The number is the size asked for, not the bytes kept: 600 bytes against a limit of 512
      // reads "tunnel payload of 600 bytes exceeds the limit of 512".
      return fmt::format("tunnel payload of {} bytes exceeds the limit of {}", number_, limit_);
    case K::Decode:
    case K::Encode:
      // The stored text is the whole message, for example "trailing bytes" from the decoder.
      return text_;
    case K::UnexpectedDirection:
      // Here the stored text is the message kind's name, and the flag tells which side sent it.
      return fmt::format("tunnel message {} is not accepted from the {}", text_, from_server_ ? "server" : "agent");
  }
  return std::string(kind_name(kind_));
}

std::string TunnelProtocolError::diagnostic() const {
  using K = Kind;
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case K::UnsupportedProtocolVersion:
      return fmt::format("{}({})", name, number_);
    // These kinds carry only the field's label, as in EmptyField(token).
    case K::EmptyField:
    case K::InvalidIdentifier:
    case K::ZeroNumber:
      return fmt::format("{}({})", name, label_);
    case K::FieldTooLong:
      // The limit comes before the label, the reverse of message(): FieldTooLong(512, token).
      return fmt::format("{}({}, {})", name, limit_, label_);
    case K::TooManyCapabilities:
    case K::TooManyDesiredStateItems:
    case K::TooManyRestrictionEntries:
    case K::SnapshotLimitExceeded:
      return fmt::format("{}({})", name, limit_);
    case K::PayloadTooLarge:
      return fmt::format("{}({}, {})", name, number_, limit_);
    case K::Decode:
    case K::Encode:
      return fmt::format("{}({})", name, text_);
    case K::UnexpectedDirection:
      // Prints the flag itself, where message() turns it into a side's name.
      return fmt::format("{}({}, {})", name, text_, from_server_);
    // Meant for kinds without values. A new kind that carries some needs its own case above, or
    // they are silently left out.
    default:
      return std::string(name);
  }
}

}  // namespace vpntolvek::tunnel_protocol
