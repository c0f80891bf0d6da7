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
};

}  // namespace

void run_stage_straightforward(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,
                               float* out) {
  run_polyphase<straightforward_row>(stage, in, in_first, j0, count, out);
}

}  // namespace tavori
