// The command line as a user meets it: argument counts, every refusal with its message
// and status, and the promise that a refused run leaves an existing output file alone.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Runs the real program in a fresh scratch directory and compares its exit status and printed text
// with exact expected strings. Small builders make WAV inputs whose headers are sound or carry
// chosen faults. A table of refusals feeds one test that runs the program on each row, while
// separate tests cover usage, unopenable files and an output that is the input under another name.
// The last tests pin the other side of the same limits: inputs and arguments close to the refused
// ones that must still convert.
const std::string usage_tail = " In_file Out_file Freq.(11/22/44) [n_tap] \n";

byte_string mono_wav(uint32_t rate = 22050, int frames = 600) {
  return canonical_wav(1, rate, std::vector<int16_t>(static_cast<size_t>(frames), 1000));
}

// The sub format alone decides the outcome: 3 is expected to be refused with the ADPCM message, 1
// to be converted.
byte_string extensible_wav(int sub_format) {
  return riff_wave(bytes{}.append(chunk("fmt ", extensible_format_fields(22050, sub_format))).append(chunk("data", byte_string(1200, 0))).data);
}

// The data chunk stays at 1200 zero bytes whatever the fields say, so a refusal can only come from
// the header or the arguments.
byte_string wav_with_format(int format_tag, int channels, uint32_t rate, int bits) {
  return riff_wave(bytes{}
                       .append(chunk("fmt ", format_fields(format_tag, channels, rate, bits)))
                       .append(chunk("data", byte_string(1200, 0)))
                       .data);
}

// No arguments and two arguments both give usage; a single argument is a mode of its own, as the
// next test shows. Passing an argv[0] that differs from the program's path proves that the printed
// name comes from argv[0].
TEST(Usage, WrongArgumentCountsPrintUsageWithTheProgramName) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a.wav", "b.wav"}}) {
    const run_result r = run_program(tavori_path(), args, with_argv0("my-tavori"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nUsage: my-tavori" + usage_tail);
  }
}

