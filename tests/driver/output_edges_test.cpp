// The output file at its edges: a full disk, two runs writing one file in place, a memory
// limit, a signal at the final rename or in a shell loop, closed and borrowed descriptors,
// the longest names, files that cannot be renamed over, loops of links and write-protected
// files. After each, Out_file is the old file byte for byte or the whole new conversion, and
// the status says which.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// The same conversion written to a fresh regular file: what every other way of writing it
// must give.
byte_string conversion_of(const fs::path& in, const std::string& freq) {
  scratch_dir fresh;
  const run_result plain = run_tavori({in.string(), (fresh / "out.wav").string(), freq});
  if (plain.status != 0) throw std::runtime_error("the plain conversion failed: " + plain.out + plain.err);
  return read_file(fresh / "out.wav");
}

// Empty when the test can run programs as other users; otherwise why not.
std::string why_no_other_users() {
  if (::geteuid() != 0) return "running as other users needs root";
  if (run_program("setpriv", as_user(nobody, {"true"})).status != 0) {
    return "setpriv cannot switch users here";
  }
  return {};
}

// A scratch folder is its owner's alone; the other users need to reach the files in it.
void let_everyone_in(const scratch_dir& dir) {
  fs::permissions(dir.path, fs::perms(0755));
}

void write_readable_file(const fs::path& path, const byte_string& data) {
  write_file(path, data);
  fs::permissions(path, fs::perms(0644));
}

struct stat status_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return status;
}

// A mount made by the test, undone when it goes, however the test ends. Declare it after
// the scratch folder that holds it, so that it goes first.
class mount_point {
 public:
  mount_point(const char* source, const fs::path& where, const char* type, unsigned long flags, const char* data)
      : where_(where) {
    if (::mount(source, where.c_str(), type, flags, data) != 0) error_ = errno;
  }
  ~mount_point() {
    if (error_ == 0) ::umount2(where_.c_str(), MNT_DETACH);
  }
  mount_point(const mount_point&) = delete;
  mount_point& operator=(const mount_point&) = delete;

  bool mounted() const { return error_ == 0; }
  std::string why_not() const { return std::string("mount: ") + std::strerror(error_); }

 private:
  fs::path where_;
  int error_ = 0;
};

// Whether the kernel's table of mounts lists `path` as a mount point.
bool is_listed_mount_point(const fs::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string id, parent, device, root, mount_point;
  for (std::string rest; table >> id >> parent >> device >> root >> mount_point; std::getline(table, rest)) {
    if (mount_point == path.string()) return true;
  }
  return false;
}

