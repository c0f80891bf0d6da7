// Out_file is replaced whole or not at all: every way a run can end leaves either the old
// file, byte for byte and with its permissions, or the whole new one, and nothing beside it.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

bool unnamed_files_supported(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

fs::perms permissions_of(const fs::path& path) {
  return fs::status(path).permissions();
}

// Starts a conversion from a stalled pipe into `out` and ends it with the signal.
int interrupt_a_run(const fs::path& out, int signal_number) {
  background_run run(tavori_path(), {"-", out.string(), "44"});
  run.feed(start_of_a_long_stream(20000));
  run.wait_until_drained();
  return run.stop_with(signal_number);
}

TEST(OutputReplacement, EveryFailureLeavesTheOldFileOrNoneAndNothingBeside) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 11025, noise(2 * 20000, 6)));
  const std::string in = (dir / "in.wav").string();
  struct ending {
    const char* what;
    int expected_status;
    std::function<int(const fs::path& out)> run;
  };
  const std::vector<ending> endings = {
      {"refused (illegal target)", 1, [&](const fs::path& out) { return run_tavori({in, out.string(), "48"}).status; }},
      {"full disk", 1,
       [&](const fs::path& out) {
         return run_program(tavori_path(), {in, out.string(), "44"}, with_file_size_limit(100000)).status;
       }},
      {"SIGINT", 128 + SIGINT, [](const fs::path& out) { return interrupt_a_run(out, SIGINT); }},
      {"SIGTERM", 128 + SIGTERM, [](const fs::path& out) { return interrupt_a_run(out, SIGTERM); }},
      {"SIGHUP", 128 + SIGHUP, [](const fs::path& out) { return interrupt_a_run(out, SIGHUP); }},
      {"SIGKILL", 128 + SIGKILL, [](const fs::path& out) { return interrupt_a_run(out, SIGKILL); }},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.what);
    for (bool existing : {true, false}) {
      SCOPED_TRACE(existing ? "existing Out_file" : "new Out_file");
      const fs::path out = dir / "out.wav";
      fs::remove(out);
      if (existing) {
        write_file(out, old_content);
        fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      }
      const std::set<std::string> before = names_in(dir.path);
      EXPECT_EQ(e.run(out), e.expected_status);
      std::set<std::string> after = names_in(dir.path);
      // O_TMPFILE (tmpfs, ext4) leaves nothing even after SIGKILL; elsewhere SIGKILL leaves
      // the named temporary file, which says where it came from.
      if (!unnamed_files_supported(dir.path) && e.expected_status == 128 + SIGKILL) {
        std::erase_if(after, [](const std::string& name) { return name.starts_with(".out.wav."); });
      }
      EXPECT_EQ(after, before);
      if (existing) {
        EXPECT_EQ(read_file(out), old_content);
        EXPECT_EQ(permissions_of(out), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      } else {
        EXPECT_FALSE(fs::exists(out));
      }
    }
  }
}

TEST(OutputReplacement, SuccessReplacesTheFileAndKeepsItsPermissions) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(1, 22050, noise(5000, 1)));
  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "expected.wav").string(), "11"}).status, 0);
  write_file(dir / "out.wav", old_content);
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(dir / "out.wav", mode);
  fs::create_hard_link(dir / "out.wav", dir / "hard-link.wav");

  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), "11"}).status, 0);
  EXPECT_EQ(read_file(dir / "out.wav"), read_file(dir / "expected.wav"));
  EXPECT_EQ(permissions_of(dir / "out.wav"), mode);
  // The name now points to a new file; the other name keeps the old one.
  EXPECT_EQ(read_file(dir / "hard-link.wav"), old_content);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "expected.wav", "out.wav", "hard-link.wav"}));

  // A new file gets what creating it gives under the umask.
  fs::remove(dir / "out.wav");
  const mode_t old_mask = ::umask(027);
  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "out.wav").string(), "11"}).status, 0);
  ::umask(old_mask);
  EXPECT_EQ(permissions_of(dir / "out.wav"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(OutputReplacement, ASymbolicLinkStaysAndItsTargetIsReplaced) {
  scratch_dir dir;
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "in.wav", canonical_wav(2, 22050, noise(8000, 2)));
  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "expected.wav").string(), "22"}).status, 0);
  const fs::path target = dir / "elsewhere" / "target.wav";
  write_file(target, old_content);
  fs::create_symlink("elsewhere/target.wav", dir / "link.wav");

  // Interrupted: the link and its target are as they were.
  EXPECT_EQ(interrupt_a_run(dir / "link.wav", SIGTERM), 128 + SIGTERM);
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_EQ(read_file(target), old_content);
  EXPECT_EQ(names_in(dir / "elsewhere"), std::set<std::string>{"target.wav"});

  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "link.wav").string(), "22"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_EQ(read_file(target), read_file(dir / "expected.wav"));
  EXPECT_EQ(names_in(dir / "elsewhere"), std::set<std::string>{"target.wav"});

  // A dangling link: its target is created, as writing through the link would.
  fs::create_symlink("elsewhere/new.wav", dir / "dangling.wav");
  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "dangling.wav").string(), "22"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.wav"));
  EXPECT_EQ(read_file(dir / "elsewhere" / "new.wav"), read_file(dir / "expected.wav"));
}

TEST(OutputReplacement, OutputsThatAreNotRegularFilesAreWrittenInPlaceAndNeverRemoved) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(1, 11025, noise(6000, 4)));
  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "expected.wav").string(), "44"}).status, 0);

  // A FIFO with a reader gets the whole file.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::string through_fifo;
  std::thread reader([&] { through_fifo = run_program("cat", {(dir / "fifo").string()}).out; });
  EXPECT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "fifo").string(), "44"}).status, 0);
  reader.join();
  const byte_string expected = read_file(dir / "expected.wav");
  EXPECT_EQ(through_fifo, as_text(expected));

  // A null device of the test's own, interrupted mid-run, is still there.
  const bool have_device = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (have_device) {
    EXPECT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "null").string(), "44"}).status, 0);
    EXPECT_EQ(interrupt_a_run(dir / "null", SIGINT), 128 + SIGINT);
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  if (!have_device) GTEST_SKIP() << "mknod needs privileges this run does not have";
}

TEST(OutputReplacement, TwoRunsIntoOneFileLeaveOneWholeConversion) {
  scratch_dir dir;
  // Long enough that the two runs overlap.
  write_file(dir / "a.wav", canonical_wav(2, 44100, noise(2 * 400000, 7)));
  write_file(dir / "b.wav", canonical_wav(2, 44100, noise(2 * 400000, 8)));
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(run_tavori({(dir / (std::string(name) + ".wav")).string(), (dir / (std::string(name) + "-out.wav")).string(), "22"}).status, 0);
  }
  for (int round = 0; round < 3; ++round) {
    std::thread other([&] { run_tavori({(dir / "b.wav").string(), (dir / "out.wav").string(), "22"}); });
    run_tavori({(dir / "a.wav").string(), (dir / "out.wav").string(), "22"});
    other.join();
    const byte_string result = read_file(dir / "out.wav");
    EXPECT_TRUE(result == read_file(dir / "a-out.wav") || result == read_file(dir / "b-out.wav"));
  }
}

}  // namespace
