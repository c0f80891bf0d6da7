// The settings: which rates, channel counts and filters a resampler takes, what the filter
// knobs do to the sound, and where the output lands in time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <tavori/resampler.h>
#include <vector>

#include "dsp.h"
#include "library_support.h"
#include "sha256.h"
#include "test_support.h"

using namespace library_test;
using test_support::rate_pair;
using test_support::rate_pairs;

namespace {

tavori::resampler_settings rates(int64_t in_rate, int64_t out_rate, int channels = 1,
                                 tavori::quality quality = tavori::quality::classic) {
  tavori::resampler_settings s;
  s.in_rate = in_rate;
  s.out_rate = out_rate;
  s.channels = channels;
  s.quality = quality;
  return s;
}

std::string refusal_text(const tavori::resampler_settings& settings) {
  try {
    tavori::resampler stream(settings);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Rates, TheSamplesDependOnlyOnTheRatio) {
  struct same_ratio {
    int64_t in_rate, out_rate;
    int64_t like_in, like_out;  // one of the command line's pairs
  };
  const same_ratio cases[] = {
      {48000, 24000, 44100, 22050}, {96000, 24000, 44100, 11025}, {32000, 16000, 44100, 22050},
      {16000, 8000, 44100, 22050},  {8000, 32000, 11025, 44100},  {48000, 96000, 22050, 44100},
      {192000, 192000, 44100, 44100}, {1, 4, 11025, 44100},
  };
  const std::vector<int16_t> samples = noise_samples(2 * 5000, 11);
  for (const same_ratio& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate));
    EXPECT_EQ(first_difference(oneshot(rates(c.in_rate, c.out_rate, 2), samples, 2),
                               oneshot(rates(c.like_in, c.like_out, 2), samples, 2)),
              -1);
  }
}

TEST(Rates, TheClassicFilterRefusesOtherRatiosNamingThePresets) {
  const int64_t pairs[][2] = {{44100, 48000}, {48000, 44100}, {44100, 14700}, {44100, 132300},
                              {44100, 5512},  {11025, 88200}, {44100, 44101}};
  for (const auto& [in_rate, out_rate] : pairs) {
    const std::string text = refusal_text(rates(in_rate, out_rate));
    EXPECT_NE(text.find("1/4, 1/2, 1, 2 or 4"), std::string::npos) << in_rate << " -> " << out_rate << ": " << text;
    EXPECT_NE(text.find("quality high"), std::string::npos) << text;
    EXPECT_EQ(refusal_text(rates(in_rate, out_rate, 1, tavori::quality::high)), "");
  }
}

TEST(Rates, EveryPresetRefusesRatesOutsideTheRangeNamingIt) {
  for (const tavori::quality quality : {tavori::quality::classic, tavori::quality::high}) {
    for (const auto& [in_rate, out_rate] : {std::pair<int64_t, int64_t>{0, 0}, {-44100, -22050}, {44100, 0}, {0, 44100}}) {
      const std::string text = refusal_text(rates(in_rate, out_rate, 1, quality));
      EXPECT_NE(text.find("positive"), std::string::npos) << in_rate << " -> " << out_rate << ": " << text;
    }
    for (const auto& [in_rate, out_rate] : {std::pair<int64_t, int64_t>{1, 257}, {257, 1}, {1000, 256001},
                                            {256001, 1000}}) {
      const std::string text = refusal_text(rates(in_rate, out_rate, 1, quality));
      EXPECT_NE(text.find("1/256 to 256"), std::string::npos) << in_rate << " -> " << out_rate << ": " << text;
    }
    const std::string text = refusal_text(rates(tavori::max_rate + 1, tavori::max_rate, 1, quality));
    EXPECT_NE(text.find("at most " + std::to_string(tavori::max_rate)), std::string::npos) << text;
  }
  // The ends of the range are taken.
  for (const auto& [in_rate, out_rate] : {std::pair<int64_t, int64_t>{1, 256}, {256, 1}, {1000000000, 999999999},
                                          {tavori::max_rate, tavori::max_rate - 1}}) {
    EXPECT_EQ(refusal_text(rates(in_rate, out_rate, 1, tavori::quality::high)), "") << in_rate << " -> " << out_rate;
  }
}

