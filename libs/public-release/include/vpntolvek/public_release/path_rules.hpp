#pragma once
// The one rule for names that become file or folder names (release ids,
// artifact, bundle and manifest names) and the rule for paths inside a
// bundle. Both read the text with Windows path syntax on every host, so a
// name that is safe for one platform's release is safe for all of them.

#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::public_release {

enum class PathComponentKind { prefix, root, current_dir, parent_dir, normal };

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;
};

// Components of `text` read as a Windows path: "\" and "/" both separate;
// a leading letter and ":" is a drive prefix, a leading separator a root (two
// separators: a network/device prefix); repeated and trailing separators add
// nothing; "." is a component only as the very first piece; ".." is a parent.
std::vector<PathComponent> parse_windows_path(std::string_view text);

// True when the text holds NUL or another C0 control character.
bool has_control_characters(std::string_view text);

// Exactly one relative path segment. Messages (label first):
// "{} must not be empty", "{} must not contain control characters",
// "{} must be a single path segment: {}", "{} must not contain
// current-directory segments", "{} must be a relative child path: {}".
base::Result<> validate_path_segment(std::string_view text, std::string_view label);

// The bundle path rules; the normal segments on success.
base::Result<std::vector<std::string_view>> bundle_path_segments(std::string_view text);
inline base::Result<> validate_bundle_path(std::string_view text) {
  TRY(bundle_path_segments(text));
  return {};
}

}  // namespace vpntolvek::public_release
