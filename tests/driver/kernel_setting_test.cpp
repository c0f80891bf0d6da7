// TAVORI_KERNEL: the row of the library's kernel table a conversion runs on. Every row
// gives the same text and bytes; a name the library does not have, or one this processor
// cannot run, is refused before the output is touched.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tavori/resampler.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// An empty kernel still sets the variable, to an empty value, which is a different case from
// leaving it unset.
run_result run_with_kernel(const std::string& kernel, const std::vector<std::string>& args) {
  run_options options;
  options.environment = {"TAVORI_KERNEL=" + kernel};
  return run_program(tavori_path(), args, options);
}

TEST(KernelSetting, EveryUsableRowAndAnEmptyOneGiveTheDefaultsTextAndBytes) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 22050, noise(2 * 20011, 7)));
  const std::vector<std::string> args = {(dir / "in.wav").string(), (dir / "out.wav").string(), "44"};
  // This run names no kernel. Its text and bytes are the reference for all the rows.
  const run_result by_default = run_tavori(args);
  ASSERT_EQ(by_default.status, 0);
  const byte_string expected = read_file(dir / "out.wav");
  // The empty setting comes first, then the rows this processor can run, so the number of rounds
  // depends on the machine.
  std::vector<std::string> kernels = {""};
  for (const std::string& name : tavori::kernel_names()) {
    if (tavori::kernel_usable(name)) kernels.push_back(name);
  }
  for (const std::string& kernel : kernels) {
    SCOPED_TRACE("TAVORI_KERNEL=" + kernel);
    // Without this, a run that wrote nothing would pass on the file of the round before.
    fs::remove(dir / "out.wav");
    const run_result r = run_with_kernel(kernel, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, by_default.out);
    EXPECT_EQ(r.err, by_default.err);
    EXPECT_EQ(read_file(dir / "out.wav"), expected);
  }
}

TEST(KernelSetting, AnUnknownOrUnusableNameIsRefusedAndTheOutputLeftAlone) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(1, 22050, noise(3000, 8)));
  const byte_string old_output = bytes{}.text("the old file").data;
  std::string listed;
  // Joined from the library's own list, so the expected message follows the table when a kernel is
  // added or reordered.
  for (const std::string& name : tavori::kernel_names()) listed += (listed.empty() ? "" : ", ") + name;
  struct refusal {
    std::string kernel, out, err;
  };
  std::vector<refusal> refusals;
  // Names have to match exactly: a capitalised AVX2 and a name with a space at its end are refused
  // like one that means nothing.
  for (const std::string unknown : {"avx9", "AVX2", "straightforward ", "fast"}) {
    refusals.push_back({unknown, "\n** Unknown kernel " + unknown + " **",
                        "tavori: TAVORI_KERNEL " + unknown + ": not one of " + listed + "\n"});
  }
  for (const std::string& name : tavori::kernel_names()) {
    // On a processor that can run the whole table this loop adds no case, and the unknown names
    // alone are tested.
    if (tavori::kernel_usable(name)) continue;
    refusals.push_back({name, "\n** Kernel " + name + " can't run here **",
                        "tavori: TAVORI_KERNEL " + name + ": this processor lacks the instructions it needs\n"});
  }
  for (const refusal& c : refusals) {
    SCOPED_TRACE("TAVORI_KERNEL=" + c.kernel);
    // Put back before every refusal, so the check at the end of the round speaks for this kernel
    // alone.
    write_file(dir / "out.wav", old_output);
    const run_result r = run_with_kernel(c.kernel, {(dir / "in.wav").string(), (dir / "out.wav").string(), "44"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "out.wav"), old_output);
  }
  // The details report converts nothing and runs no kernel.
  const run_result report = run_with_kernel("avx9", {(dir / "in.wav").string()});
  // Even an unknown kernel name does not stop the report, which succeeds and prints its usual
  // opening.
  EXPECT_EQ(report.status, 0);
  EXPECT_TRUE(report.out.starts_with("\nWAVE file (")) << report.out;
}

}  // namespace
