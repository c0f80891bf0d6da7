// The fast resampler's parts, open to the tests: the lane kernels, one per instruction set,
// and the polyphase block resampler that runs on any of them.
#pragma once

namespace tavori {

// sums[l] = Σ coefs[m] × rows[m][l] for m = 0 … n_terms − 1, for l = 0 … n_lanes − 1:
// each sum starts from 0 and is rounded to single precision after every addition, in
// ascending m, exactly as dot_product sums.
using accumulate_lanes_fn = void (*)(int n_lanes, int n_terms, const float* coefs, const float* const* rows,
                                     float* sums);

struct lane_kernel {
  const char* name;
  accumulate_lanes_fn accumulate;
};

// The variants this processor can run, best first; the first is the one in use.
int usable_lane_kernels(const lane_kernel** kernels);

// resample_block_fast on the given kernel.
void resample_block_polyphase(accumulate_lanes_fn accumulate, const float* in, float* out, int block_in,
                              const float* coef, int n_tap, int n_up, int n_down, float* work);

}  // namespace tavori
