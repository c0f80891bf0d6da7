// The details report, byte for byte, through the real program.
#include <gtest/gtest.h>
#include <string>

#include "test_support.h"

using namespace test_support;

namespace {

// Writes WAV files to a scratch directory, runs the program with just the file name, and compares
// its whole standard output with a report formatted here. The caller supplies the numbers, and the
// duration as text, so the expected values are stated by the tests rather than computed the way
// the program might.
std::string report(const std::string& name, long riff, long fmt, int tag, int channels, long rate, long byte_rate,
                   int align, int bits, long data, long samples, const char* duration) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "\nWAVE file (%s) details."
                "\n  RIFF size      = %ld (Byte)"
                "\n  Label size     = %ld (Byte)"
                "\n  Coding method  = %d (1:PCM, 2:ADPCM)"
                "\n  No. of channel = %d (1:Mono, 2:Stereo)"
                "\n  Sampling freq. = %ld (Hz)"
                "\n  Data rate      = %ld (Byte/sec)"
                "\n  Block Allign   = %d  "
                "\n  Quantization   = %d (bit)"
                "\n  Data size      = %ld (Byte)"
                "\n  Sample size    = %ld (samples/ch) "
                "\n  Data duration  = %s (sec)"
                "\n",
                name.c_str(), riff, fmt, tag, channels, rate, byte_rate, align, bits, data, samples, duration);
  return text;
}

TEST(DetailsReport, CanonicalMonoFileOfOneSecond) {
  scratch_dir dir;
  const std::string name = (dir / "mono.wav").string();
  write_file(name, canonical_wav(1, 22050, std::vector<int16_t>(22050, 5)));
  const run_result r = run_tavori({name});
  EXPECT_EQ(r.status, 0);
  // 22050 samples of 2 bytes make 44100 bytes of data, and 36 bytes of header after the size field
  // bring the RIFF size to 44136.
  EXPECT_EQ(r.out, report(name, 44136, 16, 1, 1, 22050, 44100, 2, 16, 44100, 22050, "1.00"));
}

TEST(DetailsReport, FilesThatCannotBeConvertedAreStillReported) {
  struct report_case {
    const char* what;
    byte_string file;
    std::string expected;
  };
  // 11025 frames of two one-byte samples, one second at the rate used below.
  const byte_string eight_bit_data(11025 * 2, 0x80);
  scratch_dir dir;
  const std::string name = (dir / "in.wav").string();

  byte_string stereo8 = riff_wave(bytes{}.append(chunk("fmt ", format_fields(1, 2, 11025, 8))).append(chunk("data", eight_bit_data)).data);
  byte_string minus_one = stereo8;
  // Bytes 4 to 7 hold the RIFF size. The report shows it as −1, and the other figures must not
  // change.
  for (int i = 4; i < 8; ++i) minus_one[static_cast<size_t>(i)] = 0xFF;
  // With 0 bits the sample count is reported as 0, while the duration still comes from the byte
  // rate: 4000 / 16000 = 0.25.
  byte_string mpeg = riff_wave(bytes{}.append(chunk("fmt ", bytes{}.u16(0x55).u16(2).u32(44100).u32(16000).u16(1).u16(0).data))
                                   .append(chunk("data", byte_string(4000, 0))).data);

  const report_case cases[] = {
      {"stereo 8 bit", stereo8, report(name, long(stereo8.size() - 8), 16, 1, 2, 11025, 22050, 2, 8, 22050, 11025, "1.00")},
      {"RIFF size of four 0xFF bytes", minus_one, report(name, -1, 16, 1, 2, 11025, 22050, 2, 8, 22050, 11025, "1.00")},
      {"MPEG in WAV with bits 0", mpeg, report(name, long(mpeg.size() - 8), 16, 85, 2, 44100, 16000, 1, 0, 4000, 0, "0.25")},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path because it is part of the expected text.
    write_file(name, c.file);
    const run_result r = run_tavori({name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
  }
}

}  // namespace
