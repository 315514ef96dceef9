#pragma once
// Screen values as the shell reports them, in physical pixels.

#include <cstdint>

namespace vpntolvek::web_shell {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect bounds;
  Rect work_area;  // the monitor minus the panels
  double scale = 1.0;  // physical pixels per logical pixel
  bool operator==(const Monitor&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

}  // namespace vpntolvek::web_shell
