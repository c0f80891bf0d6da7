// Moving one channel between interleaved 16-bit frames and single precision.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "dsp.h"

namespace {

TEST(SampleFormat, PicksOneChannelOutOfInterleavedFrames) {
  const int16_t frames[] = {1, -1, 2, -2, 32767, -32768};
  float left[3], right[3];
  tavori::pcm_to_float(3, frames, left, 2);
  tavori::pcm_to_float(3, frames + 1, right, 2);
  EXPECT_EQ(left[0], 1.0f);
  EXPECT_EQ(left[1], 2.0f);
  EXPECT_EQ(left[2], 32767.0f);
  EXPECT_EQ(right[0], -1.0f);
  EXPECT_EQ(right[1], -2.0f);
  EXPECT_EQ(right[2], -32768.0f);
}

TEST(SampleFormat, RoundsHalvesAwayFromZeroAndSaturates) {
  struct rounding_case {
    float value;
    int16_t sample;
  };
  const rounding_case cases[] = {
      {2.5f, 3},         {-2.5f, -3},          {0.4f, 0},           {-0.4f, 0},       {0.5f, 1},
      {-0.5f, -1},       {32767.4f, 32767},    {32767.5f, 32767},   {32766.5f, 32767}, {-32768.5f, -32768},
      {-32767.5f, -32768}, {40000.0f, 32767},  {-40000.0f, -32768}, {32768.0f, 32767}, {1e30f, 32767},
      {-1e30f, -32768},
  };
  for (const rounding_case& c : cases) {
    int16_t out = 0;
    tavori::float_to_pcm(1, &c.value, &out, 1);
    EXPECT_EQ(out, c.sample) << "value " << c.value;
  }
}

TEST(SampleFormat, WritingOneChannelLeavesTheOtherAlone) {
  int16_t frames[] = {11, 0, 22, 0};
  const float right[] = {-5.0f, 7.6f};
  tavori::float_to_pcm(2, right, frames + 1, 2);
  EXPECT_EQ(frames[0], 11);
  EXPECT_EQ(frames[1], -5);
  EXPECT_EQ(frames[2], 22);
  EXPECT_EQ(frames[3], 8);
}

}  // namespace

namespace {

// The definition: add ±0.5 in double precision, cut the fraction, clip.
int16_t rounded_by_definition(float value) {
  const double v = value;
  const double r = std::trunc(v < 0 ? v - 0.5 : v + 0.5);
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

TEST(SampleFormat, WholeBlocksRoundAsSingleValuesDo) {
  std::vector<float> values;
  for (float base : {0.0f, 0.5f, 1.5f, 2.5f, 100.5f, 32766.5f, 32767.0f, 32767.5f, 32768.0f, 40000.0f, 1e9f, 3e38f}) {
    for (float v : {base, std::nextafter(base, 0.0f), std::nextafter(base, 3.4e38f)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> spread(-40000.0f, 40000.0f);
  while (values.size() < 1000) values.push_back(spread(generator));
  for (int stride : {1, 2}) {
    std::vector<int16_t> out(values.size() * static_cast<size_t>(stride), 77);
    tavori::float_to_pcm(static_cast<int>(values.size()), values.data(), out.data(), stride);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(out[i * static_cast<size_t>(stride)], rounded_by_definition(values[i])) << "value " << values[i];
      if (stride == 2) {
        ASSERT_EQ(out[i * 2 + 1], 77);
      }
    }
  }
}

}  // namespace