// The FIFO opened for writing once a reader has it open, or -1 after ten seconds without one.
int open_when_read(const fs::path& fifo) {
  for (int tries = 0; tries < 2000; ++tries) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

TEST(OutputEdges, AFullDiskFailsTheRunAndLeavesTheOldFile) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  // A second of stereo at 44100 Hz: 88 KB at 22050 Hz, more than the small disk holds.
  write_file(in, canonical_wav(2, 44100, noise(2 * 44100, 11)));
  struct full_disk {
    const char* what;
    const char* tmpfs_options;
    bool use_up_inodes;
    std::string message;
  };
  const full_disk cases[] = {
      {"no inode left for the temporary file", "size=1m,nr_inodes=8", true, "Can't open"},
      {"no room for the sound", "size=64k,nr_inodes=64", false, "Can't write"},
  };
  for (const full_disk& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    const mount_point mount("tmpfs", disk, "tmpfs", 0, c.tmpfs_options);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.why_not();
    const fs::path out = disk / "out.wav";
    write_file(out, old_content);
    for (int i = 0; c.use_up_inodes; ++i) {
      const int fd = ::open((disk / ("filler-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
      ::close(fd);
    }
    const std::set<std::string> before = names_in(disk);

    const run_result r = run_tavori({in.string(), out.string(), "22"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("\n** " + c.message + " " + out.string() + " **")) << r.out;
    EXPECT_EQ(read_file(out), old_content);
    EXPECT_EQ(names_in(disk), before);
  }
}

// The folder refuses the runs' user a new file, so both write the one file in place. The
// first run is fed through a pipe and held part-way, so that the second certainly comes
// while the first is writing: it must wait, and then write its whole conversion.
TEST(OutputEdges, TwoRunsWritingOneFileInPlaceLeaveOneWholeConversion) {
  if (const std::string why = why_no_other_users(); !why.empty()) GTEST_SKIP() << why;
  scratch_dir dir;
  let_everyone_in(dir);
  struct job {
    fs::path in;
    const char* freq;
    byte_string input;
    byte_string expected;
  };
  // A few seconds each, of different lengths, channels and rates, so that a mix of the two
  // shows in the header or in the length.
  job a{dir / "a.wav", "22", canonical_wav(2, 44100, noise(2 * 3 * 44100, 21)), {}};
  job b{dir / "b.wav", "11", canonical_wav(1, 22050, noise(5 * 22050, 22)), {}};
  for (job* j : {&a, &b}) {
    write_readable_file(j->in, j->input);
    j->expected = conversion_of(j->in, j->freq);
  }
  const fs::path folder = dir / "not-theirs";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  const fs::path out = folder / "out.wav";
  write_file(out, old_content);
  fs::permissions(out, fs::perms(0666));

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const job& first = round % 2 == 0 ? a : b;
    const job& second = round % 2 == 0 ? b : a;
    background_run held("setpriv", as_user(nobody, {tavori_path(), "-", out.string(), first.freq}));
    const auto half = static_cast<std::ptrdiff_t>(first.input.size() / 2);
    held.feed(byte_string(first.input.begin(), first.input.begin() + half));
    held.wait_until_drained();
    background_run waiting("setpriv", as_user(nobody, {tavori_path(), second.in.string(), out.string(), second.freq}));
    // Time for the second run to reach the file, and, were it not held back, to write it all.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.feed(byte_string(first.input.begin() + half, first.input.end()));
    ::close(held.stdin_fd);
    held.stdin_fd = -1;
    EXPECT_EQ(held.wait(), 0);
    EXPECT_EQ(waiting.wait(), 0);
    EXPECT_TRUE(read_file(out) == second.expected) << "a mix of the two conversions, or the first";
    EXPECT_EQ(names_in(folder), std::set<std::string>{"out.wav"});
  }
}

TEST(OutputEdges, AMemoryLimitEndsInTheNewFileOrAFailureNeverACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than a small limit allows";
#endif
  scratch_dir dir;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  write_file(in, canonical_wav(2, 44100, noise(2 * 20 * 44100, 31)));
  const byte_string expected = conversion_of(in, "22");
  int converted = 0, out_of_memory = 0;
  // Fifteen threads whatever the machine, so that the limits fall where they fall here:
  // from too little to load the program, through too little for some threads and their
  // buffers, to enough.
  run_options fifteen_threads;
  fifteen_threads.environment = {"TAVORI_THREADS=15"};
  for (int kib = 4000; kib <= 400000; kib += 3000) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    write_file(out, old_content);
    const run_result r = run_program(
        "sh", {"-c", "ulimit -v \"$1\" && exec \"$2\" \"$3\" \"$4\" 22", "sh", std::to_string(kib), tavori_path(),
               in.string(), out.string()},
        fifteen_threads);
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav"}));
    if (r.status == 0) {
      ++converted;
      EXPECT_TRUE(read_file(out) == expected);
      continue;
    }
    EXPECT_EQ(read_file(out), old_content);
    // The dynamic loader gave up before the program ran.
    if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) continue;
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    if (r.out.ends_with("\n** Out of memory **")) {
      ++out_of_memory;
    } else {
      const size_t message = r.out.rfind("\n** ");
      EXPECT_TRUE(message != std::string::npos && r.out.ends_with(" **")) << "no fixed message: " << r.out;
    }
  }
  // Without both outcomes the range proves nothing.
  EXPECT_GT(converted, 0);
  EXPECT_GT(out_of_memory, 0);
}

TEST(OutputEdges, ASignalDuringTheFinalRenameLeavesTheNewFileAndStatusZero) {
  if (run_program("strace", {"-o", "/dev/null", "true"}).status != 0) GTEST_SKIP() << "strace cannot trace here";
  scratch_dir dir;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  write_file(in, canonical_wav(2, 44100, noise(2 * 2 * 44100, 41)));
  const byte_string expected = conversion_of(in, "22");
  run_options traced;
  // LeakSanitizer, in a sanitizer build, cannot run under ptrace.
  traced.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    write_file(out, old_content);
    // The rename is done, then takes 0.7 s to return. -D keeps tavori the test's own child,
    // so that the signal and the status are its own.
    background_run run("strace", {"-D", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                                  "inject=rename,renameat,renameat2:delay_exit=700000", tavori_path(), in.string(),
                                  out.string(), "22"},
                       traced);
    // Out_file changes only by the rename.
    bool renamed = false;
    for (int tries = 0; tries < 2000 && !renamed; ++tries) {
      renamed = read_file(out) == expected;
      if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(renamed);
    EXPECT_EQ(run.stop_with(signal_number), 0);
    EXPECT_TRUE(read_file(out) == expected);
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav"}));
  }
}

// A shell stops a loop when a command dies of SIGINT, as Ctrl-C sends it to the whole job.
TEST(OutputEdges, AnInterruptStopsAShellLoopOverFiles) {
  scratch_dir dir;
  // The first file is a stream that stays open: its run is mid-conversion when the signal comes.
  ASSERT_EQ(::mkfifo((dir / "first.wav").c_str(), 0644), 0);
  for (const char* name : {"second.wav", "third.wav"}) write_file(dir / name, canonical_wav(1, 22050, noise(4000, 5)));
  const std::string loop =
      "for f in first second third; do echo \"$f\" >> \"$2/started\"; \"$1\" \"$2/$f.wav\" \"$2/$f-out.wav\" 22; done";
  run_options job;
  job.own_process_group = true;
  background_run shell("env", {"--default-signal=INT", "bash", "-c", loop, "bash", tavori_path(), dir.path.string()},
                       job);
  const int fifo = open_when_read(dir / "first.wav");
  ASSERT_GE(fifo, 0) << "the loop never opened its first file";
  // Less than a pipe holds, so that it is written at once.
  const byte_string start = start_of_a_long_stream(10000);
  EXPECT_EQ(::write(fifo, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  wait_until_drained(fifo);

  ASSERT_EQ(::kill(-shell.pid, SIGINT), 0);
  EXPECT_EQ(shell.wait(), 128 + SIGINT);
  ::close(fifo);
  EXPECT_EQ(as_text(read_file(dir / "started")), "first\n");
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"first.wav", "second.wav", "third.wav", "started"}));
}

