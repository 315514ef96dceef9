#pragma once
// The loopback callback of a browser sign-in, without its sockets: how a
// request head is collected and judged, and the exact bytes of the answers.
// The listener reads into a 1,024-byte buffer, feeds CallbackHeadReader, and
// answers with bad_request_response() or see_other_response().

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "vpntolvek/base/secret.hpp"

namespace vpntolvek::auth {

inline constexpr std::size_t kCallbackReadChunk = 1024;
inline constexpr std::size_t kMaxCallbackHead = 8192;
inline constexpr std::size_t kMaxCallbackConnections = 16;

// Collects one request head: it must end exactly at the first "\r\n\r\n"
// and stay within 8,192 bytes.
class CallbackHeadReader {
 public:
  enum class Status { NeedMore, Complete, TooLarge, BytesAfterHead };

  Status append(std::string_view bytes);
  std::string_view head() const { return buffer_.view(); }

 private:
  base::SecretString buffer_;
};

namespace callback_request {
struct Code {
  base::SecretString code;
};
struct Denied {};
struct Invalid {};
}  // namespace callback_request
using CallbackRequest = std::variant<callback_request::Code, callback_request::Denied, callback_request::Invalid>;

// `expected_host` is "127.0.0.1:{port}" of the listener. The state is
// compared in constant time.
CallbackRequest parse_callback_request(std::string_view head, std::string_view expected_host,
                                       std::string_view expected_state);

// The fixed 400 page (Content-Length 155).
std::string bad_request_response();
// A 303 to `location`, with no body.
std::string see_other_response(std::string_view location);

}  // namespace vpntolvek::auth
