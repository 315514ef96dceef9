// decode_tunnel_message on arbitrary payloads, from both sides. A message
// that decodes must encode again and decode to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/tunnel_protocol/msgpack.hpp"

using namespace vpntolvek::tunnel_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  for (const bool from_server : {true, false}) {
    auto decoded = decode_tunnel_message(payload, hard_payload_limit, from_server);
    if (!decoded) continue;
    const auto encoded = encode_tunnel_message(*decoded, hard_payload_limit);
    if (!encoded) std::abort();  // a valid message always encodes
    const auto again = decode_tunnel_message(encoded->bytes(), hard_payload_limit, from_server);
    if (!again || !(*again == *decoded)) std::abort();
  }
  return 0;
}
