#pragma once
// Where the quick-ask window goes, in screen pixels: beside the anchor (a tray click), above it
// in the lower half of the monitor and below it in the upper half, or without an anchor in the
// top-right corner; always at least 8 pixels inside the monitor. Header-only: the window
// module uses it too.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace mv::shell {

// The quick-ask window's size, in pixels.
inline constexpr int kQuickWidth = 380, kQuickHeight = 460;

// A monitor's bounds.
struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0;  // the whole monitor, physical pixels
};

// Rounded half away from zero, saturated to 32 bits; not a number gives 0.
inline std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The window's top-left corner for a window of 380 × 460 logical pixels at `scale`.
inline std::pair<std::int32_t, std::int32_t> quick_position(std::optional<std::pair<double, double>> anchor,
                                                            double scale, const MonitorRect& m) {
  const double W = kQuickWidth * scale, H = kQuickHeight * scale;
  const double ax = anchor ? anchor->first : m.x + m.width - W / 2 - 16 * scale;
  const double ay = anchor ? anchor->second : m.y + 8;
  const auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; };
  const double x = clamp(ax - W / 2, m.x + 8, std::max(m.x + 8, m.x + m.width - W - 8));
  const double y0 = ay < m.y + m.height / 2 ? ay + 8 : ay - H - 8;
  const double y = clamp(y0, m.y + 8, std::max(m.y + 8, m.y + m.height - H - 8));
  return {to_pixel(x), to_pixel(y)};
}

}  // namespace mv::shell
