#pragma once
// Semantic versions (SemVer 2.0.0), strict text form, total order.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::base {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty: none
  std::vector<std::string> build;        // empty: none

  std::string text() const;
};

// Strict: three numeric parts without leading zeros (each fits 64 bits), no
// prefix, no surrounding blank; pre-release identifiers are non-empty runs of
// [0-9A-Za-z-] with no leading zero when all digits; build identifiers are
// non-empty runs of the same characters.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// SemVer precedence, then build metadata so the order is total: no build is
// below some build; identifiers pairwise from the left, digits-only by value
// (at equal value more leading zeros is greater) below alphanumeric, which
// compare in ASCII order; more identifiers is greater when the shared ones tie.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

inline std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) { return compare(a, b); }
inline bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return compare(a, b) == 0; }

}  // namespace vpntolvek::base
