// Measures a resampler against the quality contract with pure tones: a Kaiser-windowed
// single-bin DFT for the level at any frequency, a least-squares fit of a tone of known
// frequency for the gain, the delay and the residual, the frequencies where a tone's
// aliases and images can land, and a table of rate pairs and tones walked over any
// resampler given as a callable. Everything is computed in double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace test_support {

// A resampler under test: mono float32 in at in_rate, its output at out_rate.
using mono_resampler =
    std::function<std::vector<float>(int64_t in_rate, int64_t out_rate, std::span<const float> mono_in)>;
// The same for a resampler of float64 samples, whose tones are not rounded to float32.
using mono_resampler_in_double =
    std::function<std::vector<double>(int64_t in_rate, int64_t out_rate, std::span<const double> mono_in)>;

// amplitude·sin(2π·frequency·n/rate + phase) for n = 0 … frames−1, in double, rounded to
// float32; and the same not rounded.
std::vector<float> make_tone(double frequency, double rate, size_t frames, double amplitude, double phase);
std::vector<double> make_tone_in_double(double frequency, double rate, size_t frames, double amplitude, double phase);

// The span of a signal analysed: frames [first, first + length). Phases are counted from
// frame 0 of the whole signal, not from `first`.
struct analysis_span {
  size_t first;
  size_t length;
};

// The Kaiser window's β for the DFT: sidelobes near −300 dB, main lobe ±10.2 bins.
inline constexpr double analysis_window_beta = 32.0;
inline constexpr double analysis_lobe_bins = 10.2;

// The level of the component at `frequency` (Hz, at `rate`) over the span, in dB re a
// unit-amplitude tone, by a Kaiser-windowed (β = 32) single-bin DFT. Any frequency, not
// only a bin's; a component within the main lobe of another is read together with it.
double tone_level_db(std::span<const double> signal, analysis_span span, double frequency, double rate);

// The least-squares fit of amplitude·sin(2π·frequency·j/rate + phase) to signal[span].
struct tone_fit {
  double amplitude;
  double phase;                    // radians, at frame 0
  std::vector<double> residual;    // the signal less the fitted tone, over the span only
  double residual_db;              // the residual's RMS re the fitted tone's RMS
};
tone_fit fit_tone(std::span<const double> signal, analysis_span span, double frequency, double rate);

// Output frame j is meant to be the input at input time j·in/out. For a fitted output tone
// and the input tone's phase, the delay of the output in output frames (positive: late),
// taken within half a period of zero.
double tone_delay_frames(const tone_fit& fit, double input_phase, double frequency, double out_rate);

// The frequencies in the output band [0, out_rate/2] where a tone at `frequency` in the
// input can appear other than as itself: |±frequency + k·in_rate| folded about multiples of
// out_rate. Every distinct one when there are at most 1,024 (k·in_rate mod out_rate takes
// out_rate/gcd values); otherwise those with |k| ≤ max_k. The tone itself is left out when
// it lies in the output band, and so is any alias that falls on it exactly.
std::vector<double> predicted_alias_frequencies(double frequency, int64_t in_rate, int64_t out_rate, int max_k = 64);

// What the contract demands.
struct quality_contract {
  double alias_db = -126;      // every alias and image, re the input tone
  double flatness_db = 0.01;   // |gain| up to passband_edge of the lower Nyquist frequency
  double passband_edge = 0.913;
  double stopband_db = -126;   // a tone above the lower Nyquist frequency, wherever it lands
  double residual_db = -120;   // passband tones
  double alignment_frames = 0.001;
  bool check_alignment = true;
};

enum class tone_band { passband, transition, stopband };

// One tone of one rate pair, as measured.
struct tone_measurement {
  int64_t in_rate, out_rate;
  double frequency;
  tone_band band;
  size_t analysed_frames;
  double gain_db;           // passband and transition tones, NaN for the others
  double delay_frames;      // passband tones, NaN for the others
  double residual_db;       // passband tones, NaN for the others
  double worst_alias_db;    // the highest of every predicted alias or image, re the input tone
  double worst_alias_frequency;
  std::vector<std::string> failures;  // each broken clause of the contract, in words
};

// The table's rate pairs: 44100↔48000, 48000→16000, 44100→16000, 96000→44100,
// 88200→44100, 8000↔16000, 11025→8000, 16001→16000, 44100→16001, 1→256, 256→1.
struct contract_rate_pair {
  int64_t in_rate, out_rate;
};
std::vector<contract_rate_pair> contract_rate_pairs();

// The tones for a pair: 20 Hz (a hundredth of the lower Nyquist frequency where that is
// lower); 0.5 and 0.913 of the lower Nyquist frequency; the lower Nyquist frequency ×
// 1.001, 1.01, 1.1 and 1.5 where the input holds them; 0.999 of the input's Nyquist
// frequency.
std::vector<double> contract_tones(int64_t in_rate, int64_t out_rate);

// Runs each tone of the pair through the resampler and measures it against the contract.
std::vector<tone_measurement> measure_rate_pair(const mono_resampler& resample, contract_rate_pair pair,
                                                const quality_contract& contract = {});

std::vector<tone_measurement> measure_rate_pair_in_double(const mono_resampler_in_double& resample,
                                                          contract_rate_pair pair, const quality_contract& contract);

// The whole table.
std::vector<tone_measurement> measure_quality_contract(const mono_resampler& resample,
                                                       const quality_contract& contract = {});
std::vector<tone_measurement> measure_quality_contract_in_double(const mono_resampler_in_double& resample,
                                                                 const quality_contract& contract);

// One line per measurement, for a test's log.
std::string describe(const tone_measurement& measurement);

}  // namespace test_support
