// Writes the golden agent frames, one per line: "<version> <frame in hex>".
//   desktop_golden_frames > libs/desktop-protocol/tests/golden/agent_frames.txt

#include <cstdio>

#include "../golden_agent_frames.hpp"
#include "vpntolvek/base/hex.hpp"

int main() {
  using namespace vpntolvek::desktop_protocol;
  for (const auto& frame : golden::golden_frames()) {
    auto bytes = golden::encode_golden(frame);
    if (!bytes) return 1;
    std::printf("%u %s\n", static_cast<unsigned>(frame.version), vpntolvek::base::encode_hex_lower(*bytes).c_str());
  }
  return 0;
}
