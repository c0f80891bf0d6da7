// The resampler and the sample conversions for AVX2: eight lanes, 16 registers. Built with
// AVX2 enabled; run only where the processor has it.
#include <immintrin.h>

#include "fast_kernel.h"
#include "fft_convolution.h"
#include "polyphase_loop.h"
#include "sample_conversion.h"
#include "transposed_resampler.h"

namespace tavori {
namespace {

struct avx2 : sixteen_register_groups {
  using scalar = float;
  static constexpr int width = 8;
  using vec = __m256;
  typedef int16_t shorts __attribute__((vector_size(16)));
  typedef int32_t ints __attribute__((vector_size(32)));
  typedef uint32_t uints __attribute__((vector_size(32)));
  typedef float floats __attribute__((vector_size(32)));

  [[gnu::always_inline]] static vec zero() { return _mm256_setzero_ps(); }
  [[gnu::always_inline]] static vec load(const float* p) { return _mm256_load_ps(p); }
  [[gnu::always_inline]] static vec loadu(const float* p) { return _mm256_loadu_ps(p); }
  [[gnu::always_inline]] static void store(float* p, vec v) { _mm256_store_ps(p, v); }
  [[gnu::always_inline]] static void storeu(float* p, vec v) { _mm256_storeu_ps(p, v); }
  [[gnu::always_inline]] static vec broadcast(float c) { return _mm256_set1_ps(c); }
  [[gnu::always_inline]] static vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
  [[gnu::always_inline]] static vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
  // The sixteen lanes of a sum (two vectors) added in the order of add_lanes: l + (l + 8),
  // then l + (l + 4), l + (l + 2), l + (l + 1).
  [[gnu::always_inline]] static float add_lanes(const vec (&sum)[2]) {
    const vec eight = _mm256_add_ps(sum[0], sum[1]);
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
  }

  static void store_part(float* p, vec v, int count) {
    alignas(32) float part[width];
    store(part, v);
    for (int i = 0; i < count; ++i) p[i] = part[i];
  }

  // out[j] = lanes 1 … 7 of in[j] in lanes 0 … 6, and lane j of `last` in lane 7.
  [[gnu::always_inline]] static void shift_rows(const float* in, vec last, float* out, int count) {
    const __m256i down = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    for (int j = 0; j < count; ++j) {
      const vec moved = _mm256_permutevar8x32_ps(load(in + j * width), down);
      const vec value = _mm256_permutevar8x32_ps(last, _mm256_set1_epi32(j));
      store(out + j * width, _mm256_blend_ps(moved, value, 0x80));
    }
  }

  [[gnu::always_inline]] static void transpose(vec (&r)[8]) {
    vec t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    // u[4j + e]: rows 4j … 4j + 3 of column 4q + e in 128-bit lane q.
    for (int j = 0; j < 8; j += 4) {
      u[j] = _mm256_shuffle_ps(t[j], t[j + 2], 0x44);
      u[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], 0xee);
      u[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0x44);
      u[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0xee);
    }
    for (int e = 0; e < 4; ++e) {
      r[e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x20);
      r[4 + e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x31);
    }
  }

  // max, then min: a value that is not a number comes out as `low`.
  [[gnu::always_inline]] static floats clamp(floats v, float low, float high) {
    return (floats)_mm256_min_ps(_mm256_max_ps((__m256)v, _mm256_set1_ps(low)), _mm256_set1_ps(high));
  }

  static void count_clipped(uints& clipped, ints rounded) { generic_saturation<avx2>::count_clipped(clipped, rounded); }
  static void store_mono(int16_t* dst, ints rounded) { generic_saturation<avx2>::store_mono(dst, rounded); }
  static void store_every_other(int16_t* dst, ints rounded) { generic_saturation<avx2>::store_every_other(dst, rounded); }
};

// Four lanes of double, for the stages that compute in double.
struct avx2_double {
  using scalar = double;
  static constexpr int width = 4;
  using vec = __m256d;

  [[gnu::always_inline]] static vec zero() { return _mm256_setzero_pd(); }
  [[gnu::always_inline]] static vec load(const double* p) { return _mm256_load_pd(p); }
  [[gnu::always_inline]] static vec loadu(const double* p) { return _mm256_loadu_pd(p); }
  [[gnu::always_inline]] static vec broadcast(double c) { return _mm256_set1_pd(c); }
  [[gnu::always_inline]] static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
  [[gnu::always_inline]] static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
  // The eight lanes of a sum (two vectors) in the order of add_lanes: l + (l + 4), then
  // l + (l + 2), l + (l + 1).
  [[gnu::always_inline]] static double add_lanes(const vec (&sum)[2]) {
    const vec four = _mm256_add_pd(sum[0], sum[1]);
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
    return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
  }
};

}  // namespace

namespace kernels_avx2 {

void resample(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up, int n_down,
              float* work) {
  resample_fast<avx2>(in, out, block_in, coef, n_tap, n_up, n_down, work);
}

void pcm_to_float(int n, const int16_t* src, float* dst, int stride) { pcm_to_float_lanes<avx2>(n, src, dst, stride); }

int float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  return float_to_pcm_lanes<avx2>(n, src, dst, stride);
}


void run_stage(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count, float* out) {
  run_polyphase<vector_row<avx2>>(stage, in, in_first, j0, count, out);
}

void run_stage_double(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0, int count,
                      double* out) {
  run_polyphase<vector_row<avx2_double>>(stage, in, in_first, j0, count, out);
}

void convolve_pair(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                   float* scratch) {
  convolve_fft_pair<avx2>(stage, in, in_first, pair, out, scratch);
}

}  // namespace kernels_avx2
}  // namespace tavori
