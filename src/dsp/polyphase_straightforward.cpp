// The straightforward row of the presets' stages: each product rounded to single precision,
// then added to its lane, one at a time, in the order that the vector rows keep.
#include "fast_kernel.h"
#include "polyphase_loop.h"

namespace tavori {
namespace {

struct straightforward_row {
  template <int K>
  static void sums(const float* const (&x)[K], const float* const (&c)[K], int taps, float* out) {
    for (int k = 0; k < K; ++k) {
      float lanes[sum_lanes] = {};
      for (int t = 0; t < taps; t += sum_lanes) {
        for (int l = 0; l < sum_lanes; ++l) {
          const float product = x[k][t + l] * c[k][t + l];
          lanes[l] = lanes[l] + product;
        }
      }
      out[k] = add_lanes(lanes);
    }
  }

  static float weighted_sum(const float* x, const float* const (&c)[3], const interpolation_weights& w, int taps) {
    float lanes[3][sum_lanes] = {};
    for (int k = 0; k < 3; ++k) {
      for (int t = 0; t < taps; t += sum_lanes) {
        for (int l = 0; l < sum_lanes; ++l) {
          const float product = x[t + l] * c[k][t + l];
          lanes[k][l] = lanes[k][l] + product;
        }
      }
    }
    float combined[sum_lanes];
    for (int l = 0; l < sum_lanes; ++l) {
      combined[l] = w.w0 * lanes[0][l] + w.w1 * lanes[1][l] + w.w2 * lanes[2][l];
    }
    return add_lanes(combined);
  }
};

}  // namespace

void run_stage_straightforward(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,
                               float* out) {
  run_polyphase<straightforward_row>(stage, in, in_first, j0, count, out);
}

}  // namespace tavori
