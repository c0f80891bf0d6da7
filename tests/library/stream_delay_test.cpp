// What a stream holds back and how it starts again: after every call, delay() is the frames
// taken × out / in less the frames returned, counted here, and stays within max_delay() on
// every kernel row and chunking; reset() gives a stream that behaves as a new one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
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
  int n_tap;  // the classic filter's
};
// high over the pairs people convert between, ratios near 1 and the ends of the range; medium
// and very_high at a few; the classic filter at its five ratios, short and long.
const setting_case cases[] = {
    {44100, 48000, tavori::quality::high, 0},    {48000, 44100, tavori::quality::high, 0},
    {48000, 16000, tavori::quality::high, 0},    {44100, 16000, tavori::quality::high, 0},
    {96000, 44100, tavori::quality::high, 0},    {88200, 44100, tavori::quality::high, 0},
    {8000, 16000, tavori::quality::high, 0},     {16000, 8000, tavori::quality::high, 0},
    {11025, 8000, tavori::quality::high, 0},     {16001, 16000, tavori::quality::high, 0},
    {44100, 16001, tavori::quality::high, 0},    {1, 256, tavori::quality::high, 0},
    {256, 1, tavori::quality::high, 0},          {44100, 44100, tavori::quality::high, 0},
    {44100, 48000, tavori::quality::medium, 0},  {16001, 16000, tavori::quality::medium, 0},
    {256, 1, tavori::quality::medium, 0},
    {44100, 48000, tavori::quality::very_high, 0}, {16001, 16000, tavori::quality::very_high, 0},
    {8000, 16000, tavori::quality::very_high, 0},  {256, 1, tavori::quality::very_high, 0},
    {48000, 48000, tavori::quality::very_high, 0},
    {44100, 11025, tavori::quality::classic, 17}, {44100, 22050, tavori::quality::classic, 256},
    {44100, 44100, tavori::quality::classic, 255}, {44100, 88200, tavori::quality::classic, 2},
    {44100, 176400, tavori::quality::classic, 256},
};

tavori::resampler_settings settings_of(const setting_case& c, const std::string& kernel, int channels = 2) {
  tavori::resampler_settings s;
  s.in_rate = c.in_rate;
  s.out_rate = c.out_rate;
  s.quality = c.quality;
  s.classic.n_tap = std::max(c.n_tap, 2);
  s.channels = channels;
  s.kernel = kernel;
  return s;
}

std::string describe_case(const tavori::resampler_settings& s) {
  return std::to_string(s.in_rate) + " -> " + std::to_string(s.out_rate) + ", quality " +
         std::to_string(static_cast<int>(s.quality)) + ", n_tap " + std::to_string(s.classic.n_tap) + ", kernel \"" +
         s.kernel + "\"";
}

// Some thousands of output frames, and past a few blocks of input, whatever the ratio.
size_t frames_for(const setting_case& c) {
  return static_cast<size_t>(std::clamp<int64_t>(3000 * c.in_rate / c.out_rate, 5000, 300000));
}

// Chunk sizes: one frame, primes, a round number, long, and a shuffle of them.
std::vector<std::vector<size_t>> chunkings() {
  std::vector<std::vector<size_t>> lists = {{1}, {7}, {160}, {1021}, {4096}, {20000}};
  std::mt19937 generator(5);
  std::uniform_int_distribution<size_t> size(0, 3000);
  std::vector<size_t> mixed(50);
  for (size_t& s : mixed) s = size(generator);
  lists.push_back(mixed);
  return lists;
}

// The delay from the counts: (taken × out − returned × in) / in.
double counted_delay(const tavori::resampler_settings& s, int64_t taken, int64_t returned) {
  const int64_t common = std::gcd(s.in_rate, s.out_rate);
  const int64_t up = s.out_rate / common, down = s.in_rate / common;
  return static_cast<double>(taken * up - returned * down) / static_cast<double>(down);
}

