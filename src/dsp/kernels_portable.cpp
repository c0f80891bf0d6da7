// The resampler and the sample conversions in four-lane vectors of the compiler's own
// (SSE2 on x86-64, NEON on ARM): what every processor runs, built for the baseline.
#include "fast_kernel.h"
#include "fft_convolution.h"
#include "polyphase_loop.h"
#include "sample_conversion.h"
#include "transposed_resampler.h"

namespace tavori {
namespace {

struct portable : sixteen_register_groups {
  using scalar = float;
  static constexpr int width = 4;
  typedef float vec __attribute__((vector_size(16)));
  typedef int16_t shorts __attribute__((vector_size(8)));
  typedef int32_t ints __attribute__((vector_size(16)));
  typedef uint32_t uints __attribute__((vector_size(16)));
  typedef float floats __attribute__((vector_size(16)));

  [[gnu::always_inline]] static vec zero() { return vec{}; }
  [[gnu::always_inline]] static vec load(const float* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  [[gnu::always_inline]] static vec loadu(const float* p) { return load(p); }
  [[gnu::always_inline]] static void store(float* p, vec v) { std::memcpy(p, &v, sizeof v); }
  [[gnu::always_inline]] static void storeu(float* p, vec v) { store(p, v); }
  [[gnu::always_inline]] static vec broadcast(float c) { return vec{c, c, c, c}; }
  [[gnu::always_inline]] static vec mul(vec a, vec b) { return a * b; }
  [[gnu::always_inline]] static vec add(vec a, vec b) { return a + b; }
  // The sixteen lanes of a sum (four vectors) added in the order of add_lanes: l + (l + 8),
  // then l + (l + 4), l + (l + 2), l + (l + 1).
  [[gnu::always_inline]] static float add_lanes(const vec (&sum)[4]) {
    const vec four = (sum[0] + sum[2]) + (sum[1] + sum[3]);
    const vec two = four + __builtin_shufflevector(four, four, 2, 3, 2, 3);
    return two[0] + two[1];
  }

  static void store_part(float* p, vec v, int count) {
    for (int i = 0; i < count; ++i) p[i] = v[i];
  }

  // out[j] = lanes 1 … 3 of in[j] in lanes 0 … 2, and lane j of `last` in lane 3.
  [[gnu::always_inline]] static void shift_rows(const float* in, vec last, float* out, int count) {
    for (int j = 0; j < count; ++j) store(out + j * width, __builtin_shufflevector(load(in + j * width), broadcast(last[j]), 1, 2, 3, 4));
  }

  [[gnu::always_inline]] static void transpose(vec (&r)[4]) {
    const vec t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const vec t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const vec t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const vec t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }

  // A value that is not a number comes out as `low`, as from the other variants.
  [[gnu::always_inline]] static floats clamp(floats v, float low, float high) {
    v = v >= low ? v : low;
    return v > high ? high : v;
  }

  static void count_clipped(uints& clipped, ints rounded) { generic_saturation<portable>::count_clipped(clipped, rounded); }
  static void store_mono(int16_t* dst, ints rounded) { generic_saturation<portable>::store_mono(dst, rounded); }
  static void store_every_other(int16_t* dst, ints rounded) { generic_saturation<portable>::store_every_other(dst, rounded); }
};

// Two lanes of double, for the stages that compute in double.
struct portable_double {
  using scalar = double;
  static constexpr int width = 2;
  typedef double vec __attribute__((vector_size(16)));

  [[gnu::always_inline]] static vec zero() { return vec{}; }
  [[gnu::always_inline]] static vec load(const double* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  [[gnu::always_inline]] static vec loadu(const double* p) { return load(p); }
  [[gnu::always_inline]] static vec broadcast(double c) { return vec{c, c}; }
  [[gnu::always_inline]] static vec mul(vec a, vec b) { return a * b; }
  [[gnu::always_inline]] static vec add(vec a, vec b) { return a + b; }
  // The eight lanes of a sum (four vectors) in the order of add_lanes: l + (l + 4), then
  // l + (l + 2), l + (l + 1).
  [[gnu::always_inline]] static double add_lanes(const vec (&sum)[4]) {
    const vec two = (sum[0] + sum[2]) + (sum[1] + sum[3]);
    return two[0] + two[1];
  }
};

}  // namespace

namespace kernels_portable {

void resample(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up, int n_down,
              float* work) {
  resample_fast<portable>(in, out, block_in, coef, n_tap, n_up, n_down, work);
}

void pcm_to_float(int n, const int16_t* src, float* dst, int stride) {
  pcm_to_float_lanes<portable>(n, src, dst, stride);
}

int float_to_pcm(int n, const float* src, int16_t* dst, int stride) {
  return float_to_pcm_lanes<portable>(n, src, dst, stride);
}


void run_stage(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count, float* out) {
  run_polyphase<vector_row<portable>>(stage, in, in_first, j0, count, out);
}

void run_stage_double(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0, int count,
                      double* out) {
  run_polyphase<vector_row<portable_double>>(stage, in, in_first, j0, count, out);
}

void convolve_pair(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                   float* scratch) {
  convolve_fft_pair<portable>(stage, in, in_first, pair, out, scratch);
}

}  // namespace kernels_portable
}  // namespace tavori
