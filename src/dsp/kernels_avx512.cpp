// The resampler and the sample conversions for AVX-512 (F, BW, DQ, VL): sixteen lanes, 32
// registers. Built with those instructions enabled; run only where the processor has them.

// GCC 12 takes the placeholder operand of its own AVX-512 shuffles for an uninitialized
// variable (its bug 105593); the warning is about the header, not about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include "fast_kernel.h"
#include "polyphase_loop.h"
#include "sample_conversion.h"
#include "transposed_resampler.h"

namespace tavori {
namespace {

struct avx512 {
  using scalar = float;
  static constexpr int width = 16;
  using vec = __m512;
  typedef int16_t shorts __attribute__((vector_size(32)));
  typedef int32_t ints __attribute__((vector_size(64)));
  typedef uint32_t uints __attribute__((vector_size(64)));
  typedef float floats __attribute__((vector_size(64)));

  // Outputs per lane in a group. Equal rates and halving keep their window of rows in
  // registers (8 or 16 rows, 8 sums); quartering would need 32 rows and loads each row where
  // it is used, 16 sums wide. Up-sampling keeps 4 or 2 rows and 8 sums of 2 or 4 phases.
  static constexpr int group_1 = 8;
  static constexpr int group_2 = 8;
  static constexpr bool rotate_2 = true;
  static constexpr int group_4 = 16;
  static constexpr int group_up_2 = 4;
  static constexpr int group_up_4 = 2;
  static constexpr int largest_group = 16;  // rows of sums a group writes, at most

  [[gnu::always_inline]] static vec zero() { return _mm512_setzero_ps(); }
  [[gnu::always_inline]] static vec load(const float* p) { return _mm512_load_ps(p); }
  [[gnu::always_inline]] static vec loadu(const float* p) { return _mm512_loadu_ps(p); }
  [[gnu::always_inline]] static void store(float* p, vec v) { _mm512_store_ps(p, v); }
  [[gnu::always_inline]] static void storeu(float* p, vec v) { _mm512_storeu_ps(p, v); }
  [[gnu::always_inline]] static vec broadcast(float c) { return _mm512_set1_ps(c); }
  [[gnu::always_inline]] static vec mul(vec a, vec b) { return _mm512_mul_ps(a, b); }
  [[gnu::always_inline]] static vec add(vec a, vec b) { return _mm512_add_ps(a, b); }
  // The sixteen lanes of a sum added in the order of add_lanes: l + (l + 8), then
  // l + (l + 4), l + (l + 2), l + (l + 1).
  [[gnu::always_inline]] static float add_lanes(const vec (&sum)[1]) {
    const __m256 eight = _mm256_add_ps(_mm512_castps512_ps256(sum[0]), _mm512_extractf32x8_ps(sum[0], 1));
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
  }

