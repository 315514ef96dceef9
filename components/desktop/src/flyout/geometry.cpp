/*
 * Computes flyout and window placement as pure functions that keep no state. For the flyout, the
 * anchor rectangle first picks the nearest work-area edge, then the clamped size and that edge
 * give a position pushed away from the edge and held inside the work area. Auxiliary geometry
 * centres a framed window instead. Logical sizes become pixels through the scaling and saturating
 * helpers, so a bad scale or a huge value still ends as a usable integer.
 */
#include "flyout/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vpntolvek::flyout {

namespace {

// Adds in unsigned 32-bit arithmetic, where overflow is defined, then reads the sum as signed:
// 2147483647 + 1 gives -2147483648. The wider return type does not widen the range.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

double effective_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// The range checks must come before the cast, because converting an out-of-range double or NaN to
// an integer is undefined behaviour.
std::uint32_t saturate_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t scaled_u32(double value, double scale) { return saturate_u32(std::round(value * effective_scale(scale))); }

Size clamp_flyout_size(double width, double height, std::uint32_t work_width, std::uint32_t work_height, double scale) {
  const std::uint32_t m = scaled_u32(kMargin, scale);
  const std::uint32_t w = scaled_u32(width, scale);
  const std::uint32_t h = scaled_u32(height, scale);
  // The margin is taken off once per axis, not per side, and the result stays at least 1 so a tiny
  // work area never gives a zero size. At scale 1.5, height 232 becomes 348 and the margin 24; a
  // work height of 300 leaves 276.
  const auto available = [m](std::uint32_t work) { return std::max<std::uint32_t>(work > m ? work - m : 0, 1); };
  return {std::min(w, available(work_width)), std::min(h, available(work_height))};
}

FlyoutEdge choose_flyout_edge(const Rect& anchor, const Rect& work) {
  const std::int64_t cx = wrap_add(anchor.x, anchor.width / 2);
  const std::int64_t cy = wrap_add(anchor.y, anchor.height / 2);
  const auto dist = [](std::int64_t a, std::int64_t b) {
    // Signed 32-bit difference with wrap-around, then its magnitude.
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    // Widened before negating, since the smallest 32-bit value has no positive counterpart in 32
    // bits.
    return d < 0 ? -static_cast<std::int64_t>(d) : static_cast<std::int64_t>(d);
  };
  // The order must match the enumerators of FlyoutEdge, because the winning index is cast to it
  // below. The strict comparison lets the earlier edge win a tie, so Top beats Bottom.
  const std::int64_t distances[] = {dist(cy, work.y), dist(cy, wrap_add(work.y, work.height)), dist(cx, work.x),
                                    dist(cx, wrap_add(work.x, work.width))};
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (distances[i] < distances[best]) best = i;
  }
  return static_cast<FlyoutEdge>(best);
}

