#pragma once
// Frames of the desktop pipe: a 4-byte little-endian body length (1 to
// 131072), then one JSON value in UTF-8. The decoder takes chunks as the
// socket hands them over (a frame may be split anywhere, a chunk may hold
// several frames) and fails for good at the first bad frame: an oversized or
// empty header is refused before any body byte is kept, and a body is
// handed on only after the identifier rule accepted it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::desktop_protocol {

inline constexpr std::size_t kMaxFrameBody = 131072;
inline constexpr std::size_t kFrameHeaderSize = 4;

// How every body on the pipe is read: the last repeated member wins, at most
// 127 nested arrays and objects, only white space after the value.
inline constexpr json::ReadOptions kPipeReadOptions{.duplicate_keys = json::DuplicateKeys::LastWins,
                                                    .max_depth = 127};

enum class DesktopFrameError : std::uint8_t {
  Empty,      // a header announced 0, or an encoder produced an empty body
  TooLarge,   // a length above 131072
  Invalid,    // not one JSON value, or the identifier rule broken
  Serialize,  // the writer failed (encoders only)
  Poisoned,   // the decoder had already failed
};

// "Empty", "TooLarge", ...
std::string_view desktop_frame_error_name(DesktopFrameError error);

class DesktopFrameDecoder {
 public:
  // The values of the frames this chunk completes, in order (possibly none);
  // a partial header or body is kept for the next call. The first error
  // poisons the decoder and drops the values already completed in the chunk.
  std::expected<std::vector<json::Value>, DesktopFrameError> next_frame(std::string_view chunk);

  bool poisoned() const { return poisoned_; }

 private:
  DesktopFrameError poison(DesktopFrameError error);

  std::array<std::uint8_t, kFrameHeaderSize> header_{};
  std::size_t header_count_ = 0;
  bool reading_body_ = false;
  std::size_t expected_ = 0;
  std::string body_;  // a body split over chunks; storage kept from frame to frame
  bool poisoned_ = false;
};

// A complete frame around `body`: Empty or TooLarge when its length is out of
// bounds. One allocation of body length + 4 bytes.
std::expected<std::string, DesktopFrameError> frame_body(std::string_view body);

}  // namespace vpntolvek::desktop_protocol
