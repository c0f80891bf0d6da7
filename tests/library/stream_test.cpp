// The stream object: however the input is cut, the output is the bits of one call over the
// whole input, on every kernel row; for a WAV file's samples it is the command line's
// output; and a refused call changes nothing.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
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

const int channel_counts[] = {1, 2, 5};
const int tap_counts[] = {2, 3, 17, 255, 256};
// Past one call of the fast kernels at equal rates (8192 frames), and a part block at the end.
constexpr size_t input_frames = 9001;

// Chunk sizes: nothing, one frame, primes, a block and a frame either side, a fast call's
// worth less one.
std::vector<size_t> random_chunks(int block_in, unsigned seed) {
  const size_t sizes[] = {0, 1, 2, 3, 5, 7, 13, 31, 127, 509, 1021, static_cast<size_t>(block_in) - 1,
                          static_cast<size_t>(block_in), static_cast<size_t>(block_in) + 1, 4093, 8191};
  std::mt19937 generator(seed);
  std::uniform_int_distribution<size_t> pick(0, std::size(sizes) - 1);
  std::vector<size_t> chunks(64);
  for (size_t& c : chunks) c = sizes[pick(generator)];
  chunks[0] = 1;  // so that the list is not all empty calls
  return chunks;
}

// The command line's output samples for the same sound.
std::vector<int16_t> command_line_output(const rate_pair& pair, int channels, int n_tap,
                                         const std::vector<int16_t>& samples, const test_support::scratch_dir& dir) {
  test_support::write_file(dir / "in.wav", test_support::canonical_wav(channels, pair.in_rate, samples));
  const test_support::run_result r = test_support::run_tavori(
      {(dir / "in.wav").string(), (dir / "out.wav").string(), std::to_string(pair.target), std::to_string(n_tap)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return test_support::read_canonical_wav(dir / "out.wav").samples;
}

TEST(Stream, AnyChunkingOnAnyKernelGivesTheStraightforwardBitsAndTheCommandLinesSamples) {
  const test_support::scratch_dir dir;
  const std::vector<std::string> kernels = usable_kernels();
  unsigned seed = 1;
  for (const rate_pair& pair : rate_pairs) {
    for (int channels : channel_counts) {
      for (int n_tap : tap_counts) {
        ++seed;
        const size_t count = input_frames * static_cast<size_t>(channels);
        const std::vector<int16_t> samples = noise_samples(count, seed);
        const std::vector<float> values = noise_values(count, seed);
        const tavori::resampler_settings reference = settings_for(pair, channels, n_tap, "straightforward");
        SCOPED_TRACE(describe(reference));
        const std::vector<int16_t> expected_samples = oneshot(reference, samples, 1);
        const std::vector<float> expected_values = oneshot(reference, values, 1);
        ASSERT_EQ(expected_samples.size(),
                  static_cast<size_t>(std::floor(input_frames * static_cast<double>(pair.out_rate) / pair.in_rate + 0.5)) *
                      static_cast<size_t>(channels));
        if (channels <= 2) {
          EXPECT_EQ(first_difference(command_line_output(pair, channels, n_tap, samples, dir), expected_samples), -1)
              << "the command line's samples";
        }

        const std::vector<size_t> chunkings[] = {{input_frames}, random_chunks(pair.block_in, seed)};
        for (const std::string& kernel : kernels) {
          const tavori::resampler_settings settings = settings_for(pair, channels, n_tap, kernel);
          for (size_t c = 0; c < std::size(chunkings); ++c) {
            SCOPED_TRACE("kernel " + kernel + (c == 0 ? ", one call" : ", random chunks"));
            EXPECT_EQ(first_difference(stream_in_chunks(settings, samples, chunkings[c]), expected_samples), -1);
            EXPECT_EQ(first_difference(stream_in_chunks(settings, values, chunkings[c]), expected_values), -1);
          }
          // The whole input, then the last call with nothing.
          EXPECT_EQ(first_difference(stream_in_chunks(settings, values, chunkings[0], true), expected_values), -1)
              << "kernel " << kernel << ", an empty last call";
        }
      }
    }
  }
}

// Feeding 16-bit samples is feeding their values and rounding the output half away from
// zero, saturated; the clip count is of the saturated samples.
TEST(Stream, SixteenBitOutputIsTheFloatOutputRoundedAndSaturated) {
  int64_t saturated_anywhere = 0;
  for (const rate_pair& pair : rate_pairs) {
    const tavori::resampler_settings settings = settings_for(pair, 2, 256);
    SCOPED_TRACE(describe(settings));
    const std::vector<int16_t> samples = noise_samples(2 * 3000, 77);
    const std::vector<float> values(samples.begin(), samples.end());
    tavori::resampler stream(settings);
    std::vector<int16_t> rounded(static_cast<size_t>(stream.max_output_frames(3000)) * 2);
    rounded.resize(static_cast<size_t>(stream.process(samples, rounded, true)) * 2);
    const std::vector<float> exact = oneshot(settings, values, 1);
    ASSERT_EQ(rounded.size(), exact.size());
    int64_t saturated = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
      const double v = std::trunc(exact[i] < 0 ? exact[i] - 0.5 : exact[i] + 0.5);
      saturated += v < -32768 || v > 32767;
      ASSERT_EQ(rounded[i], static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0))) << "sample " << i;
    }
    EXPECT_EQ(stream.clipped(), saturated);
    saturated_anywhere += saturated;
  }
  EXPECT_GT(saturated_anywhere, 0) << "full-scale noise clips, except where the filter narrows it most";
}

