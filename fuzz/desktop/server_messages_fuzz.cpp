// What the agent may send the desktop app, end to end on the desktop side:
// arbitrary bytes in arbitrary pieces through the frame decoder, each value
// read by the negotiated version's envelopes and applied to the shared view.
// No crash, the event queues stay bounded, and every view can be taken.
// Input: byte 0 picks the version (2 to 5), byte 1 the read size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "paths/build_version.hpp"
#include "ipc_client/ipc_state.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"

namespace dp = vpntolvek::desktop_protocol;
namespace ipc = vpntolvek::ipc_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto version = static_cast<std::uint16_t>(2 + data[0] % 4);
  const std::size_t chunk = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  std::size_t notices = 0;
  ipc::DesktopIpcState state([&notices] { ++notices; });
  state.mark_connected(vpntolvek::paths::build_version(), version >= 3);
  dp::DesktopFrameDecoder decoder;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto values = decoder.next_frame(bytes.substr(at, chunk));
    if (!values) break;
    for (auto& value : *values) {
      const std::size_t before = notices;
      const bool applied = state.apply_server_message(version, std::move(value));
      // A refused frame changes nothing, so nobody is told about it.
      if (!applied && notices != before) std::abort();
    }
    auto view = state.take_view();
    if (view.events.size() > ipc::kEventQueueLimit || view.resource_events.size() > ipc::kEventQueueLimit) std::abort();
    if (version < 4 && view.operational_snapshot) std::abort();
  }
  return 0;
}
