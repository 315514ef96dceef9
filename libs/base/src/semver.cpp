#include "vpntolvek/base/semver.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vpntolvek::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

Result<std::uint64_t> parse_numeric(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected(Error(fmt::format("{} version is empty", what)));
  if (!all_digits(s)) return std::unexpected(Error(fmt::format("{} version is not a number", what)));
  if (s.size() > 1 && s[0] == '0') {
    return std::unexpected(Error(fmt::format("{} version has a leading zero", what)));
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(Error(fmt::format("{} version is too large", what)));
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto ident = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return std::unexpected(Error(fmt::format("empty {} identifier", what)));
    if (!std::all_of(ident.begin(), ident.end(), is_ident_char)) {
      return std::unexpected(Error(fmt::format("invalid character in {} identifier {:?}", what, ident)));
    }
    if (pre_release && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
      return std::unexpected(Error(fmt::format("numeric pre-release identifier {} has a leading zero", ident)));
    }
    out.emplace_back(ident);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digits-only text compared by value without overflow.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const auto sa = strip(a);
  const auto sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
  return a.size() <=> b.size();  // more leading zeros is greater
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool da = all_digits(a[i]);
    const bool db = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (da && db) {
      c = compare_digits(a[i], b[i]);
    } else if (da != db) {
      c = da ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += (i == 0 ? "-" : ".");
    out += pre_release[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += (i == 0 ? "+" : ".");
    out += build[i];
  }
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  auto core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos) {
    return std::unexpected(Error("expected major.minor.patch"));
  }
  v.major = TRY(parse_numeric(core.substr(0, dot1), "major"));
  v.minor = TRY(parse_numeric(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  v.patch = TRY(parse_numeric(core.substr(dot2 + 1), "patch"));
  if (has_pre) v.pre_release = TRY(parse_identifiers(pre, true));
  if (has_build) v.build = TRY(parse_identifiers(build, false));
  return v;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace vpntolvek::base
