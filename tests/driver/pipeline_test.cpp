// tavori in a shell pipeline: "-" for the standard streams, streams of unknown length as
// ffmpeg and sox write them, the text kept out of a sound on standard output, and callers
// that close descriptors, ignore signals, limit file sizes or stop reading.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

byte_string as_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Noise at a quarter of full scale: the filter's overshoot never clips it, so no notice joins the text.
std::vector<int16_t> quiet_noise(size_t count, unsigned seed) {
  std::vector<int16_t> v = noise(count, seed);
  for (int16_t& x : v) x = static_cast<int16_t>(x / 4);
  return v;
}

// The conversion of a regular file: what every other way of feeding the same samples must give.
struct file_run {
  byte_string wav;
  std::string progress;
};

file_run convert_file(const scratch_dir& dir, const fs::path& in, const std::string& target) {
  const fs::path out = dir / "file-run.wav";
  const run_result r = run_tavori({in.string(), out.string(), target});
  EXPECT_EQ(r.status, 0) << r.out;
  return {read_file(out), r.out};
}

// The frames sox decodes from a WAV stream on its standard input.
size_t frames_sox_decodes(const fs::path& stream, int channels) {
  run_options options;
  options.stdin_path = stream.string();
  const run_result r = run_program("sox", {"-t", "wav", "-", "-t", "raw", "-"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.size() / static_cast<size_t>(2 * channels);
}

struct stream_writer {
  const char* name;
  uint32_t riff_size;
  uint32_t data_size;
  // Writes the stream on standard output; IN is the input file, CH its channel count. sox
  // leaves its marker when it cannot know the length either: raw samples from a pipe.
  std::vector<std::string> args;
  bool raw_samples_on_stdin;
};

const stream_writer stream_writers[] = {
    {"ffmpeg", 0xFFFFFFFF, 0xFFFFFFFF, {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "IN", "-f", "wav", "-"}, false},
    {"sox", 0x7FFFF024, 0x7FFFF000,
     {"sox", "-V1", "-t", "raw", "-r", "22050", "-e", "signed", "-b", "16", "-c", "CH", "-", "-t", "wav", "-"}, true},
};

TEST(StreamingHeaders, StreamsOfUnknownLengthConvertAsTheSameSamplesFromAFile) {
  scratch_dir dir;
  for (const stream_writer& writer : stream_writers) {
    for (int channels : {1, 2}) {
      const fs::path source = dir / "source.wav";
      const std::vector<int16_t> samples = quiet_noise(static_cast<size_t>(channels) * 7777, 5);
      write_file(source, canonical_wav(channels, 22050, samples));
      std::vector<std::string> args = writer.args;
      for (std::string& a : args) a = a == "IN" ? source.string() : a == "CH" ? std::to_string(channels) : a;
      const run_result made = run_program(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                                          with_stdin(writer.raw_samples_on_stdin ? as_text(bytes{}.samples(samples).data) : ""));
      ASSERT_EQ(made.status, 0) << made.err;
      const byte_string stream = as_bytes(made.out);
      ASSERT_EQ(u32_at(stream, 4), writer.riff_size) << writer.name << " no longer writes the streaming marker";
      ASSERT_EQ(u32_at(stream, stream.size() - 2 * samples.size() - 4), writer.data_size);

      for (const char* target : {"11", "22", "44"}) {
        SCOPED_TRACE(std::string(writer.name) + ", " + std::to_string(channels) + " channel(s), to " + target);
        const file_run expected = convert_file(dir, source, target);
        for (const char* in_name : {"-", "/dev/stdin"}) {
          SCOPED_TRACE(in_name);
          const run_result r = run_program(tavori_path(), {in_name, (dir / "out.wav").string(), target}, with_stdin(made.out));
          EXPECT_EQ(r.status, 0) << r.out;
          EXPECT_EQ(r.out, expected.progress);
          EXPECT_EQ(read_file(dir / "out.wav"), expected.wav);
        }

        // Into a pipe the sizes cannot be known when the header goes out.
        const run_result piped = run_program(tavori_path(), {"-", "-", target}, with_stdin(made.out));
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, expected.progress);
        byte_string streamed = expected.wav;
        set_u32(streamed, 4, 0xFFFFFFFF);
        set_u32(streamed, 40, 0xFFFFFFFF);
        EXPECT_EQ(as_bytes(piped.out), streamed);
        write_file(dir / "piped.wav", as_bytes(piped.out));
        EXPECT_EQ(frames_sox_decodes(dir / "piped.wav", channels), (expected.wav.size() - 44) / (2 * static_cast<size_t>(channels)));
      }
    }
  }
}

TEST(StandardOutput, TheSoundGoesToDescriptorOneAndEveryWordToStandardError) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(2, 11025, quiet_noise(2 * 3000, 8)));
  const file_run expected = convert_file(dir, in, "44");

  for (const char* out_name : {"-", "/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(out_name);
    const run_result r = run_tavori({in.string(), out_name, "44"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(as_bytes(r.out), expected.wav);
    EXPECT_EQ(r.err, expected.progress);

    // Redirected by the shell to a file, which is written in place, header and all.
    run_options to_file;
    to_file.stdout_path = (dir / "redirected.wav").string();
    const run_result redirected = run_program(tavori_path(), {in.string(), out_name, "44"}, to_file);
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(read_file(dir / "redirected.wav"), expected.wav);
    EXPECT_EQ(redirected.err, expected.progress);
  }
  // Naming the file that standard output goes to is naming standard output.
  run_options to_file;
  to_file.stdout_path = (dir / "redirected.wav").string();
  const run_result same = run_program(tavori_path(), {in.string(), to_file.stdout_path, "44"}, to_file);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(read_file(dir / "redirected.wav"), expected.wav);
  EXPECT_EQ(same.err, expected.progress);

  // A refusal: its message on standard error, and the reason after it, nothing on standard output.
  const run_result refused = run_tavori({in.string(), "-", "48"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "\n** Illegal frequncy value **\ntavori: Freq. 48: must be 11, 22 or 44\n");
  // Too few arguments: there is no output yet, and the usage line stays where it was.
  EXPECT_EQ(run_tavori({in.string(), "-"}).out, "\nUsage: " + tavori_path() + " In_file Out_file Freq.(11/22/44) [n_tap] \n");

  // A filter, and the details report of standard input.
  const run_result filter = run_program(tavori_path(), {"-", "-", "44"}, with_stdin(as_text(read_file(in))));
  EXPECT_EQ(filter.status, 0);
  EXPECT_EQ(as_bytes(filter.out).size(), expected.wav.size());
  const run_result report = run_program(tavori_path(), {"-"}, with_stdin(as_text(read_file(in))));
  EXPECT_EQ(report.status, 0);
  EXPECT_TRUE(report.out.starts_with("\nWAVE file (-) details.")) << report.out;
  EXPECT_NE(report.out.find("Sample size    = 3000 (samples/ch)"), std::string::npos) << report.out;
}

// Standard output on a file that already holds a few bytes: the sound follows them, and the
// header's length is written again where the header began. Several of the output's 256 KiB
// stretches long, so that writes that keep to the file's stretch boundaries start odd.
TEST(StandardOutput, AFileAlreadyPartWrittenGetsTheSoundAfterWhatItHolds) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(2, 22050, quiet_noise(2 * 4 * 22050, 21)));
  const file_run expected = convert_file(dir, in, "44");
  ASSERT_GT(expected.wav.size(), 2u << 18);
  const fs::path out = dir / "out.wav";
  const run_result r = run_program("bash", {"-c", "{ printf abc; \"$0\" \"$1\" - 44; } >\"$2\"", tavori_path(), in.string(), out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  byte_string with_prefix = as_bytes("abc");
  with_prefix.insert(with_prefix.end(), expected.wav.begin(), expected.wav.end());
  EXPECT_EQ(read_file(out), with_prefix);
}

TEST(StandardOutput, StandardInputAndOutputOnOneRegularFileIsTheSameFile) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(1, 22050, quiet_noise(3000, 9)));
  const byte_string before = read_file(in);
  // 1<> opens standard output on the file without emptying it.
  const run_result r = run_program("bash", {"-c", "\"$0\" - - 22 <\"$1\" 1<>\"$1\"", tavori_path(), in.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\n** Illegal filename **\ntavori: -: the same file as the input\n");
  EXPECT_EQ(read_file(in), before);
  // A file really named "-" is reached as ./-.
  fs::copy_file(in, dir / "-");
  const run_result named = run_program("bash", {"-c", "cd \"$1\" && \"$0\" ./-", tavori_path(), dir.path.string()});
  EXPECT_EQ(named.status, 0);
  EXPECT_TRUE(named.out.starts_with("\nWAVE file (./-) details.")) << named.out;
}

TEST(EarlyEnd, AStreamThatFallsShortIntoAFileHoldsWhatArrived) {
  const std::string ended_early = "the sound ends before the length its header announces; what arrived is converted";
  scratch_dir dir;
  const std::vector<int16_t> two_seconds = quiet_noise(2 * 22050, 10);
  write_file(dir / "one-second.wav", canonical_wav(1, 22050, std::vector<int16_t>(two_seconds.begin(), two_seconds.begin() + 22050)));
  const file_run expected = convert_file(dir, dir / "one-second.wav", "44");
  const byte_string whole = canonical_wav(1, 22050, two_seconds);
  const std::string cut(whole.begin(), whole.begin() + 44 + 2 * 22050);

  const run_result r = run_program(tavori_path(), {"-", (dir / "out.wav").string(), "44"}, with_stdin(cut));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, expected.progress + "\n** Unexpected end of - **");
  EXPECT_EQ(r.err, "tavori: -: " + ended_early + "\n");
  EXPECT_EQ(read_file(dir / "out.wav"), expected.wav);

  // Into a pipe the header has gone out with the announced length; silence makes it up.
  const run_result piped = run_program(tavori_path(), {"-", "-", "44"}, with_stdin(cut));
  EXPECT_EQ(piped.status, 1);
  EXPECT_TRUE(piped.err.ends_with("\n** Unexpected end of - **\ntavori: -: " + ended_early + "\n")) << piped.err;
  const byte_string out = as_bytes(piped.out);
  ASSERT_EQ(out.size(), 44 + 2 * 88200u);
  EXPECT_EQ(u32_at(out, 40), 2 * 88200u);
  EXPECT_TRUE(std::equal(expected.wav.begin() + 44, expected.wav.end(), out.begin() + 44));
}

TEST(SavedStreams, TheDetailsReportCountsTheFramesPresent) {
  scratch_dir dir;
  byte_string saved = canonical_wav(2, 44100, quiet_noise(2 * 132300, 11));  // three seconds
  set_u32(saved, 4, 0xFFFFFFFF);
  set_u32(saved, 40, 0xFFFFFFFF);
  write_file(dir / "saved.wav", saved);
  const run_result r = run_tavori({(dir / "saved.wav").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n  Data size      = -1 (Byte)\n  Sample size    = 132300 (samples/ch) \n  Data duration  = 3.00 (sec)\n"),
            std::string::npos) << r.out;
}

TEST(Callers, AProgressReaderThatGoesAwaySpoilsNothing) {
  scratch_dir dir;
  // Enough blocks that the progress text outlasts the reader.
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(1, 44100, quiet_noise(1500000, 12)));
  const file_run expected = convert_file(dir, in, "44");
  const fs::path out = dir / "out.wav";
  const run_result r = run_program("bash", {"-c", "\"$0\" \"$1\" \"$2\" 44 | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}",
                                            tavori_path(), in.string(), out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), expected.wav);

  // When the sound itself goes to the reader that leaves, the write has failed.
  const run_result sound = run_program("bash", {"-c", "\"$0\" \"$1\" - 44 | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}",
                                                tavori_path(), in.string()});
  EXPECT_EQ(sound.status, 1);
  EXPECT_TRUE(sound.err.ends_with("\n** Can't write - **\ntavori: -: Broken pipe\n")) << sound.err;
}

TEST(Callers, SignalsTheCallerIgnoresStayIgnored) {
  scratch_dir dir;
  const byte_string whole = canonical_wav(2, 22050, quiet_noise(2 * 60000, 13));
  write_file(dir / "in.wav", whole);
  const file_run expected = convert_file(dir, dir / "in.wav", "44");
  for (int signal_number : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGHUP ? "nohup, SIGHUP" : "background job, SIGINT");
    run_options ignoring;
    ignoring.ignored_signals = {signal_number};
    background_run run(tavori_path(), {"-", (dir / "out.wav").string(), "44"}, ignoring);
    run.feed(byte_string(whole.begin(), whole.begin() + 44 + 4 * 20000));
    run.wait_until_drained();
    ::kill(run.pid, signal_number);
    run.feed(byte_string(whole.begin() + 44 + 4 * 20000, whole.end()));
    ::close(run.stdin_fd);
    run.stdin_fd = -1;
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(read_file(dir / "out.wav"), expected.wav);
  }
}

TEST(Callers, ClosedStandardDescriptorsDoNotCatchTheOutput) {
  scratch_dir dir;
  write_file(dir / "in.wav", canonical_wav(2, 44100, quiet_noise(2 * 9000, 14)));
  const file_run expected = convert_file(dir, dir / "in.wav", "22");
  for (const std::vector<int>& closed : {std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}}) {
    run_options options;
    options.closed_descriptors = closed;
    const run_result r = run_program(tavori_path(), {(dir / "in.wav").string(), (dir / "out.wav").string(), "22"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out.wav"), expected.wav);
  }
}

TEST(LimitsAndErrors, AFileSizeLimitAndAReadErrorAreReported) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(2, 11025, quiet_noise(2 * 100000, 15)));
  const fs::path out = dir / "out.wav";
  // ulimit -f with SIGXFSZ at its default action.
  const run_result limited = run_program(tavori_path(), {in.string(), out.string(), "44"}, with_file_size_limit(100000));
  EXPECT_EQ(limited.status, 1);
  EXPECT_TRUE(limited.out.ends_with("\n** Can't write " + out.string() + " **")) << limited.out << limited.err;
  EXPECT_FALSE(fs::exists(out));

  // EIO on the first read of the sound, after the header's: the threads read a regular
  // file with pread, the header comes with the first read that starts with "RIFF". The
  // dynamic loader reads too, so find the call in a traced run first.
  if (run_program("strace", {"-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  run_options one_thread;
  // LeakSanitizer, in a sanitizer build, cannot run under ptrace.
  one_thread.environment = {"TAVORI_THREADS=1", "ASAN_OPTIONS=detect_leaks=0"};
  const run_result traced = run_program("strace", {"-e", "trace=read,pread64", "-o", (dir / "trace").string(),
                                                   tavori_path(), in.string(), out.string(), "44"}, one_thread);
  ASSERT_EQ(traced.status, 0) << traced.err;
  fs::remove(out);
  const std::string trace = as_text(read_file(dir / "trace"));
  const size_t header = trace.find(", \"RIFF");
  ASSERT_NE(header, std::string::npos) << trace;
  const std::string fd = trace.substr(trace.rfind("read(", header) + 5, header - trace.rfind("read(", header) - 5);
  int preads = 0, inject_at = 0;
  for (size_t at = 0; (at = trace.find("pread64(", at)) != std::string::npos && inject_at == 0; ++at) {
    ++preads;
    if (at > header && trace.compare(at + 8, fd.size() + 1, fd + ",") == 0) inject_at = preads;
  }
  ASSERT_GT(inject_at, 0) << trace;
  const run_result failed = run_program("strace", {"-o", "/dev/null", "-e", "trace=pread64", "-e",
                                                   "inject=pread64:error=EIO:when=" + std::to_string(inject_at),
                                                   tavori_path(), in.string(), out.string(), "44"}, one_thread);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.out.ends_with("\n** Can't read " + in.string() + " **")) << failed.out;
  EXPECT_EQ(failed.err, "tavori: " + in.string() + ": Input/output error\n");
  EXPECT_FALSE(fs::exists(out));
}

// Threads that wait for a slow source sleep: two seconds without data cost next to no
// processor time, whatever the number of threads.
TEST(StalledPipe, WaitingForDataCostsNoProcessorTime) {
  const byte_string whole = canonical_wav(2, 44100, quiet_noise(2 * 30000, 16));
  for (const char* threads : {"1", "16"}) {
    SCOPED_TRACE(std::string("TAVORI_THREADS=") + threads);
    scratch_dir dir;
    run_options options;
    options.environment = {std::string("TAVORI_THREADS=") + threads};
    background_run run(tavori_path(), {"-", (dir / "out.wav").string(), "22"}, options);
    const auto start = std::chrono::steady_clock::now();
    run.feed(byte_string(whole.begin(), whole.begin() + 44 + 65536));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.feed(byte_string(whole.begin() + 44 + 65536, whole.end()));
    ::close(run.stdin_fd);
    run.stdin_fd = -1;
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(run.pid, &status, 0, &usage), run.pid);
    run.pid = -1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    EXPECT_EQ(status, 0);
    EXPECT_LT(cpu, 0.25 * wall) << "processor time " << cpu << " s in " << wall << " s";
  }
}

}  // namespace

