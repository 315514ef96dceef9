// The loopback callback's head reader and request rules, fed arbitrary bytes
// in arbitrary pieces: no crash, a head never grows past its limit, and a
// code is only ever handed out for the expected state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/loopback.hpp"
#include "credentials/token.hpp"

using namespace vpntolvek;
using namespace vpntolvek::auth;

namespace {
const std::string kState = "UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVE";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first byte picks the read size, as a slow or bursty peer would.
  const std::size_t chunk = size == 0 ? 1 : (data[0] % kCallbackReadChunk) + 1;
  CallbackHeadReader reader;
  auto status = CallbackHeadReader::Status::NeedMore;
  for (std::size_t at = 0; at < text.size() && status == CallbackHeadReader::Status::NeedMore; at += chunk) {
    status = reader.append(text.substr(at, chunk));
  }
  if (reader.head().size() > kMaxCallbackHead) std::abort();

  auto judged = parse_callback_request(text, "127.0.0.1:53124", kState);
  if (auto* code = std::get_if<callback_request::Code>(&judged)) {
    if (!credentials::is_canonical_token(code->code.view())) std::abort();
    if (text.find(kState) == std::string_view::npos) std::abort();
  }
  return 0;
}
