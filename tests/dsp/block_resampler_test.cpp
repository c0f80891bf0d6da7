// The block resampler against a straightforward whole-signal convolution, against impulses
// that must land at known positions, and end to end on a sine.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "dsp.h"
#include "dsp_parts.h"
#include "test_support.h"

namespace {

using test_support::factor_pair;
using test_support::factor_pairs;
using test_support::rate_pair;
using test_support::rate_pairs;

// Runs `input` through resample_block one block at a time, the history carried across.
std::vector<float> resample_in_blocks(const std::vector<float>& input, int block_in, const float* coef, int n_tap,
                                      int n_up, int n_down) {
  // One buffer serves all the calls because resample_block keeps its history there. It starts as
  // zeros, which matches the zero prefix in resample_whole; clearing it between blocks would break
  // every join.
  std::vector<float> work(tavori::work_capacity, 0.0f);
  std::vector<float> output;
  std::vector<float> out(static_cast<size_t>(block_in * n_up / n_down));
  // Only full blocks are run and a shorter rest is dropped, so callers pass a whole number of
  // blocks. block_in * n_up must also divide by n_down, as in 512 frames down by 4, which give
  // 128.
  for (size_t start = 0; start + static_cast<size_t>(block_in) <= input.size(); start += static_cast<size_t>(block_in)) {
    tavori::resample_block(input.data() + start, out.data(), block_in, coef, n_tap, n_up, n_down, work.data());
    output.insert(output.end(), out.begin(), out.end());
  }
  return output;
}

// The whole signal at once: zero-stuff, prefix n_tap zeros, convolve, keep every n_down-th.
std::vector<float> resample_whole(const std::vector<float>& input, const float* coef, int n_tap, int n_up, int n_down) {
  std::vector<float> stuffed(static_cast<size_t>(n_tap) + input.size() * static_cast<size_t>(n_up), 0.0f);
  // Stuffing leaves one real value in n_up positions, which would lower the level by that factor;
  // multiplying by n_up makes up for it.
  for (size_t i = 0; i < input.size(); ++i) stuffed[static_cast<size_t>(n_tap) + i * static_cast<size_t>(n_up)] = input[i] * static_cast<float>(n_up);
  std::vector<float> output;
  // Window j covers n_tap positions from j * n_down on, so the first one sees only the zero
  // prefix. With 8 inputs, 2 taps and n_down 4 there are 10 positions: j = 0 and 1 pass the test
  // (2 and 6 against 9), j = 2 does not (10), which leaves 8 / 4 = 2 outputs.
  for (size_t j = 0; j * static_cast<size_t>(n_down) + static_cast<size_t>(n_tap) <= stuffed.size() - 1; ++j) {
    float sum = 0;
    // The sum runs upwards in single precision, the order that the DotProduct test demands,
    // because the results are compared bit for bit with those of the block version.
    for (int k = 0; k < n_tap; ++k) sum = sum + coef[k] * stuffed[j * static_cast<size_t>(n_down) + static_cast<size_t>(k)];
    output.push_back(sum);
  }
  output.resize(input.size() * static_cast<size_t>(n_up) / static_cast<size_t>(n_down));
  return output;
}

// The values are whole numbers in the 16-bit range, which a float holds exactly, also after
// scaling by a factor such as 4. That is what lets the impulse test compare for equality.
std::vector<float> random_signal(size_t n, unsigned seed) {
  const std::vector<int16_t> samples = test_support::noise(n, seed);
  return std::vector<float>(samples.begin(), samples.end());
}

TEST(DotProduct, SumsInAscendingOrderInSinglePrecision) {
  // The values give a different sum for each way of adding: in descending order the ones vanish
  // into -1e8 and the result is 0, and in double precision it is 3.
  const float a[] = {1e8f, 1.0f, 1.0f, -1e8f, 1.0f};
  const float ones[] = {1, 1, 1, 1, 1};
  // 1e8 + 1 rounds back to 1e8 in single precision, so only the last 1 survives.
  EXPECT_EQ(tavori::dot_product(a, ones, 5), 1.0f);
  EXPECT_EQ(tavori::dot_product(a, ones, 0), 0.0f);
}

TEST(BlockResampler, BlocksJoinWithoutASeam) {
  for (const factor_pair& f : factor_pairs()) {
    // Only block_in is used from this plan, so the sample count and the output rate can be 0, and
    // the shorter tables run with the block size planned for 256 taps.
    const tavori::conversion_plan plan = tavori::plan_blocks({f.n_up, f.n_down, 0}, 256, 0);
    for (int n_tap : {2, 3, 17, 256}) {
      SCOPED_TRACE("n_up " + std::to_string(f.n_up) + " n_down " + std::to_string(f.n_down) + " n_tap " + std::to_string(n_tap));
      float coef[tavori::max_taps];
      tavori::design_filter(n_tap, f.n_up, f.n_down, coef);
      // Five blocks give four joins, each of which needs the history of the block before it.
      const std::vector<float> input = random_signal(static_cast<size_t>(plan.block_in) * 5, 7);
      EXPECT_EQ(resample_in_blocks(input, plan.block_in, coef, n_tap, f.n_up, f.n_down),
                resample_whole(input, coef, n_tap, f.n_up, f.n_down));
    }
  }
}

// A table that is 1 at tap c and 0 elsewhere shows where every value goes.
struct impulse_case {
  const char* what;
  // tap counts from 0 and must be below n_tap, and block_in * n_up must be a multiple of n_down.
  int block_in, n_tap, n_up, n_down, tap;
};

TEST(BlockResampler, ImpulseTableMovesTheStuffedStreamByAKnownDelay) {
  const impulse_case cases[] = {
      {"equal rates, table longer than the block", 128, 256, 1, 1, 40},
      {"equal rates, short table", 128, 17, 1, 1, 0},
      {"up by 4: three zeros after each value, scaled by 4", 128, 256, 4, 1, 201},
      {"up by 2", 256, 256, 2, 1, 255},
      {"down by 4: every fourth window", 512, 256, 1, 4, 100},
      {"down by 2", 256, 33, 1, 2, 3},
  };
  for (const impulse_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> coef(tavori::max_taps, 0.0f);
    coef[static_cast<size_t>(c.tap)] = 1;
    const std::vector<float> input = random_signal(static_cast<size_t>(c.block_in) * 4, 3);
    const std::vector<float> output = resample_in_blocks(input, c.block_in, coef.data(), c.n_tap, c.n_up, c.n_down);
    ASSERT_EQ(output.size(), input.size() * static_cast<size_t>(c.n_up) / static_cast<size_t>(c.n_down));
    // Output j reads stuffed position j * n_down + tap, and the prefix puts the first input at
    // n_tap, hence the difference. With 256 taps, tap 201 and n_up 4 the delay is 55: output 55 is
    // input 0 times 4, outputs 56 to 58 are zero and output 59 is input 1 times 4.
    const long delay = c.n_tap - c.tap;  // in stuffed positions
    for (size_t j = 0; j < output.size(); ++j) {
      const long position = static_cast<long>(j) * c.n_down - delay;  // in the stuffed stream
      float expected = 0;  // before the first value: zero history
      // The sign is tested first because a negative position can also be a multiple of n_up, and
      // would then become a huge index.
      if (position >= 0 && position % c.n_up == 0) expected = input[static_cast<size_t>(position / c.n_up)] * static_cast<float>(c.n_up);
      ASSERT_EQ(output[j], expected) << "output " << j;
    }
  }
}

// Through plan, filter, resampler and rounding: the skipped frames take out the filter's
// delay, leaving at most the half frame an even table cannot avoid.
TEST(BlockResampler, SineComesOutOnTheIdealSineAtTheOutputRate) {
  const double hz = 1000, amplitude = 10000;
  for (const rate_pair& pair : rate_pairs) {
    const auto in_rate = static_cast<double>(pair.in_rate);
    // An odd and an even table: the odd one has a middle tap, while the middle of the even one
    // falls between two taps.
    for (int n_tap : {255, 256}) {
      SCOPED_TRACE(std::to_string(pair.in_rate) + " -> " + std::to_string(pair.target) + ", n_tap " + std::to_string(n_tap));
      const tavori::rate_factors factors{pair.n_up, pair.n_down, static_cast<int32_t>(pair.out_rate)};
      const tavori::conversion_plan plan = tavori::plan_blocks(factors, n_tap, 0);
      float coef[tavori::max_taps];
      tavori::design_filter(n_tap, plan.n_up, plan.n_down, coef);
      std::vector<float> input(static_cast<size_t>(plan.block_in) * 40);
      for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / in_rate)));
      }
      const std::vector<float> stream = resample_in_blocks(input, plan.block_in, coef, n_tap, plan.n_up, plan.n_down);
      std::vector<int16_t> rounded(stream.size());
      tavori::float_to_pcm(static_cast<int>(stream.size()), stream.data(), rounded.data(), 1);

      // The middle of the table is at tap (n_tap - 1) / 2, and a value at tap c arrives n_tap - c
      // positions late, which makes (n_tap + 1) / 2 stuffed positions. For 256 taps and n_down 4
      // that is 32.125 output frames, less a skip of 32: a lag of 0.125.
      const double lag = (n_tap + 1) / (2.0 * plan.n_down) - plan.n_skip;  // output frames
      EXPECT_GE(lag, 0.0);
      EXPECT_LE(lag, 0.5);
      double worst = 0;
      // Away from the start, where the sine begins abruptly.
      for (size_t k = 200; k + static_cast<size_t>(plan.n_skip) < rounded.size(); ++k) {
        // After the skip, output frame k still shows the sine as it was lag frames earlier, so the
        // ideal value is taken at that time and not at k itself.
        const double t = (static_cast<double>(k) - lag) / plan.out_rate;
        worst = std::max(worst, std::abs(rounded[k + static_cast<size_t>(plan.n_skip)] - amplitude * std::sin(2 * M_PI * hz * t)));
      }
      // 12 is 0.12 percent of the amplitude, and has to cover the rounding of input and output to
      // whole numbers as well as the filter's own error.
      EXPECT_LT(worst, 12.0);
    }
  }
}