namespace {

// A FIFO on either side of the classic command line: the same text and the same file as
// from a file to a file. $1 tavori, $2 In_file, $3 a folder; the sound ends up in $3/got.wav.
TEST(Fifos, AFifoOnEitherSideGivesTheTextAndTheFileOfARegularFile) {
  scratch_dir dir;
  const fs::path in = dir / "in.wav";
  write_file(in, canonical_wav(2, 44100, quiet_noise(2 * 50000, 91)));
  const file_run expected = convert_file(dir, in, "22");
  struct fifo_case {
    const char* what;
    const char* script;
  };
  const fifo_case cases[] = {
      {"In_file a FIFO",
       R"(mkfifo "$3/in.fifo"; cat "$2" > "$3/in.fifo" & "$1" "$3/in.fifo" "$3/got.wav" 22; s=$?; wait; exit $s)"},
      {"Out_file a FIFO",
       R"(mkfifo "$3/out.fifo"; cat "$3/out.fifo" > "$3/got.wav" & "$1" "$2" "$3/out.fifo" 22; s=$?; wait; exit $s)"},
      {"both FIFOs",
       R"(mkfifo "$3/in.fifo" "$3/out.fifo"; cat "$2" > "$3/in.fifo" & cat "$3/out.fifo" > "$3/got.wav" &
          "$1" "$3/in.fifo" "$3/out.fifo" 22; s=$?; wait; exit $s)"},
  };
  for (const fifo_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir run_dir;
    const run_result r = run_program("bash", {"-c", c.script, "bash", tavori_path(), in.string(), run_dir.path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected.progress);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(run_dir / "got.wav") == expected.wav);
  }
}

}  // namespace
