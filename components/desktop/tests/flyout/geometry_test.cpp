#include "flyout/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vpntolvek::flyout {
namespace {

// A 1920×1080 monitor and the work area each panel leaves.
constexpr Rect kFullHd{0, 0, 1920, 1080};

struct PlacementCase {
  const char* name;
  Rect work;
  Rect anchor;
  double scale;
  FlyoutEdge edge;
  Point position;
};

// Places a 232-tall flyout the way the shell does, from the anchor alone.
Point place(const Rect& anchor, const Rect& work, double scale, FlyoutEdge* edge_out) {
  const Size size = clamp_flyout_size(kFlyoutWidth, kMinContentHeight, work.width, work.height, scale);
  const FlyoutEdge edge = choose_flyout_edge(anchor, work);
  if (edge_out) *edge_out = edge;
  const auto gap = static_cast<std::int32_t>(std::lround(kGap * effective_scale(scale)));
  return flyout_position(anchor, work, size.width, size.height, edge, gap);
}

TEST(FlyoutGeometry, PlacesBesideTheIconAwayFromThePanel) {
  const PlacementCase cases[] = {
      // Bottom panel, icon in it: above the icon's top, 8 px off, centred on it.
      {"bottom", {0, 0, 1920, 1040}, {1000, 1048, 24, 24}, 1.0, FlyoutEdge::Bottom, {814, 800}},
      // Bottom panel, icon near the right end: kept 8 px inside the work area.
      {"bottom right end", {0, 0, 1920, 1040}, {1880, 1050, 20, 24}, 1.0, FlyoutEdge::Bottom, {1516, 800}},
      // Top panel: below the work area's top edge by the gap.
      {"top", {0, 40, 1920, 1040}, {1000, 8, 24, 24}, 1.0, FlyoutEdge::Top, {814, 48}},
      // Left panel: right of the work area's left edge.
      {"left", {48, 0, 1872, 1080}, {12, 500, 24, 24}, 1.0, FlyoutEdge::Left, {56, 396}},
      // Right panel: left of the icon.
      {"right", {0, 0, 1872, 1080}, {1884, 500, 24, 24}, 1.0, FlyoutEdge::Right, {1468, 396}},
      // Scale 1.5: 594 wide, gap 12.
      {"scaled bottom", {0, 0, 2880, 1560}, {2700, 1572, 36, 36}, 1.5, FlyoutEdge::Bottom, {2274, 1200}},
  };
  for (const auto& c : cases) {
    FlyoutEdge edge{};
    const Point p = place(c.anchor, c.work, c.scale, &edge);
    EXPECT_EQ(edge, c.edge) << c.name;
    EXPECT_EQ(p, c.position) << c.name;
  }
}

TEST(FlyoutGeometry, SizeIsScaledAndLimitedByTheWorkArea) {
  struct Case {
    double height;
    std::uint32_t work_w, work_h;
    double scale;
    Size expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {232, 1920, 1040, 1.0, {396, 232}},
      {232, 2880, 1560, 1.5, {594, 348}},
      {700, 300, 200, 1.0, {284, 184}},  // work area minus the 16 px margin
      {232, 10, 5, 1.0, {1, 1}},          // never below one pixel
      {232, 1920, 1040, 0.0, {396, 232}},  // a scale of 0, −2 or NaN counts as 1
      {232, 1920, 1040, -2.0, {396, 232}},
      {232, 1920, 1040, nan, {396, 232}},
      {1e308, 1920, 1040, 1.0, {396, 1024}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_flyout_size(kFlyoutWidth, c.height, c.work_w, c.work_h, c.scale), c.expected)
        << c.height << " " << c.scale;
  }
}

TEST(FlyoutGeometry, EdgeTiesGoToTheEarlierEdge) {
  // An anchor at the centre of a square work area is equally far from all four.
  EXPECT_EQ(choose_flyout_edge({50, 50, 0, 0}, {0, 0, 100, 100}), FlyoutEdge::Top);
  EXPECT_EQ(choose_flyout_edge({0, 50, 0, 0}, {0, 0, 100, 100}), FlyoutEdge::Left);
  EXPECT_EQ(choose_flyout_edge({100, 50, 0, 0}, {0, 0, 100, 100}), FlyoutEdge::Right);
}

TEST(FlyoutGeometry, CornerAnchorFollowsThePanel) {
  struct Case {
    const char* name;
    Rect work;
    Point corner;
    FlyoutEdge edge;
  };
  const Case cases[] = {
      {"no panel", {0, 0, 1920, 1080}, {1920, 1080}, FlyoutEdge::Bottom},
      {"bottom panel", {0, 0, 1920, 1040}, {1920, 1040}, FlyoutEdge::Bottom},
      {"top panel", {0, 40, 1920, 1040}, {1920, 40}, FlyoutEdge::Top},
      {"left panel", {48, 0, 1872, 1080}, {48, 1080}, FlyoutEdge::Bottom},
      {"right panel", {0, 0, 1872, 1080}, {1872, 1080}, FlyoutEdge::Bottom},
  };
  for (const auto& c : cases) {
    const Rect anchor = corner_anchor({kFullHd, c.work, 1.0});
    EXPECT_EQ((Point{anchor.x, anchor.y}), c.corner) << c.name;
    EXPECT_EQ(anchor.width, 0u) << c.name;
    EXPECT_EQ(choose_flyout_edge(anchor, c.work), c.edge) << c.name;
  }
  // With no tray rectangle and no panel: 8 px from both edges of the corner.
  const Rect work{0, 0, 1920, 1080};
  EXPECT_EQ(place(corner_anchor({kFullHd, work, 1.0}), work, 1.0, nullptr), (Point{1920 - 8 - 396, 1080 - 8 - 232}));
  // A top panel: the flyout hangs below it at the right end.
  const Rect top{0, 40, 1920, 1040};
  EXPECT_EQ(place(corner_anchor({kFullHd, top, 1.0}), top, 1.0, nullptr), (Point{1920 - 8 - 396, 48}));
}

TEST(FlyoutGeometry, MaxHeightIsTheLogicalWorkAreaLessTheMargin) {
  EXPECT_EQ(max_flyout_height({kFullHd, {0, 0, 1920, 1040}, 1.0}), 1024);
  EXPECT_EQ(max_flyout_height({kFullHd, {0, 0, 1920, 1040}, 2.0}), 504);
  EXPECT_EQ(max_flyout_height({kFullHd, {0, 0, 1920, 16}, 1.0}), 1);
}

TEST(FlyoutGeometry, AuxiliaryWindowIsCentredInTheWorkArea) {
  struct Case {
    const char* name;
    double w, h;
    Rect work;
    std::uint32_t frame_w, frame_h;
    double scale;
    CenteredWindow expected;
  };
  const Case cases[] = {
      {"fits", 520, 440, {0, 0, 1920, 1040}, 2, 30, 1.0, {520, 440, 699, 285}},
      {"scaled", 520, 440, {0, 0, 3840, 2080}, 0, 0, 2.0, {1040, 880, 1400, 600}},
      {"too large", 760, 540, {100, 50, 700, 500}, 10, 40, 1.0, {674, 444, 108, 58}},
      {"tiny", 760, 540, {0, 0, 10, 10}, 20, 20, 1.0, {1, 1, 0, 0}},
      {"scale 0", 440, 280, {0, 0, 1000, 1000}, 0, 0, 0.0, {440, 280, 280, 360}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(center_in_work_area(c.w, c.h, c.work, c.frame_w, c.frame_h, c.scale), c.expected) << c.name;
  }
}

TEST(FlyoutGeometry, ConversionsSaturate) {
  EXPECT_EQ(saturate_i32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_u32(-5), 0u);
  EXPECT_EQ(saturate_u32(1e12), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(tray_rect_from_logical(10.5, -3.5, -4, 24.4), (TrayRect{11, -4, 0, 24}));
  EXPECT_TRUE(contains({10, 10, 5, 5}, 14, 10));
  EXPECT_FALSE(contains({10, 10, 5, 5}, 15, 10));
}

}  // namespace
}  // namespace vpntolvek::flyout
