// Moving one channel between 16-bit samples and single precision, written once over a vector
// type and compiled by each kernel file for its own instruction set (internal linkage, as in
// transposed_resampler.h). Mono and stereo strides run in vectors, any other stride value by
// value.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tavori {
namespace {

// dst[i] = src[i × stride], exactly.
template <class V>
void pcm_to_float_lanes(int n, const int16_t* src, float* dst, int stride) {
  constexpr int W = V::width;
  using shorts = typename V::shorts;
  using ints = typename V::ints;
  using uints = typename V::uints;
  using floats = typename V::floats;
  int i = 0;
  if (stride == 1) {
    for (; i + W <= n; i += W) {
      shorts s;
      std::memcpy(&s, src + i, sizeof s);
      const floats f = __builtin_convertvector(s, floats);
      std::memcpy(dst + i, &f, sizeof f);
    }
  } else if (stride == 2) {
    // W frames as W 32-bit words: our sample is the word's first half. The last word also
    // reads the sample after ours, so the last frame is left to the loop below: when `src`
    // points at the right channel, nothing follows it.
    for (; i + W < n; i += W) {
      ints pairs;
      std::memcpy(&pairs, src + 2 * i, sizeof pairs);
      const ints first = std::endian::native == std::endian::little
                             ? (ints)((uints)pairs << 16) >> 16
                             : pairs >> 16;
      const floats f = __builtin_convertvector(first, floats);
      std::memcpy(dst + i, &f, sizeof f);
    }
  }
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i * stride]);
}

// Far enough out to round to the clip level, near enough to convert to a 32-bit integer.
constexpr float conversion_limit = 40000.0f;

// Rounds half away from zero, as adding ±0.5 in double precision and cutting the fraction
// would, but in single precision, which is twice as wide in a vector. The fraction of a
// float is exact, and so is twice the fraction, whose whole part is +1 from +0.5 up, −1 from
// −0.5 down and 0 between: that is the step from the cut value to the rounded one.
inline int32_t round_half_away(float value) {
  const float v = value < -conversion_limit ? -conversion_limit : value > conversion_limit ? conversion_limit : value;
  const auto whole = static_cast<int32_t>(v);
  const float fraction = v - static_cast<float>(whole);
  return whole + static_cast<int32_t>(fraction + fraction);
}

template <class V>
int float_to_pcm_lanes(int n, const float* src, int16_t* dst, int stride) {
  constexpr int W = V::width;
  using shorts = typename V::shorts;
  using ints = typename V::ints;
  using floats = typename V::floats;
  int i = 0;
  ints clipped = {};
  if (stride == 1 || stride == 2) {
    for (; i + W <= n; i += W) {
      floats v;
      std::memcpy(&v, src + i, sizeof v);
      v = v < -conversion_limit ? -conversion_limit : v;
      v = v > conversion_limit ? conversion_limit : v;
      const ints whole = __builtin_convertvector(v, ints);
      const floats fraction = v - __builtin_convertvector(whole, floats);
      const ints rounded = whole + __builtin_convertvector(fraction + fraction, ints);
      ints sample = rounded < -32768 ? -32768 : rounded;
      sample = sample > 32767 ? 32767 : sample;
      clipped -= sample != rounded;  // a true comparison is −1 in every bit
      if (stride == 1) {
        const shorts s = __builtin_convertvector(sample, shorts);
        std::memcpy(dst + i, &s, sizeof s);
      } else {
        V::store_every_other(dst + 2 * i, sample);
      }
    }
  }
  int count = 0;
  for (int l = 0; l < W; ++l) count += clipped[l];
  for (; i < n; ++i) {
    const int32_t rounded = round_half_away(src[i]);
    const int32_t sample = rounded < -32768 ? -32768 : rounded > 32767 ? 32767 : rounded;
    count += sample != rounded;
    dst[i * stride] = static_cast<int16_t>(sample);
  }
  return count;
}

}  // namespace
}  // namespace tavori
