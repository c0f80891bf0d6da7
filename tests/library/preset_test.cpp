// The presets at any ratio: every kernel row, chunking, channel count and thread count gives
// the straightforward row's bits, under the caller's flush-to-zero too; equal rates give the
// input back; and the lengths are exact.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <string>
#include <tavori/resampler.h>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "library_support.h"

using namespace library_test;

namespace {

struct ratio {
  int64_t in_rate, out_rate;
};
// The pairs people convert between, ratios near 1 whose tables are interpolated, and the
// two ends of the range.
const ratio ratios[] = {{44100, 48000}, {48000, 44100}, {48000, 16000}, {44100, 16000}, {96000, 44100},
                        {88200, 44100}, {8000, 16000},  {16000, 8000},  {11025, 8000},  {16001, 16000},
                        {44100, 16001}, {44100, 44101}, {1, 256},       {256, 1},       {44100, 44100}};

tavori::resampler_settings preset(const ratio& r, int channels, const std::string& kernel = "",
                                  tavori::quality quality = tavori::quality::high) {
  tavori::resampler_settings s;
  s.quality = quality;
  s.in_rate = r.in_rate;
  s.out_rate = r.out_rate;
  s.channels = channels;
  s.kernel = kernel;
  return s;
}

std::string describe_preset(const tavori::resampler_settings& s) {
  return std::to_string(s.in_rate) + " -> " + std::to_string(s.out_rate) + ", " + std::to_string(s.channels) +
         " channel(s), kernel \"" + s.kernel + "\"";
}

// Some thousands of output frames, whatever the ratio.
size_t frames_for(const ratio& r) {
  return static_cast<size_t>(std::clamp<int64_t>(3000 * r.in_rate / r.out_rate, 40, 300000));
}

// Values in ±1 with a stretch of silence, where −0 could creep in.
std::vector<float> signal(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = (i / 500) % 5 == 3 ? 0.0f : value(generator);
  return values;
}

// Chunk sizes cycled through one stream: single frames, primes, and a frame either side of
// the sizes the stages take their input in.
const std::vector<std::vector<size_t>> chunkings = {
    {1}, {7}, {15, 17, 1, 1023, 1025}, {4095, 4097, 3}, {1u << 30},
};
const int channel_counts[] = {1, 2, 5, 64};
const int thread_counts[] = {1, 2, 3, 16};

// Every row, chunking, channel count and thread count against the straightforward row, in
// the sample type the preset computes in.
template <class Value>
void check_rows_against_the_straightforward_one(tavori::quality quality) {
  const std::vector<std::string> kernels = usable_kernels();
  unsigned seed = 0;
  for (size_t r = 0; r < std::size(ratios); ++r) {
    // The choices crossed pairwise over the cases of each ratio, shifted from ratio to ratio.
    for (size_t k = 0; k < 4; ++k) {
      const int channels = channel_counts[(k + r) % std::size(channel_counts)];
      const std::string& kernel = kernels[(k + 2 * r) % kernels.size()];
      const int threads = thread_counts[(k + 3 * r) % std::size(thread_counts)];
      const std::vector<size_t>& chunks = chunkings[(k + r) % chunkings.size()];
      // Fewer frames where many channels take the straightforward row's time.
      const size_t frames = channels == 64 ? frames_for(ratios[r]) / 8 + 1 : frames_for(ratios[r]);
      const std::vector<float> single = signal(frames * static_cast<size_t>(channels), ++seed);
      const std::vector<Value> in(single.begin(), single.end());
      const tavori::resampler_settings settings = preset(ratios[r], channels, kernel, quality);
      SCOPED_TRACE(describe_preset(settings) + ", " + std::to_string(threads) + " threads, chunks from " +
                   std::to_string(chunks[0]));
      const std::vector<Value> expected = oneshot(preset(ratios[r], channels, "straightforward", quality), in, 1);
      EXPECT_EQ(expected.size() / static_cast<size_t>(channels),
                static_cast<size_t>(tavori::resampler(settings).output_frames(static_cast<int64_t>(frames))));
      EXPECT_EQ(first_difference(oneshot(settings, in, threads), expected), -1) << "the one-shot";
      EXPECT_EQ(first_difference(stream_in_chunks(settings, in, chunks, k % 2 == 1), expected), -1) << "the stream";
    }
  }
}

TEST(Presets, EveryRowChunkingChannelCountAndThreadCountGivesTheStraightforwardBits) {
  check_rows_against_the_straightforward_one<float>(tavori::quality::high);
}

TEST(Presets, VeryHighGivesTheStraightforwardBitsInDoubleOnEveryRowChunkingAndThreadCount) {
  check_rows_against_the_straightforward_one<double>(tavori::quality::very_high);
}

// Each sample type is the output the preset computes (float for medium and high, double for
// very_high) converted: integers rounded half away from zero and saturated, counted; floats
// rounded to the nearest or widened.
template <class Computed, class Sample>
std::vector<Sample> converted(const std::vector<Computed>& values, int64_t& clipped) {
  std::vector<Sample> samples;
  for (const Computed v : values) {
    if constexpr (std::is_integral_v<Sample>) {
      const double rounded = std::round(static_cast<double>(v));
      const double low = std::numeric_limits<Sample>::min(), high = std::numeric_limits<Sample>::max();
      clipped += rounded < low || rounded > high;
      samples.push_back(static_cast<Sample>(std::clamp(rounded, low, high)));
    } else {
      samples.push_back(static_cast<Sample>(v));
    }
  }
  return samples;
}

template <class Computed, class Sample>
void check_sample_type(tavori::quality quality, const ratio& r, double scale) {
  const tavori::resampler_settings settings = preset(r, 2, "", quality);
  SCOPED_TRACE(describe_preset(settings) + ", " + std::to_string(sizeof(Sample)) + "-byte samples");
  // Full-scale noise at the type's scale, whole numbers, so that every type holds it exactly.
  const std::vector<int16_t> noise = noise_samples(2 * frames_for(r), 5);
  std::vector<Sample> in;
  std::vector<Computed> in_computed;
  for (const int16_t n : noise) {
    const double value = std::round(n * scale);
    in.push_back(static_cast<Sample>(value));
    in_computed.push_back(static_cast<Computed>(value));
  }
  int64_t expected_clipped = 0;
  const std::vector<Sample> expected = converted<Computed, Sample>(oneshot(settings, in_computed, 1), expected_clipped);
  if constexpr (std::is_integral_v<Sample>) {
    EXPECT_GT(expected_clipped, 0) << "full-scale noise clips after the filter";
  }
  int64_t clipped = 0;
  EXPECT_EQ(first_difference(oneshot(settings, in, 3, &clipped), expected), -1) << "the one-shot";
  EXPECT_EQ(clipped, expected_clipped);
  tavori::resampler stream(settings);
  std::vector<Sample> out(static_cast<size_t>(stream.max_output_frames(static_cast<int64_t>(in.size() / 2))) * 2);
  out.resize(static_cast<size_t>(stream.process(std::span<const Sample>(in), std::span(out), true)) * 2);
  EXPECT_EQ(first_difference(out, expected), -1) << "the stream";
  EXPECT_EQ(stream.clipped(), expected_clipped);
}

TEST(Presets, EverySampleTypeIsTheComputedOutputConverted) {
  const double int32_scale = 65536;
  for (const ratio& r : {ratio{44100, 48000}, ratio{16001, 16000}, ratio{8000, 44100}}) {
    for (const tavori::quality q : {tavori::quality::medium, tavori::quality::high}) {
      check_sample_type<float, int32_t>(q, r, int32_scale);
      check_sample_type<float, double>(q, r, 1);
    }
    check_sample_type<double, int16_t>(tavori::quality::very_high, r, 1);
    check_sample_type<double, int32_t>(tavori::quality::very_high, r, int32_scale);
    check_sample_type<double, float>(tavori::quality::very_high, r, 1);
  }
}

// 16-bit samples are the single-precision output rounded and saturated, whichever path.
TEST(Presets, SixteenBitOutputIsTheSinglePrecisionOutputRoundedAndSaturated) {
  for (const ratio& r : {ratio{44100, 48000}, ratio{16001, 16000}, ratio{8000, 44100}}) {
    const tavori::resampler_settings settings = preset(r, 2);
    SCOPED_TRACE(describe_preset(settings));
    const std::vector<int16_t> samples = noise_samples(2 * frames_for(r), 5);
    const std::vector<float> values(samples.begin(), samples.end());
    std::vector<int16_t> expected;
    int64_t expected_clipped = 0;
    for (const float v : oneshot(preset(r, 2, "straightforward"), values, 1)) {
      const float rounded = std::round(v);
      expected_clipped += rounded < -32768.0f || rounded > 32767.0f;
      expected.push_back(static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f)));
    }
    EXPECT_GT(expected_clipped, 0) << "full-scale noise clips after the filter";
    int64_t clipped = 0;
    EXPECT_EQ(first_difference(oneshot(settings, samples, 3, &clipped), expected), -1);
    EXPECT_EQ(clipped, expected_clipped);
    tavori::resampler stream(settings);
    std::vector<int16_t> out(static_cast<size_t>(stream.max_output_frames(static_cast<int64_t>(samples.size() / 2))) * 2);
    out.resize(static_cast<size_t>(stream.process(std::span<const int16_t>(samples), std::span(out), true)) * 2);
    EXPECT_EQ(first_difference(out, expected), -1);
    EXPECT_EQ(stream.clipped(), expected_clipped);
  }
}

