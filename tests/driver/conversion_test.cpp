// Files converted end to end by the real program: the whole sound kept and aligned, the
// progress text, what happens to short, truncated and streamed inputs and to failed writes.
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "conversion_run.h"
#include "dsp.h"
#include "rate_pair_plan.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

std::string pair_name(const rate_pair& p) {
  return std::to_string(p.in_rate) + " -> " + std::to_string(p.target);
}

// The output holds the input's length at the new rate, rounded to the nearest frame.
size_t expected_frames(size_t in_frames, const rate_pair& p) {
  return static_cast<size_t>(std::floor(static_cast<double>(in_frames) * p.out_rate / p.in_rate + 0.5));
}

// A sine faded in and out over 2 ms, so that it is band-limited at its ends too and its
// ideal form at any rate is this same function.
double faded_sine(double t, double hz, double length, double amplitude) {
  if (t < 0 || t > length) return 0;
  const double fade = 0.002;
  const auto ramp = [fade](double from_end) { return from_end < fade ? 0.5 - 0.5 * std::cos(M_PI * from_end / fade) : 1.0; };
  return amplitude * ramp(t) * ramp(length - t) * std::sin(2 * M_PI * hz * t);
}

std::vector<int16_t> faded_sine_samples(size_t frames, uint32_t rate, double hz, double amplitude) {
  const double length = static_cast<double>(frames - 1) / rate;
  std::vector<int16_t> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<int16_t>(std::lround(faded_sine(static_cast<double>(i) / rate, hz, length, amplitude)));
  }
  return out;
}

// Left and right carry different tones, so a swap or a mix shows.
const double tone_hz[2] = {1000, 440};
const double amplitude = 10000;

TEST(Conversion, SineKeepsItsWholeLengthOnTheIdealSineAtEveryRatePair) {
  scratch_dir dir;
  for (const rate_pair& p : rate_pairs) {
    for (int channels : {1, 2}) {
      // Many blocks with a partial one at the end, and a sound shorter than one block.
      for (size_t in_frames : {static_cast<size_t>(p.block_in) * 30 + 77, static_cast<size_t>(p.block_in) - 5}) {
        SCOPED_TRACE(pair_name(p) + ", " + std::to_string(channels) + " channel(s), " + std::to_string(in_frames) + " frames");
        const std::vector<int16_t> left = faded_sine_samples(in_frames, p.in_rate, tone_hz[0], amplitude);
        const std::vector<int16_t> right = faded_sine_samples(in_frames, p.in_rate, tone_hz[1], amplitude);
        write_file(dir / "in.wav", canonical_wav(channels, p.in_rate, channels == 1 ? left : interleave(left, right)));

        const run_result r = run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), std::to_string(p.target)});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, progress_text(p, in_frames));

        const wav_samples out = read_canonical_wav(dir / "out.wav");
        const size_t frames = expected_frames(in_frames, p);
        ASSERT_EQ(out.frames(), frames);
        EXPECT_EQ(out.data_length, frames * static_cast<size_t>(channels) * 2);
        EXPECT_EQ(out.riff_length, out.data_length + 36);
        EXPECT_EQ(out.rate, p.out_rate);
        EXPECT_EQ(out.channels, channels);
        EXPECT_EQ(sox_disagrees(dir / "out.wav", p.out_rate, channels, frames), "");

        // Even tables leave the output half a frame late at equal rates and up-sampling,
        // a quarter or an eighth when decimating by 2 or 4.
        const double lag = p.out_rate < p.in_rate ? 0.5 * p.out_rate / p.in_rate : 0.5;
        const double length = static_cast<double>(in_frames - 1) / p.in_rate;
        for (int c = 0; c < channels; ++c) {
          double worst = 0;
          size_t worst_frame = 0;
          for (size_t k = 0; k < frames; ++k) {
            const double ideal = faded_sine((static_cast<double>(k) - lag) / p.out_rate, tone_hz[c], length, amplitude);
            const double error = std::abs(out.samples[k * static_cast<size_t>(channels) + static_cast<size_t>(c)] - ideal);
            if (error > worst) {
              worst = error;
              worst_frame = k;
            }
          }
          EXPECT_LT(worst, 12.0) << "channel " << c << ", worst at frame " << worst_frame;
        }
      }
    }
  }
}

