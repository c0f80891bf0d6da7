#include <cassert>

#include "dsp.h"
#include "fatal.h"

namespace tavori {
namespace {

struct rate_pair {
  long target;
  int32_t in_rate;
  int32_t out_rate;
  int n_down;
  int n_up;
};

// One row per conversion; check each against its two rates.
constexpr rate_pair rate_pairs[] = {
    {11, 11025, 11025, 1, 1}, {11, 22050, 11025, 2, 1}, {11, 44100, 11025, 4, 1},
    {22, 11025, 22050, 1, 2}, {22, 22050, 22050, 1, 1}, {22, 44100, 22050, 2, 1},
    {44, 11025, 44100, 1, 4}, {44, 22050, 44100, 1, 2}, {44, 44100, 44100, 1, 1},
};

}  // namespace

rate_factors plan_factors(long target, int32_t sample_rate) {
  if (target != 11 && target != 22 && target != 44) fail(message::illegal_frequency);
  for (const rate_pair& pair : rate_pairs) {
    if (pair.target == target && pair.in_rate == sample_rate) return {pair.n_up, pair.n_down, pair.out_rate};
  }
  // Unsigned: a rate field of 0xFFFFFFFF is 4294967295 Hz, not -1.
  fail(message::bad_input_rate, static_cast<long>(static_cast<uint32_t>(sample_rate)));
}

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
