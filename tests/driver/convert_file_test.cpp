// The conversion of a file for callers in code: the command line's file byte for byte,
// nothing printed, failures as values that name the file and the reason, an old file kept
// when the run fails or is cancelled, and several conversions at once.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver.h"
#include "fatal.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Descriptors 1 and 2 point at a file while `body` runs; returns what was written there.
template <class F>
std::string printed_while(const fs::path& capture, F body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return as_text(read_file(capture));
}

TEST(ConvertFile, GivesTheCommandLinesFileAndPrintsNothing) {
  scratch_dir dir;
  struct conversion {
    int channels;
    uint32_t in_rate;
    int32_t out_rate;
    const char* target;
    int n_tap;
  };
  const conversion conversions[] = {{2, 44100, 22050, "22", 256}, {1, 11025, 44100, "44", 17}, {2, 22050, 22050, "22", 2}};
  for (const conversion& c : conversions) {
    SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate));
    // Loud noise, so that some samples clip.
    write_file(dir / "in.wav", canonical_wav(c.channels, c.in_rate, noise(static_cast<size_t>(c.channels) * 30011, 4)));
    ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "cli.wav").string(), c.target, std::to_string(c.n_tap)})
                  .status,
              0);
    tavori::convert_outcome outcome;
    const std::string printed = printed_while(dir / "printed", [&] {
      outcome = tavori::convert_file((dir / "in.wav").c_str(), (dir / "lib.wav").c_str(), c.out_rate,
                                     {.n_tap = c.n_tap, .threads = 3});
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_file(dir / "lib.wav"), read_file(dir / "cli.wav"));
    EXPECT_EQ(outcome.frames, static_cast<int64_t>(read_canonical_wav(dir / "cli.wav").frames()));
    EXPECT_FALSE(outcome.truncated);
  }
}

TEST(ConvertFile, FailuresNameTheFileAndTheReasonAndKeepTheOldFile) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(1, 22050, noise(5000, 1)));
  struct failing {
    const char* what;
    fs::path in;
    int32_t out_rate;
    int n_tap;
    const char* text;
    int error;
  };
  const failing cases[] = {
      {"no input", dir / "missing.wav", 22050, 256, "\n** Can't open ", ENOENT},
      {"a rate of 48000 Hz", dir / "in.wav", 48000, 256, "\n** Illegal frequncy value **", 0},
      {"n_tap 300", dir / "in.wav", 22050, 300, "\n** Illegal tap size. ** \n", 0},
  };
  for (const failing& f : cases) {
    SCOPED_TRACE(f.what);
    write_file(dir / "out.wav", old_content);
    try {
      tavori::convert_file(f.in.c_str(), (dir / "out.wav").c_str(), f.out_rate, {.n_tap = f.n_tap});
      ADD_FAILURE() << "no failure";
    } catch (const tavori::run_failure& failure) {
      EXPECT_TRUE(std::string(failure.text).starts_with(f.text)) << failure.text;
      EXPECT_EQ(failure.error, f.error);
      if (f.error != 0) {
        EXPECT_EQ(std::string(failure.subject), f.in.string());
        EXPECT_EQ(std::string(failure.reason), std::strerror(f.error));
      }
    }
    EXPECT_EQ(read_file(dir / "out.wav"), old_content);
  }
}

// A caller that converts many files keeps no descriptor of an input it refused.
TEST(ConvertFile, ARefusedFolderLeavesNoDescriptorOpen) {
  scratch_dir dir;
  fs::create_directory(dir / "folder");
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  for (int i = 0; i < 5; ++i) {
    EXPECT_THROW(tavori::convert_file((dir / "folder").c_str(), (dir / "out.wav").c_str(), 22050, {}),
                 tavori::run_failure);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST(ConvertFile, ACancelledRunLeavesTheOldFileAndNothingBeside) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 11025, noise(2 * 200000, 2)));
  write_file(dir / "out.wav", old_content);
  const std::atomic<bool> cancel{true};
  EXPECT_THROW(tavori::convert_file((dir / "in.wav").c_str(), (dir / "out.wav").c_str(), 44100, {.cancel = &cancel}),
               tavori::conversion_cancelled);
  EXPECT_EQ(read_file(dir / "out.wav"), old_content);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav"}));
}

