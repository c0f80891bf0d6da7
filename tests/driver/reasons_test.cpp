// The line on standard error that says why a run failed: "tavori: SUBJECT: REASON" after the
// fixed message, which stays where it was byte for byte; where that line starts a line of its
// own; and the line feed a terminal gets when the run's text ends without one.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

byte_string wav_of(const byte_string& format) {
  return riff_wave(bytes{}.append(chunk("fmt ", format)).append(chunk("data", byte_string(1200, 0))).data);
}

byte_string wav_of(int format_tag, int channels, uint32_t rate, int bits) {
  return wav_of(format_fields(format_tag, channels, rate, bits));
}

byte_string mono_wav(uint32_t rate = 22050) {
  return canonical_wav(1, rate, std::vector<int16_t>(600, 1000));
}

// A stereo 22050 Hz header announcing 2 GiB of samples, on a sparse file of that length:
// doubled, the sound would pass what a WAV file can hold.
void write_huge_wav(const fs::path& path) {
  const uint32_t data_size = 0x80000000u;
  write_file(path, bytes{}
                       .text("RIFF").u32(data_size + 36).text("WAVE")
                       .append(chunk("fmt ", format_fields(1, 2, 22050, 16)))
                       .text("data").u32(data_size).data);
  fs::resize_file(path, 44 + static_cast<uintmax_t>(data_size));
}

// In the arguments and the subject: IN is the input written from `input`, OUT the output,
// MISSING a file that does not exist, FOLDER a folder, HUGE the sparse file above.
struct reason_case {
  const char* what;
  byte_string input;
  std::vector<std::string> args;
  std::string fixed;    // standard output's whole text
  std::string subject;
  std::string reason;
};

const std::string not_pcm = "\n** TAVORI can't deal ADPCM file. ** \n";
const std::string pcm_only = "; only PCM (1) is converted";

std::vector<reason_case> reason_cases() {
  byte_string own_guid = extensible_format_fields(22050, 1);
  own_guid.back() ^= 0xFF;
  const byte_string good = mono_wav();
  return {
      {"no such input", {}, {"MISSING", "OUT", "22"}, "\n** Can't open MISSING **", "MISSING", "No such file or directory"},
      {"a folder as input", {}, {"FOLDER", "OUT", "22"}, "\n** Can't open FOLDER **", "FOLDER", "Is a directory"},
      {"a folder, details only", {}, {"FOLDER"}, "\n** Can't open FOLDER **", "FOLDER", "Is a directory"},
      {"not a WAV file", bytes{}.text("ID3\x03 an MP3 file").data, {"IN", "OUT", "22"}, "\n** Illegal .WAV file **\n", "IN",
       "not a RIFF WAVE file"},
      {"not a WAV file, details only", bytes{}.text("ID3\x03 an MP3 file").data, {"IN"}, "\n** Illegal .WAV file **\n", "IN",
       "not a RIFF WAVE file"},
      {"ADPCM", wav_of(2, 1, 22050, 4), {"IN", "OUT", "22"}, not_pcm, "IN", "coding 2 (ADPCM)" + pcm_only},
      {"IEEE float", wav_of(3, 1, 22050, 32), {"IN", "OUT", "22"}, not_pcm, "IN", "coding 3 (IEEE float)" + pcm_only},
      {"A-law", wav_of(6, 1, 22050, 8), {"IN", "OUT", "22"}, not_pcm, "IN", "coding 6 (A-law)" + pcm_only},
      {"mu-law", wav_of(7, 1, 22050, 8), {"IN", "OUT", "22"}, not_pcm, "IN", "coding 7 (mu-law)" + pcm_only},
      {"a tag without a name", wav_of(0x1234, 1, 22050, 16), {"IN", "OUT", "22"}, not_pcm, "IN", "coding 4660" + pcm_only},
      {"extensible float", wav_of(extensible_format_fields(22050, 3)), {"IN", "OUT", "22"}, not_pcm, "IN",
       "coding 0xFFFE (extensible) of sub-format 3 (IEEE float)" + pcm_only},
      {"extensible, a sub-format without a name", wav_of(extensible_format_fields(22050, 0x4321)),
       {"IN", "OUT", "22"}, not_pcm, "IN", "coding 0xFFFE (extensible) of sub-format 17185" + pcm_only},
      {"extensible, a GUID of its own", wav_of(own_guid), {"IN", "OUT", "22"}, not_pcm, "IN",
       "coding 0xFFFE (extensible) without a standard sub-format" + pcm_only},
      {"extensible, too short for a sub-format", wav_of(0xFFFE, 2, 22050, 16), {"IN", "OUT", "22"}, not_pcm, "IN",
       "coding 0xFFFE (extensible) without a standard sub-format" + pcm_only},
      {"24 bit", wav_of(1, 1, 22050, 24), {"IN", "OUT", "22"}, "\n** TAVORI can't deal 8 bit file. ** \n", "IN",
       "24-bit samples; only 16-bit PCM is converted"},
      {"8 bit", wav_of(1, 2, 22050, 8), {"IN", "OUT", "22"}, "\n** TAVORI can't deal 8 bit file. ** \n", "IN",
       "8-bit samples; only 16-bit PCM is converted"},
      {"three channels", wav_of(1, 3, 22050, 16), {"IN", "OUT", "22"}, "\n** TAVORI can't deal 3 channel file. ** \n", "IN",
       "3 channels; only mono and stereo are converted"},
      {"n_tap 300", good, {"IN", "OUT", "22", "300"}, "\n** Illegal tap size. ** \n", "n_tap 300", "must be 2 to 256"},
      {"n_tap as given", good, {"IN", "OUT", "22", " 1x"}, "\n** Illegal tap size. ** \n", "n_tap  1x", "must be 2 to 256"},
      {"Freq. 48", good, {"IN", "OUT", "48"}, "\n** Illegal frequncy value **", "Freq. 48", "must be 11, 22 or 44"},
      {"Freq. as given", good, {"IN", "OUT", "65580"}, "\n** Illegal frequncy value **", "Freq. 65580", "must be 11, 22 or 44"},
      {"48000 Hz input", mono_wav(48000), {"IN", "OUT", "22"}, "\n** TAVORI can't deal 48000 Hz file. ** \n", "IN",
       "48000 Hz; only 11025, 22050 and 44100 Hz are converted (use sox or ffmpeg for other rates)"},
      {"the output would pass 4 GiB", {}, {"HUGE", "OUT", "44"}, "\n** Output too large for .WAV file **", "HUGE",
       "converted, it would take 4294967296 bytes; a WAV file holds at most 4294967259"},
      {"Out_file is In_file", good, {"IN", "IN", "22"}, "\n** Illegal filename **", "IN", "the same file as the input"},
  };
}

