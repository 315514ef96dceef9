/*
 * Turns parsed JSON into typed envelopes and typed envelopes into length-prefixed frames. Reading
 * goes through one template, where client messages use the plain options and server messages also
 * take alternate forms. Writing goes through another, which writes the JSON, checks that it is
 * UTF-8 and hands it to frame_body for the header. The free functions wrap a single payload in a
 * fitting envelope and then use that same path.
 */
#include "vpntolvek/desktop_protocol/envelopes.hpp"

#include "vpntolvek/base/text.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::desktop_protocol {

namespace {

constexpr json::RecordReadOptions kAgentReading{};
// With this on, a server envelope may also come as a [type, payload] array.
constexpr json::RecordReadOptions kDesktopReading{.alternate_forms = true};

template <class T>
Decoded<T> read_envelope(const json::Value& value, const json::RecordReadOptions& options) {
  return json::read_value<T>(value, options);
}

template <class T>
EncodedFrame encode(const T& message) {
  json::Writer w;
  json::write_value(w, message);
  // Every text we write must be UTF-8, or the reader at the other end refuses
  // the frame; a text that is not is a writer failure, never sent.
  if (!base::is_valid_utf8(w.view())) return std::unexpected(DesktopFrameError::Serialize);
  // A message can still fail here, with TooLarge, when its JSON exceeds the frame limit.
  return frame_body(w.view());
}

}  // namespace

Decoded<ClientMessage> ClientMessage::from_value(const json::Value& value) {
  return read_envelope<ClientMessage>(value, kAgentReading);
}
Decoded<ClientMessageV3> ClientMessageV3::from_value(const json::Value& value) {
  return read_envelope<ClientMessageV3>(value, kAgentReading);
}
Decoded<ServerMessage> ServerMessage::deserialize(const json::Value& value) {
  return read_envelope<ServerMessage>(value, kDesktopReading);
}
Decoded<ServerMessageV3> ServerMessageV3::deserialize(const json::Value& value) {
  return read_envelope<ServerMessageV3>(value, kDesktopReading);
}
Decoded<ServerMessageV4> ServerMessageV4::deserialize(const json::Value& value) {
  return read_envelope<ServerMessageV4>(value, kDesktopReading);
}

EncodedFrame ClientMessage::encode_frame() const { return encode(*this); }
EncodedFrame ClientMessageV3::encode_frame() const { return encode(*this); }
EncodedFrame ServerMessage::encode_frame() const { return encode(*this); }
EncodedFrame ServerMessageV3::encode_frame() const { return encode(*this); }
EncodedFrame ServerMessageV4::encode_frame() const { return encode(*this); }

EncodedFrame encode_server_hello(std::uint16_t version, std::string_view binary_version) {
  // "server_hello" has one form in every envelope.
  return ServerMessage{ServerHello{version, std::string(binary_version)}}.encode_frame();
}

EncodedFrame encode_event_frame(const DesktopEvent& event) { return ServerMessage{event}.encode_frame(); }

// The event is taken by value, so descriptions are dropped from this copy and the caller's page
// stays as it was. At version 4 the items go out with no description set; at version 5 they keep
// it.
EncodedFrame encode_server_frame(ResourceDesktopEventV3 event, std::uint16_t version) {
  if (version < 5) {
    if (auto* page = std::get_if<ResourceDesktopEventV3::ManagementPage>(&event.value)) drop_descriptions(page->page);
  }
  return ServerMessageV3{std::move(event)}.encode_frame();
}

// The snapshot needs the V4 envelope: the version 3 reader refuses this message type.
EncodedFrame encode_operational_snapshot(const OperationalSnapshot& snapshot) {
  return ServerMessageV4{OperationalSnapshotMessage{snapshot}}.encode_frame();
}

}  // namespace vpntolvek::desktop_protocol
