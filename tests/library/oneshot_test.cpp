// The parallel one-shot: the bits of the straightforward row for any number of threads, with
// the segments' histories rebuilt from the input before them.
#include <algorithm>
#include <cmath>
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

// The reference is computed once for each pair, on one thread by the "straightforward" kernel, and
// each thread count is then compared with it exactly, with no tolerance. A difference that appears
// at some counts only therefore points at the way the work is cut, and one at every count at the
// kernel.
TEST(OneShot, AnyThreadCountGivesTheStraightforwardBits) {
  const int thread_counts[] = {1, 2, 3, 16, 0};
  for (const rate_pair& pair : rate_pairs) {
    // With an n_up of 160 this is 139264 / 160 + 5 = 875 frames, the division rounding down; with
    // an n_up of 1 it is 139269.
    const size_t frames = frames_for(pair);
    const std::vector<int16_t> samples = noise_samples(2 * frames, pair.in_rate + pair.out_rate);
    int64_t expected_clipped = 0;
    const std::vector<int16_t> expected =
        oneshot(settings_for(pair, 2, 256, "straightforward"), samples, 1, &expected_clipped);
    for (int threads : thread_counts) {
      const tavori::resampler_settings settings = settings_for(pair, 2, 256);
      SCOPED_TRACE(describe(settings) + ", " + std::to_string(threads) + " threads");
      // Starts at a value no count can have, so that a call that left it unwritten would fail even
      // where nothing clips and the expected count is 0.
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
        // Channels are interleaved, so the count of values is frames times channels; five channels
        // cover an odd count above two.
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
    // No frames at all, then 1 and 5, far fewer than the 256 of n_tap, then 300, a little more.
    // With 0 or 1 frames the four threads asked for below also outnumber the frames.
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
  // Room for the 25000 frames that 50000 make at half the rate. The cases below expect the same
  // exception type, so an output too small here would let the later ones pass on its size without
  // reaching the values they are about.
  std::vector<float> out(2 * 25000);
  // Three values at two channels are one frame and a half.
  EXPECT_THROW(tavori::resample(settings, std::span(values).first(3), std::span(out)), std::invalid_argument)
      << "half a frame";
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out).first(2 * 24999)), std::invalid_argument)
      << "too small an output";
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out), -1), std::invalid_argument)
      << "a negative thread count";
  values[2 * 40000 + 1] = NAN;  // in a late segment, which some thread meets while others work
  EXPECT_THROW(tavori::resample(settings, std::span(values), std::span(out), 4), std::invalid_argument)
      << "not a number";
  // The earlier bad value is taken out again, or it would cause the refusal and the infinity would
  // go untested.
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

// The whole one-shot cut into parts of uneven sizes, each given only the input that
// input_frames_for names (clipped to the sound) and computed on its own: the same bits.
template <class Sample>
void expect_parts_give_the_whole(const tavori::resampler_settings& settings, size_t frames) {
  const int ch = settings.channels;
  // The noise is drawn once as float and converted, so the float and double runs hear exactly the
  // same values.
  const std::vector<float> noise = noise_values(static_cast<size_t>(ch) * frames, 21);
  const std::vector<Sample> in(noise.begin(), noise.end());
  std::vector<Sample> whole(static_cast<size_t>(tavori::resampler(settings).output_frames(static_cast<int64_t>(frames)) * ch));
  tavori::resample(settings, std::span<const Sample>(in), std::span<Sample>(whole), 3);
  const auto total_out = static_cast<int64_t>(whole.size()) / ch;
  // Filled with -1 so that a frame no part writes shows up as a difference from the whole.
  std::vector<Sample> parts(whole.size(), Sample{-1});
  const int64_t sizes[] = {1, 700, 5, 16385, 3000, 40000};
  // Each part starts where the last ended, and the sizes repeat until the output is covered. For
  // 60000 frames at 44100 -> 48000 there are 65306 output frames: one round of sizes covers 60091,
  // the next adds 1, 700 and 5, and the tenth part is cut from 16385 to 4509.
  for (int64_t first = 0, k = 0; first < total_out; ++k) {
    const int64_t end = std::min(total_out, first + sizes[k % std::size(sizes)]);
    const tavori::frame_range reach = tavori::input_frames_for(settings, first, end);
    const int64_t from = std::clamp<int64_t>(reach.first, 0, static_cast<int64_t>(frames));
    // The lower bound is from, not 0, so a reach wholly outside the sound gives an empty span and
    // never a negative length.
    const int64_t to = std::clamp<int64_t>(reach.end, from, static_cast<int64_t>(frames));
    // The spans hold only this part's frames, so from and first must tell the call where in the
    // whole sound they begin. Both are in frames, while the offsets into the spans are in values.
    const auto got = tavori::resample_part(
        settings, std::span<const Sample>(in).subspan(static_cast<size_t>(from * ch), static_cast<size_t>((to - from) * ch)),
        from, std::span<Sample>(parts).subspan(static_cast<size_t>(first * ch), static_cast<size_t>((end - first) * ch)),
        first);
    EXPECT_EQ(got.frames, end - first);
    first = end;
  }
  EXPECT_EQ(first_difference(parts, whole), -1);
}

