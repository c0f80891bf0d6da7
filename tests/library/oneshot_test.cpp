// The parallel one-shot: the bits of the straightforward row for any number of threads, with
// the segments' histories rebuilt from the input before them.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <tavori/resampler.h>
#include <vector>

#include "library_support.h"
#include "test_support.h"

using namespace library_test;
using test_support::rate_pair;
using test_support::rate_pairs;

namespace {

// Seventeen fast calls' worth and a few frames, so that sixteen threads have a segment each
// and one more, and the last ends part way.
size_t frames_for(const rate_pair& pair) { return 17 * 8192 / static_cast<size_t>(pair.n_up) + 5; }

TEST(OneShot, AnyThreadCountGivesTheStraightforwardBits) {
  const int thread_counts[] = {1, 2, 3, 16, 0};
  for (const rate_pair& pair : rate_pairs) {
    const size_t frames = frames_for(pair);
    const std::vector<int16_t> samples = noise_samples(2 * frames, pair.in_rate + pair.out_rate);
    int64_t expected_clipped = 0;
    const std::vector<int16_t> expected =
        oneshot(settings_for(pair, 2, 256, "straightforward"), samples, 1, &expected_clipped);
    for (int threads : thread_counts) {
      const tavori::resampler_settings settings = settings_for(pair, 2, 256);
      SCOPED_TRACE(describe(settings) + ", " + std::to_string(threads) + " threads");
      int64_t clipped = -1;
      EXPECT_EQ(first_difference(oneshot(settings, samples, threads, &clipped), expected), -1);
      EXPECT_EQ(clipped, expected_clipped);
    }
  }
}

TEST(OneShot, FloatValuesAndOtherChannelCountsOnManyThreads) {
  for (const rate_pair& pair : {rate_pairs[1], rate_pairs[3], rate_pairs[8]}) {
    for (int channels : {1, 5}) {
      for (int n_tap : {3, 17}) {
        const size_t frames = frames_for(pair);
        const std::vector<float> values = noise_values(static_cast<size_t>(channels) * frames, 9);
        const std::vector<float> expected = oneshot(settings_for(pair, channels, n_tap, "straightforward"), values, 1);
        const tavori::resampler_settings settings = settings_for(pair, channels, n_tap);
        SCOPED_TRACE(describe(settings));
        EXPECT_EQ(first_difference(oneshot(settings, values, 7), expected), -1);
      }
    }
  }
}

TEST(OneShot, EmptyAndShortInputs) {
  for (const rate_pair& pair : rate_pairs) {
    for (size_t frames : {0, 1, 5, 300}) {
      const tavori::resampler_settings settings = settings_for(pair, 2, 256);
      SCOPED_TRACE(describe(settings) + ", " + std::to_string(frames) + " frames");
      const std::vector<int16_t> samples = noise_samples(2 * frames, 3);
      const std::vector<int16_t> expected = oneshot(settings_for(pair, 2, 256, "straightforward"), samples, 1);
      EXPECT_EQ(first_difference(oneshot(settings, samples, 4), expected), -1);
    }
  }
}

TEST(OneShot, Refusals) {
  const tavori::resampler_settings settings = settings_for(rate_pairs[5], 2, 256);
  std::vector<float> values = noise_values(2 * 50000, 4);
  std::vector<float> out(2 * 25000);
  EXPECT_THROW(tavori::resample(settings, std::span(values).first(3), std::span(out)), std::invalid_argument)
      << "half a frame";
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out).first(2 * 24999)), std::invalid_argument)
      << "too small an output";
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out), -1), std::invalid_argument)
      << "a negative thread count";
  values[2 * 40000 + 1] = NAN;  // in a late segment, which some thread meets while others work
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out), 4), std::invalid_argument)
      << "not a number";
  values[2 * 40000 + 1] = 0;
  values.back() = -INFINITY;
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out), 4), std::invalid_argument)
      << "an infinity in the last frame";
  // One frame at a quarter of the rate makes no output frame, and is still looked at.
  tavori::resampler_settings quarter = settings_for(rate_pairs[2], 1, 256);
  const float one_frame[] = {NAN};
  EXPECT_THROW(tavori::resample(quarter, std::span(one_frame), std::span(out)), std::invalid_argument)
      << "a frame in no segment";
}

}  // namespace
