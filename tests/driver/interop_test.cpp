// Files from real writers converted, and what we write opened by real readers; our
// conversion held against sox's.
#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// The input rates are in Hz, while the targets are the short numbers that the command line takes.
// Both tests cross the two lists.
const uint32_t rates[] = {11025, 22050, 44100};
const long targets[] = {11, 22, 44};

// Whatever is neither 11 nor 22 counts as 44, so a new entry in targets needs a branch here as
// well.
uint32_t rate_of(long target) {
  return target == 11 ? 11025 : target == 22 ? 22050 : 44100;
}

// A failed ASSERT returns from this helper alone. The test that called it is marked as failed but
// carries on with its next statement.
void must_run(const std::string& program, const std::vector<std::string>& args) {
  const run_result r = run_program(program, args);
  ASSERT_EQ(r.status, 0) << program << ": " << r.err;
}

// One way of producing the same sound. rewrite has to replace an existing destination, since the
// test uses one input path for all the writers.
struct writer {
  const char* name;
  // Writes `source` (written by sox) again as `destination`.
  std::function<void(const fs::path& source, const fs::path& destination)> rewrite;
};

// A row must pass the 16-bit samples on unchanged, because the converted files are later compared
// byte for byte. The sox row is a plain copy: the source is already sox's work.
const writer writers[] = {
    {"sox", [](const fs::path& s, const fs::path& d) { fs::copy_file(s, d, fs::copy_options::overwrite_existing); }},
    // ffmpeg adds a LIST chunk.
    {"ffmpeg to a file", [](const fs::path& s, const fs::path& d) {
       // -y lets ffmpeg replace the file left by the previous writer, and -nostdin keeps it from
       // reading the test's own input.
       must_run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", s.string(), d.string()});
     }},
    // ffmpeg writing to a pipe cannot go back for the sizes: both stay 0xFFFFFFFF.
    {"ffmpeg to a pipe", [](const fs::path& s, const fs::path& d) {
       // The WAV arrives as the captured standard output, so it is bytes held in a string and may
       // contain zeros. It is copied by its length, not as a C string.
       const run_result r = run_program("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", s.string(), "-f", "wav", "pipe:1"});
       ASSERT_EQ(r.status, 0) << r.err;
       write_file(d, byte_string(r.out.begin(), r.out.end()));
     }},
    {"libsndfile", [](const fs::path& s, const fs::path& d) { must_run("sndfile-convert", {"-pcm16", s.string(), d.string()}); }},
    {"Python's wave module", [](const fs::path& s, const fs::path& d) {
       // With -c, the arguments after the script become sys.argv[1] and sys.argv[2]. The sample
       // width is fixed at 2 bytes because the source is made with 16 bits.
       must_run("python3", {"-c",
                            "import sys, wave\n"
                            "r = wave.open(sys.argv[1], 'rb')\n"
                            "w = wave.open(sys.argv[2], 'wb')\n"
                            "w.setnchannels(r.getnchannels()); w.setsampwidth(2); w.setframerate(r.getframerate())\n"
                            "w.writeframes(r.readframes(r.getnframes()))\n"
                            "w.close()\n",
                            s.string(), d.string()});
     }},
};

