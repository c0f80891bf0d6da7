// The program's entry called again and again in one process, as the fuzz target calls it:
// each run writes the text, the files and the status that it writes as a process of its own,
// whatever ran before it (a failure, a sound on standard output, a report).
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

TEST(RepeatedRuns, EachRunInOneProcessGivesWhatItGivesAlone) {
  scratch_dir dir;
  write_file(dir / "mono.wav", canonical_wav(1, 22050, noise(7001, 1)));
  write_file(dir / "stereo.wav", canonical_wav(2, 44100, noise(2 * 9003, 2)));
  const std::string mono = (dir / "mono.wav").string();
  const std::string stereo = (dir / "stereo.wav").string();
  // OUT is replaced by the output of the run: one set for the runs alone, one for the runs
  // in one process.
  const std::vector<std::vector<std::string>> runs = {
      {stereo, "OUT-1.wav", "22"},
      {mono, "OUT-2.wav", "48"},       // refused: Freq.
      {stereo, "-", "44", "17"},       // the sound on standard output, the text on standard error
      {(dir / "missing.wav").string(), "OUT-3.wav", "11"},  // refused: Can't open
      {mono, "OUT-4.wav", "44"},
      {mono},                          // the details report
      {stereo, "OUT-5.wav"},           // the usage message
  };
  const auto with_outputs = [&](std::vector<std::string> args, const std::string& set) {
    for (std::string& a : args) {
      if (a.starts_with("OUT-")) a = (dir / (set + a.substr(3))).string();
    }
    return args;
  };

  std::string alone_out, alone_err, alone_statuses;
  for (const auto& args : runs) {
    const run_result r = run_program(tavori_path(), with_outputs(args, "alone"), with_argv0("tavori"));
    alone_out += r.out;
    alone_err += r.err;
    alone_statuses += std::to_string(r.status) + "\n";
  }

  std::vector<std::string> together = {(dir / "statuses").string()};
  for (const auto& args : runs) {
    if (together.size() > 1) together.push_back("--");
    const std::vector<std::string> named = with_outputs(args, "together");
    together.insert(together.end(), named.begin(), named.end());
  }
  const run_result r = run_program(tavori_repeated_path(), together);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(as_text(read_file(dir / "statuses")), alone_statuses);
  EXPECT_EQ(r.out, alone_out);
  EXPECT_EQ(r.err, alone_err);
  const auto output = [&](const char* set, int n) {
    std::string name = set;
    name.append("-").append(std::to_string(n)).append(".wav");
    return dir / name;
  };
  for (int n : {1, 4}) EXPECT_EQ(read_file(output("together", n)), read_file(output("alone", n))) << "output " << n;
  for (int n : {2, 3, 5}) EXPECT_FALSE(fs::exists(output("together", n))) << "output " << n;
}

}  // namespace
