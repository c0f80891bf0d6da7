// The instruction-set variants of the resampler and the sample conversions, open to the
// tests and the benchmark. Each variant is a complete set with the contracts of
// resample_block_fast, pcm_to_float and float_to_pcm; the library uses the first one in
// dsp_variants() that the processor runs, unless a resampler's settings name another. The
// last row, "straightforward", is resample_block and the conversions one value at a time,
// under the same contracts (resample_block uses the work buffer past the history as its
// block, which the others keep as scratch).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavori {

using resample_fn = void (*)(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up,
                             int n_down, float* work);
using pcm_to_float_fn = void (*)(int n, const int16_t* src, float* dst, int stride);
using float_to_pcm_fn = int (*)(int n, const float* src, int16_t* dst, int stride);
struct polyphase_stage;
// Outputs j0 … j0 + count − 1 of one stage of the presets for one channel, `in` holding the
// stage's input from frame `in_first` on (polyphase_loop.h).
using stage_fn = void (*)(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,
                          float* out);
// The same for a stage that computes in double.
using stage_double_fn = void (*)(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0,
                                 int count, double* out);

// Block pair `pair` of an FFT stage for one channel (fft_convolution.h).
using fft_pair_fn = void (*)(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                             float* scratch);

struct dsp_variant {
  const char* name;
  bool (*usable)();  // whether this processor has the instructions
  resample_fn resample;
  pcm_to_float_fn pcm_to_float;
  float_to_pcm_fn float_to_pcm;
  stage_fn run_stage;
  stage_double_fn run_stage_double;
  fft_pair_fn convolve_pair;
};

// Every variant built into the library, best first; the last one runs anywhere.
std::span<const dsp_variant> dsp_variants();

// The variant of that name, or none.
const dsp_variant* find_dsp_variant(std::string_view name);

// The variant in use: the first usable one, chosen once.
const dsp_variant& chosen_dsp_variant();

// The variants' entry points, one namespace per kernel file.
#define TAVORI_DECLARE_VARIANT(ns)                                                                                 \
  namespace ns {                                                                                                   \
  void resample(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up, int n_down,   \
                float* work);                                                                                      \
  void pcm_to_float(int n, const int16_t* src, float* dst, int stride);                                          \
  int float_to_pcm(int n, const float* src, int16_t* dst, int stride);                                           \
  void run_stage(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,          \
                 float* out);                                                                                      \
  void run_stage_double(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0, int count,  \
                        double* out);                                                                              \
  }
#if defined(__x86_64__)
TAVORI_DECLARE_VARIANT(kernels_avx512)
TAVORI_DECLARE_VARIANT(kernels_avx2)
#endif
TAVORI_DECLARE_VARIANT(kernels_portable)
#undef TAVORI_DECLARE_VARIANT
#if defined(__x86_64__)
namespace kernels_avx2 {
void convolve_pair(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                   float* scratch);
}
#endif
namespace kernels_portable {
void convolve_pair(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                   float* scratch);
}
// The straightforward row of the presets' stages: one product and one addition at a time.
void run_stage_straightforward(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,
                               float* out);
void run_stage_double_straightforward(const polyphase_stage& stage, const double* in, int64_t in_first, int64_t j0,
                                      int count, double* out);
// The FFT stage's loops one value at a time (that file is built without vectorization).
void convolve_pair_straightforward(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair,
                                   float* out, float* scratch);

}  // namespace tavori
