// The kernel table: one row for each instruction set built in, and the straightforward loop.
#include "fast_kernel.h"

#include <iterator>

#include "dsp.h"
#include "dsp_parts.h"

namespace tavori {
namespace {

#if defined(__x86_64__)
// The AVX-512 kernel file is built with F, BW, DQ and VL; the AVX2 one with AVX2. The AVX-512
// row takes AVX2's FFT stage: its short loops (the transform's last steps) do not fill
// sixteen lanes, and on an AMD EPYC of family 25 it ran 15 to 20 % slower in 512 bits.
bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif
bool runs_anywhere() { return true; }

// The one place where an instruction set is chosen. The last row is the plain loop that the
// others are proved against; it is never the first usable one.
constexpr dsp_variant variants[] = {
#if defined(__x86_64__)
    {"avx512", has_avx512, kernels_avx512::resample, kernels_avx512::pcm_to_float, kernels_avx512::float_to_pcm,
     kernels_avx512::run_stage, kernels_avx512::run_stage_double, kernels_avx2::convolve_pair},
    {"avx2", has_avx2, kernels_avx2::resample, kernels_avx2::pcm_to_float, kernels_avx2::float_to_pcm, kernels_avx2::run_stage,
     kernels_avx2::run_stage_double, kernels_avx2::convolve_pair},
    {"sse2", runs_anywhere, kernels_portable::resample, kernels_portable::pcm_to_float, kernels_portable::float_to_pcm,
     kernels_portable::run_stage, kernels_portable::run_stage_double, kernels_portable::convolve_pair},
#else
    {"portable", runs_anywhere, kernels_portable::resample, kernels_portable::pcm_to_float,
     kernels_portable::float_to_pcm, kernels_portable::run_stage, kernels_portable::run_stage_double,
     kernels_portable::convolve_pair},
#endif
    {"straightforward", runs_anywhere, resample_block, pcm_to_float_straightforward, float_to_pcm_straightforward,
     run_stage_straightforward, run_stage_double_straightforward, convolve_pair_straightforward},
};

}  // namespace

std::span<const dsp_variant> dsp_variants() { return variants; }

const dsp_variant* find_dsp_variant(std::string_view name) {
  for (const dsp_variant& v : variants) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

const dsp_variant& chosen_dsp_variant() {
  static const dsp_variant& chosen = [] () -> const dsp_variant& {
    for (const dsp_variant& v : variants) {
      if (v.usable()) return v;
    }
    return variants[std::size(variants) - 1];
  }();
  return chosen;
}

void resample_block_fast(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up,
                         int n_down, float* work) {
  chosen_dsp_variant().resample(in, out, block_in, coef, n_tap, n_up, n_down, work);
}

}  // namespace tavori
