// The conversion of the presets as a list of polyphase stages, made once from the two rates
// and the preset: each stage's ratio, its filter and its table of coefficients. Read by the
// stage kernels and the stage chain; nothing in it depends on the processor, the kernel, the
// channels or the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavori {

struct fft_convolution;

// Products of a frame index and a rate pass 64 bits; GCC and Clang have 128.
__extension__ typedef __int128 int128;

// The lanes of every sum of products: lane l adds the products of taps l, l + 16, l + 32, …
// in ascending order, and the sixteen lanes are then added pairwise, l and l + 8, then l and
// l + 4, l + 2 and l + 1. Every kernel row keeps that order, so every row gives the same bits.
// Sums in double take eight lanes (taps l, l + 8, …; then l and l + 4, l + 2, l + 1), which
// fill the same registers.
inline constexpr int sum_lanes = 16;
template <class Value>
inline constexpr int sum_lanes_of = sizeof(Value) == sizeof(double) ? 8 : sum_lanes;

// One stage: output j is the band-limited input at input time j × down / up, that is
//   out[j] = Σ in[n − half + 1 + m] × h(φ + half − 1 − m),  m = 0 … taps − 1,
// with n = floor(j × down / up) and φ = (j × down mod up) / up, h the stage's lowpass.
struct polyphase_stage {
  int64_t up = 1;
  int64_t down = 1;
  int taps = 0;  // a multiple of sum_lanes
  int half = 0;  // taps / 2
  // Exact: `up` rows of taps, row r for φ = r / up. Interpolated in single precision:
  // 2 × phases + 1 rows, row i for φ = i / (2 × phases); an output's coefficients between
  // phases p and p + 1 are the quadratic through rows 2p, 2p + 1 and 2p + 2 in the fraction
  // of the phase step. Interpolated in double: phases + 3 rows, row i for φ = (i − 1) /
  // phases; between phases p and p + 1 the cubic through rows p … p + 3.
  bool interpolated = false;
  int phases = 0;  // of an interpolated table
  bool double_precision = false;  // coefficients and sums in double (coef_double), else float
  const float* coef = nullptr;  // 64-byte aligned, in `storage`
  const double* coef_double = nullptr;
  std::vector<float> storage;
  std::vector<double> storage_double;
  // Where fft_size > 0, the stage runs as FFT convolution (fft_convolution.h) of the same
  // table: transforms of fft_size points, short filters of fft_span taps from input phase
  // offset fft_d_min on, fft_block outputs an output phase and block.
  int fft_size = 0;
  int fft_span = 0;
  int fft_d_min = 0;
  int fft_block = 0;
  std::shared_ptr<const fft_convolution> fft;
  // The design, for the documentation and the tests: the edges in cycles per input sample.
  double passband_end = 0;
  double stopband_begin = 0;
  double beta = 0;

  size_t coefficient_count() const;
  size_t table_rows() const;

  template <class Value>
  const Value* coefficients() const {
    if constexpr (sizeof(Value) == sizeof(double)) {
      return coef_double;
    } else {
      return coef;
    }
  }
};

struct conversion_stages {
  int64_t up = 1;    // out_rate / gcd
  int64_t down = 1;  // in_rate / gcd
  std::vector<polyphase_stage> stages;  // none at equal rates: the input is the output
  bool double_precision = false;        // every stage computes in double
  size_t coefficient_bytes() const;  // the tables, and an FFT stage's spectra
  // Products of the filters per input frame and channel (an interpolated tap counts three;
  // an FFT stage counts half its real additions and multiplications, as a product is one of
  // each).
  double products_per_input() const;
};

// The largest table of coefficients of one conversion, in bytes: single precision's, and
// double's.
inline constexpr size_t max_coefficient_bytes = 512 * 1024;
inline constexpr size_t max_double_coefficient_bytes = 1024 * 1024;

// The presets that share this planner.
enum class preset_kind { medium, high, very_high };

size_t coefficient_budget(preset_kind kind);

// Plans kept for reuse, the last used first.
inline constexpr size_t plans_kept = 16;

// The stages of a preset for a ratio out/in = up/down already in lowest terms
// (1/256 ≤ up/down ≤ 256), designed once and kept while among the plans_kept last used.
std::shared_ptr<const conversion_stages> plan_preset(preset_kind kind, int64_t up, int64_t down);
std::shared_ptr<const conversion_stages> plan_high_quality(int64_t up, int64_t down);

// The same stages with their sizes and filters but no coefficients (coef null): what a
// plan would hold, without the time its design takes.
conversion_stages lay_out_preset(preset_kind kind, int64_t up, int64_t down);
conversion_stages lay_out_high_quality(int64_t up, int64_t down);

// The stage's lowpass: a Kaiser-windowed sinc of cutoff `cutoff` cycles per input sample,
// over |t| ≤ `width` input samples, gain 1 at DC.
double stage_prototype(double t, double cutoff, double width, double beta);

}  // namespace tavori
