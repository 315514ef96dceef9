/*
 * Cuts a byte stream into length-prefixed JSON frames, and builds such frames for sending. The
 * decoder alternates between collecting a four-byte length and collecting that many body bytes,
 * and keeps partial progress between calls, so a chunk may end anywhere. A completed body is
 * parsed and its identifiers checked before the value is returned. A bad length or body poisons
 * the decoder, and later calls then fail at once.
 */
#include "vpntolvek/desktop_protocol/frame.hpp"

#include <algorithm>

#include "vpntolvek/desktop_protocol/canonical_identifiers.hpp"

namespace vpntolvek::desktop_protocol {

std::string_view desktop_frame_error_name(DesktopFrameError error) {
  switch (error) {
    case DesktopFrameError::Empty: return "Empty";
    case DesktopFrameError::TooLarge: return "TooLarge";
    case DesktopFrameError::Invalid: return "Invalid";
    case DesktopFrameError::Serialize: return "Serialize";
    case DesktopFrameError::Poisoned: return "Poisoned";
  }
  // Reached only by a value outside the listed cases, such as a cast integer.
  return "Invalid";
}

// Drops all partial state and hands the error back, so a call site can poison and return in one
// expression.
DesktopFrameError DesktopFrameDecoder::poison(DesktopFrameError error) {
  poisoned_ = true;
  reading_body_ = false;
  header_count_ = 0;
  expected_ = 0;
  body_.clear();
  return error;
}

// Returns the frames completed by this chunk, which may be none. An error replaces the whole
// result, including values decoded earlier in the same call.
std::expected<std::vector<json::Value>, DesktopFrameError> DesktopFrameDecoder::next_frame(std::string_view chunk) {
  if (poisoned_) return std::unexpected(DesktopFrameError::Poisoned);
  std::vector<json::Value> values;
  while (!chunk.empty()) {
    if (!reading_body_) {
      // The header may arrive in pieces: with 3 bytes held and a chunk of 10, this takes 1 and
      // leaves 9 for the body.
      const std::size_t n = std::min(kFrameHeaderSize - header_count_, chunk.size());
      for (std::size_t i = 0; i < n; ++i) header_[header_count_ + i] = static_cast<std::uint8_t>(chunk[i]);
      header_count_ += n;
      chunk.remove_prefix(n);
      if (header_count_ < kFrameHeaderSize) break;
      // The length is little-endian: bytes 01 02 00 00 give 1 + 2 * 256 = 513.
      const std::uint32_t length = static_cast<std::uint32_t>(header_[0]) |
                                   (static_cast<std::uint32_t>(header_[1]) << 8) |
                                   (static_cast<std::uint32_t>(header_[2]) << 16) |
                                   (static_cast<std::uint32_t>(header_[3]) << 24);
      header_count_ = 0;
      if (length == 0) return std::unexpected(poison(DesktopFrameError::Empty));
      // The limit is tested before any body memory is reserved, so a huge announced length costs
      // nothing.
      if (length > kMaxFrameBody) return std::unexpected(poison(DesktopFrameError::TooLarge));
      reading_body_ = true;
      expected_ = length;
      body_.clear();
      continue;
    }
    std::string_view complete;
    // An empty body_ means no part of this body was stored by an earlier call.
    if (body_.empty() && chunk.size() >= expected_) {
      // The whole body is in this chunk: read it where it lies.
      complete = chunk.substr(0, expected_);
      chunk.remove_prefix(expected_);
    } else {
      if (body_.capacity() < expected_) body_.reserve(expected_);
      const std::size_t n = std::min(expected_ - body_.size(), chunk.size());
      body_.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      if (body_.size() < expected_) break;
      complete = body_;
    }
    // One reading serves both the identifier rule and the value handed on:
    // both use the same reading rules, so a second parse could only agree.
    auto tree = json::parse(complete, kPipeReadOptions);
    if (!tree || !check_canonical_identifiers(*tree)) return std::unexpected(poison(DesktopFrameError::Invalid));
    values.push_back(std::move(*tree));
    reading_body_ = false;
    body_.clear();
  }
  return values;
}

std::expected<std::string, DesktopFrameError> frame_body(std::string_view body) {
  if (body.empty()) return std::unexpected(DesktopFrameError::Empty);
  if (body.size() > kMaxFrameBody) return std::unexpected(DesktopFrameError::TooLarge);
  std::string frame;
  frame.resize(kFrameHeaderSize + body.size());
  const auto length = static_cast<std::uint32_t>(body.size());
  // Lowest byte first, as the decoder expects: a 300-byte body gets the header 2c 01 00 00.
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  std::copy(body.begin(), body.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

}  // namespace vpntolvek::desktop_protocol
