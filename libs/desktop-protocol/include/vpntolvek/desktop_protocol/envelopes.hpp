#pragma once
// The envelopes of the desktop pipe and the hello. Every frame carries one
// envelope: {"type": variant, "payload": its record}. Which envelope applies
// depends on the negotiated protocol version (2 to 5):
//
//   version  desktop app -> agent   agent -> desktop app
//   2        ClientMessage          ServerMessage
//   3        ClientMessageV3        ServerMessageV3 (+ "resource_event")
//   4, 5     ClientMessageV3        ServerMessageV4 (+ "operational_snapshot")
//
// Before the handshake the agent reads every value as ClientMessageV3.
// The agent reads client messages strictly (`from_value`); the desktop app
// reads server messages (`deserialize`) also in the alternate shapes other
// writers may produce: an envelope or record as an array, an enumeration
// as a one-member object. Encoders give the complete frame.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vpntolvek/desktop_protocol/adjacent_tagged.hpp"
#include "vpntolvek/desktop_protocol/desktop_commands.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"
#include "vpntolvek/desktop_protocol/resource_commands.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/json/error.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::desktop_protocol {

inline constexpr std::uint16_t kOldestProtocolVersion = 2;
inline constexpr std::uint16_t kNewestProtocolVersion = 5;

constexpr bool is_supported_protocol_version(std::uint64_t version) {
  return version >= kOldestProtocolVersion && version <= kNewestProtocolVersion;
}

struct ClientHello {
  std::uint16_t protocol_version = 0;
  std::string binary_version;

  bool operator==(const ClientHello&) const = default;
  static constexpr auto fields = std::tuple{field("protocol_version", &ClientHello::protocol_version),
                                            field("binary_version", &ClientHello::binary_version)};
};

struct ServerHello {
  std::uint16_t protocol_version = 0;
  std::string binary_version;

  bool operator==(const ServerHello&) const = default;
  static constexpr auto fields = std::tuple{field("protocol_version", &ServerHello::protocol_version),
                                            field("binary_version", &ServerHello::binary_version)};
};

// The payload of "operational_snapshot".
struct OperationalSnapshotMessage {
  OperationalSnapshot snapshot;

  bool operator==(const OperationalSnapshotMessage&) const = default;
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{field("snapshot", &OperationalSnapshotMessage::snapshot)};
};

using EncodedFrame = std::expected<std::string, DesktopFrameError>;
template <class T>
using Decoded = std::expected<T, json::ReadError>;

struct ClientMessage {
  std::variant<ClientHello, DesktopCommand> value{ClientHello{}};

  static Decoded<ClientMessage> from_value(const json::Value& value);
  EncodedFrame encode_frame() const;

  bool operator==(const ClientMessage&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ClientMessage", .newtype = true};
  static constexpr auto variants =
      std::tuple{base::variant_case<ClientHello>("client_hello"), base::variant_case<DesktopCommand>("command")};
};

struct ClientMessageV3 {
  std::variant<ClientHello, DesktopCommand, ResourceDesktopCommandV3> value{ClientHello{}};

  static Decoded<ClientMessageV3> from_value(const json::Value& value);
  EncodedFrame encode_frame() const;

  bool operator==(const ClientMessageV3&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ClientMessageV3", .newtype = true};
  static constexpr auto variants =
      std::tuple{base::variant_case<ClientHello>("client_hello"), base::variant_case<DesktopCommand>("command"),
                 base::variant_case<ResourceDesktopCommandV3>("resource_command")};
};

struct ServerMessage {
  std::variant<ServerHello, DesktopEvent> value{ServerHello{}};

  static Decoded<ServerMessage> deserialize(const json::Value& value);
  EncodedFrame encode_frame() const;

  bool operator==(const ServerMessage&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ServerMessage", .newtype = true};
  static constexpr auto variants =
      std::tuple{base::variant_case<ServerHello>("server_hello"), base::variant_case<DesktopEvent>("event")};
};

struct ServerMessageV3 {
  std::variant<ServerHello, DesktopEvent, ResourceDesktopEventV3> value{ServerHello{}};

  static Decoded<ServerMessageV3> deserialize(const json::Value& value);
  EncodedFrame encode_frame() const;

  bool operator==(const ServerMessageV3&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ServerMessageV3", .newtype = true};
  static constexpr auto variants =
      std::tuple{base::variant_case<ServerHello>("server_hello"), base::variant_case<DesktopEvent>("event"),
                 base::variant_case<ResourceDesktopEventV3>("resource_event")};
};

struct ServerMessageV4 {
  std::variant<ServerHello, DesktopEvent, ResourceDesktopEventV3, OperationalSnapshotMessage> value{ServerHello{}};

  static Decoded<ServerMessageV4> deserialize(const json::Value& value);
  EncodedFrame encode_frame() const;

  bool operator==(const ServerMessageV4&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "ServerMessageV4", .newtype = true};
  static constexpr auto variants =
      std::tuple{base::variant_case<ServerHello>("server_hello"), base::variant_case<DesktopEvent>("event"),
                 base::variant_case<ResourceDesktopEventV3>("resource_event"),
                 base::variant_case<OperationalSnapshotMessage>("operational_snapshot")};
};

// The agent's frames for a connection of `version`: the hello as
// ServerMessage (2) or in the ServerMessageV3 form (3 to 5), an event alike.
// The hello names `binary_version`, the agent's own build version.
EncodedFrame encode_server_hello(std::uint16_t version, std::string_view binary_version);
EncodedFrame encode_event_frame(const DesktopEvent& event);
// A resource event for a connection of `version` (3 to 5): the items of a
// page lose their descriptions below version 5.
EncodedFrame encode_server_frame(ResourceDesktopEventV3 event, std::uint16_t version);
EncodedFrame encode_operational_snapshot(const OperationalSnapshot& snapshot);

}  // namespace vpntolvek::desktop_protocol
