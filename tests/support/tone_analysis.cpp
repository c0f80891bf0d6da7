// Tone measurements for the quality contract (see tone_analysis.h).
#include "tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>

namespace test_support {
namespace {

// Synthesises sine tones, passes them through a resampler given as a callable, and reads gain,
// delay, residual and alias levels back from its output. The public measuring functions differ in
// sample type and in walking one rate pair or the whole table, and they meet in measure_tone.
// There the order matters: the tone is fitted and subtracted first, and the predicted alias
// frequencies are then probed in what is left. Synthesis, fit and probe share phase_at, so their
// phases agree over long signals. The one piece of shared state is a window table kept per thread.
constexpr double two_pi = 2 * std::numbers::pi;
// The shortest analysis, and the length of the middle stretch used for aliases far from the tone.
// Doubling from here to longest_frames takes at most five steps.
constexpr size_t base_frames = size_t{1} << 15;
constexpr size_t longest_frames = size_t{1} << 20;
constexpr double input_amplitude = 0.5;
// The delay is this phase less the fitted one, so synthesis and tone_delay_frames must be given
// the same value.
constexpr double input_phase = 0.3;

// The phase 2π·frac(f·j/rate), reduced before the multiplication by 2π so that it stays
// exact to a few ulp of a turn however large j is.
double phase_at(double frequency, double rate, double frame) {
  // Dropping whole turns leaves a fraction in [0, 1), for negative frequencies too. 1000 Hz at
  // 48000 Hz, frame 60, is 1.25 cycles, which becomes 0.25 and so π/2.
  double cycles = frequency * frame / rate;
  return two_pi * (cycles - std::floor(cycles));
}

// Sums the power series of (x²/4)^k / (k!)², getting each term from the one before. The terms are
// never negative, so nothing cancels. For x = 32 they grow until k = 16 and then shrink; the loop
// ends once a term no longer matters to a double, or at 500.
double plain_bessel_i0(double x) {
  double quarter_square = x * x / 4, term = 1, sum = 1;
  for (int k = 1; k < 500 && term > sum * 1e-18; ++k) {
    term *= quarter_square / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Dividing by the value at the centre makes the peak 1. The position p divides by length − 1, so a
// length of at least 2 is expected; measure_tone asks for 2^15 or more.
std::vector<double> kaiser(size_t length) {
  std::vector<double> window(length);
  double denominator = plain_bessel_i0(analysis_window_beta);
  for (size_t n = 0; n < length; ++n) {
    double p = 2.0 * static_cast<double>(n) / static_cast<double>(length - 1) - 1.0;
    // The max keeps rounding near the two ends from handing sqrt a negative number, which would
    // put a NaN into the window and so into the sums over it.
    window[n] = plain_bessel_i0(analysis_window_beta * std::sqrt(std::max(0.0, 1 - p * p))) / denominator;
  }
  return window;
}

// The window costs a Bessel series per sample, so the last one is kept. The reference holds only
// until this thread asks for another length, which overwrites the same vector.
const std::vector<double>& cached_kaiser(size_t length) {
  thread_local std::vector<double> window;
  if (window.size() != length) window = kaiser(length);
  return window;
}

double db(double ratio) { return 20 * std::log10(ratio); }

// A real tone at −f looks the same as one at f, hence the fabs. At 44100 Hz, 30000 mirrors to
// 14100, while −50000 wraps to 5900 and stays there.
double fold(double frequency, double out_rate) {
  double folded = std::fmod(std::fabs(frequency), out_rate);
  return folded > out_rate / 2 ? out_rate - folded : folded;
}

}  // namespace

std::vector<float> make_tone(double frequency, double rate, size_t frames, double amplitude, double phase) {
  const std::vector<double> tone = make_tone_in_double(frequency, rate, frames, amplitude, phase);
  // With two iterators the braces pick the range constructor, which narrows the samples one by
  // one. Rounding happens once, after the tone is finished.
  return {tone.begin(), tone.end()};
}

std::vector<double> make_tone_in_double(double frequency, double rate, size_t frames, double amplitude, double phase) {
  // By rotation, set again from the exact phase every 256 frames: the error stays near
  // 1e-14 (some −280 dB), and a long tone costs no sine per frame.
  // (Plain doubles rather than std::complex, which the sanitizer build runs far slower.)
  std::vector<double> tone(frames);
  const double step_cos = std::cos(two_pi * frequency / rate), step_sin = std::sin(two_pi * frequency / rate);
  double re = 1, im = 0;
  for (size_t n = 0; n < frames; ++n) {
    // True at n = 0 as well, so the starting values of re and im are replaced before use and the
    // phase argument takes effect.
    if (n % 256 == 0) {
      double theta = phase_at(frequency, rate, static_cast<double>(n)) + phase;
      re = std::cos(theta);
      im = std::sin(theta);
    }
    tone[n] = amplitude * im;
    // The new cosine part waits in a temporary because the sine part on the next line still needs
    // the old one.
    double next_re = re * step_cos - im * step_sin;
    im = re * step_sin + im * step_cos;
    re = next_re;
  }
  return tone;
}

// The caller must keep the span inside the signal, since nothing is checked here. The window is
// indexed from the start of the span, the phase from the start of the signal.
double tone_level_db(std::span<const double> signal, analysis_span span, double frequency, double rate) {
  const std::vector<double>& window = cached_kaiser(span.length);
  // Σ w·x·e^{iθ} (the sign of θ does not change the magnitude), e^{iθ} by rotation, set
  // again from the exact phase every 512 frames.
  const double step_cos = std::cos(two_pi * frequency / rate), step_sin = std::sin(two_pi * frequency / rate);
  const double* x = signal.data() + span.first;
  double sum_re = 0, sum_im = 0, re = 1, im = 0;
  for (size_t n = 0; n < span.length; ++n) {
    if (n % 512 == 0) {
      double theta = phase_at(frequency, rate, static_cast<double>(span.first + n));
      re = std::cos(theta);
      im = std::sin(theta);
    }
    double weighted = window[n] * x[n];
    sum_re += weighted * re;
    sum_im += weighted * im;
    double next_re = re * step_cos - im * step_sin;
    im = re * step_sin + im * step_cos;
    re = next_re;
  }
  double weight = std::accumulate(window.begin(), window.end(), 0.0);
  // A sine of amplitude A correlates to A/2 times the sum of the window, so the factor 2 and the
  // division by weight bring a unit tone to 0 dB.
  return db(2 * std::hypot(sum_re, sum_im) / weight);
}

// The first pass gathers the sums of the 2×2 normal equations and keeps the sines and cosines; the
// second subtracts the solved tone using those same values.
tone_fit fit_tone(std::span<const double> signal, analysis_span span, double frequency, double rate) {
  std::vector<double> sines(span.length), cosines(span.length);
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t n = 0; n < span.length; ++n) {
    double theta = phase_at(frequency, rate, static_cast<double>(span.first + n));
    double s = std::sin(theta), c = std::cos(theta), y = signal[span.first + n];
    sines[n] = s;
    cosines[n] = c;
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += y * s;
    yc += y * c;
  }
  // y ≈ a·sin θ + b·cos θ = A·sin(θ + φ) with a = A cos φ, b = A sin φ.
  double determinant = ss * cc - sc * sc;
  // Cramer's rule. The determinant nears zero when sine and cosine are not independent over the
  // span, as at 0 Hz or exactly half the rate, and the fit then means nothing. measure_tone fits
  // only tones strictly between those.
  double a = (ys * cc - yc * sc) / determinant;
  double b = (yc * ss - ys * sc) / determinant;
  tone_fit fit{std::hypot(a, b), std::atan2(b, a), std::vector<double>(span.length), 0};
  double energy = 0;
  for (size_t n = 0; n < span.length; ++n) {
    // Index 0 of the residual is frame span.first of the signal. Later readers of the residual
    // must count from 0.
    fit.residual[n] = signal[span.first + n] - (a * sines[n] + b * cosines[n]);
    energy += fit.residual[n] * fit.residual[n];
  }
  // A sine's RMS is its amplitude over √2. A residual RMS of 1e-6 beside an amplitude of 0.5 gives
  // about −111 dB.
  fit.residual_db = db(std::sqrt(energy / static_cast<double>(span.length)) / (fit.amplitude / std::sqrt(2.0)));
  return fit;
}

double tone_delay_frames(const tone_fit& fit, double input_phase_radians, double frequency, double out_rate) {
  // The remainder lies in [−π, π], so a whole period of delay cannot be told from none. At 1000 Hz
  // and 48000 Hz the result stays within ±24 frames.
  double lag = std::remainder(input_phase_radians - fit.phase, two_pi);
  return lag / (two_pi * frequency / out_rate);
}

std::vector<double> predicted_alias_frequencies(double frequency, int64_t in_rate, int64_t out_rate, int max_k) {
  const double out = static_cast<double>(out_rate);
  const int64_t common = std::gcd(in_rate, out_rate);
  // For 44100 to 48000 the gcd is 300, so there are 160 residues and the offsets are 0, 300, …
  // 47700. Both signs are tried on each, hence 512 here for 1,024 candidates.
  const int64_t residues = out_rate / common;  // the distinct values of k·in mod out, as multiples of gcd
  std::vector<double> offsets;
  if (residues <= 512) {
    for (int64_t m = 0; m < residues; ++m) offsets.push_back(static_cast<double>(m * common));
  } else {
    // With the default max_k this gives 129 offsets. In the contract table just the two pairs with
    // 16001 come here.
    for (int64_t k = -max_k; k <= max_k; ++k) offsets.push_back(static_cast<double>(k * in_rate));
  }
  const double tolerance = 1e-9 * out;
  const bool tone_in_band = frequency <= out / 2;
  std::vector<double> found;
  for (double offset : offsets) {
    for (double sign : {1.0, -1.0}) {
      double alias = fold(sign * frequency + offset, out);
      // Without this the tone would be reported as its own alias. A tone above the output band is
      // not skipped, because the place it folds to is what has to be measured.
      if (tone_in_band && std::fabs(alias - frequency) < tolerance) continue;
      found.push_back(alias);
    }
  }
  // unique compares neighbours only, so the list must be sorted first; ascending order also keeps
  // y − x from being negative.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(), [&](double x, double y) { return y - x < tolerance; }),
              found.end());
  return found;
}

std::vector<contract_rate_pair> contract_rate_pairs() {
  return {{44100, 48000}, {48000, 44100}, {48000, 16000}, {44100, 16000}, {96000, 44100}, {88200, 44100},
          {8000, 16000},  {16000, 8000},  {11025, 8000},  {16001, 16000}, {44100, 16001}, {1, 256},
          {256, 1}};
}

// For 48000 to 16000 this gives 20, 4000, 7304, 8008, 8080, 8800, 12000 and 23976 Hz. When
// upsampling, the two Nyquist frequencies are equal, no factor above 1 fits, and four tones
// remain.
std::vector<double> contract_tones(int64_t in_rate, int64_t out_rate) {
  const double lower_nyquist = static_cast<double>(std::min(in_rate, out_rate)) / 2;
  const double input_nyquist = static_cast<double>(in_rate) / 2;
  std::vector<double> tones{std::min(20.0, lower_nyquist / 100), 0.5 * lower_nyquist, 0.913 * lower_nyquist};
  for (double factor : {1.001, 1.01, 1.1, 1.5}) {
    if (factor * lower_nyquist < input_nyquist) tones.push_back(factor * lower_nyquist);
  }
  tones.push_back(0.999 * input_nyquist);
  return tones;
}

namespace {

// `round_to_single`: the tone is rounded to float32 before it goes in, as a float32
// resampler takes it.
tone_measurement measure_tone(const mono_resampler_in_double& resample, contract_rate_pair pair, double frequency,
                              const quality_contract& contract, bool round_to_single) {
  const double in = static_cast<double>(pair.in_rate), out = static_cast<double>(pair.out_rate);
  const double lower_nyquist = std::min(in, out) / 2;
  // Values that are not measured stay NaN. The worst alias starts at −infinity so that the first
  // finite level replaces it; with no alias to probe it stays there and passes the limit.
  tone_measurement m{pair.in_rate, pair.out_rate, frequency, tone_band::passband, 0, NAN, NAN, NAN, -INFINITY, NAN, {}};
  // The 1e-9 Hz of slack keeps a tone placed on the passband edge from slipping into the
  // transition band through rounding.
  m.band = frequency <= contract.passband_edge * lower_nyquist + 1e-9 ? tone_band::passband
           : frequency < lower_nyquist                                 ? tone_band::transition
                                                                        : tone_band::stopband;
  const bool tone_in_output = m.band != tone_band::stopband;
  const std::vector<double> aliases = predicted_alias_frequencies(frequency, pair.in_rate, pair.out_rate);

  // Long enough for the main lobe to part the tone from its nearest alias.
  const double lobe_hz = analysis_lobe_bins * out / static_cast<double>(base_frames);
  // Stays infinite for a stopband tone or an empty alias list, and the analysis then keeps its
  // shortest length.
  double nearest = INFINITY;
  if (tone_in_output) {
    for (double alias : aliases) nearest = std::min(nearest, std::fabs(alias - frequency));
  }
  // From 16001 to 16000 a 20 Hz tone has an alias 1 Hz away. 15.3 bins are 1.87 Hz wide at 2^17
  // frames and 0.93 Hz at 2^18, so the doubling stops at 2^18.
  size_t frames = base_frames;
  while (frames < longest_frames && analysis_lobe_bins * 1.5 * out / static_cast<double>(frames) > nearest) frames *= 2;
  m.analysed_frames = frames;

  // A margin of 1,024 frames at the lower rate at each end keeps the filter's start and end out.
  const size_t margin = static_cast<size_t>(std::ceil(1024 * out / std::min(in, out)));
  // The output frames needed, carried back to the input rate, plus two spare. For 48000 to 16000
  // with 2^15 frames: 34816 × 3 + 2 = 104450.
  const size_t input_frames = static_cast<size_t>(std::ceil(static_cast<double>(frames + 2 * margin) * in / out)) + 2;
  std::vector<double> input = make_tone_in_double(frequency, in, input_frames, input_amplitude, input_phase);
  if (round_to_single) {
    for (double& value : input) value = static_cast<float>(value);
  }
  const std::vector<double> output = resample(pair.in_rate, pair.out_rate, input);
  // Must come before the fit and the probes, which index the output unchecked. A longer output is
  // accepted and its tail ignored.
  if (output.size() < frames + 2 * margin) {
    m.failures.push_back("output of " + std::to_string(output.size()) + " frames is short");
    return m;
  }
  const std::vector<double>& signal = output;
  const analysis_span span{margin, frames};

  std::vector<double> analysed;  // the output over the span, less the fitted tone where there is one
  if (tone_in_output) {
    tone_fit fit = fit_tone(signal, span, frequency, out);
    m.gain_db = db(fit.amplitude / input_amplitude);
    if (m.band == tone_band::passband) {
      m.delay_frames = tone_delay_frames(fit, input_phase, frequency, out);
      m.residual_db = fit.residual_db;
    }
    // Taken last, once the amplitude, phase and residual_db have been read. Without the tone in
    // it, its lobe cannot hide an alias close by.
    analysed = std::move(fit.residual);
  } else {
    analysed.assign(signal.begin() + static_cast<std::ptrdiff_t>(margin),
                    signal.begin() + static_cast<std::ptrdiff_t>(margin + frames));
  }
  // Aliases near the tone are read over the whole span, the rest over its middle 2^15.
  const analysis_span middle{(frames - base_frames) / 2, base_frames};
  for (double alias : aliases) {
    bool near = tone_in_output && std::fabs(alias - frequency) < 1.5 * lobe_hz;
    // Subtracting the −6.02 dB of the input amplitude makes the level relative to the input tone:
    // a reading of −130 dB counts as −123.98 dB and breaks a limit of −126.
    double level = tone_level_db(analysed, near ? analysis_span{0, frames} : middle, alias, out) - db(input_amplitude);
    if (level > m.worst_alias_db) {
      m.worst_alias_db = level;
      m.worst_alias_frequency = alias;
    }
  }

  char text[160];
  auto fail = [&](const char* format, double value) {
    std::snprintf(text, sizeof text, format, value);
    m.failures.emplace_back(text);
  };
  if (m.band == tone_band::passband) {
    // Written as a negated <= so that a NaN counts as a failure; a plain > would let it pass.
    if (!(std::fabs(m.gain_db) <= contract.flatness_db)) fail("gain %+.4f dB", m.gain_db);
    if (!(m.residual_db <= contract.residual_db)) fail("residual %.1f dB", m.residual_db);
    if (contract.check_alignment && !(std::fabs(m.delay_frames) <= contract.alignment_frames))
      fail("delay %+.4f frames", m.delay_frames);
  }
  // Transition tones are held to the alias limit alone, and their gain is reported without being
  // judged.
  double limit = m.band == tone_band::stopband ? contract.stopband_db : contract.alias_db;
  if (!(m.worst_alias_db <= limit)) fail("alias %.1f dB", m.worst_alias_db);
  return m;
}

}  // namespace

namespace {

// The returned callable refers to the argument and must not outlive it. The callers here use it
// within a single expression.
mono_resampler_in_double in_double(const mono_resampler& resample) {
  return [&resample](int64_t in_rate, int64_t out_rate, std::span<const double> in) {
    // measure_tone has already rounded these values to float32, so narrowing them again loses
    // nothing.
    const std::vector<float> single(in.begin(), in.end());
    const std::vector<float> out = resample(in_rate, out_rate, single);
    return std::vector<double>(out.begin(), out.end());
  };
}

std::vector<tone_measurement> measure_pair(const mono_resampler_in_double& resample, contract_rate_pair pair,
                                           const quality_contract& contract, bool round_to_single) {
  std::vector<tone_measurement> measurements;
  for (double frequency : contract_tones(pair.in_rate, pair.out_rate)) {
    measurements.push_back(measure_tone(resample, pair, frequency, contract, round_to_single));
  }
  return measurements;
}

std::vector<tone_measurement> measure_table(const mono_resampler_in_double& resample, const quality_contract& contract,
                                            bool round_to_single) {
  std::vector<tone_measurement> measurements;
  for (contract_rate_pair pair : contract_rate_pairs()) {
    for (tone_measurement& m : measure_pair(resample, pair, contract, round_to_single)) {
      measurements.push_back(std::move(m));
    }
  }
  return measurements;
}

}  // namespace

std::vector<tone_measurement> measure_rate_pair(const mono_resampler& resample, contract_rate_pair pair,
                                                const quality_contract& contract) {
  return measure_pair(in_double(resample), pair, contract, true);
}

std::vector<tone_measurement> measure_rate_pair_in_double(const mono_resampler_in_double& resample,
                                                          contract_rate_pair pair, const quality_contract& contract) {
  return measure_pair(resample, pair, contract, false);
}

std::vector<tone_measurement> measure_quality_contract(const mono_resampler& resample,
                                                       const quality_contract& contract) {
  return measure_table(in_double(resample), contract, true);
}

std::vector<tone_measurement> measure_quality_contract_in_double(const mono_resampler_in_double& resample,
                                                                 const quality_contract& contract) {
  return measure_table(resample, contract, false);
}

std::string describe(const tone_measurement& m) {
  // Indexed by the value of tone_band, so the order must follow its enumerators.
  static const char* const band_names[] = {"pass", "trans", "stop"};
  char text[320];
  std::snprintf(text, sizeof text,
                "%6lld -> %-6lld %12.4f Hz %-5s %7zu frames  gain %+8.4f dB  delay %+8.4f  residual %7.1f dB  "
                "worst alias %7.1f dB at %.2f Hz",
                static_cast<long long>(m.in_rate), static_cast<long long>(m.out_rate), m.frequency,
                band_names[static_cast<int>(m.band)], m.analysed_frames, m.gain_db, m.delay_frames, m.residual_db,
                m.worst_alias_db, m.worst_alias_frequency);
  // Failures are added to a string outside the fixed buffer, so snprintf's limit cannot cut them
  // off.
  std::string line = text;
  for (const std::string& failure : m.failures) line += "  FAIL: " + failure;
  return line;
}

}  // namespace test_support
