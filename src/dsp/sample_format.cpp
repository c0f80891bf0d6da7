#include "dsp.h"
#include "fast_kernel.h"

namespace tavori {

// The vector code for these two is in the kernel files, one per instruction set.

void pcm_to_float(int n, const int16_t* src, float* dst, int stride) {
  chosen_dsp_variant().pcm_to_float(n, src, dst, stride);
}

int float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  return chosen_dsp_variant().float_to_pcm(n, src, dst, stride);
}

}  // namespace tavori
