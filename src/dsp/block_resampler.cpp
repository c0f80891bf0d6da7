// The straightforward resampler: one block of one channel, zero-stuffed, filtered over every
// tap and decimated, its history moved down after the block.
#include "dsp.h"
#include "dsp_parts.h"

namespace tavori {

void zero_floats(float* p, int n) {
  for (int i = 0; i < n; ++i) p[i] = 0;
}

void copy_floats(const float* src, float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

float dot_product(const float* a, const float* b, int n) {
  float sum = 0;
  for (int k = 0; k < n; ++k) {
    const float product = a[k] * b[k];
    sum = sum + product;
  }
  return sum;
}

void resample_block(const float* in, float* out, int block_in, const float* coef, int n_tap,
                    int n_up, int n_down, float* work) {
  const int stuffed = block_in * n_up;
  float* block = work + n_tap;
  zero_floats(block, stuffed);
  const float gain = static_cast<float>(n_up);
  for (int i = 0; i < block_in; ++i) block[i * n_up] = in[i] * gain;

  const int n_out = stuffed / n_down;
  for (int j = 0; j < n_out; ++j) out[j] = dot_product(coef, work + j * n_down, n_tap);

  // Ascending, so the overlapping move is right when the block is shorter than the table.
  copy_floats(work + stuffed, work, n_tap);
}

}  // namespace tavori
