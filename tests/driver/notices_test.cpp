// The notices on standard error: samples clipped where the filter overshoots, and a file
// that holds less than its header announces. Standard output's text never changes.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

std::vector<int16_t> square(size_t frames, size_t period, int16_t level) {
  std::vector<int16_t> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = (i / (period / 2)) % 2 == 0 ? level : static_cast<int16_t>(-level);
  return out;
}

// The filter is linear and doubling is exact in floating point, so a square at ±32766
// comes out of it at exactly twice what the square at ±16383 does. Where the half-scale
// output rounds beyond ±16384, the full-scale one was clipped for certain; within ±16383
// it was not; at ±16384 it may have been.
TEST(Notices, ClippedSamplesAreCountedAcrossChannels) {
  scratch_dir dir;
  const size_t frames = 20000;
  const std::vector<int16_t> full = interleave(square(frames, 50, 32766), square(frames, 74, 32766));
  const std::vector<int16_t> half = interleave(square(frames, 50, 16383), square(frames, 74, 16383));
  write_file(dir / "full.wav", canonical_wav(2, 22050, full));
  write_file(dir / "half.wav", canonical_wav(2, 22050, half));
  const run_result full_run = run_tavori({(dir / "full.wav").string(), (dir / "full-out.wav").string(), "44"});
  const run_result half_run = run_tavori({(dir / "half.wav").string(), (dir / "half-out.wav").string(), "44"});
  ASSERT_EQ(full_run.status, 0);
  ASSERT_EQ(half_run.status, 0);
  EXPECT_EQ(full_run.out, progress_text(256, 512, frames / 256));
  EXPECT_EQ(half_run.err, "");

  const wav_samples clipped = read_canonical_wav(dir / "full-out.wav");
  const wav_samples reference = read_canonical_wav(dir / "half-out.wav");
  ASSERT_EQ(clipped.samples.size(), reference.samples.size());
  long long certain = 0, possible = 0;
  for (size_t i = 0; i < reference.samples.size(); ++i) {
    const int r = reference.samples[i];
    if (r >= 16385 || r <= -16385) {
      ++certain;
      EXPECT_EQ(clipped.samples[i], r > 0 ? 32767 : -32768) << "sample " << i;
    }
    if (r >= 16384 || r <= -16384) ++possible;
  }
  ASSERT_GT(certain, 1000);
  long long reported = -1;
  ASSERT_EQ(std::sscanf(full_run.err.c_str(), "tavori: %lld samples clipped\n", &reported), 1) << full_run.err;
  EXPECT_EQ(full_run.err, "tavori: " + std::to_string(reported) + " samples clipped\n");
  EXPECT_GE(reported, certain);
  EXPECT_LE(reported, possible);
}

TEST(Notices, ATruncatedFileIsNamedAndACleanOneSaysNothing) {
  scratch_dir dir;
  byte_string file = canonical_wav(1, 44100, square(2000, 100, 1000));
  file.resize(44 + 2 * 1500);
  write_file(dir / "cut.wav", file);
  const run_result cut = run_tavori({(dir / "cut.wav").string(), (dir / "out.wav").string(), "22"});
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.out, progress_text(256, 128, 1500 / 256));
  EXPECT_EQ(cut.err, "tavori: " + (dir / "cut.wav").string() + " holds 1500 of the 2000 frames its header announces\n");

  write_file(dir / "clean.wav", canonical_wav(1, 44100, square(2000, 100, 1000)));
  const run_result clean = run_tavori({(dir / "clean.wav").string(), (dir / "out.wav").string(), "22"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
  // The details report shows the frames present instead of a notice.
  const run_result report = run_tavori({(dir / "cut.wav").string()});
  EXPECT_EQ(report.err, "");
  EXPECT_NE(report.out.find("Sample size    = 1500 (samples/ch)"), std::string::npos) << report.out;

  // With the sound on standard output, the notice follows the rest of the text there.
  const run_result to_stdout = run_tavori({(dir / "cut.wav").string(), "-", "22"});
  EXPECT_EQ(to_stdout.err, progress_text(256, 128, 1500 / 256) + "tavori: " + (dir / "cut.wav").string() +
                               " holds 1500 of the 2000 frames its header announces\n");
}

}  // namespace
