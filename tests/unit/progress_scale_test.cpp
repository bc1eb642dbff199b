// The one rule that maps the logic's 64-bit progress to a control's int range.
#include "ui/progress_scale.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace norv::ui {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(ScaleProgress, KeepsTheFractionWithinTheControlsRange) {
  const struct {
    int64_t max, position;
    int percent;  // of the bar that is filled
  } cases[] = {
      {10, 4, 40},
      {4 * kGiB, 1 * kGiB, 25},           // past INT_MAX: scaled, not clamped (a clamp shows 50)
      {4 * kGiB, 4 * kGiB, 100},
      {10'000'000'000, 5'000'000'000, 50},
      {INT_MAX, INT_MAX / 2, 49},         // the limit itself is divided too
      {INT64_MAX, INT64_MAX, 100},
      {INT64_MAX, INT64_MAX / 4, 24},     // rounded down, never past the true fraction
      {100, 250, 100},                    // past the end: a full bar
      {100, -5, 0},
      {0, 0, 0},                          // no size known: empty, never "busy"
      {-1, 7, 0},
      {INT64_MIN, INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    const ScaledProgress scaled = ScaleProgress(c.max, c.position);
    EXPECT_GE(scaled.max, 1) << c.max;
    EXPECT_GE(scaled.position, 0) << c.max;
    EXPECT_LE(scaled.position, scaled.max) << c.max;
    EXPECT_EQ(ProgressPercent(c.max, c.position), c.percent) << c.max << " " << c.position;
  }
}

TEST(ScaleProgress, SmallRangesPassUnchangedAndALimitIsHonoured) {
  EXPECT_EQ(ScaleProgress(1000, 999).max, 1000);
  EXPECT_EQ(ScaleProgress(1000, 999).position, 999);
  const ScaledProgress to_hundred = ScaleProgress(4 * kGiB, 3 * kGiB, 100);
  EXPECT_LE(to_hundred.max, 100);
  EXPECT_EQ(int64_t{to_hundred.position} * 4 / to_hundred.max, 2);  // 3/4 rounded down to quarters
}

}  // namespace
}  // namespace norv::ui