TEST(OutputEdges, AClosedStandardStreamIsNeitherSourceNorDestination) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  write_file(in, canonical_wav(1, 11025, noise(3000, 51)));
  struct closed_case {
    const char* what;
    int closed_fd;
    std::vector<std::string> args;
    std::string run_result::*stream;  // where the message goes
    std::string message;
  };
  // With the sound on standard output, every word goes to standard error.
  const closed_case cases[] = {
      {"the sound to a closed standard output", 1, {in.string(), "-", "44"}, &run_result::err, "\n** Can't write - **"},
      {"the sound to /dev/stdout, closed", 1, {in.string(), "/dev/stdout", "44"}, &run_result::err,
       "\n** Can't write /dev/stdout **"},
      {"the sound from a closed standard input", 0, {"-", out.string(), "44"}, &run_result::out,
       "\n** Can't open - **"},
  };
  for (const closed_case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(out, old_content);
    run_options closed;
    closed.closed_descriptors = {c.closed_fd};
    const run_result r = run_program(tavori_path(), c.args, closed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE((r.*c.stream).starts_with(c.message)) << r.out << r.err;
    EXPECT_EQ(read_file(out), old_content);
  }
}

TEST(OutputEdges, ADescriptorNamedAsAFileIsWrittenThrough) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(2, 44100, noise(2 * 44100, 61)));
  scratch_dir plain;
  const run_result reference = run_tavori({in.string(), (plain / "out.wav").string(), "22"});
  ASSERT_EQ(reference.status, 0);
  // Full-scale noise overshoots in the filter: a notice is due, and it must not join the sound.
  ASSERT_NE(reference.err.find("clipped"), std::string::npos) << reference.err;
  const std::string expected = as_text(read_file(plain / "out.wav"));
  struct descriptor_case {
    const char* what;
    const char* script;  // prints what reached the named output; $1 tavori, $2 In_file, $3 a folder
  };
  const descriptor_case cases[] = {
      {"a process substitution", R"("$1" "$2" >(cat) 22 >/dev/null; status=$?; wait $!; exit $status)"},
      {"standard error, a pipe", R"("$1" "$2" /dev/stderr 22 2>&1 >/dev/null)"},
      {"a deleted file as /dev/fd/3",
       R"(exec 3<>"$3/x.wav"; rm "$3/x.wav"; "$1" "$2" /dev/fd/3 22 >/dev/null && cat /dev/fd/3)"},
      {"a deleted file as /proc/PID/fd/3",
       R"(exec 3<>"$3/x.wav"; rm "$3/x.wav"; "$1" "$2" /proc/$$/fd/3 22 >/dev/null && cat /dev/fd/3)"},
  };
  for (const descriptor_case& c : cases) {
    SCOPED_TRACE(c.what);
    const run_result r = run_program("bash", {"-c", c.script, "bash", tavori_path(), in.string(), dir.path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, not the " << expected.size() << " of the conversion";
    // Nothing named after the link's text ("x.wav (deleted)", "pipe:[N]").
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"in.wav"});
  }
}

