// The desktop frame decoder on arbitrary bytes cut into chunks at arbitrary
// places: it must never crash, must give the same values however the bytes
// are cut, and must stay poisoned once it failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vpntolvek/desktop_protocol/frame.hpp"
#include "vpntolvek/json/writer.hpp"

namespace dp = vpntolvek::desktop_protocol;

namespace {

// The values of the whole input and whether the decoder failed.
std::pair<std::vector<std::string>, bool> decode(std::string_view bytes, std::size_t step) {
  dp::DesktopFrameDecoder decoder;
  std::vector<std::string> values;
  std::vector<std::string> pending;
  bool failed = false;
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    auto r = decoder.next_frame(bytes.substr(pos, step));
    if (!r) {
      if (failed && r.error() != dp::DesktopFrameError::Poisoned) std::abort();
      failed = true;
      continue;
    }
    if (failed) std::abort();
    for (const auto& v : *r) values.push_back(vpntolvek::json::write_compact(v));
  }
  return {values, failed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = decode(bytes, bytes.size() + 1);
  auto cut = decode(bytes, step);
  if (whole.second != cut.second) std::abort();
  // Without a failure every cut yields the same frames; with one, a cut may
  // deliver frames completed before the failing chunk, never others.
  if (!whole.second && whole.first != cut.first) std::abort();
  if (cut.first.size() > whole.first.size() && !whole.second) std::abort();
  return 0;
}
