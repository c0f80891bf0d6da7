// The values the float path takes: finite and within ±2^64. At the edge of that range every
// kernel gives the straightforward loop's bits and every output is finite; beyond it, the
// stream and the one-shot refuse the input as they refuse an infinity.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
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

// A power of two, so the float is exactly 2^64 and the limit itself can be tested as an accepted
// value.
const float edge = std::ldexp(1.0f, 64);
// The smallest float that must be refused: floats just above 2^64 are 2^41 apart. It reads edge,
// so it has to stay below it.
const float beyond_edge = std::nextafter(edge, std::numeric_limits<float>::infinity());

// Two channels: the edge with alternating signs, the worst case for a lowpass, and noise
// scaled up to the edge with the edge itself now and then.
std::vector<float> edge_values(size_t frames) {
  // Two interleaved channels, hence 2 * frames values, with frame i at 2 * i and 2 * i + 1.
  std::vector<float> values = noise_values(2 * frames, 11);
  for (size_t i = 0; i < frames; ++i) {
    values[2 * i] = i % 2 == 0 ? edge : -edge;
    // The noise lies within ±40000, so the factor edge / 40000 stretches it to about ±2^64. Its
    // runs of zeros stay zero: samples 2000 to 2999 leave this channel silent over frames 1000 to
    // 1499, but for the edge at each multiple of 97.
    values[2 * i + 1] = i % 97 == 0 ? -edge : values[2 * i + 1] * (edge / 40000.0f);
  }
  return values;
}

// The reference is the straightforward kernel on one thread. The other runs use three threads or
// chunks, so a difference may come from the kernel, the split into threads or the state carried
// between calls.
TEST(InputRange, AtTheEdgeEveryKernelGivesTheStraightforwardBitsAndFiniteValues) {
  const std::vector<float> values = edge_values(6000);
  for (const rate_pair& pair : rate_pairs) {
    for (int n_tap : {17, 256}) {
      const std::vector<float> expected = oneshot(settings_for(pair, 2, n_tap, "straightforward"), values, 1);
      // Checked on the reference first, because a comparison of bits would also pass if every
      // kernel overflowed to the same infinity.
      for (float v : expected) ASSERT_TRUE(std::isfinite(v)) << describe(settings_for(pair, 2, n_tap));
      for (const std::string& kernel : usable_kernels()) {
        const tavori::resampler_settings settings = settings_for(pair, 2, n_tap, kernel);
        SCOPED_TRACE(describe(settings));
        EXPECT_EQ(first_difference(oneshot(settings, values, 3), expected), -1) << "the one-shot";
        // The chunk sizes repeat in turn: 1000 + 7 + 4093 is 5100 of the 6000 frames, and the
        // fourth call takes the last 900.
        EXPECT_EQ(first_difference(stream_in_chunks(settings, values, {1000, 7, 4093}), expected), -1)
            << "the stream";
      }
    }
  }
  // The presets, at a ratio with an exact table, one with an interpolated one, and halvings.
  for (const auto& [in_rate, out_rate] : {std::pair<int64_t, int64_t>{44100, 48000}, {16001, 16000}, {48000, 4000}}) {
    // The rate pair is only a starting point, as both rates and the quality are replaced just
    // below.
    tavori::resampler_settings settings = settings_for(rate_pairs[0], 2, 256, "straightforward");
    settings.in_rate = in_rate;
    settings.out_rate = out_rate;
    settings.quality = tavori::quality::high;
    const std::vector<float> expected = oneshot(settings, values, 1);
    for (float v : expected) ASSERT_TRUE(std::isfinite(v)) << in_rate << " -> " << out_rate;
    for (const std::string& kernel : usable_kernels()) {
      // Overwriting the kernel here is harmless: the reference is already computed, and the next
      // ratio builds its settings anew.
      settings.kernel = kernel;
      SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate) + ", quality high, kernel " + kernel);
      EXPECT_EQ(first_difference(oneshot(settings, values, 3), expected), -1) << "the one-shot";
      EXPECT_EQ(first_difference(stream_in_chunks(settings, values, {1000, 7, 4093}), expected), -1) << "the stream";
    }
  }
}

