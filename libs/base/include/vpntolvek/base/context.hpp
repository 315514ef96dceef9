#pragma once
// Context lines: a failed step becomes a new error whose message names the
// action and the object, the step's own failure kept whole as the cause.
// The template is filled only when the step has failed.
//
//   inline constexpr std::string_view kReadRecord = "failed to read release record {}";
//   TRY(with_context(read_file(path), kReadRecord, display(path)));
//
// Paths print in their display form: bytes that are not UTF-8 show U+FFFD.

#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::base {

// A path to be shown in a message; formats as lossy UTF-8, only when printed.
struct DisplayPath {
  const std::filesystem::path& path;
};

inline DisplayPath display(const std::filesystem::path& path) { return DisplayPath{path}; }

// The display form of a path as text.
inline std::string display_string(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

template <class T, class... Args>
Result<T> with_context(Result<T> result, fmt::format_string<Args...> templ, Args&&... args) {
  if (result.has_value()) return result;
  return std::move(result).context([&] { return fmt::format(templ, std::forward<Args>(args)...); });
}

// The same for a component's typed result: the typed error becomes the cause.
template <class T, class E, class... Args>
  requires(!std::same_as<E, Error>)
Result<T> with_context(std::expected<T, E> result, fmt::format_string<Args...> templ, Args&&... args) {
  return context(std::move(result), [&] { return fmt::format(templ, std::forward<Args>(args)...); });
}

}  // namespace vpntolvek::base

template <>
struct fmt::formatter<vpntolvek::base::DisplayPath> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vpntolvek::base::DisplayPath& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vpntolvek::base::display_string(p.path), ctx);
  }
};