// The stream holds back only what no output needs yet: the default kernel returns every
// frame the input so far completes, here frame by frame.
TEST(Stream, ReturnsEveryOutputTheInputCompletes) {
  const rate_pair pairs[] = {rate_pairs[0], rate_pairs[2], rate_pairs[6]};
  for (const rate_pair& pair : pairs) {
    const tavori::resampler_settings settings = settings_for(pair, 1, 256);
    SCOPED_TRACE(describe(settings));
    tavori::resampler stream(settings);
    const int n_skip = (256 + pair.n_down) / (2 * pair.n_down);
    int64_t returned = 0;
    std::vector<float> out(static_cast<size_t>(stream.max_output_frames(1)));
    for (int64_t n = 1; n <= 3000; ++n) {
      const float frame = static_cast<float>(n % 7);
      returned += stream.process(std::span(&frame, 1), out);
      ASSERT_EQ(returned, std::max<int64_t>(0, n * pair.n_up / pair.n_down - n_skip)) << "after " << n << " frames";
    }
  }
}

// A refused call leaves the stream as it was: the rest of the sound, fed after it, comes
// out as if the call had never been made.
TEST(Stream, ARefusedCallChangesNothing) {
  const tavori::resampler_settings settings = settings_for(rate_pairs[3], 2, 64);
  const std::vector<float> values = noise_values(2 * 2000, 5);
  const std::vector<float> expected = oneshot(settings, values, 1);
  const float inf = INFINITY, nan = NAN;
  struct refusal {
    const char* what;
    std::vector<float> in;
    size_t out_frames;
  };
  const refusal refusals[] = {
      {"an infinity", {1, 2, inf, 4}, 100},
      {"not a number", {nan, 0}, 100},
      {"half a frame", {1, 2, 3}, 100},
      {"too small an output", std::vector<float>(2 * 1000, 0.5f), 10},
  };
  tavori::resampler stream(settings);
  std::vector<float> out(static_cast<size_t>(stream.max_output_frames(2000)) * 2);
  const int64_t first = stream.process(std::span(values).first(2 * 1000), out);
  std::vector<float> got(out.begin(), out.begin() + first * 2);
  for (const refusal& r : refusals) {
    std::vector<float> small(r.out_frames * 2);
    EXPECT_THROW(stream.process(r.in, small), std::invalid_argument) << r.what;
  }
  const int64_t rest = stream.process(std::span(values).subspan(2 * 1000), out, true);
  got.insert(got.end(), out.begin(), out.begin() + rest * 2);
  EXPECT_EQ(first_difference(got, expected), -1);
  EXPECT_TRUE(stream.finished());
  EXPECT_THROW(stream.process(std::span<const float>(), out), std::invalid_argument) << "a call after the last";
}

}  // namespace
