// Moving one channel between interleaved 16-bit frames and single precision, on every
// variant this processor runs, against a scalar definition.
#include <algorithm>
#include <cmath>
#include <limits>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "dsp.h"
#include "fast_kernel.h"

namespace {

std::vector<const tavori::dsp_variant*> usable_variants() {
  std::vector<const tavori::dsp_variant*> usable;
  for (const tavori::dsp_variant& v : tavori::dsp_variants()) {
    if (v.usable()) usable.push_back(&v);
  }
  return usable;
}

// The definition: add ±0.5 in double precision and cut the fraction; what lies beyond the
// 16-bit range is clipped to it.
double rounded_by_definition(float value) {
  const double v = value;
  return std::trunc(v < 0 ? v - 0.5 : v + 0.5);
}
int16_t sample_by_definition(float value) {
  return static_cast<int16_t>(std::clamp(rounded_by_definition(value), -32768.0, 32767.0));
}

TEST(SampleFormat, PicksOneChannelOutOfInterleavedFrames) {
  const int16_t frames[] = {1, -1, 2, -2, 32767, -32768};
  for (const tavori::dsp_variant* v : usable_variants()) {
    float left[3], right[3];
    v->pcm_to_float(3, frames, left, 2);
    v->pcm_to_float(3, frames + 1, right, 2);
    EXPECT_EQ(std::vector<float>(left, left + 3), (std::vector<float>{1, 2, 32767})) << v->name;
    EXPECT_EQ(std::vector<float>(right, right + 3), (std::vector<float>{-1, -2, -32768})) << v->name;
  }
}

// Every length up to a few vectors, so that each vector width meets its remainders; frames
// exactly as long as the channel needs, so that the sanitizers see a read past the end.
TEST(SampleFormat, EveryLengthAndStrideConvertsExactly) {
  std::mt19937 generator(1);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (const tavori::dsp_variant* v : usable_variants()) {
    for (int stride : {1, 2, 3}) {
      for (int channel = 0; channel < stride; ++channel) {
        for (int n = 0; n <= 70; ++n) {
          std::vector<int16_t> frames(static_cast<size_t>(n * stride));
          for (int16_t& s : frames) s = static_cast<int16_t>(sample(generator));
          if (n > 0) frames[0] = -32768;
          std::vector<float> out(static_cast<size_t>(n) + 1, 0.25f);
          v->pcm_to_float(n, frames.data() + channel, out.data(), stride);
          for (int i = 0; i < n; ++i) {
            ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<float>(frames[static_cast<size_t>(i * stride + channel)]))
                << v->name << ", stride " << stride << ", channel " << channel << ", n " << n << ", value " << i;
          }
          ASSERT_EQ(out[static_cast<size_t>(n)], 0.25f) << v->name << ": wrote past the last value";
        }
      }
    }
  }
}

// Values at and around every rounding boundary that matters, beyond the range, and noise.
std::vector<float> rounding_cases() {
  std::vector<float> values;
  for (float base : {0.0f, 0.5f, 1.0f, 1.5f, 2.5f, 100.5f, 4095.5f, 16383.5f, 16384.5f, 32766.5f, 32767.0f, 32767.5f,
                     32768.0f, 32768.5f, 40000.0f,
                     40001.0f, 1e9f, 3e38f}) {
    for (float v : {base, std::nextafter(base, 0.0f), std::nextafter(base, 3.4e38f)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  values.push_back(std::numeric_limits<float>::infinity());
  values.push_back(-std::numeric_limits<float>::infinity());
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> spread(-36000.0f, 36000.0f);
  while (values.size() < 1000) values.push_back(spread(generator));
  return values;
}

TEST(SampleFormat, RoundsHalvesAwayFromZeroAndSaturates) {
  struct rounding_case {
    float value;
    int16_t sample;
  };
  const rounding_case cases[] = {
      {2.5f, 3},          {-2.5f, -3},        {0.4f, 0},           {-0.4f, 0},        {0.5f, 1},
      {-0.5f, -1},        {32767.4f, 32767},  {32767.5f, 32767},   {32766.5f, 32767}, {-32768.5f, -32768},
      {-32767.5f, -32768}, {40000.0f, 32767}, {-40000.0f, -32768}, {32768.0f, 32767}, {1e30f, 32767},
      {-1e30f, -32768},
  };
  for (const tavori::dsp_variant* v : usable_variants()) {
    for (const rounding_case& c : cases) {
      int16_t out = 0;
      v->float_to_pcm(1, &c.value, &out, 1);
      EXPECT_EQ(out, c.sample) << v->name << ", value " << c.value;
    }
  }
}

// Whole vectors and their remainders, mono and either channel of stereo, against the
// definition; the other channel and whatever follows the last sample stay as they were,
// and the count of saturated values is exact.
TEST(SampleFormat, WholeBlocksRoundAndCountAsSingleValuesDo) {
  const std::vector<float> all = rounding_cases();
  for (const tavori::dsp_variant* v : usable_variants()) {
    for (size_t n : {all.size(), size_t{37}, size_t{16}, size_t{15}, size_t{1}}) {
      for (int stride : {1, 2, 3}) {
        for (int channel = 0; channel < stride; ++channel) {
          SCOPED_TRACE(std::string(v->name) + ", " + std::to_string(n) + " values, stride " + std::to_string(stride) +
                       ", channel " + std::to_string(channel));
          const std::vector<float> values(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
          std::vector<int16_t> frames(n * static_cast<size_t>(stride) + 1, 77);
          const int clipped = v->float_to_pcm(static_cast<int>(n), values.data(), frames.data() + channel, stride);
          int expected_clipped = 0;
          for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(frames[i * static_cast<size_t>(stride) + static_cast<size_t>(channel)],
                      sample_by_definition(values[i]))
                << "value " << values[i];
            const double r = rounded_by_definition(values[i]);
            expected_clipped += r < -32768 || r > 32767;
          }
          for (size_t s = 0; s < frames.size(); ++s) {
            if (s % static_cast<size_t>(stride) != static_cast<size_t>(channel) || s / static_cast<size_t>(stride) >= n) {
              ASSERT_EQ(frames[s], 77) << "sample " << s << " is not ours";
            }
          }
          EXPECT_EQ(clipped, expected_clipped);
        }
      }
    }
  }
}

TEST(SampleFormat, NothingClippedCountsZero) {
  const std::vector<float> quiet(1000, -32768.4f), loud(1000, 32767.5f);
  std::vector<int16_t> out(1000);
  for (const tavori::dsp_variant* v : usable_variants()) {
    EXPECT_EQ(v->float_to_pcm(1000, quiet.data(), out.data(), 1), 0) << v->name;
    EXPECT_EQ(v->float_to_pcm(1000, loud.data(), out.data(), 1), 1000) << v->name;
  }
  EXPECT_EQ(tavori::float_to_pcm(1000, loud.data(), out.data(), 1), 1000) << "the library's own entry";
}

}  // namespace
