// The quality harness itself, on synthetic signals whose content is known, and read over
// libsoxr's HQ recipe as a peer whose measured figures are published: what the harness
// reports there is the evidence that it reads right.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <soxr.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "tone_analysis.h"

namespace {

using test_support::analysis_span;

std::vector<double> as_double(const std::vector<float>& samples) { return {samples.begin(), samples.end()}; }

// A tone with a second component at a known level and frequency, rounded to float32 like
// a resampler's output.
std::vector<double> tone_with_component(double rate, size_t frames, double tone_hz, double component_hz,
                                        double component_db) {
  std::vector<float> tone = test_support::make_tone(tone_hz, rate, frames, 0.5, 0.3);
  std::vector<float> component =
      test_support::make_tone(component_hz, rate, frames, 0.5 * std::pow(10.0, component_db / 20), 1.1);
  std::vector<double> sum(frames);
  for (size_t n = 0; n < frames; ++n) {
    sum[n] = static_cast<double>(static_cast<float>(static_cast<double>(tone[n]) + static_cast<double>(component[n])));
  }
  return sum;
}

TEST(ToneAnalysis, ReadsAComponentAt130DbBelowTheTone) {
  const double rate = 48000;
  const analysis_span span{4096, size_t{1} << 15};
  struct component {
    double tone_hz, component_hz;
  };
  for (component c : {component{1000, 3920}, component{21912, 22001.5}, component{20, 23990}, component{12000, 12040}}) {
    SCOPED_TRACE(testing::Message() << c.tone_hz << " Hz and " << c.component_hz << " Hz");
    std::vector<double> signal = tone_with_component(rate, span.first * 2 + span.length, c.tone_hz, c.component_hz, -130);
    // Directly, and after the fitted tone is taken out.
    double direct = test_support::tone_level_db(signal, span, c.component_hz, rate) - 20 * std::log10(0.5);
    test_support::tone_fit fit = test_support::fit_tone(signal, span, c.tone_hz, rate);
    double residual = test_support::tone_level_db(fit.residual, {0, span.length}, c.component_hz, rate) -
                      20 * std::log10(0.5);
    EXPECT_NEAR(direct, -130, 0.5);
    EXPECT_NEAR(residual, -130, 0.5);
    EXPECT_NEAR(20 * std::log10(fit.amplitude / 0.5), 0, 1e-6);
    // The residual holds the component (−133 dB re the tone's RMS) and float rounding.
    EXPECT_NEAR(fit.residual_db, -130, 1.0);
    // And the unit-amplitude tone itself reads 0 dB.
    EXPECT_NEAR(test_support::tone_level_db(signal, span, c.tone_hz, rate) - 20 * std::log10(0.5), 0, 1e-6);
  }
}

TEST(ToneAnalysis, FitsTheDelayOfAToneToATenThousandthOfAFrame) {
  const double rate = 16000;
  const analysis_span span{1000, size_t{1} << 15};
  // Delays within half the period of the highest tone (2.19 frames), where a delay is told
  // apart from one a period away.
  for (double tone_hz : {20.0, 4000.0, 7304.0}) {
    for (double delay : {0.0, 0.3217, -0.0429, 1.0937}) {
      double omega = 2 * std::numbers::pi * tone_hz / rate;
      std::vector<float> delayed = test_support::make_tone(tone_hz, rate, span.first * 2 + span.length, 0.5,
                                                           0.3 - omega * delay);
      test_support::tone_fit fit = test_support::fit_tone(as_double(delayed), span, tone_hz, rate);
      EXPECT_NEAR(test_support::tone_delay_frames(fit, 0.3, tone_hz, rate), delay, 1e-4) << tone_hz << " Hz";
      EXPECT_LT(fit.residual_db, -140) << tone_hz << " Hz";
    }
  }
}

TEST(ToneAnalysis, PredictsWhereAliasesAndImagesLand) {
  auto holds = [](const std::vector<double>& list, double frequency) {
    for (double f : list)
      if (std::fabs(f - frequency) < 1e-6) return true;
    return false;
  };
  // 20 Hz at 44100 → 48000: the first images at 44100 ± 20 fold to 3920 and 3880.
  std::vector<double> up = test_support::predicted_alias_frequencies(20, 44100, 48000);
  EXPECT_TRUE(holds(up, 3920) && holds(up, 3880));
  EXPECT_FALSE(holds(up, 20));
  // 20 + 300m and −20 + 300m for every m below 160 (300 is the gcd): folding maps each
  // family onto the other, and one of them is the tone.
  EXPECT_EQ(up.size(), 159u);
  // 8800 Hz at 48000 → 16000 lands at 7200 and nowhere else.
  EXPECT_EQ(test_support::predicted_alias_frequencies(8800, 48000, 16000), std::vector<double>{7200});
  // 11025 Hz at 88200 → 44100: its only image folds onto the tone itself.
  EXPECT_TRUE(test_support::predicted_alias_frequencies(11025, 88200, 44100).empty());
  // 3996 Hz at 8000 → 16000: its image at 8000 − 3996.
  EXPECT_EQ(test_support::predicted_alias_frequencies(3996, 8000, 16000), std::vector<double>{4004});
  // 16001 → 16000 has 16000 residues: only |k| ≤ 64 are taken, folded.
  std::vector<double> awkward = test_support::predicted_alias_frequencies(7992.5, 16001, 16000);
  EXPECT_TRUE(holds(awkward, 7991.5));  // 16001 − 7992.5 = 8008.5, folded
  EXPECT_LE(awkward.size(), 258u);
}

TEST(ToneAnalysis, ChoosesTheTonesTheInputHolds) {
  // Down: every multiple of the lower Nyquist frequency below the input's.
  EXPECT_EQ(test_support::contract_tones(96000, 44100),
            (std::vector<double>{20, 11025, 0.913 * 22050, 1.001 * 22050, 1.01 * 22050, 1.1 * 22050, 1.5 * 22050,
                                 0.999 * 48000}));
  // Up, and nearly equal rates: none above the lower Nyquist frequency.
  EXPECT_EQ(test_support::contract_tones(8000, 16000), (std::vector<double>{20, 2000, 0.913 * 4000, 0.999 * 4000}));
  EXPECT_EQ(test_support::contract_tones(16001, 16000).size(), 4u);
  // At 1 Hz the lowest tone is a hundredth of the lower Nyquist frequency.
  EXPECT_EQ(test_support::contract_tones(1, 256).front(), 0.005);
  EXPECT_EQ(test_support::contract_tones(256, 1).back(), 0.999 * 128);
}

// Taking every other sample is flat and exact in the passband, but folds every tone above
// the lower Nyquist frequency straight back; taking the odd ones is half a frame early.
TEST(ToneAnalysis, CatchesAnUnfilteredDecimator) {
  auto every_other = [](size_t offset) {
    return [offset](int64_t, int64_t, std::span<const float> in) {
      std::vector<float> out;
      for (size_t n = offset; n < in.size(); n += 2) out.push_back(in[n]);
      return out;
    };
  };
  for (const test_support::tone_measurement& m : test_support::measure_rate_pair(every_other(0), {88200, 44100})) {
    SCOPED_TRACE(test_support::describe(m));
    if (m.band == test_support::tone_band::passband) {
      EXPECT_TRUE(m.failures.empty());
      EXPECT_NEAR(m.gain_db, 0, 1e-6);
    } else {
      EXPECT_GT(m.worst_alias_db, -7.0);
      EXPECT_FALSE(m.failures.empty());
    }
  }
  for (const test_support::tone_measurement& m : test_support::measure_rate_pair(every_other(1), {88200, 44100})) {
    if (m.band != test_support::tone_band::passband) continue;
    SCOPED_TRACE(test_support::describe(m));
    EXPECT_NEAR(m.delay_frames, -0.5, 1e-4);
    EXPECT_FALSE(m.failures.empty());
  }
}

// libsoxr's HQ recipe (SOXR_HQ, float32 in and out, one-shot, which takes out the filter's
// delay itself).
std::vector<float> soxr_high_quality(int64_t in_rate, int64_t out_rate, std::span<const float> in) {
  const size_t out_frames = static_cast<size_t>(
      std::floor(static_cast<double>(in.size()) * static_cast<double>(out_rate) / static_cast<double>(in_rate) + 0.5));
  std::vector<float> out(out_frames);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  size_t done = 0;
  soxr_error_t error = soxr_oneshot(static_cast<double>(in_rate), static_cast<double>(out_rate), 1, in.data(),
                                    in.size(), nullptr, out.data(), out.size(), &done, &io, &quality, &runtime);
  if (error != nullptr) ADD_FAILURE() << "soxr: " << error;
  out.resize(done);
  return out;
}

TEST(QualityContract, LibsoxrHighQualityAsThePeer) {
  std::vector<test_support::tone_measurement> measurements =
      test_support::measure_quality_contract(soxr_high_quality);
  // Measured here: aliases and images −126 to −176 dB, gain within −0.0090 dB, residual
  // −121 to −139 dB, delay within 0.0002 frame, at every row but one: at 16001 → 16000
  // libsoxr's residual is −118 dB at 4 kHz and −113 dB at 7.3 kHz (at every recipe up to
  // 32 bits), with every alias below −141 dB. Its step from one output frame to the next
  // is not the exact ratio there: the fitted delay drifts by 1e-5 frame every million
  // frames, and over the 2^18 frames this pair needs the drift is what remains. That is
  // the peer's, and the one failure let through.
  for (const test_support::tone_measurement& m : measurements) {
    std::printf("%s\n", test_support::describe(m).c_str());
    const bool awkward_ratio = m.in_rate == 16001 && m.out_rate == 16000;
    for (const std::string& failure : m.failures) {
      EXPECT_TRUE(awkward_ratio && failure.starts_with("residual")) << test_support::describe(m);
    }
  }
}

}  // namespace