std::string with_paths(std::string text, const scratch_dir& dir) {
  const std::pair<std::string, std::string> names[] = {
      {"MISSING", (dir / "missing.wav").string()}, {"FOLDER", (dir / "folder").string()},
      {"HUGE", (dir / "huge.wav").string()},       {"IN", (dir / "in.wav").string()},
      {"OUT", (dir / "out.wav").string()},
  };
  for (const auto& [placeholder, path] : names) {
    for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += path.size()) {
      text.replace(at, placeholder.size(), path);
    }
  }
  return text;
}

// The line on standard error that follows the case's fixed message.
std::string reason_line(const reason_case& c, const scratch_dir& dir) {
  return "tavori: " + with_paths(c.subject, dir) + ": " + c.reason + "\n";
}

std::vector<std::string> args_of(const reason_case& c, const scratch_dir& dir) {
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(with_paths(a, dir));
  return args;
}

void prepare(const reason_case& c, const scratch_dir& dir) {
  write_file(dir / "in.wav", c.input);
  fs::create_directories(dir / "folder");
  if (c.args[0] == "HUGE" && !fs::exists(dir / "huge.wav")) write_huge_wav(dir / "huge.wav");
}

TEST(ReasonLine, EachFixedMessageKeepsItsTextAndIsFollowedByWhyOnStandardError) {
  scratch_dir dir;
  for (const reason_case& c : reason_cases()) {
    SCOPED_TRACE(c.what);
    prepare(c, dir);
    const run_result r = run_tavori(args_of(c, dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, with_paths(c.fixed, dir));
    EXPECT_EQ(r.err, reason_line(c, dir));
    EXPECT_FALSE(fs::exists(dir / "out.wav")) << "a refused run created its output";
  }
}

const reason_case& case_named(const std::string& what) {
  static const std::vector<reason_case> cases = reason_cases();
  for (const reason_case& c : cases) {
    if (c.what == what) return c;
  }
  throw std::invalid_argument("no case " + what);
}

// The system's text for a file the caller may not read. Root reads any file, so as root the
// run is made as nobody.
TEST(ReasonLine, AnInputTheCallerMayNotReadIsPermissionDenied) {
  scratch_dir dir;
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_file(dir / "in.wav", mono_wav());
  fs::permissions(dir / "in.wav", fs::perms::none);
  const std::vector<std::string> args = {(dir / "in.wav").string(), (dir / "out.wav").string(), "22"};
  run_result r;
  if (::geteuid() == 0) {
    std::vector<std::string> command = {tavori_path()};
    command.insert(command.end(), args.begin(), args.end());
    r = run_program("setpriv", as_user(nobody, command));
    if (r.status == 127) GTEST_SKIP() << "setpriv cannot run the program as nobody";
  } else {
    r = run_tavori(args);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n** Can't open " + args[0] + " **");
  EXPECT_EQ(r.err, "tavori: " + args[0] + ": Permission denied\n");
}

// A shell runs the program with its streams redirected as `redirection` says.
run_result run_redirected(const std::vector<std::string>& args, const std::string& redirection) {
  std::vector<std::string> shell_args = {"-c", "exec \"$@\" " + redirection, "sh", tavori_path()};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return run_program("sh", shell_args);
}

// Fixed messages with and without a final line feed, converting and reporting.
const char* const line_feed_cases[] = {"no such input", "24 bit", "Freq. 48", "not a WAV file, details only"};

TEST(ReasonLine, StartsALineOfItsOwnWhereBothStreamsReachOnePipeOrFile) {
  scratch_dir dir;
  const std::string text_file = (dir / "text").string(), err_file = (dir / "err").string();
  for (const char* what : line_feed_cases) {
    SCOPED_TRACE(what);
    const reason_case& c = case_named(what);
    prepare(c, dir);
    const std::vector<std::string> args = args_of(c, dir);
    const std::string fixed = with_paths(c.fixed, dir);
    const std::string line = reason_line(c, dir);
    // After a fixed message that ends without a line feed, the line brings one.
    const std::string together = fixed + (fixed.ends_with('\n') ? "" : "\n") + line;

    const run_result piped = run_redirected(args, "2>&1");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, together);
    run_redirected(args, ">\"" + text_file + "\" 2>&1");
    EXPECT_EQ(as_text(read_file(text_file)), together);
    // Two files: the line is the first text on its own stream, and stands as it is.
    run_redirected(args, ">\"" + text_file + "\" 2>\"" + err_file + "\"");
    EXPECT_EQ(as_text(read_file(text_file)), fixed);
    EXPECT_EQ(as_text(read_file(err_file)), line);
  }
}

TEST(ReasonLine, WithTheSoundOnStandardOutputFollowsTheFixedMessageOnStandardError) {
  scratch_dir dir;
  for (const char* what : {"24 bit", "Freq. 48", "three channels", "no such input"}) {
    SCOPED_TRACE(what);
    const reason_case& c = case_named(what);
    prepare(c, dir);
    std::vector<std::string> args = args_of(c, dir);
    args[1] = "-";
    const run_result r = run_tavori(args);
    const std::string fixed = with_paths(c.fixed, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fixed + (fixed.ends_with('\n') ? "" : "\n") + reason_line(c, dir));
  }
}

TEST(ReasonLine, TheUsageMessageHasNone) {
  const std::string usage = "\nUsage: " + tavori_path() + " In_file Out_file Freq.(11/22/44) [n_tap] \n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a.wav", "-"}}) {
    const run_result apart = run_tavori(args);
    EXPECT_EQ(apart.status, 1);
    EXPECT_EQ(apart.out, usage);
    EXPECT_EQ(apart.err, "");
    EXPECT_EQ(run_redirected(args, "2>&1").out, usage);
  }
}

