// The envelope readers of both ends on arbitrary frame bodies: no crash, and
// whatever a reader accepts writes back to a frame that reads again to the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpntolvek/desktop_protocol/canonical_identifiers.hpp"
#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/json/reader.hpp"

namespace dp = vpntolvek::desktop_protocol;

namespace {

template <class M, class Read>
void round_trip(const vpntolvek::json::Value& value, Read read) {
  auto message = read(value);
  if (!message) {
    (void)message.error().message();
    return;
  }
  auto frame = message->encode_frame();
  if (!frame) return;  // too large once written canonically
  dp::DesktopFrameDecoder decoder;
  auto values = decoder.next_frame(*frame);
  if (!values || values->size() != 1) std::abort();
  auto again = read(values->front());
  if (!again || !(*again == *message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = vpntolvek::json::parse(body, dp::kPipeReadOptions);
  if (!value || !dp::check_canonical_identifiers(*value)) return 0;
  round_trip<dp::ClientMessage>(*value, [](const auto& v) { return dp::ClientMessage::from_value(v); });
  round_trip<dp::ClientMessageV3>(*value, [](const auto& v) { return dp::ClientMessageV3::from_value(v); });
  round_trip<dp::ServerMessage>(*value, [](const auto& v) { return dp::ServerMessage::deserialize(v); });
  round_trip<dp::ServerMessageV3>(*value, [](const auto& v) { return dp::ServerMessageV3::deserialize(v); });
  round_trip<dp::ServerMessageV4>(*value, [](const auto& v) { return dp::ServerMessageV4::deserialize(v); });
  return 0;
}
