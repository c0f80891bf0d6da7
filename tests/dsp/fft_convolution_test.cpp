// The FFT form of the short-ratio stages against the stage's own sum taken directly in
// double from the same input and table: what the transforms' rounding costs, per stage, and
// that every row gives the straightforward row's bits.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "conversion_stages.h"
#include "fast_kernel.h"
#include "fft_convolution.h"
#include "polyphase_loop.h"

namespace {

struct fft_case {
  tavori::preset_kind kind;
  int64_t up, down;  // of the whole conversion, in lowest terms
  const char* name;
};

// Every shape of the form: 2/1, 3/1, 4/1, 1/2, 1/3, 3/2, and 2/3 and 1/2 after halvings.
const fft_case cases[] = {
    {tavori::preset_kind::high, 2, 1, "high 2/1"},     {tavori::preset_kind::high, 3, 1, "high 3/1"},
    {tavori::preset_kind::high, 4, 1, "high 4/1"},     {tavori::preset_kind::high, 1, 2, "high 1/2"},
    {tavori::preset_kind::high, 3, 2, "high 3/2"},     {tavori::preset_kind::high, 1, 3, "high 1/3 (1/2, 2/3)"},
    {tavori::preset_kind::medium, 2, 1, "medium 2/1"}, {tavori::preset_kind::medium, 1, 4, "medium 1/4 (1/2, 1/2)"},
    {tavori::preset_kind::medium, 2, 3, "medium 2/3"},
};

// Stage output j in double: Σ in[n − half + 1 + m] × row(φ)[m], the definition itself.
double direct_output(const tavori::polyphase_stage& stage, const std::vector<float>& in, int64_t in_first, int64_t j) {
  const tavori::stage_position at = tavori::position_of(stage, j);
  const float* row = stage.coef + at.r * stage.taps;
  double sum = 0;
  for (int m = 0; m < stage.taps; ++m) {
    sum += static_cast<double>(in[static_cast<size_t>(at.n - stage.half + 1 + m - in_first)]) * row[m];
  }
  return sum;
}

TEST(FftConvolution, EveryShapeIsTheStagesSumWithinTheTransformsRoundingOnEveryRow) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5F, 0.5F);
  for (const fft_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = tavori::plan_preset(c.kind, c.up, c.down);
    const tavori::polyphase_stage& stage = plan->stages.back();
    ASSERT_GT(stage.fft_size, 0);
    // Pairs 0 to 2, the input around them.
    const int64_t pairs = 3;
    const int64_t in_first = tavori::stage_first_read(stage, 0);
    const int64_t in_end = tavori::stage_end_read(stage, pairs * tavori::fft_pair_outputs(stage));
    std::vector<float> in(static_cast<size_t>(in_end - in_first));
    for (float& v : in) v = noise(random);
    const int64_t pair_outputs = tavori::fft_pair_outputs(stage);
    std::vector<float> scratch(tavori::fft_scratch_values(stage));
    std::vector<float> expected(static_cast<size_t>(pairs * pair_outputs));
    for (int64_t p = 0; p < pairs; ++p) {
      tavori::convolve_pair_straightforward(stage, in.data(), in_first, p, expected.data() + p * pair_outputs,
                                            scratch.data());
    }
    double error_energy = 0, energy = 0, worst = 0;
    for (int64_t j = 0; j < pairs * pair_outputs; ++j) {
      const double exact = direct_output(stage, in, in_first, j);
      const double error = expected[static_cast<size_t>(j)] - exact;
      error_energy += error * error;
      energy += exact * exact;
      worst = std::max(worst, std::abs(error));
    }
    const double rms = std::sqrt(energy / static_cast<double>(expected.size()));
    // Single-precision transforms of 2^11 to 2^13 points: some −134 dB rms, peaks near −120.
    EXPECT_LT(10 * std::log10(error_energy / energy), -128.0);
    EXPECT_LT(20 * std::log10(worst / rms), -112.0);
    for (const tavori::dsp_variant& row : tavori::dsp_variants()) {
      if (!row.usable()) continue;
      SCOPED_TRACE(row.name);
      std::vector<float> got(expected.size());
      for (int64_t p = 0; p < pairs; ++p) {
        row.convolve_pair(stage, in.data(), in_first, p, got.data() + p * pair_outputs, scratch.data());
      }
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(FftConvolution, OnlyLongStagesOfSmallRatiosInSinglePrecisionTakeIt) {
  const auto last_of = [](tavori::preset_kind kind, int64_t up, int64_t down) {
    return tavori::lay_out_preset(kind, up, down).stages.back();
  };
  EXPECT_EQ(last_of(tavori::preset_kind::high, 160, 147).fft_size, 0);
  EXPECT_EQ(last_of(tavori::preset_kind::high, 6, 1).fft_size, 0);
  EXPECT_EQ(last_of(tavori::preset_kind::very_high, 2, 1).fft_size, 0);
  // The halvings before the last stage stay in the time domain.
  const tavori::conversion_stages third = tavori::lay_out_preset(tavori::preset_kind::high, 1, 3);
  ASSERT_EQ(third.stages.size(), 2U);
  EXPECT_EQ(third.stages[0].fft_size, 0);
  EXPECT_GT(third.stages[1].fft_size, 0);
}

}  // namespace