TEST(Settings, EveryPresetIsTakenAndAnUnknownOneIsRefusedByName) {
  for (const tavori::quality q : {tavori::quality::medium, tavori::quality::high, tavori::quality::very_high}) {
    EXPECT_EQ(refusal_text(rates(44100, 48000, 1, q)), "");
  }
  EXPECT_NE(refusal_text(rates(44100, 48000, 1, static_cast<tavori::quality>(7))).find("very_high"), std::string::npos);
  EXPECT_EQ(tavori::resampler_settings{}.quality, tavori::quality::high);
}

TEST(Settings, OutOfRangeValuesAreRefusedByName) {
  struct refusal {
    std::function<void(tavori::resampler_settings&)> change;
    const char* named;
  };
  const refusal refusals[] = {
      {[](auto& s) { s.channels = 0; }, "channels"},      {[](auto& s) { s.channels = 65; }, "channels"},
      {[](auto& s) { s.channels = -2; }, "channels"},     {[](auto& s) { s.classic.n_tap = 1; }, "n_tap"},
      {[](auto& s) { s.classic.n_tap = 257; }, "n_tap"},          {[](auto& s) { s.classic.n_tap = 0; }, "n_tap"},
      {[](auto& s) { s.classic.rolloff = 0; }, "rolloff"},        {[](auto& s) { s.classic.rolloff = -0.5; }, "rolloff"},
      {[](auto& s) { s.classic.rolloff = 1.0001; }, "rolloff"},   {[](auto& s) { s.classic.rolloff = NAN; }, "rolloff"},
      {[](auto& s) { s.classic.rolloff = INFINITY; }, "rolloff"}, {[](auto& s) { s.classic.beta = -0.1; }, "beta"},
      {[](auto& s) { s.classic.beta = 50.5; }, "beta"},           {[](auto& s) { s.classic.beta = INFINITY; }, "beta"},
      {[](auto& s) { s.classic.beta = NAN; }, "beta"},            {[](auto& s) { s.kernel = "fastest"; }, "kernel"},
      {[](auto& s) { s.kernel = "Straightforward"; }, "kernel"},
  };
  for (const refusal& r : refusals) {
    tavori::resampler_settings settings = rates(44100, 22050);
    r.change(settings);
    const std::string text = refusal_text(settings);
    EXPECT_NE(text.find(r.named), std::string::npos) << "refused as \"" << text << "\"";
    std::vector<float> out(16);
    EXPECT_THROW(tavori::resample(settings, std::span<const float>(), std::span(out)), std::invalid_argument)
        << "the one-shot, " << r.named;
  }
  // The ends of every range are taken.
  const std::function<void(tavori::resampler_settings&)> accepted[] = {
      [](auto& s) { s.channels = 64; }, [](auto& s) { s.classic.n_tap = 2; },      [](auto& s) { s.classic.n_tap = 256; },
      [](auto& s) { s.classic.rolloff = 1e-3; }, [](auto& s) { s.classic.rolloff = 1; },   [](auto& s) { s.classic.beta = 0; },
      [](auto& s) { s.classic.beta = 50; },      [](auto& s) { s.kernel = "straightforward"; },
  };
  for (const auto& change : accepted) {
    tavori::resampler_settings settings = rates(44100, 22050);
    change(settings);
    EXPECT_EQ(refusal_text(settings), "");
  }
}

TEST(Settings, TheKernelTableEndsWithTheStraightforwardLoop) {
  const std::vector<std::string> names = tavori::kernel_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "straightforward");
  EXPECT_TRUE(tavori::kernel_usable("straightforward"));
  EXPECT_FALSE(tavori::kernel_usable("fastest"));
  EXPECT_EQ(std::string(tavori::version()), TAVORI_VERSION);
}

// The tables of every factor pair and tap count, as the command line has always made them:
// the SHA-256 of their bits, little-endian, in this order.
TEST(FilterSettings, TheDefaultsGiveTheCommandLinesTables) {
  // {n_up, n_down}; the order is part of the digest.
  const int factors[][2] = {{1, 1}, {2, 1}, {4, 1}, {1, 2}, {1, 4}};
  std::vector<unsigned char> bits;
  float coef[tavori::max_taps];
  for (const auto& [n_up, n_down] : factors) {
    for (int n_tap = 2; n_tap <= tavori::max_taps; ++n_tap) {
      tavori::design_filter(n_tap, n_up, n_down, coef, 1.0, 6.0);
      for (int i = 0; i < n_tap; ++i) {
        uint32_t word;
        std::memcpy(&word, &coef[i], sizeof word);
        for (int b = 0; b < 4; ++b) bits.push_back(static_cast<unsigned char>(word >> (8 * b)));
      }
    }
  }
  EXPECT_EQ(test_support::sha256_hex(bits), "c7628d7bc2170d9be11b18a4e7fb1a04717536b8de8f0ed72e73830d2c1e440b");
}

