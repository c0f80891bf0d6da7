// The block geometry of a conversion: block sizes, the skip of the filter's delay, the
// whole blocks and the tail.
#include <cassert>

#include "dsp.h"

namespace tavori {

conversion_plan plan_blocks(const rate_factors& factors, int n_tap, int64_t samples) {
  assert(n_tap >= 2 && n_tap <= max_taps && samples >= 0);
  const int n_up = factors.n_up;
  const int n_down = factors.n_down;

  int x = n_down * n_down;
  while (x <= 64) x *= 2;
  int block_in = x / n_down * n_up;
  int block_out = block_in * n_up / n_down;
  while (block_out < 128) {
    block_out *= 2;
    block_in *= 2;
  }
  while (block_out > 512) {
    block_out /= 2;
    block_in /= 2;
  }

  const int64_t rest = samples % block_in;
  conversion_plan plan{};
  plan.n_up = n_up;
  plan.n_down = n_down;
  plan.out_rate = factors.out_rate;
  plan.block_in = block_in;
  plan.block_out = block_out;
  // The resampler delays its output by (n_tap + 1) / (2 × n_down) output frames; skip the
  // whole frame nearest to that, a tie going to the smaller, so that at most half a frame is
  // left over.
  plan.n_skip = (n_tap + n_down) / (2 * n_down);
  plan.n_block = static_cast<int32_t>(samples / block_in);
  plan.n_tail = static_cast<int32_t>(static_cast<double>(rest) / n_down * n_up + 0.5);
  return plan;
}

int64_t output_frames(const conversion_plan& plan) {
  return static_cast<int64_t>(plan.n_block) * plan.block_out + plan.n_tail;
}

}  // namespace tavori