// With an odd table at equal rates the delay is a whole number of frames, (n_tap + 1) / 2: 2, 9
// and 128 here. The skip can remove it completely, so each frame can be compared with its own
// input.
TEST(BlockResampler, OddTableAtEqualRatesGivesTheInputBack) {
  for (int n_tap : {3, 17, 255}) {
    const tavori::conversion_plan plan = tavori::plan_blocks({1, 1, 44100}, n_tap, 0);
    float coef[tavori::max_taps];
    tavori::design_filter(n_tap, 1, 1, coef);
    const std::vector<float> input = random_signal(static_cast<size_t>(plan.block_in) * 6, 11);
    const std::vector<float> stream = resample_in_blocks(input, plan.block_in, coef, n_tap, 1, 1);
    std::vector<int16_t> rounded(stream.size());
    // Rounding to integers absorbs the small errors of the single-precision sums, so the
    // comparison below can be exact.
    tavori::float_to_pcm(static_cast<int>(stream.size()), stream.data(), rounded.data(), 1);
    // The last n_skip input frames are left out, since their outputs would only appear in a
    // further block.
    for (size_t k = 0; k + static_cast<size_t>(plan.n_skip) < rounded.size(); ++k) {
      ASSERT_EQ(rounded[k + static_cast<size_t>(plan.n_skip)], static_cast<int16_t>(input[k])) << "n_tap " << n_tap << " frame " << k;
    }
  }
}

}  // namespace
