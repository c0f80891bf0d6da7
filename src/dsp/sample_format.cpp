#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dsp.h"

namespace tavori {

namespace {

// Rounds half away from zero, as adding ±0.5 in double precision and cutting the fraction
// would, but in single precision, which is twice as wide in a vector: the fraction of a
// float is exact, so whole + (fraction ≥ 0.5) is that rounding.
inline int16_t round_to_pcm(float value) {
  // Far enough out to round to the clip level, near enough to convert to int32.
  const float v = std::min(std::max(value, -40000.0f), 40000.0f);
  const auto whole = static_cast<int32_t>(v);
  const float fraction = v - static_cast<float>(whole);
  const int32_t rounded = whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
  // A windowed sinc overshoots on full-scale material; clip rather than wrap around.
  return static_cast<int16_t>(std::min(std::max(rounded, int32_t{-32768}), int32_t{32767}));
}

}  // namespace

// Built for the processor's widest vectors, and with the stride of mono and of stereo
// known to the compiler: these two run over every sample of the file.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TAVORI_VECTOR_CLONES [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#else
#define TAVORI_VECTOR_CLONES
#endif

TAVORI_VECTOR_CLONES void pcm_to_float(int n, const int16_t* src, float* dst, int stride) {
  if (stride == 1) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
  } else if (stride == 2) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[2 * i]);
  } else {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i * stride]);
  }
}

TAVORI_VECTOR_CLONES int float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  // round_to_pcm on sixteen values at a time; the compiler does not vectorize the clamps
  // and conversions of the scalar form by itself.
  typedef float floats __attribute__((vector_size(64)));
  typedef int32_t ints __attribute__((vector_size(64)));
  constexpr int width = 16;
  int i = 0;
  for (; i + width <= n; i += width) {
    floats v;
    std::memcpy(&v, src + i, sizeof v);
    v = v < -40000.0f ? -40000.0f : v;
    v = v > 40000.0f ? 40000.0f : v;
    const ints whole = __builtin_convertvector(v, ints);
    const floats fraction = v - __builtin_convertvector(whole, floats);
    // A true comparison is -1 in every bit.
    ints rounded = whole - (fraction >= 0.5f) + (fraction <= -0.5f);
    rounded = rounded < -32768 ? -32768 : rounded;
    rounded = rounded > 32767 ? 32767 : rounded;
    for (int l = 0; l < width; ++l) dst[(i + l) * stride] = static_cast<int16_t>(rounded[l]);
  }
  for (; i < n; ++i) dst[i * stride] = round_to_pcm(src[i]);
  int clipped = 0;
  for (int k = 0; k < n; ++k) clipped += src[k] >= 32767.5f || src[k] <= -32768.5f;
  return clipped;
}

}  // namespace tavori
