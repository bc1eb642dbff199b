#pragma once
// The logic counts progress in 64-bit bytes; the controls hold an int range. Every view
// maps one to the other with this rule, so that all of them show the same fraction.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "ui/update_view.h"

namespace norv::ui {

struct ScaledProgress {
  int max = 1;       // >= 1: a range of 0..0 animates as "busy" in some toolkits
  int position = 0;  // 0..max
};

// Both values are divided by the same whole number so that `max` fits in `limit`; a
// position outside 0..max is clamped to it. A maximum <= 0 (size unknown) shows an empty
// bar.
constexpr ScaledProgress ScaleProgress(int64_t max, int64_t position, int limit = INT_MAX) {
  if (max <= 0 || limit <= 0) return {};
  const int64_t divisor = max / limit + 1;
  return {static_cast<int>(max / divisor),
          static_cast<int>(std::clamp<int64_t>(position, 0, max) / divisor)};
}

// The filled part in whole per cent, rounded down, for views that write it out. Long
// double: the product must not overflow near the int64 limit.
constexpr int ProgressPercent(int64_t max, int64_t position) {
  if (max <= 0) return 0;
  const long double part = static_cast<long double>(std::clamp<int64_t>(position, 0, max));
  return static_cast<int>(part * 100 / static_cast<long double>(max));
}

// One bar of a window: its control and the logic's 64-bit values, kept so that either value
// can change alone.
template <typename Control>
struct BarOf {
  Control control{};
  int64_t max = 100;
  int64_t position = 0;
  ScaledProgress Scaled() const { return ScaleProgress(max, position); }
};

// A window's two bars and the one way their values change; the window only draws a bar's
// Scaled() values on its control.
template <typename Control>
class WindowBars {
 public:
  BarOf<Control>& operator[](Bar bar) { return bar == Bar::Total ? total_ : file_; }
  const BarOf<Control>& SetMax(Bar bar, int64_t max) {
    (*this)[bar].max = max;
    return (*this)[bar];
  }
  const BarOf<Control>& SetPosition(Bar bar, int64_t position) {
    (*this)[bar].position = position;
    return (*this)[bar];
  }

 private:
  BarOf<Control> total_, file_;
};

}  // namespace norv::ui