TEST(Conversion, OddTableAtEqualRatesGivesTheInputBackExactly) {
  scratch_dir dir;
  for (uint32_t rate : {11025u, 22050u, 44100u}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channel(s)");
      const std::vector<int16_t> input = noise(static_cast<size_t>(channels) * 1000, rate);
      write_file(dir / "in.wav", canonical_wav(channels, rate, input));
      const std::string target = std::to_string(rate / 1000);
      const run_result r = run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), target, "255"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(read_file(dir / "out.wav"), read_file(dir / "in.wav"));
      EXPECT_EQ(sox_disagrees(dir / "out.wav", rate, channels, 1000), "");
    }
  }
}

TEST(Conversion, ProgressOfAStereoFileOfTwelveHundredFrames) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 44100, noise(2400, 5)));
  const run_result r = run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), "22"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "BlockSize (in)=256 (out)=128 \nBlockNumber=0 1 2 3 \n");
  EXPECT_EQ(read_canonical_wav(dir / "out.wav").frames(), 600u);
  EXPECT_EQ(sox_disagrees(dir / "out.wav", 22050, 2, 600), "");
}

// What a converter should make of a file whose header claims more than it holds: the
// samples that are there, in a file whose header matches them.
TEST(Conversion, HeaderClaimingMoreThanTheFileHoldsConvertsWhatIsThere) {
  scratch_dir dir;
  const std::vector<int16_t> present = noise(2 * 3001, 9);
  write_file(dir / "whole.wav", canonical_wav(2, 22050, present));
  ASSERT_EQ(run_tavori({(dir / "whole.wav").string(), (dir / "whole-out.wav").string(), "44"}).status, 0);
  const byte_string reference = read_file(dir / "whole-out.wav");

  const byte_string whole = read_file(dir / "whole.wav");
  byte_string streamed = whole;  // ffmpeg writing to a pipe leaves both sizes at 0xFFFFFFFF
  set_u32(streamed, 4, 0xFFFFFFFF);
  set_u32(streamed, 40, 0xFFFFFFFF);
  byte_string truncated = canonical_wav(2, 22050, noise(2 * 5000, 9));
  truncated.resize(whole.size() + 3);  // the recording stopped in the middle of a frame
  const struct {
    const char* what;
    byte_string file;
  } cases[] = {{"sizes of 0xFFFFFFFF", streamed}, {"truncated", truncated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "in.wav", c.file);
    const run_result r = run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), "44"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "out.wav"), reference);
    EXPECT_EQ(sox_disagrees(dir / "out.wav", 44100, 2, 6002), "");
  }
}

TEST(Conversion, PipeThatEndsEarlyStillGivesAFileThatMatchesItsHeader) {
  scratch_dir dir;
  const std::vector<int16_t> samples = noise(2 * 3001, 4);
  const byte_string whole = canonical_wav(2, 22050, samples);
  ASSERT_EQ(run_tavori({(dir / "whole-in.wav").string()}).status, 1);  // sanity: missing file
  write_file(dir / "whole-in.wav", whole);
  ASSERT_EQ(run_tavori({(dir / "whole-in.wav").string(), (dir / "whole-out.wav").string(), "44"}).status, 0);

  // The whole file through a pipe converts as from disk.
  run_result r = run_program(tavori_path(), {"/dev/stdin", (dir / "out.wav").string(), "44"},
                             with_stdin(as_text(whole)));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "out.wav"), read_file(dir / "whole-out.wav"));

  // Cut short into a file: it holds what arrived, converted as a file of that length would
  // be, and the run still says that the input fell short.
  const std::string cut(whole.begin(), whole.begin() + 44 + 4 * 1000);
  write_file(dir / "short-in.wav", canonical_wav(2, 22050, std::vector<int16_t>(samples.begin(), samples.begin() + 2000)));
  ASSERT_EQ(run_tavori({(dir / "short-in.wav").string(), (dir / "short-out.wav").string(), "44"}).status, 0);
  r = run_program(tavori_path(), {"/dev/stdin", (dir / "out.wav").string(), "44"}, with_stdin(cut));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress_text(rate_pairs[7], 1000) + "\n** Unexpected end of /dev/stdin **");
  EXPECT_EQ(read_file(dir / "out.wav"), read_file(dir / "short-out.wav"));
}