// The program on a pseudo-terminal, raw so that its bytes arrive as written, with standard
// error on the terminal as standard output is, on it through /dev/tty, or on /dev/null.
struct terminal_run {
  int status = -1;
  std::string text;
};

enum class error_stream { same_descriptor, through_dev_tty, dev_null };

terminal_run run_on_terminal(const std::vector<std::string>& args, error_stream err) {
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    if (err != error_stream::same_descriptor) {
      const int fd = ::open(err == error_stream::dev_null ? "/dev/null" : "/dev/tty", O_WRONLY);
      ::dup2(fd, 2);
      ::close(fd);
    }
    std::vector<char*> argv;
    const std::string program = tavori_path();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  terminal_run result;
  char buffer[4096];
  // The terminal reports EIO once the last holder of its other side is gone.
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) result.text.append(buffer, static_cast<size_t>(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = exit_status(status);
  return result;
}

TEST(Terminal, TheRunsTextEndsWithALineFeedThere) {
  scratch_dir dir;
  const reason_case& missing = case_named("no such input");
  const std::vector<std::string> refused = args_of(missing, dir);
  const std::string fixed = with_paths(missing.fixed, dir);
  const std::string line = reason_line(missing, dir);

  // Standard error on the same terminal, however opened: its line ends the text, and stands
  // on its own.
  for (const error_stream err : {error_stream::same_descriptor, error_stream::through_dev_tty}) {
    const terminal_run shared = run_on_terminal(refused, err);
    EXPECT_EQ(shared.status, 1);
    EXPECT_EQ(shared.text, fixed + "\n" + line);
  }
  // Standard error elsewhere: the fixed message alone, and the line feed it lacks.
  const terminal_run alone = run_on_terminal(refused, error_stream::dev_null);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.text, fixed + "\n");
  // A message that ends in one gets no other.
  const reason_case& deep = case_named("24 bit");
  prepare(deep, dir);
  EXPECT_EQ(run_on_terminal(args_of(deep, dir), error_stream::dev_null).text, deep.fixed);

  // A conversion's progress ends its own line.
  write_file(dir / "in.wav", mono_wav());
  const std::vector<std::string> converting = {(dir / "in.wav").string(), (dir / "out.wav").string(), "22"};
  const run_result expected = run_tavori(converting);
  ASSERT_EQ(expected.status, 0);
  const terminal_run converted = run_on_terminal(converting, error_stream::dev_null);
  EXPECT_EQ(converted.status, 0);
  EXPECT_EQ(converted.text, expected.out);
}

}  // namespace