// The amplitude with which a steady sine of amplitude 1 comes out: a least-squares fit of
// a sine and a cosine over the middle of the output, away from both ends.
double gain_at(const tavori::resampler_settings& settings, double hz) {
  const size_t frames = 30000;
  std::vector<float> in(frames);
  for (size_t i = 0; i < frames; ++i) {
    in[i] = static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / static_cast<double>(settings.in_rate)));
  }
  const std::vector<float> out = oneshot(settings, in, 1);
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t j = out.size() / 4; j < out.size() * 3 / 4; ++j) {
    const double phase = 2 * M_PI * hz * static_cast<double>(j) / static_cast<double>(settings.out_rate);
    const double s = std::sin(phase), c = std::cos(phase);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += out[j] * s;
    yc += out[j] * c;
  }
  const double det = ss * cc - sc * sc;
  return std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
}

TEST(FilterSettings, RolloffPutsTheMinus6dBPointWhereItSays) {
  struct rolloff_case {
    int64_t in_rate, out_rate;
    double rolloff;
  };
  // A sine at the lower Nyquist frequency itself cannot be told from its samples, so every
  // row keeps below it.
  const rolloff_case cases[] = {
      {44100, 22050, 0.9}, {44100, 22050, 0.75}, {44100, 22050, 0.5}, {44100, 11025, 0.95},
      {11025, 44100, 0.97}, {11025, 44100, 0.8}, {22050, 44100, 0.6}, {22050, 22050, 0.7},
  };
  for (const rolloff_case& c : cases) {
    tavori::resampler_settings settings = rates(c.in_rate, c.out_rate);
    settings.classic.rolloff = c.rolloff;
    const double cutoff = c.rolloff * static_cast<double>(std::min(c.in_rate, c.out_rate)) / 2;
    SCOPED_TRACE(describe(settings) + ", rolloff " + std::to_string(c.rolloff));
    EXPECT_NEAR(gain_at(settings, cutoff), 0.5, 0.01) << "at the cutoff, " << cutoff << " Hz";
    EXPECT_NEAR(gain_at(settings, 0.8 * cutoff), 1.0, 0.002) << "in the passband";
    if (1.2 * cutoff < static_cast<double>(std::min(c.in_rate, c.out_rate)) / 2) {
      EXPECT_LT(gain_at(settings, 1.2 * cutoff), 0.002) << "in the stopband";
    }
  }
}

// A cutoff lower than the filter can resolve still passes a steady level whole, from either
// side of where the filter stops resolving it (a rolloff of 4K / (n_tap + 1), K the larger
// factor) down to a rolloff of 1e-300: the mean of the middle of the output is the input's,
// to within the passband ripple of β 6 (some 0.015 dB).
TEST(FilterSettings, ARolloffTooLowForTheFilterKeepsTheLevelOfASteadyInput) {
  struct low_rolloff_case {
    int64_t in_rate, out_rate;
    int n_tap;
    double rolloff;
  };
  const low_rolloff_case cases[] = {
      {44100, 22050, 64, 0.13},   {44100, 22050, 64, 0.12},   {44100, 22050, 64, 0.05},
      {44100, 22050, 64, 0.01},   {44100, 22050, 64, 1e-300}, {44100, 22050, 256, 0.01},
      {44100, 11025, 256, 0.001}, {11025, 44100, 64, 0.05},   {22050, 44100, 255, 1e-6},
      {22050, 22050, 16, 0.1},    {22050, 22050, 3, 0.5},
  };
  for (const low_rolloff_case& c : cases) {
    tavori::resampler_settings settings = rates(c.in_rate, c.out_rate);
    settings.classic.n_tap = c.n_tap;
    settings.classic.rolloff = c.rolloff;
    SCOPED_TRACE(describe(settings) + ", rolloff " + std::to_string(c.rolloff));
    const std::vector<float> out = oneshot(settings, std::vector<float>(20000, 0.5f), 1);
    double sum = 0;
    for (size_t j = out.size() / 4; j < out.size() * 3 / 4; ++j) sum += out[j];
    const double level = sum / static_cast<double>(out.size() / 2) / 0.5;
    EXPECT_NEAR(20 * std::log10(std::abs(level)), 0.0, 0.02) << "a level of " << level;
  }
}

