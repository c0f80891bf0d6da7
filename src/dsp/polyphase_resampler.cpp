#include <cassert>

#include "dsp.h"
#include "fast_kernel.h"

namespace tavori {

// The work buffer is kept exactly as resample_block keeps it, so the history is the same;
// only the sums are formed differently. Output j sums coef[k] × work[j × n_down + k] over
// ascending k. Of the stuffed stream only every n_up-th value can be non-zero, and leaving
// out a product with a stuffed zero changes no bit of the sum (a running sum that starts at
// +0 is never −0, and x + ±0 = x), so each output needs only the taps that meet real values.
void resample_block_polyphase(accumulate_lanes_fn accumulate, const float* in, float* out, int block_in,
                              const float* coef, int n_tap, int n_up, int n_down, float* work) {
  assert((n_up == 1 || n_down == 1) && block_in * n_up <= max_fast_stuffed);
  const int stuffed = block_in * n_up;
  const int span = n_tap + stuffed;
  float* block = work + n_tap;
  zero_floats(block, stuffed);
  const float gain = static_cast<float>(n_up);
  for (int i = 0; i < block_in; ++i) block[i * n_up] = in[i] * gain;

  const float* rows[max_taps];
  float split[fast_work_capacity + 4];
  if (n_up == 1) {
    // Decimating by n_down: output j, tap k reads work[j × n_down + k]. Split the buffer into
    // n_down phases so that the outputs of one tap read consecutive values.
    if (n_down == 1) {
      for (int k = 0; k < n_tap; ++k) rows[k] = work + k;
    } else {
      const int phase_length = (span + n_down - 1) / n_down;
      for (int d = 0; d < n_down; ++d) {
        float* phase = split + d * phase_length;
        const int count = (span - d + n_down - 1) / n_down;
        for (int i = 0; i < count; ++i) phase[i] = work[i * n_down + d];
      }
      // rows[k] = phase (k mod n_down) + k / n_down, without a division per tap.
      for (int k = 0, d = 0, i = 0; k < n_tap; ++k) {
        rows[k] = split + d * phase_length + i;
        if (++d == n_down) {
          d = 0;
          ++i;
        }
      }
    }
    accumulate(stuffed / n_down, n_tap, coef, rows, out);
  } else {
    // Interpolating by n_up: the non-zero values sit at work positions ≡ n_tap (mod n_up).
    // Outputs j ≡ p (mod n_up) meet them at taps k ≡ first_tap (mod n_up).
    const int offset = n_tap % n_up;
    float* values = split;
    const int n_values = (span - offset + n_up - 1) / n_up;
    for (int i = 0; i < n_values; ++i) values[i] = work[offset + i * n_up];
    float phase_coefs[max_taps];
    float phase_out[max_fast_stuffed / 2];
    for (int p = 0; p < n_up; ++p) {
      const int first_tap = ((offset - p) % n_up + n_up) % n_up;
      const int shift = (p + first_tap - offset) / n_up;  // 0 or 1
      int n_terms = 0;
      for (int k = first_tap; k < n_tap; k += n_up) {
        phase_coefs[n_terms] = coef[k];
        rows[n_terms] = values + shift + n_terms;
        ++n_terms;
      }
      accumulate(block_in, n_terms, phase_coefs, rows, phase_out);
      for (int q = 0; q < block_in; ++q) out[q * n_up + p] = phase_out[q];
    }
  }

  copy_floats(work + stuffed, work, n_tap);
}

void resample_block_fast(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up,
                         int n_down, float* work) {
  static const accumulate_lanes_fn best = [] {
    const lane_kernel* kernels = nullptr;
    usable_lane_kernels(&kernels);
    return kernels[0].accumulate;
  }();
  resample_block_polyphase(best, in, out, block_in, coef, n_tap, n_up, n_down, work);
}

}  // namespace tavori