TEST(Conversion, FailedWritesAreReportedAndLeaveNoPartialFile) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 11025, noise(2 * 20000, 6)));

  run_result r = run_tavori({(dir / "in.wav").string(), "/dev/full", "44"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\n** Can't write /dev/full **")) << r.out;
  EXPECT_TRUE(fs::is_character_file("/dev/full")) << "a device must never be removed";

  // A disk that fills up after the header: the incomplete file is removed.
  r = run_program(tavori_path(), {(dir / "in.wav").string(), (dir / "out.wav").string(), "44"},
                  with_file_size_limit(100000));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\n** Can't write " + (dir / "out.wav").string() + " **")) << r.out;
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST(Conversion, OutputBeyondTheWavSizeLimitIsRefusedBeforeTheOutputIsOpened) {
  scratch_dir dir;
  // A sparse file: 1.1 GB of silence at 11025 Hz becomes more than 4 GiB at 44100 Hz.
  byte_string header = canonical_wav(1, 11025, {});
  const uint32_t data_size = 1100000000;
  set_u32(header, 40, data_size);
  write_file(dir / "long.wav", header);
  fs::resize_file(dir / "long.wav", 44 + data_size);
  const run_result r = run_tavori({(dir / "long.wav").string(), (dir / "out.wav").string(), "44"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n** Output too large for .WAV file **");
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

}  // namespace

namespace {

// The straightforward kernel, one block a call on one thread and its history carried from
// block to block, against the fastest on any number of threads, each segment priming its
// history from the input. One case a rate pair, so that ctest spreads them over processors.
class FastResamplerOnAnyNumberOfThreads : public testing::TestWithParam<rate_pair> {};

TEST_P(FastResamplerOnAnyNumberOfThreads, WritesTheFilesOfTheStraightforwardOne) {
  scratch_dir dir;
  run_options straightforward;
  straightforward.environment = {"TAVORI_KERNEL=straightforward"};
  const rate_pair& p = GetParam();
  // The segments of one thread; those of more threads divide them.
  const tavori::conversion_plan plan = plan_of(p, 256);
  const auto segment = static_cast<size_t>(tavori::conversion_run::segment_frames_for(plan, 2, 1));
  // A segment boundary one frame from the end, either way, and a file shorter than one.
  for (const size_t frames : {6 * segment - 1, 6 * segment + 1, segment / 2 + 3}) {
    for (int channels : {1, 2}) {
      write_file(dir / "in.wav", canonical_wav(channels, p.in_rate, noise(frames * static_cast<size_t>(channels), 99)));
      for (const char* taps : {"2", "3", "17", "255", "256"}) {
        SCOPED_TRACE(pair_name(p) + ", " + std::to_string(frames) + " frames, " + std::to_string(channels) +
                     " channel(s), n_tap " + taps);
        const std::vector<std::string> args = {(dir / "in.wav").string(), (dir / "reference.wav").string(),
                                               std::to_string(p.target), taps};
        const run_result reference = run_program(tavori_path(), args, straightforward);
        ASSERT_EQ(reference.status, 0);
        const byte_string expected = read_file(dir / "reference.wav");
        EXPECT_EQ(sox_disagrees(dir / "reference.wav", p.out_rate, channels, expected_frames(frames, p)), "");
        for (const char* threads : {"1", "2", "3", "16"}) {
          SCOPED_TRACE(std::string("TAVORI_THREADS=") + threads);
          run_options options;
          options.environment = {std::string("TAVORI_THREADS=") + threads};
          std::vector<std::string> fast_args = args;
          fast_args[1] = (dir / "fast.wav").string();
          const run_result fast = run_program(tavori_path(), fast_args, options);
          ASSERT_EQ(fast.status, 0);
          EXPECT_EQ(fast.out, reference.out);
          EXPECT_EQ(read_file(dir / "fast.wav"), expected);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conversion, FastResamplerOnAnyNumberOfThreads, testing::ValuesIn(rate_pairs),
                         [](const testing::TestParamInfo<rate_pair>& pair) {
                           return std::to_string(pair.param.in_rate) + "_to_" + std::to_string(pair.param.out_rate);
                         });

}  // namespace
