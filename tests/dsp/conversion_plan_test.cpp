// The conversion plan: block geometry for every rate pair, the delay to skip, the tail.
#include <gtest/gtest.h>

#include "dsp.h"
#include "rate_pair_plan.h"
#include "test_support.h"

namespace {

using test_support::plan_of;
using test_support::rate_pair;
using test_support::rate_pairs;

TEST(ConversionPlan, GeometryOfEveryRatePairWithTheDefaultTaps) {
  for (const rate_pair& p : rate_pairs) {
    SCOPED_TRACE(std::to_string(p.in_rate) + " -> " + std::to_string(p.target));
    const tavori::conversion_plan plan = plan_of(p, 256);
    EXPECT_EQ(plan.block_in, p.block_in);
    EXPECT_EQ(plan.block_out, p.block_out);
    // The delay of 257 / (2 n_down) output frames, to the nearest frame: 128, 64 or 32.
    EXPECT_EQ(plan.n_skip, 128 / p.n_down);
    EXPECT_EQ(plan.block_out, plan.block_in * plan.n_up / plan.n_down);
  }
}

TEST(ConversionPlan, BlockCountsTailsAndSkipsFollowTheInput) {
  struct count_case {
    const char* what;
    int n_up, n_down, n_tap;
    int64_t samples;
    int32_t n_block, n_tail;
    int n_skip;
  };
  const count_case cases[] = {
      {"1000 frames 44100 -> 11", 1, 4, 256, 1000, 1, 122, 32},
      {"100 frames 11025 -> 44", 4, 1, 256, 100, 0, 400, 128},
      {"6 frames 44100 -> 11 (1.5 rounds up)", 1, 4, 256, 6, 0, 2, 32},
      {"1 frame 44100 -> 11 (0.25 rounds down)", 1, 4, 256, 1, 0, 0, 32},
      {"two taps, decimating by 4", 1, 4, 2, 512, 1, 0, 0},
      {"three taps at equal rates", 1, 1, 3, 128, 1, 0, 2},
      {"255 taps, decimating by 2", 1, 2, 255, 256, 1, 0, 64},
      // The delay is 31.875 and 63.75 frames: rounding down would leave 7/8 and 3/4 of a frame.
      {"254 taps, decimating by 4", 1, 4, 254, 512, 1, 0, 32},
      {"254 taps, decimating by 2", 1, 2, 254, 256, 1, 0, 64},
      // A delay of 1.5 frames: the tie goes to the smaller skip.
      {"five taps, decimating by 2", 1, 2, 5, 256, 1, 0, 1},
      {"ten minutes of 44100 Hz: more than 32767 blocks", 1, 1, 256, 44100 * 600, 206718, 96, 128},
      {"the largest WAV file, mono", 1, 1, 256, 0xFFFFFFFFLL / 2, 16777215, 127, 128},
  };
  for (const count_case& c : cases) {
    SCOPED_TRACE(c.what);
    const tavori::conversion_plan plan = tavori::plan_blocks({c.n_up, c.n_down, 0}, c.n_tap, c.samples);
    EXPECT_EQ(plan.n_block, c.n_block);
    EXPECT_EQ(plan.n_tail, c.n_tail);
    EXPECT_EQ(plan.n_skip, c.n_skip);
  }
}

// The skip is the whole frame nearest to the filter's delay of (n_tap + 1) / (2 n_down)
// output frames, so at most half a frame is left, and a tie leaves the output late, not early.
TEST(ConversionPlan, SkipIsTheFrameNearestToTheDelayForEveryTapCount) {
  for (int n_down : {1, 2, 4}) {
    for (int n_tap = 2; n_tap <= tavori::max_taps; ++n_tap) {
      const int n_skip = tavori::plan_blocks({1, n_down, 0}, n_tap, 0).n_skip;
      const double left = (n_tap + 1) / (2.0 * n_down) - n_skip;
      EXPECT_TRUE(left > -0.5 && left <= 0.5) << "n_down " << n_down << ", n_tap " << n_tap << ": " << left;
    }
  }
}

}  // namespace