TEST(Presets, EqualRatesGiveTheInputBack) {
  const std::vector<float> values = signal(2 * 10007, 3);
  const std::vector<int16_t> samples = noise_samples(2 * 10007, 4);
  for (const int64_t rate : {int64_t{1}, int64_t{44100}, tavori::max_rate}) {
    const tavori::resampler_settings settings = preset({rate, rate}, 2);
    EXPECT_EQ(tavori::resampler(settings).residual_delay(), 0.0);
    EXPECT_EQ(first_difference(oneshot(settings, values, 4), values), -1);
    EXPECT_EQ(first_difference(stream_in_chunks(settings, values, {1, 7, 5000}), values), -1);
    EXPECT_EQ(first_difference(oneshot(settings, samples, 1), samples), -1);
  }
}

// floor(n × out / in + 1/2), up to 2^62 input frames: values worked out by hand.
TEST(Presets, OutputLengthsAreExactForEveryCount) {
  struct length_case {
    ratio rates;
    int64_t in_frames, out_frames;
  };
  constexpr int64_t big = int64_t{1} << 62;
  const length_case cases[] = {
      {{44100, 48000}, 147, 160},
      {{44100, 48000}, 1, 1},                     // 1.088…
      {{48000, 44100}, 1, 1},                     // 0.91875
      {{44100, 16000}, 1, 0},                     // 0.3628…
      {{16000, 44100}, 0, 0},
      {{44100, 48000}, 147 * (big / 147), 160 * (big / 147)},
      {{256, 1}, big, big / 256},
      {{2, 1}, big - 1, big / 2},                 // (2^62 − 1) / 2 = 2^61 − 0.5, rounded up
      {{3, 1}, big, (big - 1) / 3},               // 2^62 = 3k + 1, so 2^62 / 3 = k + 1/3
      {{1, 2}, big / 2, big},
      {{1000000000, 999999999}, big, 4611686013815701886},  // 2^62 × 0.999999999 = …1885.57…
  };
  for (const length_case& c : cases) {
    const tavori::resampler stream(preset(c.rates, 1));
    EXPECT_EQ(stream.output_frames(c.in_frames), c.out_frames) << c.rates.in_rate << " -> " << c.rates.out_rate << ", "
                                                               << c.in_frames;
  }
  EXPECT_THROW(tavori::resampler(preset({1, 4}, 1)).output_frames(big), std::invalid_argument);
}