// The stopband of a Kaiser-windowed lowpass lies as far down as Kaiser's formula for β
// says: β = 0.1102 (A − 8.7) above 50 dB, 0.5842 (A − 21)^0.4 + 0.07886 (A − 21) from 21 to
// 50, starting half a transition band above the cutoff.
double kaiser_attenuation_db(double beta) {
  double low = 21, high = 300;
  for (int i = 0; i < 100; ++i) {
    const double a = (low + high) / 2;
    const double b = a > 50 ? 0.1102 * (a - 8.7) : 0.5842 * std::pow(a - 21, 0.4) + 0.07886 * (a - 21);
    (b < beta ? low : high) = a;
  }
  return low;
}

double magnitude(const float* coef, int n_tap, double cycles_per_sample) {
  double re = 0, im = 0;
  for (int k = 0; k < n_tap; ++k) {
    re += coef[k] * std::cos(2 * M_PI * cycles_per_sample * k);
    im -= coef[k] * std::sin(2 * M_PI * cycles_per_sample * k);
  }
  return std::hypot(re, im);
}

TEST(FilterSettings, BetaPutsTheStopbandWhereKaisersFormulaSays) {
  float coef[tavori::max_taps];
  for (int cutoff_factor : {1, 2, 4}) {
    for (int n_tap : {128, 256}) {
      for (double beta : {2.0, 4.0, 6.0, 8.0, 10.0}) {
        const double rolloff = 0.9;
        tavori::design_filter(n_tap, 1, cutoff_factor, coef, rolloff, beta);
        const double attenuation = kaiser_attenuation_db(beta);
        const double transition = (attenuation - 8) / (2.285 * (n_tap - 1)) / (2 * M_PI);
        const double cutoff = rolloff / (2 * cutoff_factor);
        double peak = 0;
        for (double f = cutoff + transition / 2; f <= 0.5; f += 2e-5) peak = std::max(peak, magnitude(coef, n_tap, f));
        const double level_db = 20 * std::log10(peak / magnitude(coef, n_tap, 0));
        EXPECT_NEAR(level_db, -attenuation, 3.0) << "K " << cutoff_factor << ", n_tap " << n_tap << ", beta " << beta;
      }
    }
  }
}

// Input frame i comes out at output frame i × out/in + residual_delay(): a Gaussian pulse,
// narrow in time and well inside every passband, read off by the centre of its output's
// energy.
TEST(Timing, APulseLandsWhereTheResidualDelaySays) {
  for (const rate_pair& pair : rate_pairs) {
    for (int n_tap : {17, 64, 255, 256}) {
      const tavori::resampler_settings settings = settings_for(pair, 1, n_tap);
      SCOPED_TRACE(describe(settings));
      const int impulse_at = 1000;
      const double width = 40;  // frames: under 200 Hz wide at 11025 Hz
      std::vector<float> in(2000);
      for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(std::exp(-0.5 * std::pow((static_cast<double>(i) - impulse_at) / width, 2)));
      }
      const std::vector<float> out = oneshot(settings, in, 1);
      double energy = 0, moment = 0;
      for (size_t j = 0; j < out.size(); ++j) {
        energy += static_cast<double>(out[j]) * out[j];
        moment += static_cast<double>(out[j]) * out[j] * static_cast<double>(j);
      }
      const double expected = impulse_at * static_cast<double>(pair.out_rate) / pair.in_rate +
                              tavori::resampler(settings).residual_delay();
      EXPECT_NEAR(moment / energy, expected, 0.01);
      EXPECT_LE(std::abs(tavori::resampler(settings).residual_delay()), 0.5);
    }
  }
}

// An odd table at equal rates is a pure delay, which the skip takes out whole: 16-bit
// samples come out as they went in.
TEST(Timing, OddTablesAtEqualRatesGiveTheInputBack) {
  const std::vector<int16_t> samples = noise_samples(2 * 3000, 8);
  for (int n_tap : {3, 17, 255}) {
    tavori::resampler_settings settings = rates(48000, 48000, 2);
    settings.classic.n_tap = n_tap;
    EXPECT_EQ(tavori::resampler(settings).residual_delay(), 0.0) << n_tap;
    EXPECT_EQ(first_difference(oneshot(settings, samples, 1), samples), -1) << "n_tap " << n_tap;
  }
}

}  // namespace