TEST(InputRange, BeyondTheEdgeTheStreamAndTheOneShotRefuse) {
  // All four are finite, so a test for infinity and NaN alone would let them through.
  const float out_of_range[] = {beyond_edge, -beyond_edge, 1e38f, -std::numeric_limits<float>::max()};
  for (const std::string& kernel : usable_kernels()) {
    for (const tavori::quality quality : {tavori::quality::classic, tavori::quality::high}) {
      tavori::resampler_settings settings = settings_for(rate_pairs[3], 2, 64, kernel);
      settings.quality = quality;
      for (float bad : out_of_range) {
        SCOPED_TRACE("kernel " + kernel + ", quality " + std::to_string(static_cast<int>(quality)) + ", value " +
                     std::to_string(bad));
        std::vector<float> values = edge_values(50000);
        // Frame 40000 of 50000, second channel: a check of only the first frames or the first
        // channel would miss it.
        values[2 * 40000 + 1] = bad;  // in a late segment of the one-shot
        std::vector<float> out(2 * 100000);
        try {
          // A try block rather than EXPECT_THROW, because the message is examined too: it has to
          // name the limit.
          tavori::resample(settings, std::span(values), std::span(out), 4);
          ADD_FAILURE() << "the one-shot took it";
        } catch (const std::invalid_argument& error) {
          EXPECT_NE(std::string(error.what()).find("2^64"), std::string::npos) << error.what();
        }
        tavori::resampler stream(settings);
        // Sized for all 50000 frames, so that a short output buffer is not what makes the call
        // throw.
        std::vector<float> piece(static_cast<size_t>(stream.max_output_frames(50000)) * 2);
        EXPECT_THROW(stream.process(std::span(values), std::span(piece)), std::invalid_argument) << "the stream";
        // The first 1000 frames hold only accepted values. The stream that refused must return as
        // many frames as a new one does; had it kept input from the refused call, the counts could
        // differ. Only the counts are compared, so both calls may write to the same buffer.
        EXPECT_EQ(stream.process(std::span(values).first(2 * 1000), std::span(piece)),
                  tavori::resampler(settings).process(std::span(values).first(2 * 1000), std::span(piece)))
            << "the refused call changed the stream";
      }
    }
  }
}

// Double input is held to the same range at every preset and at equal rates, and very_high,
// in double, gives every row's bits at the edge.
TEST(InputRange, DoubleInputKeepsTheSameRangeAtEveryPreset) {
  // The next double above 2^64 is only 4096 higher and would round to exactly 2^64 as a float, so
  // the range has to be checked before any narrowing.
  const double edge_in_double = std::ldexp(1.0, 64);
  const double out_of_range[] = {std::nextafter(edge_in_double, 1e300), -1e300, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  // Widening a float to a double is exact, so the edge values are still exactly ±2^64.
  const std::vector<float> single = edge_values(6000);
  const std::vector<double> values(single.begin(), single.end());
  for (const tavori::quality quality :
       {tavori::quality::classic, tavori::quality::medium, tavori::quality::high, tavori::quality::very_high}) {
    // From 44100, the first rate halves and the second is equal, where a preset might pass samples
    // through without looking at them.
    for (const int64_t out_rate : {int64_t{22050}, int64_t{44100}}) {
      tavori::resampler_settings settings = settings_for(rate_pairs[3], 2, 64);
      settings.in_rate = 44100;
      settings.out_rate = out_rate;
      settings.quality = quality;
      SCOPED_TRACE("quality " + std::to_string(static_cast<int>(quality)) + ", to " + std::to_string(out_rate));
      const std::vector<double> at_edge = oneshot(settings, values, 3);
      for (double v : at_edge) ASSERT_TRUE(std::isfinite(v));
      if (quality == tavori::quality::very_high) {
        settings.kernel = "straightforward";
        const std::vector<double> expected = oneshot(settings, values, 1);
        for (const std::string& kernel : usable_kernels()) {
          settings.kernel = kernel;
          EXPECT_EQ(first_difference(oneshot(settings, values, 3), expected), -1) << kernel;
        }
        // The loop leaves the last kernel's name in settings; this puts back the value used for
        // at_edge before the refusals below.
        settings.kernel = "";
      }
      for (const double bad : out_of_range) {
        std::vector<double> input = values;
        // A fresh copy of the input for each bad value, with just one sample spoiled, in the
        // second channel of frame 5000 of 6000.
        input[2 * 5000 + 1] = bad;
        // Room for 20000 frames where 6000 go in at a ratio of at most 1, so the exception cannot
        // stem from a lack of space.
        std::vector<double> out(2 * 20000);
        EXPECT_THROW(tavori::resample(settings, std::span(input), std::span(out), 4), tavori::input_value_error) << bad;
        tavori::resampler stream(settings);
        EXPECT_THROW(stream.process(std::span(input), std::span(out)), tavori::input_value_error) << bad;
      }
    }
  }
}

}  // namespace
