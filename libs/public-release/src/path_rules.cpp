/*
 * Splits paths by Windows rules and decides which ones may serve as file names or as places inside
 * a bundle. It works on plain text without touching the file system, so the answer is the same on
 * each platform. parse_windows_path yields typed components, and the two validators accept or
 * refuse a path by the kinds they find. The components and returned segments are views into the
 * caller's text, which must outlive them.
 */
#include "vpntolvek/public_release/path_rules.hpp"

#include <fmt/format.h>

namespace vpntolvek::public_release {
namespace {

using base::Error;

// Both slashes separate, so "a\b" and "a/b" split into the same pieces.
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// "C:\a\.\..\b" yields prefix "C:", root "\", normal "a", parent_dir "..", normal "b". Parent
// steps are reported, not resolved, so callers can refuse them. Empty text yields no components.
std::vector<PathComponent> parse_windows_path(std::string_view text) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  bool relative = true;
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    out.push_back({PathComponentKind::prefix, text.substr(0, 2)});
    i = 2;
    relative = false;
    // The index stays on the separator; the loop below skips it without adding a second root.
    if (i < text.size() && is_separator(text[i])) out.push_back({PathComponentKind::root, text.substr(i, 1)});
  } else if (!text.empty() && is_separator(text[0])) {
    // Two leading separators open a network path: "\\host\share" gives the prefix "\\" and then
    // two normal pieces. A single one is just a root.
    const bool two = text.size() >= 2 && is_separator(text[1]);
    out.push_back({two ? PathComponentKind::prefix : PathComponentKind::root, text.substr(0, two ? 2 : 1)});
    relative = false;
  }
  // Only a path with no prefix or root can report a leading ".".
  bool first_piece = relative;
  while (i < text.size()) {
    if (is_separator(text[i])) {
      ++i;
      first_piece = false;
      continue;
    }
    auto end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const auto piece = text.substr(i, end - i);
    if (piece == ".") {
      // "./a" keeps its current_dir component, while the dot in "a/./b" is dropped and leaves just
      // "a" and "b".
      if (first_piece) out.push_back({PathComponentKind::current_dir, piece});
    } else if (piece == "..") {
      out.push_back({PathComponentKind::parent_dir, piece});
    } else {
      out.push_back({PathComponentKind::normal, piece});
    }
    first_piece = false;
    i = end;
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // UTF-8 names would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// The first component picks the message: "a/b" must be a single segment, "../a" and "C:a" must be
// relative child paths. The label names the field in each error.
base::Result<> validate_path_segment(std::string_view text, std::string_view label) {
  const auto components = parse_windows_path(text);
  if (components.empty()) return std::unexpected(Error(fmt::format("{} must not be empty", label)));
  if (has_control_characters(text)) {
    return std::unexpected(Error(fmt::format("{} must not contain control characters", label)));
  }
  // front() needs at least one component, which the empty check above ensures.
  switch (components.front().kind) {
    case PathComponentKind::normal:
      if (components.size() == 1) return {};
      return std::unexpected(Error(fmt::format("{} must be a single path segment: {}", label, text)));
    case PathComponentKind::current_dir:
      return std::unexpected(Error(fmt::format("{} must not contain current-directory segments", label)));
    default:
      return std::unexpected(Error(fmt::format("{} must be a relative child path: {}", label, text)));
  }
}

// Returns the normal pieces in order, in their original spelling. One refused component at any
// depth fails the whole path, so "a/../b" is refused even though it would stay inside the root.
base::Result<std::vector<std::string_view>> bundle_path_segments(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("bundle path must not be empty"));
  if (has_control_characters(text)) return std::unexpected(Error("bundle path must not contain control characters"));
  std::vector<std::string_view> segments;
  for (const auto& c : parse_windows_path(text)) {
    switch (c.kind) {
      case PathComponentKind::prefix:
      case PathComponentKind::root:
      case PathComponentKind::parent_dir:
        return std::unexpected(Error("bundle path must be relative and stay inside bundle root"));
      case PathComponentKind::current_dir:
        return std::unexpected(Error("bundle path must not contain current-directory segments"));
      case PathComponentKind::normal: {
        // Lower-casing serves only this comparison. "State/x" and "data/STATE" are refused, while
        // "statement" passes because the whole segment must match.
        const auto lowered = ascii_lower(c.text);
        if (lowered == "state" || lowered == "agent-credential.v1") {
          return std::unexpected(Error("bundle path must not contain mutable or credential state"));
        }
        segments.push_back(c.text);
        break;
      }
    }
  }
  // A non-empty text that passed always has a first normal segment; kept as
  // a guard so no caller ever joins an empty path.
  if (segments.empty()) return std::unexpected(Error("bundle path must not be empty"));
  return segments;
}

}  // namespace vpntolvek::public_release
