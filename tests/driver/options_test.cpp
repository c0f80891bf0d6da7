// --help and --version, each alone on the command line; every other argument stays a file
// name, these two included when anything else comes with them. The option mode's own
// options (-h among them) are in option_mode_test.cpp.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

using namespace test_support;

namespace {

TEST(Options, HelpPrintsTheUsageWithTheProgramNameThenTheDescription) {
  const run_result r = run_program(tavori_path(), {"--help"}, with_argv0("my-tavori"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string usage = "\nUsage: my-tavori In_file Out_file Freq.(11/22/44) [n_tap] \n";
  // This has to be an ASSERT: the searches below start at usage.size(), and back() needs a
  // non-empty string.
  ASSERT_EQ(r.out.substr(0, usage.size()), usage);
  // Searching past the usage line matters for n_tap, which that line already contains; the
  // description must name it again.
  for (const char* word : {"11025", "44100", "n_tap", "--version", "tavori(1)"}) {
    EXPECT_NE(r.out.find(word, usage.size()), std::string::npos) << word;
  }
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(Options, VersionIsTheProjectsVersion) {
  const run_result r = run_tavori({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("tavori ") + TAVORI_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Options, OtherSpellingsAndCompanyMakeThemFileNames) {
  scratch_dir dir;
  struct file_name_case {
    std::vector<std::string> args;
    std::string out;
  };
  // With one argument, a misspelt option is opened as In_file and fails. "--help" plus one name is
  // too few arguments, so the plain usage comes back, with status 1 where the real option gives 0.
  // With three arguments, "--version" is simply In_file.
  const file_name_case cases[] = {
      {{"--HELP"}, "\n** Can't open --HELP **"},
      {{"--help="}, "\n** Can't open --help= **"},
      {{"-V"}, "\n** Can't open -V **"},
      {{"--help", "out.wav"}, "\nUsage: " + tavori_path() + " In_file Out_file Freq.(11/22/44) [n_tap] \n"},
      {{"--version", (dir / "out.wav").string(), "44"}, "\n** Can't open --version **"},
  };
  for (const file_name_case& c : cases) {
    SCOPED_TRACE(c.args[0] + " and " + std::to_string(c.args.size() - 1) + " more");
    const run_result r = run_tavori(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Options, AFileNamedLikeAnOptionIsReachedByItsPath) {
  scratch_dir dir;
  const std::string help = (dir / "--help").string();
  write_file(help, canonical_wav(1, 22050, std::vector<int16_t>(2205, 100)));
  // The first "sh" after the script becomes $0, so the folder is $1 and the program $2. exec makes
  // the status the program's own.
  const run_result details =
      run_program("sh", {"-c", "cd \"$1\" && exec \"$2\" ./--help", "sh", dir.path.string(), tavori_path()});
  EXPECT_EQ(details.status, 0);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(details.out.rfind("\nWAVE file (./--help) details.", 0), 0u) << details.out;

  const run_result converted = run_tavori({help, (dir / "--version").string(), "44"});
  EXPECT_EQ(converted.status, 0) << converted.out;
  // 2205 mono frames at 22050 Hz last 0.1 s, which is 4410 frames at 44100 Hz.
  EXPECT_EQ(read_canonical_wav(dir / "--version").frames(), 4410u);
}

}  // namespace
