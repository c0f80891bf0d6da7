// The sample conversions between 16- and 32-bit samples and single precision, one value at a
// time and through the kernel in use.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dsp.h"
#include "dsp_parts.h"
#include "fast_kernel.h"

namespace tavori {

// The vector code for these two is in the kernel files, one per instruction set.

void pcm_to_float(int n, const int16_t* src, float* dst, int stride) {
  chosen_dsp_variant().pcm_to_float(n, src, dst, stride);
}

int float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  return chosen_dsp_variant().float_to_pcm(n, src, dst, stride);
}

void int32_to_float(int n, const int32_t* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[static_cast<size_t>(i) * static_cast<size_t>(stride)]);
}

int float_to_int32(int n, const float* src, int32_t* dst, int stride) {
  // In double, where a float below 2^31 plus or minus a half is exact, so that cutting the
  // fraction rounds half away from zero.
  constexpr double low = -2147483648.0, high = 2147483647.0;
  int clipped = 0;
  for (int i = 0; i < n; ++i) {
    const double value = src[i];
    const double rounded = std::trunc(value + (value < 0 ? -0.5 : 0.5));
    int32_t sample;
    if (rounded < low || std::isnan(rounded)) {  // not a number counts as below
      sample = INT32_MIN;
      ++clipped;
    } else if (rounded > high) {
      sample = INT32_MAX;
      ++clipped;
    } else {
      sample = static_cast<int32_t>(rounded);
    }
    dst[static_cast<size_t>(i) * static_cast<size_t>(stride)] = sample;
  }
  return clipped;
}

void pcm_to_float_straightforward(int n, const int16_t* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i * stride]);
}

int float_to_pcm_straightforward(int n, const float* src, int16_t* dst, int stride) {
  int clipped = 0;
  for (int i = 0; i < n; ++i) {
    const double v = src[i];
    // Beyond the halves at either end the rounded value leaves the 16-bit range; a value
    // that is not a number goes to the low end, as in the vector code.
    int32_t sample;
    if (v >= 32767.5) {
      sample = 32767;
      ++clipped;
    } else if (!(v > -32768.5)) {
      sample = -32768;
      ++clipped;
    } else {
      sample = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    }
    dst[i * stride] = static_cast<int16_t>(sample);
  }
  return clipped;
}

namespace {

// std::round is exact (half away from zero, no rounding of its own), so the same everywhere.
template <class Integer>
int double_to_integers(int n, const double* src, Integer* dst, int stride) {
  constexpr double low = std::numeric_limits<Integer>::min(), high = std::numeric_limits<Integer>::max();
  int clipped = 0;
  for (int i = 0; i < n; ++i) {
    const double rounded = std::round(src[i]);
    Integer sample;
    if (!(rounded >= low)) {  // not a number counts as below
      sample = std::numeric_limits<Integer>::min();
      ++clipped;
    } else if (rounded > high) {
      sample = std::numeric_limits<Integer>::max();
      ++clipped;
    } else {
      sample = static_cast<Integer>(rounded);
    }
    dst[static_cast<size_t>(i) * static_cast<size_t>(stride)] = sample;
  }
  return clipped;
}

}  // namespace

int double_to_pcm(int n, const double* src, int16_t* dst, int stride) {
  return double_to_integers(n, src, dst, stride);
}

int double_to_int32(int n, const double* src, int32_t* dst, int stride) {
  return double_to_integers(n, src, dst, stride);
}

}  // namespace tavori