  static void store_part(float* p, vec v, int count) {
    _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << count) - 1), v);
  }
  // out[j] = lanes 1 … 15 of in[j] in lanes 0 … 14, and lane j of `last` in lane 15.
  [[gnu::always_inline]] static void shift_rows(const float* in, vec last, float* out, int count) {
    __m512i index = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    const __m512i next = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    for (int j = 0; j < count; ++j) {
      store(out + j * width, _mm512_permutex2var_ps(load(in + j * width), index, last));
      index = _mm512_add_epi32(index, next);
    }
  }

  // Row j of the result is column j of the argument.
  [[gnu::always_inline]] static void transpose(vec (&r)[16]) {
    vec t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // u[4j + e]: rows 4j … 4j + 3 of column 4q + e in 128-bit lane q.
    for (int j = 0; j < 16; j += 4) {
      const __m512d a = _mm512_castps_pd(t[j]), b = _mm512_castps_pd(t[j + 1]);
      const __m512d c = _mm512_castps_pd(t[j + 2]), d = _mm512_castps_pd(t[j + 3]);
      u[j] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
      u[j + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
      u[j + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
      u[j + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    for (int e = 0; e < 4; ++e) {
      const vec x0 = _mm512_shuffle_f32x4(u[e], u[4 + e], 0x88);  // columns e, 8 + e of rows 0-7
      const vec x1 = _mm512_shuffle_f32x4(u[e], u[4 + e], 0xdd);  // columns 4 + e, 12 + e
      const vec y0 = _mm512_shuffle_f32x4(u[8 + e], u[12 + e], 0x88);
      const vec y1 = _mm512_shuffle_f32x4(u[8 + e], u[12 + e], 0xdd);
      r[e] = _mm512_shuffle_f32x4(x0, y0, 0x88);
      r[8 + e] = _mm512_shuffle_f32x4(x0, y0, 0xdd);
      r[4 + e] = _mm512_shuffle_f32x4(x1, y1, 0x88);
      r[12 + e] = _mm512_shuffle_f32x4(x1, y1, 0xdd);
    }
  }

  // max, then min: a value that is not a number comes out as `low`.
  [[gnu::always_inline]] static floats clamp(floats v, float low, float high) {
    return (floats)_mm512_min_ps(_mm512_max_ps((__m512)v, _mm512_set1_ps(low)), _mm512_set1_ps(high));
  }

  // The pack saturates; the count is of the lanes whose rounded + 32768 lies beyond 65535
  // as an unsigned number, that is, outside the 16-bit range.
  [[gnu::always_inline]] static void count_clipped(uints& clipped, ints rounded) {
    const __mmask16 beyond = _mm512_cmpgt_epu32_mask(_mm512_add_epi32((__m512i)rounded, _mm512_set1_epi32(32768)),
                                                     _mm512_set1_epi32(65535));
    clipped = (uints)_mm512_mask_sub_epi32((__m512i)clipped, beyond, (__m512i)clipped, _mm512_set1_epi32(-1));
  }
  [[gnu::always_inline]] static void store_mono(int16_t* dst, ints rounded) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_cvtsepi32_epi16((__m512i)rounded));
  }
  // The low halves of the saturated words are the even samples, which a masked store
  // writes, leaving the odd ones (the other channel) alone.
  [[gnu::always_inline]] static void store_every_other(int16_t* dst, ints rounded) {
    const __m512i words = _mm512_min_epi32(_mm512_max_epi32((__m512i)rounded, _mm512_set1_epi32(-32768)),
                                           _mm512_set1_epi32(32767));
    _mm512_mask_storeu_epi16(dst, 0x55555555u, words);
  }
};

// Eight lanes of double, for the stages that compute in double.
struct avx512_double {
  using scalar = double;
  static constexpr int width = 8;
  using vec = __m512d;

  [[gnu::always_inline]] static vec zero() { return _mm512_setzero_pd(); }
  [[gnu::always_inline]] static vec load(const double* p) { return _mm512_load_pd(p); }
  [[gnu::always_inline]] static vec loadu(const double* p) { return _mm512_loadu_pd(p); }
  [[gnu::always_inline]] static vec broadcast(double c) { return _mm512_set1_pd(c); }
  [[gnu::always_inline]] static vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
  [[gnu::always_inline]] static vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
  // The eight lanes of a sum in the order of add_lanes: l + (l + 4), then l + (l + 2),
  // l + (l + 1).
  [[gnu::always_inline]] static double add_lanes(const vec (&sum)[1]) {
    const __m256d four = _mm256_add_pd(_mm512_castpd512_pd256(sum[0]), _mm512_extractf64x4_pd(sum[0], 1));
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
    return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
  }
};

}  // namespace

namespace kernels_avx512 {

void resample(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up, int n_down,
              float* work) {
  resample_fast<avx512>(in, out, block_in, coef, n_tap, n_up, n_down, work);
}

void pcm_to_float(int n, const int16_t* src, float* dst, int stride) {
  pcm_to_float_lanes<avx512>(n, src, dst, stride);
}

int float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  return float_to_pcm_lanes<avx512>(n, src, dst, stride);
}


void run_stage(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count, float* out) {
  run_polyphase<vector_row<avx512>>(stage, in, in_first, j0, count, out);
}

void run_stage_double(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0, int count,
                      double* out) {
  run_polyphase<vector_row<avx512_double>>(stage, in, in_first, j0, count, out);
}

}  // namespace kernels_avx512
}  // namespace tavori
