#pragma once
// Texts built from an OS or library error that go to the server (stream
// reasons, a refused open's message): valid UTF-8 (U+FFFD for bad bytes),
// at most 512 bytes cut at a code-point boundary, never blank.

#include <cstddef>
#include <string>
#include <string_view>

namespace vpntolvek::tunnel {

inline constexpr std::size_t kWireTextLimit = 512;

// `fallback` (itself a valid, non-blank, short text) replaces a blank result.
std::string wire_text(std::string_view raw, std::string_view fallback = "error");

}  // namespace vpntolvek::tunnel
