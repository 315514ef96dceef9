/*
 * Checks the text rules for a single path segment and for a path inside a bundle, and then how a
 * bundle path is joined to its root. Both validators work on text and read backslashes and drive
 * prefixes as Windows does, whatever system runs the test.
 */
#include <gtest/gtest.h>

#include "vpntolvek/public_release/bundle.hpp"
#include "vpntolvek/public_release/path_rules.hpp"

namespace vpntolvek::public_release {
namespace {

std::string outcome(const base::Result<>& r) { return r ? "ok" : r.error().message(); }

TEST(PathSegment, OneRelativeSegmentOnly) {
  // A trailing separator or dot after one name adds no segment, so a/ and a/. pass while a/b does
  // not. The NUL case gives its length, because a string built from the bare literal would stop at
  // the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3", "ok"},
      {"a/", "ok"},
      {"a/.", "ok"},
      {"a\\", "ok"},
      {"states", "ok"},
      {"a/b", "release id must be a single path segment: a/b"},
      {"a\\b", "release id must be a single path segment: a\\b"},
      {"..", "release id must be a relative child path: .."},
      {"../a", "release id must be a relative child path: ../a"},
      {"C:", "release id must be a relative child path: C:"},
      {"C:x", "release id must be a relative child path: C:x"},
      {"\\x", "release id must be a relative child path: \\x"},
      {"/x", "release id must be a relative child path: /x"},
      {"//server/share", "release id must be a relative child path: //server/share"},
      {".", "release id must not contain current-directory segments"},
      {"./a", "release id must not contain current-directory segments"},
      {"", "release id must not be empty"},
      {std::string("a\0b", 3), "release id must not contain control characters"},
      {"a\nb", "release id must not contain control characters"},
      {"a\x1f", "release id must not contain control characters"},
  };
  for (const auto& [text, expected] : cases) {
    // The label passed here opens each message, so other callers get the same rules under their
    // own field name.
    EXPECT_EQ(outcome(validate_path_segment(text, "release id")), expected) << text;
  }
}

TEST(BundlePath, RulesOnTheTextWithWindowsSyntax) {
  const std::string relative = "bundle path must be relative and stay inside bundle root";
  const std::string current = "bundle path must not contain current-directory segments";
  const std::string state = "bundle path must not contain mutable or credential state";
  // A dot segment is refused at the start but accepted further in, as in a/./b; a parent segment
  // is refused in both places. The word state is matched as a whole segment without regard to
  // case: State/x is refused, while states/x, state.json and my-state/x pass.
  const std::pair<std::string, std::string> cases[] = {
      {"bin/tool.exe", "ok"},   {"bin\\tool.exe", "ok"},  {"a//b/", "ok"},     {"a/./b", "ok"},
      {"states/x", "ok"},       {"state.json", "ok"},     {"my-state/x", "ok"}, {".", current},
      {"./tool.exe", current},  {"../x", relative},       {"a/../b", relative}, {"/x", relative},
      {"\\x", relative},        {"C:x", relative},        {"c:\\x", relative},  {"\\\\server\\x", relative},
      {"State/x", state},       {"state", state},         {"x/AGENT-CREDENTIAL.V1", state},
      {"", "bundle path must not be empty"},
      {std::string("bin/\0x", 6), "bundle path must not contain control characters"},
      {"bin/\x01x", "bundle path must not contain control characters"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(validate_bundle_path(text)), expected) << text;
  }
}

TEST(BundlePath, JoinKeepsOnlyNormalSegments) {
  // The text splits into bin, an empty part, a dot and tool.exe; the two middle ones are dropped.
  EXPECT_EQ(join_bundle_path("/r", "bin//./tool.exe").value(), std::filesystem::path("/r/bin/tool.exe"));
  // The backslash separates here too, though POSIX would take it as part of a name.
  EXPECT_EQ(join_bundle_path("/r", "a\\b").value(), std::filesystem::path("/r/a/b"));
  // Joining refuses an escaping path itself, with the validator's message.
  EXPECT_EQ(join_bundle_path("/r", "../x").error().message(),
            "bundle path must be relative and stay inside bundle root");
}

}  // namespace
}  // namespace vpntolvek::public_release
