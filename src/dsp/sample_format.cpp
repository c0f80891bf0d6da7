#include <cstdint>

#include "dsp.h"

namespace tavori {

void pcm_to_float(int n, const int16_t* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i * stride]);
}

void float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  for (int i = 0; i < n; ++i) {
    const double v = src[i];
    const double rounded = v < 0 ? v - 0.5 : v + 0.5;
    // A windowed sinc overshoots on full-scale material; clip rather than wrap around.
    int16_t sample;
    if (rounded >= 32767.0) {
      sample = 32767;
    } else if (rounded <= -32768.0) {
      sample = -32768;
    } else {
      sample = static_cast<int16_t>(static_cast<int64_t>(rounded));
    }
    dst[i * stride] = sample;
  }
}

}  // namespace tavori