TEST(ConvertFile, SeveralThreadsConvertAtOnce) {
  scratch_dir dir;
  constexpr int files = 6;
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    write_file(dir / ("in" + n + ".wav"), canonical_wav(1 + i % 2, 22050, noise(static_cast<size_t>(40000 + i * 999), static_cast<unsigned>(i))));
    ASSERT_EQ(run_tavori({(dir / ("in" + n + ".wav")).string(), (dir / ("cli" + n + ".wav")).string(), "11"}).status, 0);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < files; ++i) {
    threads.emplace_back([&dir, i] {
      const std::string n = std::to_string(i);
      tavori::convert_file((dir / ("in" + n + ".wav")).c_str(), (dir / ("lib" + n + ".wav")).c_str(), 11025,
                           {.threads = 2});
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read_file(dir / ("lib" + n + ".wav")), read_file(dir / ("cli" + n + ".wav"))) << n;
  }
}

}  // namespace

// The far end of a FIFO that keeps a conversion waiting, held open by the test, or not.
struct stalled_fifo {
  const char* what;
  bool is_input;
  int held_open_flags;  // -1: nothing at the far end
};

// Each case waits for the far end of a FIFO: a cancel must end it at once, whatever the
// far end does; the old file stays.
TEST(ConvertFile, ACancelWakesAnOpenReadOrWriteThatWaitsForAFifo) {
  const stalled_fifo cases[] = {
      {"an input FIFO with no writer", true, -1},
      {"an input FIFO whose writer sends nothing", true, O_RDWR},
      {"an output FIFO with no reader", false, -1},
      {"an output FIFO whose reader reads nothing", false, O_RDONLY | O_NONBLOCK},
  };
  for (const stalled_fifo& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // More than a pipe holds, so that a reader that reads nothing stops the writes.
    write_file(dir / "in.wav", canonical_wav(2, 22050, noise(2 * 200000, 3)));
    write_file(dir / "out.wav", old_content);
    const fs::path in = c.is_input ? fifo : dir / "in.wav";
    const fs::path out = c.is_input ? dir / "out.wav" : fifo;
    const int far_end = c.held_open_flags >= 0 ? ::open(fifo.c_str(), c.held_open_flags | O_CLOEXEC) : -1;
    std::atomic<bool> cancel{false};
    std::atomic<bool> cancelled{false};
    std::thread conversion([&] {
      try {
        tavori::convert_file(in.c_str(), out.c_str(), 44100, {.cancel = &cancel});
      } catch (const tavori::conversion_cancelled&) {
        cancelled = true;
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = std::chrono::steady_clock::now();
    cancel = true;
    // Give the run a second; then free it from the far end, so that a run that did not wake
    // fails the test instead of hanging it.
    const auto deadline = sent + std::chrono::seconds(1);
    while (!cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cancelled.load());
    if (!cancelled) {
      const int other = ::open(fifo.c_str(), (c.is_input ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
      if (other >= 0) ::close(other);
    }
    if (far_end >= 0) ::close(far_end);
    conversion.join();
    EXPECT_EQ(read_file(dir / "out.wav"), old_content);
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"fifo", "in.wav", "out.wav"}));
  }
}

// With a cancel flag that stays unset, the waiting reads and writes give the command line's file.
TEST(ConvertFile, FifosOnEitherSideWithACancelFlagGiveTheCommandLinesFile) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 22050, noise(2 * 150000, 5)));
  ASSERT_EQ(run_tavori({(dir / "in.wav").string(), (dir / "cli.wav").string(), "44"}).status, 0);
  const byte_string expected = read_file(dir / "cli.wav");
  ASSERT_EQ(::mkfifo((dir / "in.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0600), 0);
  struct layout {
    const char* what;
    bool fifo_in, fifo_out;
  };
  for (const layout& l : {layout{"In a FIFO", true, false}, layout{"Out a FIFO", false, true},
                          layout{"both FIFOs", true, true}}) {
    SCOPED_TRACE(l.what);
    const std::atomic<bool> cancel{false};
    // The far ends come a little after the conversion has begun to wait for them.
    std::thread writer([&] {
      if (!l.fifo_in) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      run_program("sh", {"-c", "cat \"$1\" > \"$2\"", "sh", (dir / "in.wav").string(), (dir / "in.fifo").string()});
    });
    std::string through_fifo;
    std::thread reader([&] {
      if (!l.fifo_out) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      through_fifo = run_program("cat", {(dir / "out.fifo").string()}).out;
    });
    const fs::path in = l.fifo_in ? dir / "in.fifo" : dir / "in.wav";
    const fs::path out = l.fifo_out ? dir / "out.fifo" : dir / "lib.wav";
    tavori::convert_file(in.c_str(), out.c_str(), 44100, {.threads = 2, .cancel = &cancel});
    writer.join();
    reader.join();
    EXPECT_TRUE((l.fifo_out ? byte_string(through_fifo.begin(), through_fifo.end()) : read_file(out)) == expected);
  }
}