TEST(Usage, MissingInputIsNamedInBothModes) {
  scratch_dir dir;
  const std::string missing = (dir / "missing.wav").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{missing}, std::vector<std::string>{missing, (dir / "out.wav").string(), "44"}}) {
    const run_result r = run_tavori(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Can't open " + missing + " **");
  }
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

// One row of the table. The message is compared with the whole output, so a refusal that printed
// anything more, such as progress, would fail.
struct refusal_case {
  const char* what;
  byte_string input;
  std::vector<std::string> args;  // after In_file and Out_file
  std::string message;
};

// Each refusal, and pairs of faults that show which check comes first.
std::vector<refusal_case> refusal_cases() {
  // A valid input, so that in the rows using it the arguments are the only fault.
  const byte_string good = mono_wav();
  const std::string tap = "\n** Illegal tap size. ** \n";
  const std::string frequency = "\n** Illegal frequncy value **";
  return {
      {"garbage input", bytes{}.text("this is not a sound file at all").data, {"44"}, "\n** Illegal .WAV file **\n"},
      {"ADPCM", wav_with_format(2, 1, 22050, 4), {"44"}, "\n** TAVORI can't deal ADPCM file. ** \n"},
      {"extensible float", extensible_wav(3), {"44"}, "\n** TAVORI can't deal ADPCM file. ** \n"},
      {"8 bit", wav_with_format(1, 2, 22050, 8), {"44"}, "\n** TAVORI can't deal 8 bit file. ** \n"},
      {"24 bit", wav_with_format(1, 1, 22050, 24), {"44"}, "\n** TAVORI can't deal 8 bit file. ** \n"},
      {"three channels", wav_with_format(1, 3, 22050, 16), {"44"}, "\n** TAVORI can't deal 3 channel file. ** \n"},
      {"48000 Hz input", mono_wav(48000), {"44"}, "\n** TAVORI can't deal 48000 Hz file. ** \n"},
      {"rate matching 11025 in its low 16 bits", mono_wav(11025 + 65536), {"44"},
       "\n** TAVORI can't deal 76561 Hz file. ** \n"},
      {"tap 1", good, {"44", "1"}, tap},
      {"tap 257", good, {"44", "257"}, tap},
      {"tap 0", good, {"44", "0"}, tap},
      {"tap abc", good, {"44", "abc"}, tap},
      {"tap 300x", good, {"44", "300x"}, tap},
      {"tap 65538 (2 in its low 16 bits)", good, {"44", "65538"}, tap},
      {"target 48", good, {"48"}, frequency},
      {"target 65580 (44 in its low 16 bits)", good, {"65580"}, frequency},
      {"target abc", good, {"abc"}, frequency},
      {"ADPCM before 8 bit", wav_with_format(2, 1, 22050, 8), {"44"}, "\n** TAVORI can't deal ADPCM file. ** \n"},
      {"8 bit before channels", wav_with_format(1, 3, 22050, 8), {"44"}, "\n** TAVORI can't deal 8 bit file. ** \n"},
      {"channels before tap", wav_with_format(1, 3, 22050, 16), {"44", "1"}, "\n** TAVORI can't deal 3 channel file. ** \n"},
      {"tap before target", good, {"48", "1"}, tap},
      {"target before input rate", mono_wav(48000), {"48"}, frequency},
  };
}

// The rows with two faults fix the order of checks: format tag, bits, channels, tap count, target,
// input rate. A new check placed between them must keep these answers.
TEST(Refusal, EachPrintsItsMessageAndLeavesAnExistingOutputAsItWas) {
  for (const refusal_case& c : refusal_cases()) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    write_file(dir / "in.wav", c.input);
    const byte_string precious = bytes{}.text("an earlier conversion the user wants to keep").data;
    write_file(dir / "out.wav", precious);
    std::vector<std::string> args = {(dir / "in.wav").string(), (dir / "out.wav").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const run_result r = run_tavori(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(read_file(dir / "out.wav"), precious);

    // The first run can't show whether a refusal creates a file, because one was already there.
    // The second run starts without it.
    fs::remove(dir / "out.wav");
    EXPECT_EQ(run_tavori(args).out, c.message);
    EXPECT_FALSE(fs::exists(dir / "out.wav")) << "a refused run created its output";
  }
}

// Input and target are valid here, so the missing folder is the only reason to fail.
TEST(Refusal, OutputThatCannotBeCreatedIsNamed) {
  scratch_dir dir;
  write_file(dir / "in.wav", mono_wav());
  const std::string out = (dir / "no-such-folder" / "out.wav").string();
  const run_result r = run_tavori({(dir / "in.wav").string(), out, "22"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n** Can't open " + out + " **");
}

// The hard link is the hardest case: its path has nothing in common with the input's that
// resolving links or ".." would reveal, so only the identity of the file tells. The input is read
// back because opening it for output could have emptied it.
TEST(Refusal, AnotherNameOfTheInputIsTheSameFile) {
  scratch_dir dir;
  const byte_string input = mono_wav();
  write_file(dir / "in.wav", input);
  // The folder must exist, or the system could not resolve "sub/.." to the input.
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "in.wav", dir / "symlink.wav");
  fs::create_hard_link(dir / "in.wav", dir / "hardlink.wav");
  const std::string in = (dir / "in.wav").string();
  for (const std::string& out : {in, (dir / "sub" / ".." / "in.wav").string(), (dir / "symlink.wav").string(),
                                 (dir / "hardlink.wav").string()}) {
    SCOPED_TRACE(out);
    const run_result r = run_tavori({in, out, "44"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Illegal filename **");
    EXPECT_EQ(read_file(dir / "in.wav"), input);
  }
}

TEST(Acceptance, ExtensiblePcmIsConverted) {
  scratch_dir dir;
  write_file(dir / "in.wav", extensible_wav(1));
  const run_result r = run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), "44"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The 1200 data bytes are 300 frames of 4 bytes, and going from 22050 to 44100 Hz doubles them
  // to 600.
  EXPECT_EQ(read_canonical_wav(dir / "out.wav").frames(), 600u);
}

// Together with the refusals of 1 and 257, the counts 2 and 256 pin both ends of the accepted
// range. Numbers are read up to the first character that doesn't fit, so "16x" passes as 16 while
// "300x" is refused as 300; a leading space and plus sign are allowed, and arguments after the tap
// count are ignored.
TEST(Acceptance, TapCountsAndTargetsReadAsDecimalsAreAccepted) {
  scratch_dir dir;
  write_file(dir / "in.wav", mono_wav());
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"22"}, std::vector<std::string>{"22", "2"},
                                                std::vector<std::string>{"22", "256"}, std::vector<std::string>{"22", "16x"},
                                                std::vector<std::string>{"44k", " +17"},
                                                std::vector<std::string>{"11", "256", "ignored", "also ignored"}}) {
    SCOPED_TRACE(extra[0] + " " + (extra.size() > 1 ? extra[1] : ""));
    std::vector<std::string> args = {(dir / "in.wav").string(), (dir / "out.wav").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const run_result r = run_tavori(args);
    EXPECT_EQ(r.status, 0) << r.out;
    // Searching backwards from position 0 can match only at the start, so this checks a prefix;
    // the block sizes that follow vary with the target.
    EXPECT_EQ(r.out.rfind("BlockSize (in)=", 0), 0u) << r.out;
  }
}

}  // namespace