// Example: anchor (1800, 1040, 24, 40), work area (0, 0, 1920, 1040), size 396 × 232, gap 8, edge
// Bottom. Centring gives x = 1800 + 12 - 198 = 1614, and y = 1040 - 8 - 232 = 800. The clamp then
// pulls x back to 1920 - 396 - 8 = 1516.
Point flyout_position(const Rect& anchor, const Rect& work, std::uint32_t width, std::uint32_t height, FlyoutEdge edge,
                      std::int32_t gap) {
  const std::int64_t g = std::max<std::int32_t>(gap, 0);
  const std::int64_t ax = anchor.x, ay = anchor.y, aw = anchor.width, ah = anchor.height;
  const std::int64_t W = width, F = height;
  const std::int64_t x0 = ax + aw / 2 - W / 2;
  const std::int64_t y0 = ay + ah / 2 - F / 2;
  std::int64_t x = x0, y = y0;
  switch (edge) {
    case FlyoutEdge::Top: y = ay + ah + g; break;
    case FlyoutEdge::Bottom: y = ay - g - F; break;
    case FlyoutEdge::Left: x = ax + aw + g; break;
    case FlyoutEdge::Right: x = ax - g - W; break;
  }
  const auto clamp = [g](std::int64_t v, std::int64_t origin, std::int64_t extent, std::int64_t size) {
    const std::int64_t low = origin + g;
    // Raised to low when the window does not fit, as std::clamp needs low <= high; the window then
    // starts at the gap and overruns the far side.
    const std::int64_t high = std::max(origin + extent - size - g, low);
    return std::clamp(v, low, high);
  };
  x = clamp(x, work.x, work.width, W);
  y = clamp(y, work.y, work.height, F);
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

CenteredWindow center_in_work_area(double width, double height, const Rect& work, std::uint32_t frame_width,
                                   std::uint32_t frame_height, double scale) {
  const std::uint32_t m = scaled_u32(kMargin, scale);
  const std::uint32_t w = scaled_u32(width, scale);
  const std::uint32_t h = scaled_u32(height, scale);
  const auto sub = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0u; };
  const auto inner = [&](std::uint32_t want, std::uint32_t extent, std::uint32_t frame) {
    // The frame counts against the work area as well as the margin: extent 1000, frame 20 and
    // margin 16 leave at most 964 inside, and the outer 984 is then placed 8 from the origin.
    return std::min(want, std::max<std::uint32_t>(sub(sub(extent, frame), m), 1));
  };
  const auto place = [&](std::int32_t origin, std::uint32_t extent, std::uint32_t frame, std::uint32_t in) {
    const std::uint64_t outer = std::min<std::uint64_t>(std::uint64_t{frame} + in, 4294967295u);
    const std::uint64_t room = extent > outer ? extent - outer : 0;
    const std::int64_t pos = std::int64_t{origin} + static_cast<std::int64_t>(room / 2);
    return static_cast<std::int32_t>(std::min<std::int64_t>(pos, 2147483647));
  };
  CenteredWindow out;
  out.inner_width = inner(w, work.width, frame_width);
  out.inner_height = inner(h, work.height, frame_height);
  out.x = place(work.x, work.width, frame_width, out.inner_width);
  out.y = place(work.y, work.height, frame_height, out.inner_height);
  return out;
}

double max_flyout_height(const Monitor& monitor) {
  return std::max(monitor.work_area.height / effective_scale(monitor.scale) - kMargin, 1.0);
}

Rect corner_anchor(const Monitor& monitor) {
  const Rect& b = monitor.bounds;
  const Rect& w = monitor.work_area;
  const std::int64_t right = std::int64_t{w.x} + w.width;
  const std::int64_t bottom = std::int64_t{w.y} + w.height;
  const std::int64_t top_gap = std::int64_t{w.y} - b.y;
  const std::int64_t bottom_gap = std::int64_t{b.y} + b.height - bottom;
  const std::int64_t left_gap = std::int64_t{w.x} - b.x;
  const std::int64_t right_gap = std::int64_t{b.x} + b.width - right;
  const std::int64_t most = std::max({top_gap, bottom_gap, left_gap, right_gap});
  Rect anchor{static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom), 0, 0};
  if (most <= 0) return anchor;
  // A top or left panel must be strictly thicker than its rivals to move the anchor; bottom and
  // right panels, and ties with them, keep the bottom-right corner.
  if (most == top_gap && top_gap > bottom_gap) {
    anchor.y = w.y;  // right end of a top panel
  } else if (most == left_gap && left_gap > right_gap && left_gap > bottom_gap) {
    anchor.x = w.x;  // bottom end of a left panel
  }
  return anchor;
}

bool contains(const Rect& rect, std::int32_t x, std::int32_t y) {
  // The right and bottom borders are outside, so a zero-sized rectangle contains no point.
  return x >= rect.x && x < wrap_add(rect.x, rect.width) && y >= rect.y && y < wrap_add(rect.y, rect.height);
}

TrayRect tray_rect_from_logical(double x, double y, double width, double height) {
  return {saturate_i32(std::round(x)), saturate_i32(std::round(y)), saturate_u32(std::round(width)),
          saturate_u32(std::round(height))};
}

}  // namespace vpntolvek::flyout