#if defined(__x86_64__)
// A caller that runs with flush-to-zero and denormals-are-zero (as some audio hosts do) gets
// the bits of one that does not, over input that holds subnormal values, and its own
// setting back.
TEST(Presets, TheCallersFlushToZeroChangesNoBitAndIsGivenBack) {
  // A stretch of subnormal values, and one of small normal ones whose products with the
  // filter's smaller taps are subnormal: flushed, either changes the sums.
  std::vector<float> in = signal(2 * 6000, 9);
  for (size_t i = 4000; i < 8000; ++i) in[i] *= 1e-39f;
  for (size_t i = 8000; i < in.size(); ++i) in[i] *= 1e-33f;
  for (const ratio& r : {ratio{44100, 48000}, ratio{16001, 16000}, ratio{48000, 16000}}) {
    const tavori::resampler_settings settings = preset(r, 2);
    SCOPED_TRACE(describe_preset(settings));
    const std::vector<float> expected = oneshot(settings, in, 1);
    const unsigned saved = _mm_getcsr();
    const unsigned flushing = saved | 0x8040u;  // flush-to-zero and denormals-are-zero
    _mm_setcsr(flushing);
    const std::vector<float> threaded = oneshot(settings, in, 3);
    EXPECT_EQ(_mm_getcsr(), flushing);
    const std::vector<float> streamed = stream_in_chunks(settings, in, {1000});
    EXPECT_EQ(_mm_getcsr(), flushing);
    _mm_setcsr(saved);
    EXPECT_EQ(first_difference(threaded, expected), -1);
    EXPECT_EQ(first_difference(streamed, expected), -1);
  }
}
#endif

}  // namespace