// Three rates, two channel counts, five writers and three targets make 90 conversions, each held
// against the conversion of the untouched source.
TEST(Interop, FilesFromRealWritersAreReportedConvertedAndReadBack) {
  scratch_dir dir;
  for (uint32_t rate : rates) {
    for (int channels : {1, 2}) {
      // Integer arithmetic for 0.3 seconds: 6615 frames at 22050 Hz, and 3307 at 11025 Hz, where
      // the half frame is dropped.
      const size_t frames = rate * 3 / 10;
      const fs::path source = dir / "source.wav";
      // -n means no input file: synth makes the sound, with the first sine for the first channel
      // and the second for the second.
      must_run("sox", {"-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", source.string(),
                       "synth", "0.3", "sine", "1000", "sine", "440"});
      for (const writer& w : writers) {
        SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channel(s)");
        const fs::path input = dir / "input.wav";
        w.rewrite(source, input);
        const run_result report = run_tavori({input.string()});
        EXPECT_EQ(report.status, 0);
        // The space after the number closes the match, so that a longer number starting with the
        // same digits does not pass.
        EXPECT_NE(report.out.find("\n  No. of channel = " + std::to_string(channels) + " "), std::string::npos) << report.out;
        EXPECT_NE(report.out.find("\n  Sampling freq. = " + std::to_string(rate) + " "), std::string::npos) << report.out;

        for (long target : targets) {
          SCOPED_TRACE("to " + std::to_string(target));
          const run_result converted = run_tavori({input.string(), (dir / "out.wav").string(), std::to_string(target)});
          ASSERT_EQ(converted.status, 0) << converted.out;
          run_tavori({source.string(), (dir / "from-source.wav").string(), std::to_string(target)});
          // Every writer wrote the same samples, so every conversion is the same file.
          EXPECT_EQ(read_file(dir / "out.wav"), read_file(dir / "from-source.wav"));
          // Frames are scaled by the ratio of the rates and rounded half up: 6615 frames from
          // 22050 to 11025 Hz are 3307.5, so 3308 are expected.
          const auto out_frames = static_cast<size_t>(std::floor(static_cast<double>(frames) * rate_of(target) / rate + 0.5));
          // Two independent readers check the rate, channels and length, so a header that one of
          // them happens to tolerate can still fail.
          EXPECT_EQ(sox_disagrees(dir / "out.wav", rate_of(target), channels, out_frames), "");
          EXPECT_EQ(sndfile_disagrees(dir / "out.wav", rate_of(target), channels, out_frames), "");
        }
      }
    }
  }
}

// The vector must not be empty, as 0 / 0 would give NaN. The caller makes sure of this by
// asserting its sample count first.
double rms(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// With an odd table the alignment is exact, so a wrong delay, gain or channel order shows
// as a difference tens of dB above what two good resamplers disagree by.
TEST(Interop, AgreesWithSoxToBetterThanMinus50Decibels) {
  scratch_dir dir;
  for (uint32_t in_rate : rates) {
    for (long target : targets) {
      const uint32_t out_rate = rate_of(target);
      // Equal rates leave no resampling to compare. Six pairs remain of the nine.
      if (out_rate == in_rate) continue;
      SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
      const size_t frames = in_rate;  // one second
      const std::vector<int16_t> left = sine(frames, 1000, in_rate, 10000);
      // The right channel differs from the left in level and by a quarter turn in phase, so
      // swapped channels cannot pass for a small error.
      const std::vector<int16_t> right = sine(frames, 1000, in_rate, 6000, M_PI / 2);
      write_file(dir / "in.wav", canonical_wav(2, in_rate, interleave(left, right)));
      // The 255 is the odd table length that the exact alignment depends on.
      ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "ours.wav").string(), std::to_string(target), "255"}).status, 0);
      must_run("sox", {(dir / "in.wav").string(), "-r", std::to_string(out_rate), (dir / "sox.wav").string()});
      const wav_samples ours = read_canonical_wav(dir / "ours.wav");
      // Raw output has no header to skip: it is the interleaved 16-bit samples and nothing else.
      const run_result sox_raw = run_program("sox", {(dir / "sox.wav").string(), "-t", "raw", "-"});
      ASSERT_EQ(sox_raw.status, 0);
      // Samples of both channels are counted here, two bytes for each of sox's. The comparison
      // stops at the end of the shorter result.
      const size_t n = std::min(ours.samples.size(), sox_raw.out.size() / 2);
      // A second of stereo holds twice out_rate samples, so more than half of it must be there. An
      // empty or badly cut result fails here and never reaches the division in rms.
      ASSERT_GT(n, static_cast<size_t>(out_rate));
      std::vector<double> signal, difference;
      for (size_t i = 0; i < n; ++i) {
        // The low byte comes first. Going through unsigned char stops a byte of 0x80 or more from
        // being sign-extended over the other: 0x90 0x01 becomes 0x0190, which is 400.
        const auto theirs = static_cast<int16_t>(static_cast<unsigned char>(sox_raw.out[2 * i]) |
                                                 static_cast<unsigned char>(sox_raw.out[2 * i + 1]) << 8);
        signal.push_back(theirs);
        difference.push_back(ours.samples[i] - theirs);
      }
      // At -50 dB the difference is about 0.3% of the signal. The signal's RMS here is near 5800,
      // so the limit is a difference of about 18 steps of a 16-bit sample. Identical outputs give
      // minus infinity, which passes.
      const double decibels = 20 * std::log10(rms(difference) / rms(signal));
      std::cout << "    " << in_rate << " -> " << out_rate << ": difference from sox " << decibels << " dB\n";
      EXPECT_LT(decibels, -50.0);
    }
  }
}

}  // namespace
