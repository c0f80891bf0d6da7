// The contracts of the presets, measured over the table of rate pairs and tones. high: every
// alias and image 126 dB down, flat within 0.01 dB to 0.913 of the lower Nyquist frequency,
// the residual 120 dB down. medium: 100 dB, 0.1 dB to 0.91, 96 dB. very_high, in float64:
// 175 dB, 0.01 dB to 0.911, 168 dB. Each: output frame j at input time j × in / out.
#include <cstdio>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <tavori/resampler.h>
#include <vector>

#include "tone_analysis.h"

namespace {

template <tavori::quality preset>
std::vector<float> tavori_preset(int64_t in_rate, int64_t out_rate, std::span<const float> in) {
  tavori::resampler_settings settings;
  settings.quality = preset;
  settings.in_rate = in_rate;
  settings.out_rate = out_rate;
  std::vector<float> out(static_cast<size_t>(tavori::resampler(settings).output_frames(static_cast<int64_t>(in.size()))));
  tavori::resample(settings, in, std::span(out));
  return out;
}

std::vector<double> tavori_very_high(int64_t in_rate, int64_t out_rate, std::span<const double> in) {
  tavori::resampler_settings settings;
  settings.quality = tavori::quality::very_high;
  settings.in_rate = in_rate;
  settings.out_rate = out_rate;
  std::vector<double> out(static_cast<size_t>(tavori::resampler(settings).output_frames(static_cast<int64_t>(in.size()))));
  tavori::resample(settings, in, std::span(out));
  return out;
}

TEST(QualityContract, HighMeetsItAtEveryRatioOfTheTable) {
  for (const test_support::tone_measurement& m : test_support::measure_quality_contract(tavori_preset<tavori::quality::high>)) {
    std::printf("%s\n", test_support::describe(m).c_str());
    for (const std::string& failure : m.failures) ADD_FAILURE() << test_support::describe(m) << ": " << failure;
  }
}

TEST(QualityContract, MediumMeetsItAtEveryRatioOfTheTable) {
  test_support::quality_contract contract;
  contract.alias_db = -100;
  contract.stopband_db = -100;
  contract.flatness_db = 0.1;
  contract.passband_edge = 0.913;  // promised to 0.91; the table's tone at 0.913 holds it too
  contract.residual_db = -96;
  for (const test_support::tone_measurement& m :
       test_support::measure_quality_contract(tavori_preset<tavori::quality::medium>, contract)) {
    std::printf("%s\n", test_support::describe(m).c_str());
    for (const std::string& failure : m.failures) ADD_FAILURE() << test_support::describe(m) << ": " << failure;
  }
}

TEST(QualityContract, VeryHighMeetsItInDoubleAtEveryRatioOfTheTable) {
  test_support::quality_contract contract;
  contract.alias_db = -175;
  contract.stopband_db = -175;
  contract.flatness_db = 0.01;
  contract.passband_edge = 0.911;
  contract.residual_db = -168;
  for (const test_support::tone_measurement& m :
       test_support::measure_quality_contract_in_double(tavori_very_high, contract)) {
    std::printf("%s\n", test_support::describe(m).c_str());
    for (const std::string& failure : m.failures) ADD_FAILURE() << test_support::describe(m) << ": " << failure;
  }
}

}  // namespace
