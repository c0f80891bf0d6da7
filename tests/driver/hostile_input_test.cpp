// Headers that lie, files that are not files, and runs cut short: each ends with its
// message and status, and leaves no file that claims more data than it holds.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// A stereo 16-bit 22050 Hz header with one field replaced, and 400 frames of data.
byte_string header_with(size_t offset, uint32_t value, int width) {
  // The 800 interleaved samples make 400 stereo frames, 1600 bytes of data. The size, duration and
  // frame count each case expects are worked out from these numbers.
  byte_string file = canonical_wav(2, 22050, std::vector<int16_t>(800, 300));
  // The low byte goes first, as WAV fields are stored. The width must be the field's own: 2 bytes
  // for channels and bits, 4 for the rates and sizes. Four bytes at the channel count would run
  // over into the rate.
  for (int i = 0; i < width; ++i) file[offset + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
  return file;
}

// These offsets hold for a 44-byte header with a 16-byte format chunk straight after RIFF and
// WAVE: channels stand at 12 + 8 + 2 = 22, and the data size at 40 is the last field before the
// samples.
constexpr size_t at_channels = 22, at_rate = 24, at_byte_rate = 28, at_bits = 34, at_data_size = 40;

// One bad input and what its two runs must say. The report and the conversion are judged
// separately, since a header can be printable and still not convertible.
struct hostile_case {
  const char* what;
  byte_string file;
  std::string report_tail;  // the end of the details report, or the whole message when refused
  std::string conversion;   // the message of a conversion to 44, or "" when it converts
};

// Besides being the expected text, this value marks a row whose details report is refused: the
// test compares report_tail with it to choose between the two sets of checks.
const std::string illegal = "\n** Illegal .WAV file **\n";

std::vector<hostile_case> hostile_cases() {
  return {
      {"a 0-byte file", {}, illegal, illegal},
      {"a chunk running past the end", riff_wave(bytes{}.append(chunk("fmt ", format_fields(1, 2, 22050, 16)))
                                                     .text("LIST").u32(0x7FFFFFF0).zeros(20).data), illegal, illegal},
      {"fmt_size 0x7FFFFFFF", riff_wave(bytes{}.text("fmt ").u32(0x7FFFFFFF).append(format_fields(1, 2, 22050, 16)).zeros(40).data),
       illegal, illegal},
      // The fields print as read; the lengths count the 400 frames that are there.
      {"data_size near 2^31", header_with(at_data_size, 0x7FFFFFF0, 4),
       "\n  Data size      = 2147483632 (Byte)\n  Sample size    = 400 (samples/ch) \n  Data duration  = 0.02 (sec)\n", ""},
      {"data_size near 2^32", header_with(at_data_size, 0xFFFFFFF0, 4),
       "\n  Data size      = -16 (Byte)\n  Sample size    = 400 (samples/ch) \n  Data duration  = 0.02 (sec)\n", ""},
      {"0 channels", header_with(at_channels, 0, 2), "\n  Sample size    = 0 (samples/ch) \n  Data duration  = 0.02 (sec)\n",
       "\n** TAVORI can't deal 0 channel file. ** \n"},
      {"65535 channels", header_with(at_channels, 65535, 2), "\n  Sample size    = 0 (samples/ch) \n  Data duration  = 0.02 (sec)\n",
       "\n** TAVORI can't deal 65535 channel file. ** \n"},
      {"bits 0", header_with(at_bits, 0, 2), "\n  Sample size    = 0 (samples/ch) \n  Data duration  = 0.02 (sec)\n",
       "\n** TAVORI can't deal 8 bit file. ** \n"},
      {"bits 24", header_with(at_bits, 24, 2), "\n  Sample size    = 266 (samples/ch) \n  Data duration  = 0.02 (sec)\n",
       "\n** TAVORI can't deal 8 bit file. ** \n"},
      {"byte_rate 0", header_with(at_byte_rate, 0, 4), "\n  Sample size    = 400 (samples/ch) \n  Data duration  = 0.00 (sec)\n", ""},
      {"rate 0", header_with(at_rate, 0, 4), "\n  Sampling freq. = 0 (Hz)", "\n** TAVORI can't deal 0 Hz file. ** \n"},
      {"rate 4294967295", header_with(at_rate, 0xFFFFFFFF, 4), "\n  Sampling freq. = -1 (Hz)",
       "\n** TAVORI can't deal 4294967295 Hz file. ** \n"},
  };
}

TEST(HostileInput, EachEndsWithItsMessageAndAnExistingOutputSurvivesEveryRefusal) {
  scratch_dir dir;
  const byte_string precious = bytes{}.text("keep me").data;
  for (const hostile_case& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    write_file(dir / "in.wav", c.file);
    // A single name asks for the details report; with an output and a target the same program
    // converts.
    const run_result report = run_tavori({(dir / "in.wav").string()});
    if (c.report_tail == illegal) {
      EXPECT_EQ(report.status, 1);
      EXPECT_EQ(report.out, illegal);
    } else {
      EXPECT_EQ(report.status, 0);
      // The text may stand anywhere in the report, and for the two bad rates it is a line from the
      // middle. The whole report is printed on failure.
      EXPECT_NE(report.out.find(c.report_tail), std::string::npos) << report.out;
    }

    // Written afresh for each case, because a case that converts replaces it.
    write_file(dir / "out.wav", precious);
    const run_result conversion = run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), "44"});
    if (c.conversion.empty()) {
      // The sizes lie; the 400 frames that are there are converted, with a header to match.
      EXPECT_EQ(conversion.status, 0) << conversion.out;
      // Going from 22050 to 44100 Hz doubles the 400 frames to 800. An empty string means that sox
      // found nothing to object to.
      EXPECT_EQ(sox_disagrees(dir / "out.wav", 44100, 2, 800), "");
    } else {
      EXPECT_EQ(conversion.status, 1);
      EXPECT_EQ(conversion.out, c.conversion);
      // The refusal has to come before the output is truncated or replaced, or these bytes would
      // be gone.
      EXPECT_EQ(read_file(dir / "out.wav"), precious);
    }
  }
}

