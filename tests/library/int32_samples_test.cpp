// 32-bit samples: on every kernel row, through the stream in chunks and the one-shot on any
// number of threads, the output is the float path's over the same values (each sample
// rounded to a float), rounded half away from zero and saturated to the 32-bit range, with
// the saturated samples counted; at equal rates a preset gives the input back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <tavori/resampler.h>
#include <vector>

#include "library_support.h"

using namespace library_test;

namespace {

struct setting_case {
  int64_t in_rate, out_rate;
  tavori::quality quality;
};
const setting_case cases[] = {
    {44100, 48000, tavori::quality::high},    {16001, 16000, tavori::quality::high},
    {48000, 16000, tavori::quality::high},    {8000, 16000, tavori::quality::high},
    {44100, 22050, tavori::quality::classic}, {44100, 88200, tavori::quality::classic},
    {44100, 44100, tavori::quality::classic},
};

tavori::resampler_settings settings_of(const setting_case& c, const std::string& kernel) {
  tavori::resampler_settings s;
  s.in_rate = c.in_rate;
  s.out_rate = c.out_rate;
  s.quality = c.quality;
  s.classic.n_tap = 64;
  s.channels = 2;
  s.kernel = kernel;
  return s;
}

// Noise over the whole 32-bit range, with stretches of a full-scale square wave whose
// overshoot saturates, and the extremes and odd values that a float cannot hold.
std::vector<int32_t> samples(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int32_t> value(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  std::vector<int32_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    if ((i / 2000) % 4 == 1) {
      out[i] = (i / 80) % 2 == 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
    } else if ((i / 2000) % 4 == 3) {
      out[i] = static_cast<int32_t>(value(generator) / 65536);  // quiet, where the rounding shows
    } else {
      out[i] = value(generator) / 2;
    }
  }
  return out;
}

// The float path's output rounded half away from zero (std::round) and saturated, here.
std::vector<int32_t> rounded(const std::vector<float>& values, int64_t& clipped) {
  std::vector<int32_t> out(values.size());
  clipped = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double r = std::round(static_cast<double>(values[i]));
    if (r > 2147483647.0 || r < -2147483648.0) ++clipped;
    out[i] = static_cast<int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
  }
  return out;
}

TEST(Int32Samples, TheFloatPathRoundedAndSaturatedOnEveryRowChunkingAndThreadCount) {
  const std::vector<int32_t> in = samples(2 * 12000, 21);
  const std::vector<float> as_floats(in.begin(), in.end());
  for (const setting_case& c : cases) {
    int64_t expected_clipped = 0;
    const std::vector<int32_t> expected =
        rounded(oneshot(settings_of(c, "straightforward"), as_floats, 1), expected_clipped);
    for (const std::string& kernel : usable_kernels()) {
      const tavori::resampler_settings s = settings_of(c, kernel);
      SCOPED_TRACE(describe(s));
      for (const int threads : {1, 3}) {
        int64_t clipped = -1;
        EXPECT_EQ(first_difference(oneshot(s, in, threads, &clipped), expected), -1) << threads << " thread(s)";
        EXPECT_EQ(clipped, expected_clipped) << threads << " thread(s)";
      }
      tavori::resampler stream(s);
      std::vector<int32_t> out, piece;
      for (size_t at = 0, call = 0; at < in.size(); ++call) {
        const size_t frames = std::min<size_t>(call % 2 == 0 ? 1021 : 7, (in.size() - at) / 2);
        const bool last = at + 2 * frames == in.size();
        piece.resize(static_cast<size_t>(stream.max_output_frames(static_cast<int64_t>(frames))) * 2);
        const int64_t n = stream.process(std::span(in.data() + at, 2 * frames), std::span(piece), last);
        out.insert(out.end(), piece.begin(), piece.begin() + 2 * n);
        at += 2 * frames;
      }
      EXPECT_EQ(first_difference(out, expected), -1) << "the stream";
      EXPECT_EQ(stream.clipped(), expected_clipped) << "the stream";
    }
    EXPECT_GT(expected_clipped, 0) << "the square wave should saturate";
  }
}

TEST(Int32Samples, APresetAtEqualRatesGivesTheInputBack) {
  const std::vector<int32_t> in = samples(2 * 5000, 22);
  tavori::resampler_settings s = settings_of({48000, 48000, tavori::quality::high}, "");
  EXPECT_EQ(first_difference(oneshot(s, in, 2), in), -1);
  EXPECT_EQ(first_difference(stream_in_chunks(s, in, {333}), in), -1);
}

}  // namespace
