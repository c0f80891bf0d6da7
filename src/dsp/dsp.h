// Signal processing: the conversion plan, the Kaiser-windowed sinc lowpass, the block
// resampler and the moves between 16-bit samples and single precision.
#pragma once

#include <cstdint>

namespace tavori {

inline constexpr int max_taps = 256;
inline constexpr int max_block_frames = 512;
// A channel's work buffer: the last max_taps stuffed values, then one zero-stuffed block.
inline constexpr int work_capacity = max_taps + max_block_frames;

struct rate_factors {
  int n_up;
  int n_down;
  int32_t out_rate;
};

struct conversion_plan {
  int n_up;
  int n_down;
  int32_t out_rate;
  int block_in;   // input frames per block
  int block_out;  // output frames per block
  int n_skip;     // frames of the resampled stream dropped at the start: the filter's delay
  int32_t n_block;  // whole input blocks
  int32_t n_tail;   // output frames owed to the input frames after the last whole block
};

conversion_plan plan_blocks(const rate_factors& factors, int n_tap, int64_t samples);

// Frames the output holds: n_block × block_out + n_tail.
int64_t output_frames(const conversion_plan& plan);

// Fills coef[0 .. n_tap-1] with a lowpass at rolloff/(2K) of the up-sampled rate, K the larger
// factor, that is at rolloff times the lower of the two Nyquist frequencies, under a Kaiser
// window of shape `beta` (0 to 50). The defaults are the command line's fixed filter. Below
// a rolloff of 4K / (n_tap + 1), a cutoff too low for the taps to resolve, the coefficients
// are scaled to sum to 1, so that the passband keeps its level; rolloff 1 never is.
void design_filter(int n_tap, int n_up, int n_down, float* coef, double rolloff = 1.0, double beta = 6.0);

// One block of one channel: block_in values in, block_in × n_up / n_down values out.
// `work` (work_capacity values, zero before the channel's first block) carries the
// channel's history from block to block.
void resample_block(const float* in, float* out, int block_in, const float* coef, int n_tap,
                    int n_up, int n_down, float* work);

// resample_block_fast takes up to this many stuffed values (block_in × n_up) in one call;
// running several blocks in one call gives the values that one call per block gives.
inline constexpr int max_fast_stuffed = 16 * max_block_frames;
inline constexpr int fast_work_capacity = max_taps + max_fast_stuffed;

// The same as resample_block, bit for bit, for values whose sums cannot overflow (every
// 16-bit sample, every float within ±2^64), and
// faster, on the best instruction set of the processor it runs on. `work` holds
// fast_work_capacity values; work[0 … n_tap − 1] is the channel's history exactly as
// resample_block keeps it (the last n_tap stuffed values, zeros between the real ones when
// n_up > 1), so a caller may also set it itself. The rest of `work` is scratch. Safe to call
// from several threads at once with their own in, out and work; coef is only read. Uses
// some 60 KiB of stack and nothing else.
void resample_block_fast(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up,
                         int n_down, float* work);

// dst[i] = src[i × stride], exactly.
void pcm_to_float(int n, const int16_t* src, float* dst, int stride);
// dst[i × stride] = src[i] rounded half away from zero, saturated to the 16-bit range; the
// other samples of each frame are left as they are. Returns how many values were saturated
// (those whose rounded value lies outside −32768 … 32767).
int float_to_pcm(int n, const float* src, int16_t* dst, int stride);

// The same for 32-bit samples, at the same scale (a sample's value is its float's): in,
// rounded to the nearest float; out, rounded half away from zero and saturated to the 32-bit
// range, the saturated ones counted. One value at a time, the same on every kernel row.
void int32_to_float(int n, const int32_t* src, float* dst, int stride);
int float_to_int32(int n, const float* src, int32_t* dst, int stride);
// From double (the presets that compute in double), at the same scale: rounded half away from
// zero and saturated to the 16- or 32-bit range, the saturated ones counted. Exact: no
// value is rounded twice.
int double_to_pcm(int n, const double* src, int16_t* dst, int stride);
int double_to_int32(int n, const double* src, int32_t* dst, int stride);

}  // namespace tavori