// As inetd or systemd's Accept=yes start a service: one socket is standard input and output.
TEST(OutputEdges, OneSocketAsStandardInputAndOutputConverts) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(2, 22050, noise(2 * 30000, 71)));
  const byte_string input = read_file(in);
  const byte_string expected = conversion_of(in, "22");

  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const std::string program = tavori_path();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sockets[1], 0);
    ::dup2(sockets[1], 1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), "-", "-", "22", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(sockets[1]);
  std::thread feeder([&] {
    for (size_t done = 0; done < input.size();) {
      const ssize_t n = ::send(sockets[0], input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(sockets[0], SHUT_WR);
  });
  byte_string received;
  unsigned char buffer[65536];
  for (ssize_t n; (n = ::recv(sockets[0], buffer, sizeof buffer, 0)) > 0;) {
    received.insert(received.end(), buffer, buffer + n);
  }
  feeder.join();
  ::close(sockets[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(received == expected) << received.size() << " bytes, not the " << expected.size() << " of the conversion";
}

TEST(OutputEdges, TheLongestNamesAFolderTakesConvert) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(1, 22050, noise(5000, 81)));
  const byte_string expected = conversion_of(in, "11");
  for (size_t length : {250, 255}) {
    const std::string name = std::string(length - 4, 'n') + ".wav";
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (existing ? " bytes, existing" : " bytes, new"));
      const fs::path out = dir / name;
      if (existing) write_file(out, old_content);
      const run_result r = run_tavori({in.string(), out.string(), "11"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(fs::exists(out) && read_file(out) == expected);
      EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", name}));
      fs::remove(out);
    }
  }
}

// /tmp: a third user may write another's 0666 file there, but not rename over it.
TEST(OutputEdges, AnotherUsersFileInAStickyFolderIsWrittenInPlace) {
  if (const std::string why = why_no_other_users(); !why.empty()) GTEST_SKIP() << why;
  scratch_dir dir;
  let_everyone_in(dir);
  const fs::path in = dir / "in.wav";
  write_readable_file(in, canonical_wav(2, 11025, noise(2 * 8000, 91)));
  const byte_string expected = conversion_of(in, "22");
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path out = shared / "out.wav";
  write_file(out, old_content);
  ASSERT_EQ(::chown(out.c_str(), nobody, nobody), 0);
  fs::permissions(out, fs::perms(0666));

  const run_result r = run_program("setpriv", as_user(another_user, {tavori_path(), in.string(), out.string(), "22"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(out) == expected);
  const struct stat status = status_of(out);
  EXPECT_EQ(status.st_uid, nobody);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
  EXPECT_EQ(names_in(shared), std::set<std::string>{"out.wav"});
}

// As a container sees a file bind-mounted from its host: it can be written, never renamed over.
TEST(OutputEdges, ABindMountedFileIsWrittenInPlaceAndStaysMounted) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav", source = dir / "host.wav", out = dir / "out.wav";
  write_file(in, canonical_wav(1, 44100, noise(9000, 101)));
  const byte_string expected = conversion_of(in, "22");
  write_file(source, old_content);
  write_file(out, bytes{}.text("hidden by the mount").data);
  const mount_point mount(source.c_str(), out, nullptr, MS_BIND, nullptr);
  if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount here: " << mount.why_not();

  const run_result r = run_tavori({in.string(), out.string(), "22"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(out) == expected);
  EXPECT_TRUE(read_file(source) == expected) << "the sound did not go into the mounted file";
  EXPECT_TRUE(is_listed_mount_point(out));
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "host.wav", "out.wav"}));
}