// Feeds `in` in the chunks, cycling through the list, and checks the delay after each call.
std::vector<float> stream_checking_delay(tavori::resampler& stream, const std::vector<float>& in,
                                         const std::vector<size_t>& chunks) {
  const tavori::resampler_settings& s = stream.settings();
  const auto ch = static_cast<size_t>(s.channels);
  const double bound = stream.max_delay();
  std::vector<float> out, piece;
  int64_t taken = 0, returned = 0;
  for (size_t at = 0, call = 0; at < in.size(); ++call) {
    const size_t frames = std::min(chunks[call % chunks.size()], in.size() / ch - at / ch);
    const bool last = at + frames * ch == in.size();
    piece.resize(static_cast<size_t>(stream.max_output_frames(static_cast<int64_t>(frames))) * ch);
    const int64_t n = stream.process(std::span(in.data() + at, frames * ch), std::span(piece), last);
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(static_cast<size_t>(n) * ch));
    at += frames * ch;
    taken += static_cast<int64_t>(frames);
    returned += n;
    const double delay = stream.delay();
    EXPECT_EQ(delay, counted_delay(s, taken, returned)) << "after " << taken << " frames";
    if (frames > 0) {
      EXPECT_LE(delay, bound) << "after " << taken << " frames";
    }
    if (last) {
      EXPECT_LE(std::abs(delay), 0.5) << "after the last call";
    }
    if (::testing::Test::HasFailure()) break;
  }
  return out;
}

TEST(StreamDelay, EveryCallKeepsWithinTheBoundOnEveryRowAndChunking) {
  for (const setting_case& c : cases) {
    const std::vector<float> in = noise_values(2 * frames_for(c), 3);
    for (const std::string& kernel : usable_kernels()) {
      for (const std::vector<size_t>& chunks : chunkings()) {
        tavori::resampler stream(settings_of(c, kernel));
        SCOPED_TRACE(describe_case(stream.settings()) + ", chunks of " + std::to_string(chunks[0]));
        stream_checking_delay(stream, in, chunks);
        if (HasFailure()) return;
      }
    }
  }
}

TEST(StreamDelay, ThePresetHoldsNothingBackAtEqualRatesAndLittleAt44100To48000) {
  tavori::resampler equal(settings_of(cases[13], ""));
  EXPECT_EQ(equal.max_delay(), 0);
  // About what libsoxr's HQ recipe holds back there.
  tavori::resampler music(settings_of(cases[0], ""));
  EXPECT_LE(music.max_delay(), 548);
  // The bound is near what the stream does hold: no looser than a few frames of the filter.
  std::vector<float> in = noise_values(2 * 20000, 4), out(2 * 30000);
  double largest = 0;
  for (size_t at = 0; at < in.size(); at += 2) {
    music.process(std::span(in.data() + at, 2), std::span(out));
    largest = std::max(largest, music.delay());
  }
  EXPECT_GE(largest, music.max_delay() - 16);
}

TEST(StreamDelay, AResetStreamGivesANewOnesBits) {
  for (const setting_case& c : cases) {
    const std::vector<float> in = noise_values(2 * frames_for(c), 8);
    const std::vector<float> before = noise_values(2 * 3001, 9);
    for (const std::string& kernel : usable_kernels()) {
      const tavori::resampler_settings s = settings_of(c, kernel);
      SCOPED_TRACE(describe_case(s));
      const std::vector<float> expected = stream_in_chunks(s, in, {1021, 7});
      // Reset partway through a sound, and reset after a stream's end.
      for (const bool finish : {false, true}) {
        tavori::resampler stream(s);
        std::vector<float> scrap(static_cast<size_t>(stream.max_output_frames(3001)) * 2);
        stream.process(std::span(before), std::span(scrap), finish);
        stream.reset();
        EXPECT_FALSE(stream.finished());
        EXPECT_EQ(stream.delay(), 0);
        EXPECT_EQ(first_difference(stream_checking_delay(stream, in, {1021, 7}), expected), -1)
            << (finish ? "after the last call" : "partway");
      }
    }
  }
}

TEST(StreamDelay, AResetClearsTheClippedCount) {
  tavori::resampler stream(settings_of(cases[0], "", 1));
  std::vector<int16_t> loud(4000), out(8000);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = i / 50 % 2 == 0 ? 32767 : -32768;  // a square wave overshoots
  stream.process(std::span<const int16_t>(loud), std::span(out), true);
  ASSERT_GT(stream.clipped(), 0);
  stream.reset();
  EXPECT_EQ(stream.clipped(), 0);
}

}  // namespace
