#pragma once
// Where the flyout goes and how large windows are: pure arithmetic in the
// physical pixels of one monitor. Logical constants are scaled by the
// monitor's scale factor (a factor that is not a finite number above 0
// counts as 1) and rounded half away from zero; conversions saturate.
//
//   auto [w, h] = clamp_flyout_size(396, 232, work.width, work.height, scale);
//   auto edge = choose_flyout_edge(anchor, work);
//   auto [x, y] = flyout_position(anchor, work, w, h, edge, gap);

#include <cstdint>
#include <optional>

#include "web_shell/screen.hpp"

namespace vpntolvek::flyout {

using web_shell::Monitor;
using web_shell::Point;
using web_shell::Rect;
using web_shell::Size;
// The tray icon's rectangle, physical pixels.
using TrayRect = Rect;

enum class FlyoutEdge { Top, Bottom, Left, Right };

struct CenteredWindow {
  std::uint32_t inner_width = 0;
  std::uint32_t inner_height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const CenteredWindow&) const = default;
};

inline constexpr double kFlyoutWidth = 396;
inline constexpr double kMinContentHeight = 232;
inline constexpr double kMaxContentHeight = 700;
inline constexpr double kGap = 8;
inline constexpr double kMargin = 16;

double effective_scale(double scale);
std::uint32_t saturate_u32(double value);
std::int32_t saturate_i32(double value);  // NaN gives 0
// round(value × scale) half away from zero, saturated.
std::uint32_t scaled_u32(double value, double scale);

Size clamp_flyout_size(double width, double height, std::uint32_t work_width, std::uint32_t work_height, double scale);
FlyoutEdge choose_flyout_edge(const Rect& anchor, const Rect& work);
Point flyout_position(const Rect& anchor, const Rect& work, std::uint32_t width, std::uint32_t height, FlyoutEdge edge,
                      std::int32_t gap);
CenteredWindow center_in_work_area(double width, double height, const Rect& work, std::uint32_t frame_width,
                                   std::uint32_t frame_height, double scale);

// The height the page may ask for: work height ÷ scale − 16, at least 1.
double max_flyout_height(const Monitor& monitor);

// The anchor when no usable tray rectangle lies on the monitor: the corner of
// the work area on the side where work area and monitor differ most (the
// right end of a top or bottom panel, the bottom end of a side panel), else
// the bottom-right corner. A zero-sized rectangle.
Rect corner_anchor(const Monitor& monitor);

// Whether the point lies inside the rectangle (signed 32-bit sums).
bool contains(const Rect& rect, std::int32_t x, std::int32_t y);

// The tray rectangle given in logical units, converted without a scale
// (positions rounded, sizes rounded and clamped at 0).
TrayRect tray_rect_from_logical(double x, double y, double width, double height);

}  // namespace vpntolvek::flyout