TEST(OutputEdges, ALoopOfSymbolicLinksIsRefused) {
  struct link_case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, then what it names
  };
  std::vector<std::pair<std::string, std::string>> chain;
  // One link more than the kernel follows, ending at a real file.
  for (int i = 0; i <= 40; ++i) {
    chain.emplace_back("link-" + std::to_string(i), i < 40 ? "link-" + std::to_string(i + 1) : "target.wav");
  }
  const link_case cases[] = {
      {"two links naming each other", {{"a", "b"}, {"b", "a"}}},
      {"a link naming itself", {{"self", "self"}}},
      {"a chain of 41 links", chain},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    write_file(dir / "in.wav", canonical_wav(1, 11025, noise(3000, 111)));
    write_file(dir / "target.wav", old_content);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir / name);
    const std::set<std::string> before = names_in(dir.path);
    const fs::path out = dir / c.links.front().first;

    const run_result r = run_tavori({(dir / "in.wav").string(), out.string(), "22"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Can't open " + out.string() + " **");
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / name) && fs::read_symlink(dir / name) == target) << name;
    }
    EXPECT_EQ(read_file(dir / "target.wav"), old_content);
    EXPECT_EQ(names_in(dir.path), before);
  }
}

// fopen("wb") refuses a file its caller may not write, whatever the folder allows.
TEST(OutputEdges, AFileTheCallerMayNotWriteIsRefusedInAFolderTheyMayWrite) {
  if (const std::string why = why_no_other_users(); !why.empty()) GTEST_SKIP() << why;
  scratch_dir dir;
  let_everyone_in(dir);
  const fs::path in = dir / "in.wav";
  write_readable_file(in, canonical_wav(1, 22050, noise(4000, 121)));
  const fs::path home = dir / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
  struct protected_case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  const protected_case cases[] = {
      {"their own 0444 file", nobody, 0444},
      {"another user's 0644 file", another_user, 0644},
  };
  for (const protected_case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = home / "out.wav";
    write_file(out, old_content);
    ASSERT_EQ(::chown(out.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);

    const run_result r = run_program("setpriv", as_user(nobody, {tavori_path(), in.string(), out.string(), "22"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Can't open " + out.string() + " **");
    EXPECT_EQ(read_file(out), old_content);
    const struct stat status = status_of(out);
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_EQ(names_in(home), std::set<std::string>{"out.wav"});
  }
}

// Root may write a 0444 file, as fopen lets it; the file keeps its mode.
TEST(OutputEdges, RootWritesAWriteProtectedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write a 0444 file";
  scratch_dir dir;
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  write_file(in, canonical_wav(2, 22050, noise(2 * 4000, 131)));
  const byte_string expected = conversion_of(in, "44");
  write_file(out, old_content);
  fs::permissions(out, fs::perms(0444));

  const run_result r = run_tavori({in.string(), out.string(), "44"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(out) == expected);
  EXPECT_EQ(status_of(out).st_mode & 07777, 0444u);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav"}));
}

}  // namespace