TEST(HostileInput, NamesThatAreNotReadableFiles) {
  scratch_dir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "in.wav", canonical_wav(1, 22050, std::vector<int16_t>(300, 1)));
  write_file(dir / "out.wav", bytes{}.text("keep me").data);
  const std::string folder = (dir / "folder").string();
  // A directory can be opened for reading on Linux and fails at the first read, so this holds the
  // program to the same message as for a failed open.
  EXPECT_EQ(run_tavori({folder}).out, "\n** Can't open " + folder + " **");
  EXPECT_EQ(run_tavori({folder, (dir / "out.wav").string(), "44"}).out, "\n** Can't open " + folder + " **");
  EXPECT_EQ(read_file(dir / "out.wav"), bytes{}.text("keep me").data);

  // Here the input is good and the folder of the output does not exist, so the message has to name
  // the output path.
  const std::string missing_folder = (dir / "missing" / "out.wav").string();
  const run_result r = run_tavori({(dir / "in.wav").string(), missing_folder, "44"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n** Can't open " + missing_folder + " **");
}

// Root reads any file, so as root the details report is asked for as nobody.
TEST(HostileInput, UnreadableInputIsNamed) {
  scratch_dir dir;
  // The other user needs search permission on the folder to reach the file at all. Without it the
  // refusal would come from the folder and the file's own mode would go untested.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_file(dir / "in.wav", canonical_wav(1, 22050, std::vector<int16_t>(300, 1)));
  fs::permissions(dir / "in.wav", fs::perms::none);
  const std::string in = (dir / "in.wav").string();
  run_result unreadable;
  if (::geteuid() == 0) {
    // A trial run of true tells a system that forbids switching users from a real failure of the
    // program, and the test is skipped there.
    if (run_program("setpriv", as_user(nobody, {"true"})).status != 0) {
      GTEST_SKIP() << "setpriv cannot switch to an unprivileged user here";
    }
    unreadable = run_program("setpriv", as_user(nobody, {tavori_path(), in}));
  } else {
    // Without root's privileges, mode 0 shuts out the file's owner too, so no change of user is
    // needed.
    unreadable = run_tavori({in});
  }
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "\n** Can't open " + in + " **");
}

}  // namespace
