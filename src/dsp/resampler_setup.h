// What a resampler's settings decide, checked once: shared by the stream and the one-shot.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "conversion_stages.h"
#include "dsp.h"
#include "fast_kernel.h"
#include "tavori/resampler.h"

namespace tavori {

struct resampler_setup {
  int channels;
  int n_tap;
  conversion_plan plan;  // the factors, the block sizes and n_skip; its counts are unused
  const dsp_variant* kernel;
  bool straightforward;  // the plain loop: one plan block a call, on one thread
  alignas(64) float coef[max_taps];
};

// Throws setting_error, naming the setting, when one is out of range. For
// quality::classic only.
resampler_setup make_setup(const resampler_settings& settings);

// What the settings of a preset decide: its stages, the kernel and the channels.
struct preset_setup {
  int channels = 1;
  std::shared_ptr<const conversion_stages> plan;
  const dsp_variant* kernel = nullptr;
  bool straightforward = false;  // the plain loop, on one thread
};

// Throws setting_error, naming the setting, when one is out of range. For every
// quality but classic.
preset_setup make_preset_setup(const resampler_settings& settings);

// floor(in_frames × up / down + 1/2), exact for any count up to 2^62; throws when that
// passes what 64 bits hold.
int64_t preset_output_frames(const conversion_stages& plan, int64_t in_frames);

// Input frames of one kernel call at most, a whole number of plan blocks: the straightforward
// loop takes one block, the fast kernels as many as their stuffed input holds.
inline int call_frames(const resampler_setup& setup) {
  static_assert(max_fast_stuffed / 4 % max_block_frames == 0);
  return setup.straightforward ? setup.plan.block_in : max_fast_stuffed / setup.plan.n_up;
}
// A channel's work buffer, in floats, for that kernel.
inline size_t work_floats(const resampler_setup& setup) {
  return setup.straightforward ? work_capacity : fast_work_capacity;
}

// One channel of interleaved samples of any type to single precision, and back (rounded and
// saturated for the integer types, which the return counts), through the kernel.
inline void samples_to_float(const dsp_variant&, int n, const float* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[i] = src[static_cast<size_t>(i) * static_cast<size_t>(stride)];
}
inline void samples_to_float(const dsp_variant& kernel, int n, const int16_t* src, float* dst, int stride) {
  kernel.pcm_to_float(n, src, dst, stride);
}
inline void samples_to_float(const dsp_variant&, int n, const int32_t* src, float* dst, int stride) {
  int32_to_float(n, src, dst, stride);
}
// Double is narrowed to the nearest float on the way in and widened on the way out.
inline void samples_to_float(const dsp_variant&, int n, const double* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[static_cast<size_t>(i) * static_cast<size_t>(stride)]);
}
inline int float_to_samples(const dsp_variant&, int n, const float* src, double* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[static_cast<size_t>(i) * static_cast<size_t>(stride)] = src[i];
  return 0;
}
inline int float_to_samples(const dsp_variant&, int n, const float* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[static_cast<size_t>(i) * static_cast<size_t>(stride)] = src[i];
  return 0;
}
inline int float_to_samples(const dsp_variant& kernel, int n, const float* src, int16_t* dst, int stride) {
  return kernel.float_to_pcm(n, src, dst, stride);
}
inline int float_to_samples(const dsp_variant&, int n, const float* src, int32_t* dst, int stride) {
  return float_to_int32(n, src, dst, stride);
}

// The values of a stage chain in double to samples of any type: to float rounded to the
// nearest, to the integer types rounded half away from zero and saturated (counted).
inline int double_to_samples(int n, const double* src, double* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[static_cast<size_t>(i) * static_cast<size_t>(stride)] = src[i];
  return 0;
}
inline int double_to_samples(int n, const double* src, float* dst, int stride) {
  for (int i = 0; i < n; ++i) dst[static_cast<size_t>(i) * static_cast<size_t>(stride)] = static_cast<float>(src[i]);
  return 0;
}
inline int double_to_samples(int n, const double* src, int16_t* dst, int stride) {
  return double_to_pcm(n, src, dst, stride);
}
inline int double_to_samples(int n, const double* src, int32_t* dst, int stride) {
  return double_to_int32(n, src, dst, stride);
}
// A chain's values, float or double, to samples.
template <class Sample>
inline int values_to_samples(const dsp_variant& kernel, int n, const float* src, Sample* dst, int stride) {
  return float_to_samples(kernel, n, src, dst, stride);
}
template <class Sample>
inline int values_to_samples(const dsp_variant&, int n, const double* src, Sample* dst, int stride) {
  return double_to_samples(n, src, dst, stride);
}

// Throws part_frame_error unless `values` is a whole number of frames.
void require_whole_frames(size_t values, int channels);
// Throws output_buffer_too_small unless `values` hold `frames` frames; the message says the
// call's frames, or with `whole_output` the one-shot's whole length.
void require_output_room(size_t values, int channels, int64_t frames, bool whole_output);

// floor(in_frames × n_up / n_down + 1/2), the command line's output length.
int64_t output_length(const conversion_plan& plan, int64_t in_frames);

// The largest magnitude the float path takes, 2^64, and its bits. Far above any sound, and
// low enough that no sum of products overflows: 256 taps of gain at most 4 on it stay below
// 2^75, so every kernel gives the straightforward loop's bits for every value it takes.
inline constexpr float max_input_value = 18446744073709551616.0f;
inline constexpr uint32_t max_input_bits = 0x5f800000;
static_assert(std::bit_cast<uint32_t>(max_input_value) == max_input_bits);

// Whether every value is finite and within ±max_input_value.
bool all_in_range(const float* values, size_t count);
bool all_in_range(const double* values, size_t count);
// Throws input_value_error, with the first value out of range, unless all_in_range.
void require_in_range(const float* values, size_t count);
void require_in_range(const double* values, size_t count);
// Whether a sample type's values need that check: the floating ones.
template <class Sample>
inline constexpr bool checks_range = std::is_floating_point_v<Sample>;

}  // namespace tavori