TEST(OneShotParts, PartsGiveTheWholeOneShotsBitsAtEveryPreset) {
  const struct {
    int64_t in_rate, out_rate;
    tavori::quality preset;
    int channels;
  } cases[] = {
      {44100, 48000, tavori::quality::high, 2},   {48000, 16000, tavori::quality::medium, 1},
      {8000, 16000, tavori::quality::high, 3},    {44100, 48000, tavori::quality::very_high, 2},
      {16001, 16000, tavori::quality::high, 1},   {256, 1, tavori::quality::high, 1},
      {44100, 44100, tavori::quality::high, 2},
  };
  for (const auto& c : cases) {
    tavori::resampler_settings settings;
    settings.in_rate = c.in_rate;
    settings.out_rate = c.out_rate;
    settings.quality = c.preset;
    settings.channels = c.channels;
    SCOPED_TRACE(describe(settings));
    // The whole-number division gives 0 when the rate goes up, and the 60000 then holds. At 256 ->
    // 1 it gives 512000 input frames, which make 2000 output frames; 60000 would make only 234.
    const auto frames = static_cast<size_t>(std::max<int64_t>(60000, c.in_rate / c.out_rate * 2000));
    expect_parts_give_the_whole<float>(settings, frames);
    expect_parts_give_the_whole<double>(settings, frames);
  }
}

// The FFT stages compute blocks of output at fixed positions; elsewhere any cut costs nothing.
TEST(OneShotParts, TheBlocksOfAnFftStageAreNamedAndOtherPlansHaveNone) {
  // A result of 1 means that a cut may fall at any output frame.
  const auto block_of = [](int64_t in_rate, int64_t out_rate, tavori::quality preset) {
    tavori::resampler_settings settings;
    settings.in_rate = in_rate;
    settings.out_rate = out_rate;
    settings.quality = preset;
    return tavori::part_block_frames(settings);
  };
  // 2/1 at high: pairs of blocks of 2048 − 224 + 1 positions, two output phases each.
  EXPECT_EQ(block_of(8000, 16000, tavori::quality::high), 2 * 1825 * 2);
  EXPECT_GT(block_of(48000, 16000, tavori::quality::medium), 1);
  EXPECT_EQ(block_of(44100, 48000, tavori::quality::high), 1);
  // The same ratio as the first case: the preset, and not the ratio alone, decides whether there
  // are blocks.
  EXPECT_EQ(block_of(8000, 16000, tavori::quality::very_high), 1);
  EXPECT_EQ(block_of(44100, 44100, tavori::quality::high), 1);
  EXPECT_THROW(block_of(44100, 22050, tavori::quality::classic), tavori::setting_error);
}

TEST(OneShotParts, TheClassicFilterAndBadSpansAreRefused) {
  tavori::resampler_settings classic = settings_for(rate_pairs[0], 2, 256);
  std::vector<float> values(2 * 1000), out(2 * 1000);
  EXPECT_THROW(tavori::input_frames_for(classic, 0, 10), tavori::setting_error);
  EXPECT_THROW(tavori::resample_part(classic, std::span<const float>(values), 0, std::span<float>(out), 0),
               tavori::setting_error);
  // The quality is left at its default, which unlike the classic filter can be computed in parts,
  // so the calls below get as far as checking their spans and values.
  tavori::resampler_settings high;
  high.in_rate = 44100;
  high.out_rate = 48000;
  high.channels = 2;
  EXPECT_THROW(tavori::resample_part(high, std::span<const float>(values).first(3), 0, std::span<float>(out), 0),
               tavori::part_frame_error);
  // The second channel of frame 3 of the span.
  values[7] = INFINITY;
  try {
    tavori::resample_part(high, std::span<const float>(values), 500, std::span<float>(out), 500);
    ADD_FAILURE() << "an infinity was taken";
  } catch (const tavori::input_value_error& error) {
    // The index counts values from the start of the span passed in, not frames and not from the
    // start of the sound: with the part starting at frame 500, the place in the whole would be 2 *
    // 500 + 7 = 1007.
    EXPECT_EQ(error.index(), 7);
  }
}

}  // namespace
