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

// The largest float below 0.5, and its bits.
constexpr float below_half = 0.49999997f;
constexpr uint32_t below_half_bits = 0x3effffff;
static_assert(std::bit_cast<uint32_t>(below_half) == below_half_bits);

// Rounds half away from zero, as adding ±0.5 in double precision and cutting the fraction
// would: in single precision, which is twice as wide in a vector, v ± 0.5 can round up to the
// next whole number (0.49999997 + 0.5 does), but v ± below_half cannot, and it still reaches
// the next whole number from every half (0.5 + 0.49999997 rounds to 1, as every k + 0.5 does).
// Checked for every float up to the limit.
inline int32_t round_half_away(float value) {
  // A value that is not a number goes to the low limit, as in the vectors.
  const float v = value >= -conversion_limit ? (value > conversion_limit ? conversion_limit : value) : -conversion_limit;
  return static_cast<int32_t>(v + (v < 0 ? -below_half : below_half));
}

// The saturation and the count for vector types without instructions of their own:
// rounded + 32768 lies in 0 … 65535 exactly when the value needs no clipping; shifted right
// 16 places it is then 0, and otherwise 1 (from above) or 65535 (from below), an odd number.
template <class V>
struct generic_saturation {
  using ints = typename V::ints;
  using uints = typename V::uints;
  [[gnu::always_inline]] static ints saturate(ints rounded) {
    const ints sample = rounded < -32768 ? -32768 : rounded;
    return sample > 32767 ? 32767 : sample;
  }
  [[gnu::always_inline]] static void count_clipped(uints& clipped, ints rounded) {
    clipped += ((uints)(rounded + 32768) >> 16) & 1;
  }
  [[gnu::always_inline]] static void store_mono(int16_t* dst, ints rounded) {
    const typename V::shorts s = __builtin_convertvector(saturate(rounded), typename V::shorts);
    std::memcpy(dst, &s, sizeof s);
  }
  [[gnu::always_inline]] static void store_every_other(int16_t* dst, ints rounded) {
    const ints sample = saturate(rounded);
    for (int l = 0; l < V::width; ++l) dst[2 * l] = static_cast<int16_t>(sample[l]);
  }
};

// Whole vectors of values from src[0] on, at a stride of 1 or 2; returns where they end and
// adds the saturated ones to `count`.
template <class V, int stride>
int float_to_pcm_vectors(int n, const float* src, int16_t* dst, int& count) {
  constexpr int W = V::width;
  using ints = typename V::ints;
  using uints = typename V::uints;
  using floats = typename V::floats;
  uints clipped = {};
  int i = 0;
  for (; i + W <= n; i += W) {
    floats v;
    std::memcpy(&v, src + i, sizeof v);
    v = V::clamp(v, -conversion_limit, conversion_limit);
    // ±below_half with the sign of v.
    const floats nudge = (floats)(((uints)v & 0x80000000u) | below_half_bits);
    const ints rounded = __builtin_convertvector(v + nudge, ints);
    V::count_clipped(clipped, rounded);
    if constexpr (stride == 1) {
      V::store_mono(dst + i, rounded);
    } else {
      V::store_every_other(dst + 2 * i, rounded);
    }
  }
  for (int l = 0; l < W; ++l) count += static_cast<int>(clipped[l]);
  return i;
}

// dst[i × stride] = src[i] rounded half away from zero and saturated to the 16-bit range;
// the other samples of each frame are not touched. Returns how many were saturated.
template <class V>
int float_to_pcm_lanes(int n, const float* src, int16_t* dst, int stride) {
  int count = 0;
  int i = 0;
  if (stride == 1) {
    i = float_to_pcm_vectors<V, 1>(n, src, dst, count);
  } else if (stride == 2) {
    i = float_to_pcm_vectors<V, 2>(n, src, dst, count);
  }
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
