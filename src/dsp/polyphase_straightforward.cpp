// The straightforward row of the presets' stages: each product rounded to the stage's
// precision, then added to its lane, one at a time, in the order that the vector rows keep.
#include "fast_kernel.h"
#include "fft_convolution.h"
#include "polyphase_loop.h"

namespace tavori {
namespace {

// An empty tag that holds no data; it only selects the instantiation of convolve_fft_pair used
// below.
struct straightforward_fft {};

template <class Value>
struct straightforward_row {
  static constexpr int lanes = sum_lanes_of<Value>;
  static constexpr int one_row_group = 4;
  static constexpr int one_phase_group = 4;

  // K independent sums, each over its own input and coefficient row. Tap t + l goes to lane l, so
  // with 4 lanes, lane 1 adds taps 1, 5, 9 and so on.
  template <int K>
  static void sums(const Value* const (&x)[K], const Value* const (&c)[K], int taps, Value* out) {
    for (int k = 0; k < K; ++k) {
      Value sum[lanes] = {};
      // Lanes are read in whole groups, so taps must be a multiple of lanes: 6 taps with 4 lanes
      // would read up to index 7.
      for (int t = 0; t < taps; t += lanes) {
        for (int l = 0; l < lanes; ++l) {
          const Value product = x[k][t + l] * c[k][t + l];
          sum[l] = sum[l] + product;
        }
      }
      out[k] = add_lanes(sum);
    }
  }

  // Points all K rows at the same coefficients, so the rounding order is exactly that of sums.
  template <int K>
  static void sums_of_one_row(const Value* const (&x)[K], const Value* c, int taps, Value* out) {
    const Value* rows[K];
    for (int k = 0; k < K; ++k) rows[k] = c;
    sums<K>(x, rows, taps, out);
  }

  template <int Rows>
  static void weighted_pair(const Value* xa, const interpolation_weights<Value>& wa, const Value* xb,
                            const interpolation_weights<Value>& wb, const Value* const (&c)[Rows], int taps, Value* out) {
    out[0] = weighted_sum(xa, c, wa, taps);
    out[1] = weighted_sum(xb, c, wb, taps);
  }

  // Keeps separate lane sums for each row and blends them by weight lane by lane; the lanes are
  // joined last. Blending finished row totals instead could round differently.
  template <int Rows>
  static Value weighted_sum(const Value* x, const Value* const (&c)[Rows], const interpolation_weights<Value>& w,
                            int taps) {
    Value sums_of_rows[Rows][lanes] = {};
    for (int k = 0; k < Rows; ++k) {
      for (int t = 0; t < taps; t += lanes) {
        for (int l = 0; l < lanes; ++l) {
          const Value product = x[t + l] * c[k][t + l];
          sums_of_rows[k][l] = sums_of_rows[k][l] + product;
        }
      }
    }
    Value combined[lanes];
    for (int l = 0; l < lanes; ++l) {
      // Row 0 starts the blend, so Rows must be at least 1.
      combined[l] = w.w[0] * sums_of_rows[0][l];
      for (int k = 1; k < Rows; ++k) combined[l] = combined[l] + w.w[k] * sums_of_rows[k][l];
    }
    return add_lanes(combined);
  }
};

}  // namespace

// make_preset_setup compares a kernel's run_stage with this function's address to recognise the
// straightforward kernel.
void run_stage_straightforward(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,
                               float* out) {
  run_polyphase<straightforward_row<float>>(stage, in, in_first, j0, count, out);
}

void run_stage_double_straightforward(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0,
                                      int count, double* out) {
  run_polyphase<straightforward_row<double>>(stage, in, in_first, j0, count, out);
}

void convolve_pair_straightforward(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair,
                                   float* out, float* scratch) {
  convolve_fft_pair<straightforward_fft>(stage, in, in_first, pair, out, scratch);
}

}  // namespace tavori
