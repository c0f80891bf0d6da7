// The option mode: its arguments and their refusals (one line, status 1, OUT as it was),
// -q classic giving the classic mode's bytes, the samples passed unchanged at an equal rate,
// the dither's bytes, the WAV family through pipes, -i, and the classic promises kept (the
// same file refused, an interrupted or killed run or a full disk leaving OUT alone).
#include <bit>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavori/files.h"
#include "test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// The sample bytes of a family member's file as the option mode writes it: past the header,
// whose length `header_bytes` the caller knows.
byte_string after(const byte_string& file, size_t header_bytes) {
  // header_bytes must not be more than the file's size, or the range would begin past its end.
  return byte_string(file.begin() + static_cast<std::ptrdiff_t>(header_bytes), file.end());
}

// A WAV of any PCM width or float, its format chunk plain (16 bytes) or extensible.
byte_string wav_file(int tag, int channels, uint32_t rate, int bits, const byte_string& data) {
  // Bytes in one frame: 2 channels of 24 bits give 6, and at 44100 Hz a byte rate of 264600. With
  // 0 channels both become 0, which is how the hostile header below is made.
  const int align = channels * bits / 8;
  byte_string fmt = bytes().u16(static_cast<uint32_t>(tag)).u16(static_cast<uint32_t>(channels)).u32(rate)
                        .u32(rate * static_cast<uint32_t>(align)).u16(static_cast<uint32_t>(align))
                        .u16(static_cast<uint32_t>(bits)).data;
  // The format chunk has 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes and the data chunk comes straight after
  // it. The data size therefore stands at offset 40 and the samples at 44, which the tests that
  // patch sizes rely on.
  return riff_wave(bytes().append(chunk("fmt ", fmt)).append(chunk("data", data)).data);
}

// The standard fixes the sequence of mt19937, so a seed names the same bytes on every platform.
// The cast keeps the low 8 bits of each draw.
byte_string random_bytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  byte_string out(count);
  for (unsigned char& b : out) b = static_cast<unsigned char>(generator());
  return out;
}

// `count` float64 samples in ±1, little-endian.
byte_string float_bytes_64(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  byte_string out;
  for (size_t i = 0; i < count; ++i) {
    // The bits of the double are taken as an integer and shifted out from the low end, so the
    // result does not depend on the host's byte order. For example 1.0, 0x3FF0000000000000,
    // becomes six zero bytes, then F0 and 3F.
    const auto word = std::bit_cast<uint64_t>(value(generator));
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<unsigned char>(word >> (8 * b)));
  }
  return out;
}

TEST(OptionMode, HelpAndVersionGoToStandardOutputWhereverTheyStand) {
  // In the second list the help request stands between a rate and two names that need not exist.
  // It wins over both, and neither file is opened or complained about.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"-r", "48k", "--help", "a", "b"}}) {
    const run_result r = run_tavori(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A few telling words are looked for and the rest of the text is free to change.
    for (const char* word : {"[options] IN OUT", "--rate", "--dither", "off by default", "very-high", "-i FILE"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
  }
  const run_result version = run_tavori({"-b", "16", "--version"});
  EXPECT_EQ(version.out, std::string("tavori ") + TAVORI_VERSION + "\n");
  // After --, an option's spelling is a file name.
  const run_result named = run_tavori({"--", "-h", "out.wav"});
  // The name is looked up in the working directory, which must hold no file called -h. Reaching
  // this error shows that -h was taken as the input and not as a call for help.
  EXPECT_EQ(named.err, "tavori: -h: No such file or directory\n");
}

TEST(OptionMode, RefusalsAreOneLineAndLeaveOutAsItWas) {
  scratch_dir dir;
  const std::string in = (dir / "in.wav").string();
  const std::string out = (dir / "out.wav").string();
  write_file(in, canonical_wav(2, 44100, noise(2 * 4410, 1)));
  // Zero channels with some data behind them: the file is well formed as chunks and has to be
  // refused for what its format says.
  write_file(dir / "hostile.wav", wav_file(1, 0, 44100, 16, byte_string(8, 0)));
  // The low rate is needed for the ratio limit: 3000000 / 8000 is 375, past 256, while the same
  // output rate from 44100 Hz would be about 68 times and allowed.
  write_file(dir / "lo.wav", canonical_wav(1, 8000, noise(800, 2)));
  struct refusal_case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected text is the whole of standard error, so a second line or a missing newline fails
  // too. Two rows give the input as the output, one of them by a path with a dot in it: the
  // strings differ there, so comparing names would not be enough to notice.
  const refusal_case cases[] = {
      {{"-r", "22", in, out}, "tavori: -r 22: 22 Hz? did you mean 22050 or 22k?\n"},
      {{"--rate=44", in, out}, "tavori: --rate 44: 44 Hz? did you mean 44100 or 44k?\n"},
      {{"-r", "8", in, out}, "tavori: -r 8: 8 Hz? did you mean 8000 (8k)?\n"},
      {{"-r", "fast", in, out}, "tavori: -r fast: a rate in Hz (48000) or kHz (48k, 44.1k)\n"},
      {{"-r", "44.1", in, out}, "tavori: -r 44.1: a rate in Hz (48000) or kHz (48k, 44.1k)\n"},
      {{"-r", "3000000", (dir / "lo.wav").string(), out},
       "tavori: " + (dir / "lo.wav").string() +
           ": the output rate must be 1/256 to 256 times the input rate, and 8000 Hz to 3000000 Hz is not\n"},
      {{"-q", "best", in, out}, "tavori: -q best: one of medium, high, very-high and classic\n"},
      {{"--taps", "64", in, out}, "tavori: --taps: the classic filter's length, taken with -q classic\n"},
      {{"-q", "classic", "--taps", "300", in, out}, "tavori: --taps 300: must be 2 to 256\n"},
      {{"-b", "12", in, out}, "tavori: -b 12: one of 16, 24, 32, f32 and f64\n"},
      {{"-b", "16", "-x", in, out}, "tavori: -x: not an option (tavori --help lists them; ./-x or -- before it names a file)\n"},
      {{"-b", "16", in}, "tavori: IN and OUT are needed (tavori --help lists the options)\n"},
      {{"-b", "16", in, out, "more"}, "tavori: one IN and one OUT (tavori --help lists the options)\n"},
      {{in, out, "-r"}, "tavori: -r: needs a value\n"},
      {{"-b", "16", (dir / "missing.wav").string(), out}, "tavori: " + (dir / "missing.wav").string() + ": No such file or directory\n"},
      {{"-b", "16", (dir / "hostile.wav").string(), out},
       "tavori: " + (dir / "hostile.wav").string() + ": 0 channels; 1 to 64 are read\n"},
      {{"-b", "16", in, in}, "tavori: " + in + ": the same file as the input\n"},
      {{"-b", "16", in, (dir / "." / "in.wav").string()}, "tavori: " + (dir / "." / "in.wav").string() + ": the same file as the input\n"},
      {{"-q", "classic", "-r", "48000", in, out},
       "tavori: " + in + ": the classic filter takes an output rate 1/4, 1/2, 1, 2 or 4 times the input rate, and 44100 Hz "
       "to 48000 Hz is not; quality high takes any ratio from 1/256 to 256 (the presets are classic, medium, high and "
       "very_high)\n"},
  };
  for (const refusal_case& c : cases) {
    // The label reads the first two arguments, so a row needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The old content is restored for each row, so a row that damaged it is caught in its own
    // round.
    write_file(out, old_content);
    const run_result r = run_tavori(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(out), old_content);
  }
  // A refusal must not leave a temporary file behind either: the folder holds the four files the
  // test wrote and no more.
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav", "hostile.wav", "lo.wav"}));
}

TEST(OptionMode, ClassicQualityWritesTheClassicModesBytes) {
  scratch_dir dir;
  for (const rate_pair& pair : rate_pairs) {
    // An even and an odd filter length, as the two align differently against the samples.
    for (const int taps : {256, 31}) {
      SCOPED_TRACE(std::to_string(pair.in_rate) + " -> " + std::to_string(pair.out_rate) + ", " + std::to_string(taps));
      // Loud noise: some samples clip, and the notice counts them in both modes.
      write_file(dir / "in.wav", canonical_wav(2, pair.in_rate, noise(2 * 5003, 7)));
      // The classic form takes the short target and the filter length by position. The option form
      // below gets the same conversion as -r in Hz and --taps.
      const run_result classic = run_tavori({(dir / "in.wav").string(), (dir / "classic.wav").string(),
                                             std::to_string(pair.target), std::to_string(taps)});
      ASSERT_EQ(classic.status, 0);
      const run_result options = run_tavori({"-q", "classic", "--taps", std::to_string(taps), "-r",
                                             std::to_string(pair.out_rate), (dir / "in.wav").string(),
                                             (dir / "options.wav").string()});
      ASSERT_EQ(options.status, 0) << options.err;
      // The option mode keeps standard output silent, so the text is not compared between the
      // modes, just the file and the notices.
      EXPECT_EQ(options.out, "");
      EXPECT_EQ(read_file(dir / "options.wav"), read_file(dir / "classic.wav"));
      // This covers the count of clipped samples as well, so both modes must count the same way.
      EXPECT_EQ(options.err, classic.err);
    }
  }
}

TEST(OptionMode, AtTheInputsRateEveryFormatsSamplesPassUnchanged) {
  scratch_dir dir;
  struct kept_case {
    int tag;
    int bits;
    std::string out_name;
    size_t out_header;
  };
  // Extensible WAV: 12 bytes of RIFF and WAVE, the format chunk's 8 + 40, a fact chunk of
  // 8 + 4, the data chunk's 8; RF64 a ds64 chunk of 8 + 28 in place of the fact chunk; W64
  // 40, a plain format chunk of 24 + 16, 24.
  const kept_case cases[] = {{1, 32, "out.w64", 104}, {3, 64, "out.rf64", 104},
                             {3, 32, "out.wav", 80}, {1, 24, "out.wav", 80}};
  for (const kept_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit " + c.out_name);
    // 3001 stereo frames of random bits, so the lowest bits of the samples are in use and a trip
    // through a narrower format would show.
    byte_string samples = random_bytes(2 * 3001 * static_cast<size_t>(c.bits / 8), 5);
    if (c.tag == 3) {
      // Finite floats: random bits with the exponent kept below the top.
      const size_t width = static_cast<size_t>(c.bits / 8);
      // The last byte of a little-endian float holds the sign and the top seven exponent bits.
      // Clearing bit 6 clears the highest exponent bit, so the exponent can never be all ones: no
      // infinity or NaN comes out, the magnitude stays below 2, and the sign is kept.
      for (size_t at = width - 1; at < samples.size(); at += width) samples[at] &= 0xBF;
    }
    write_file(dir / "in.wav", wav_file(c.tag, 2, 48000, c.bits, samples));
    // "--" alone chooses the option mode: two names alone are the classic form's usage.
    // Every preset keeps every bit, whatever precision it computes in.
    for (const std::vector<std::string>& quality :
         {std::vector<std::string>{}, std::vector<std::string>{"-q", "medium"}, std::vector<std::string>{"-q", "very-high"}}) {
      // The quality words go before the double dash, since anything after it is a file name.
      std::vector<std::string> args = quality;
      for (const std::string& word : {std::string("--"), (dir / "in.wav").string(), (dir / c.out_name).string()}) {
        args.push_back(word);
      }
      const run_result r = run_tavori(args);
      ASSERT_EQ(r.status, 0) << r.err;
      // The headers of input and output differ, so the comparison starts at the data: 12 + 48 + 12
      // + 8 = 80 bytes in for WAV, 12 + 36 + 48 + 8 = 104 for RF64 and 40 + 40 + 24 = 104 for W64.
      EXPECT_EQ(after(read_file(dir / c.out_name), c.out_header), samples) << (quality.empty() ? "high" : quality[1]);
    }
  }
}

// very-high computes in double in both of its paths: a file of known length converted at once
// and a pipe of unknown length converted as a stream give the same samples.
TEST(OptionMode, VeryHighGivesTheSameSamplesFromAFileAndFromAStreamOfUnknownLength) {
  scratch_dir dir;
  write_file(dir / "in.wav", wav_file(3, 2, 44100, 64, float_bytes_64(2 * 20001, 6)));
  // The reference comes from a file, where the length is known before the conversion starts.
  ASSERT_EQ(run_tavori({"-q", "very-high", "-r", "48k", (dir / "in.wav").string(), (dir / "file.wav").string()}).status, 0);
  byte_string streamed = read_file(dir / "in.wav");
  // Offset 4 holds the size of the whole file and offset 40 that of the data. Filling both with
  // 0xFF marks the length as unknown.
  for (const size_t at : {size_t{4}, size_t{40}}) {
    for (size_t i = 0; i < 4; ++i) streamed[at + i] = 0xFF;
  }
  // The chunk's name sits just before its size, so finding it at 36 proves that the patch above
  // hit the size field and not some samples.
  ASSERT_EQ(as_text(byte_string(streamed.begin() + 36, streamed.begin() + 40)), "data");
  const run_result piped =
      run_program(tavori_path(), {"-q", "very-high", "-r", "48k", "-", "-"}, with_stdin(as_text(streamed)));
  ASSERT_EQ(piped.status, 0) << piped.err;
  const byte_string file = read_file(dir / "file.wav");
  // The first 80 bytes are left out because the header of the piped output cannot state the sizes
  // that the file's header does.
  EXPECT_EQ(after(byte_string(piped.out.begin(), piped.out.end()), 80), after(file, 80));
}

// A sound of no frames, in every family member and sample format out, is an empty file that
// sox reads as such.
TEST(OptionMode, ASoundOfNoFramesGivesAnEmptyFileOfEachMemberAndFormat) {
  scratch_dir dir;
  // The data chunk is present with a size of 0, which is a valid file and not a damaged one.
  write_file(dir / "in.wav", wav_file(1, 1, 48000, 16, {}));
  for (const char* name : {"out.wav", "out.w64", "out.rf64"}) {
    for (const char* width : {"16", "24", "f32"}) {
      SCOPED_TRACE(std::string(name) + " -b " + width);
      const fs::path out = dir / name;
      // The first rate is the input's own and the second needs the filter, so both ways have to
      // cope with nothing to read.
      for (const char* rate : {"48k", "44.1k"}) {
        const run_result r = run_tavori({"-r", rate, "-b", width, (dir / "in.wav").string(), out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // soxi -s prints the number of samples, so this shows both that sox accepts the header and
        // that it finds the sound empty.
        EXPECT_EQ(run_program("soxi", {"-s", out.string()}).out, "0\n");
      }
    }
  }
}

TEST(OptionMode, DitherGivesTheSameBytesEveryRunAndNeverTouchesFloat) {
  scratch_dir dir;
  // The 24-bit input has bits that a 16-bit output must give up, which is the case where dither
  // applies.
  write_file(dir / "in.wav", wav_file(1, 2, 44100, 24, random_bytes(2 * 3 * 40000, 9)));
  const std::string in = (dir / "in.wav").string();
  ASSERT_EQ(run_tavori({"-r", "48k", "-b", "16", "--dither", in, (dir / "a.wav").string()}).status, 0);
  ASSERT_EQ(run_tavori({"-r", "48k", "-b", "16", "--dither", in, (dir / "b.wav").string()}).status, 0);
  ASSERT_EQ(run_tavori({"-r", "48k", "-b", "16", in, (dir / "plain.wav").string()}).status, 0);
  EXPECT_EQ(read_file(dir / "a.wav"), read_file(dir / "b.wav"));
  // If --dither were ignored, the comparison of the two runs would still hold. This one shows that
  // the noise is really there.
  EXPECT_NE(read_file(dir / "a.wav"), read_file(dir / "plain.wav"));
  // Through a pipe the input comes in other pieces; the noise stays where it was.
  const run_result piped = run_program(tavori_path(), {"-r", "48k", "-b", "16", "--dither", "-", "-"},
                                       with_stdin(as_text(read_file(dir / "in.wav"))));
  ASSERT_EQ(piped.status, 0);
  // Both outputs are 16-bit stereo with a plain header of 12 + 24 + 8 = 44 bytes, so the
  // comparison begins at the first sample.
  EXPECT_EQ(after(byte_string(piped.out.begin(), piped.out.end()), 44), after(read_file(dir / "a.wav"), 44));

  // A float output has no rounding step for dither to cover, so the option has to be accepted and
  // change nothing.
  for (const char* bits : {"f32", "f64"}) {
    ASSERT_EQ(run_tavori({"-r", "48k", "-b", bits, "--dither", in, (dir / "fd.wav").string()}).status, 0);
    ASSERT_EQ(run_tavori({"-r", "48k", "-b", bits, in, (dir / "f.wav").string()}).status, 0);
    EXPECT_EQ(read_file(dir / "fd.wav"), read_file(dir / "f.wav")) << bits;
  }
  // No bits are taken away from 16-bit samples made 16-bit: no dither.
  write_file(dir / "in16.wav", canonical_wav(2, 44100, noise(2 * 4000, 3)));
  // Without -b the output keeps the input's 16 bits, and the option makes no difference here
  // either.
  ASSERT_EQ(run_tavori({"-r", "48k", "--dither", (dir / "in16.wav").string(), (dir / "d16.wav").string()}).status, 0);
  ASSERT_EQ(run_tavori({"-r", "48k", (dir / "in16.wav").string(), (dir / "p16.wav").string()}).status, 0);
  EXPECT_EQ(read_file(dir / "d16.wav"), read_file(dir / "p16.wav"));
}

TEST(OptionMode, DitheredBytesAreTheSameOnOneThreeAndEveryProcessor) {
  scratch_dir dir;
  // Two million frames: the decoding and encoding are cut into pieces across the threads.
  write_file(dir / "in.wav", wav_file(1, 2, 44100, 24, random_bytes(2 * 3 * 2000000, 6)));
  const std::string in = (dir / "in.wav").string();
  // This run may use all the processors and serves as the reference for the restricted ones.
  ASSERT_EQ(run_tavori({"-r", "48k", "-b", "16", "--dither", in, (dir / "all.wav").string()}).status, 0);
  // Processors 2 to 4: 0 and 1 are left to timing runs.
  for (const char* processors : {"2", "2-4"}) {
    SCOPED_TRACE(processors);
    // taskset confines the program to the processors listed: 2 is a single one and 2-4 are three.
    // The machine must have a processor numbered 2, or taskset itself fails and so does the status
    // check.
    const run_result r = run_program("taskset", {"-c", processors, tavori_path(), "-r", "48k", "-b", "16", "--dither",
                                                 in, (dir / "few.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "few.wav"), read_file(dir / "all.wav"));
  }
}

TEST(OptionMode, TheProgressBarShowsOnATerminalOnly) {
  scratch_dir dir;
  const byte_string sound = start_of_a_long_stream(22050);
  write_file(dir / "in.wav", sound);
  // A stream that stalls for a second after its first chunks: the run lasts past half a
  // second, with standard error on a terminal (script's) or on a pipe.
  const std::string command = "{ head -c 100000 \"$1\"; sleep 1; tail -c +100001 \"$1\"; } | \"$2\" -r 48000 - \"$3\"";
  // script runs the command on a terminal of its own and copies what appears there to its standard
  // output. The bar is therefore looked for in out, although the program writes it to standard
  // error. The typescript file is thrown away.
  const run_result on_terminal = run_program("script", {"-qec", "sh -c '" + command + "' sh " + (dir / "in.wav").string() +
                                                                 " " + tavori_path() + " " + (dir / "out.wav").string(),
                                                         "/dev/null"});
  // Two fragments of the bar are enough. Its numbers depend on timing and cannot be compared.
  EXPECT_NE(on_terminal.out.find("% "), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("x  "), std::string::npos) << on_terminal.out;
  // The option lands at the very end of the pipeline, after the file names, so this also shows
  // that options are taken there.
  const run_result quiet = run_program("script", {"-qec", "sh -c '" + command + " --quiet' sh " + (dir / "in.wav").string() +
                                                           " " + tavori_path() + " " + (dir / "out.wav").string(),
                                                   "/dev/null"});
  EXPECT_EQ(quiet.out.find("% "), std::string::npos) << quiet.out;
  // Here no terminal is involved and standard error is captured through a pipe. The word sh after
  // the command fills $0, so that the paths become $1 to $3.
  const run_result piped = run_program("sh", {"-c", command, "sh", (dir / "in.wav").string(), tavori_path(),
                                              (dir / "out.wav").string()});
  EXPECT_EQ(piped.err.find("% "), std::string::npos) << piped.err;
}

TEST(OptionMode, EachFamilyMemberGoesThroughPipesTheFormatToldByItsBytes) {
  scratch_dir dir;
  write_file(dir / "source.wav", wav_file(1, 2, 44100, 24, random_bytes(2 * 3 * 20001, 4)));
  // Offset and width of one size in a header: 4 bytes in a plain WAV, 8 in the two 64-bit members.
  struct size_field {
    size_t at, bytes;
  };
  struct piped_case {
    std::string name;
    std::string magic;
    size_t header;
    // The sizes that a writer into a pipe leaves unknown, the file's own size first.
    std::vector<size_field> sizes;
  };
  // In the WAV the data size is the last field of its 80-byte header, at 76. RF64 keeps its sizes
  // in the ds64 chunk, whose contents start at 12 + 8 = 20: file, data and sample count. W64 has
  // 16-byte chunk names, so its file size is at 16 and its data size at 80 + 16 = 96.
  const piped_case cases[] = {{"in.wav", "RIFF", 80, {{4, 4}, {76, 4}}},
                              {"in.rf64", "RF64", 104, {{20, 8}, {28, 8}, {36, 8}}},
                              {"in.w64", "riff", 104, {{16, 8}, {96, 8}}}};
  for (const piped_case& c : cases) {
    SCOPED_TRACE(c.name);
    // No rate is given, so the samples are carried over as they are and the output name decides
    // the family member.
    ASSERT_EQ(run_tavori({"--", (dir / "source.wav").string(), (dir / c.name).string()}).status, 0);
    // The prefix goes in front so that the extension, and with it the format, stays the same as
    // the input's.
    ASSERT_EQ(run_tavori({"-r", "48000", (dir / c.name).string(), (dir / ("file-" + c.name)).string()}).status, 0);
    const byte_string by_file = read_file(dir / ("file-" + c.name));
    // With a dash on both sides there is no name to go by, so the member must be recognised from
    // the input's first bytes and used again for the output.
    const run_result piped =
        run_program(tavori_path(), {"-r", "48000", "-", "-"}, with_stdin(as_text(read_file(dir / c.name))));
    ASSERT_EQ(piped.status, 0) << piped.err;
    const byte_string sound(piped.out.begin(), piped.out.end());
    // The slice below and the later calls to after need at least a whole header, so a short result
    // stops the test here.
    ASSERT_GT(sound.size(), c.header);
    EXPECT_EQ(as_text(byte_string(sound.begin(), sound.begin() + 4)), c.magic);
    // A pipe's input of known length gives a header of known length, as a file's does.
    EXPECT_EQ(sound, by_file);

    // Of unknown length (the sizes as a writer into a pipe leaves them), the output's sizes
    // are unknown too, and the samples the same.
    byte_string streamed = read_file(dir / c.name);
    // All ones is the mark for an unknown size in each of these fields, whatever its width.
    for (const size_field& field : c.sizes) {
      for (size_t i = 0; i < field.bytes; ++i) streamed[field.at + i] = 0xFF;
    }
    const run_result unknown = run_program(tavori_path(), {"-r", "48000", "-", "-"}, with_stdin(as_text(streamed)));
    ASSERT_EQ(unknown.status, 0) << unknown.err;
    const byte_string unknown_sound(unknown.out.begin(), unknown.out.end());
    // Only the samples can be compared here: the sizes in the two headers differ on purpose.
    EXPECT_EQ(after(unknown_sound, c.header), after(by_file, c.header));
    const size_field& file_size = c.sizes[0];
    // The output's header has the same layout as the input's, so the input's offset for the file
    // size finds it here too.
    EXPECT_EQ(byte_string(unknown_sound.begin() + static_cast<std::ptrdiff_t>(file_size.at),
                          unknown_sound.begin() + static_cast<std::ptrdiff_t>(file_size.at + file_size.bytes)),
              byte_string(file_size.bytes, 0xFF));
    // Into a file, the sizes are written at the end.
    run_options to_file = with_stdin(as_text(streamed));
    // The name has no extension, so the output takes the member of the input. A regular file can
    // be rewritten at its start, and the result has to equal the one from an input of known
    // length, header included.
    ASSERT_EQ(run_program(tavori_path(), {"-r", "48000", "-", (dir / "patched").string()}, to_file).status, 0);
    EXPECT_EQ(read_file(dir / "patched"), by_file);
  }
}

TEST(OptionMode, InfoPrintsOneFieldALine) {
  scratch_dir dir;
  // 1000 frames of 6 channels at 3 bytes each, 18000 bytes. The count is even, so no padding byte
  // follows and the data reaches the end of the file.
  byte_string data = random_bytes(6 * 3 * 1000, 2);
  // An extensible format chunk: the usual 16 bytes, then 22 more with the valid bits, the channel
  // mask and the sub-format, which begins with the PCM tag 1. The mask 0x60F has bits 0 to 3, 9
  // and 10 set, six speakers for six channels.
  byte_string fmt = bytes().u16(0xFFFE).u16(6).u32(48000).u32(48000 * 18).u16(18).u16(24).u16(22).u16(24).u32(0x60F)
                        .u16(1).append({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71})
                        .data;
  // Two zeros follow the title, and the expected line ends right after its text, so the reader has
  // to drop them.
  const byte_string info = bytes().text("INFO").append(chunk("INAM", bytes().text("Take 2").zeros(2).data)).data;
  write_file(dir / "six.wav",
             riff_wave(bytes().append(chunk("fmt ", fmt)).append(chunk("LIST", info)).append(chunk("data", data)).data));
  // The duration is 1000 / 48000 = 0.0208333 seconds, printed with six decimals.
  const std::string expected =
      "format: WAV (extensible)\nsample format: 24-bit PCM\nrate: 48000 Hz\nchannels: 6\n"
      "channel mask: 0x60F FL FR FC LFE SL SR\nframes: 1000\nduration: 0.020833 s\ntag title: Take 2\n";
  const run_result r = run_tavori({"-i", (dir / "six.wav").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  // A stream of unknown length is counted to its end.
  byte_string streamed = read_file(dir / "six.wav");
  // Counting back from the end over the data and its 4-byte size finds the field without adding up
  // the chunks before it. This works because the data chunk is the last one.
  set_u32(streamed, streamed.size() - data.size() - 4, 0xFFFFFFFF);
  const run_result piped = run_program(tavori_path(), {"-i", "-"}, with_stdin(as_text(streamed)));
  // The same text as for the file means that the frames and the duration come from counting what
  // arrived, not from the size of 0xFFFFFFFF.
  EXPECT_EQ(piped.out, expected);
}

TEST(OptionMode, AnInterruptedOrKilledRunOrAFullDiskLeavesOutAsItWas) {
  scratch_dir dir;
  const fs::path out = dir / "out.wav";
  // The first three signals can be caught and cleaned up after. SIGKILL cannot, so with it the old
  // file and the tidy folder depend on how the output is written and not on any handler.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    write_file(out, old_content);
    background_run run(tavori_path(), {"-r", "48000", "-b", "24", "-", out.string()});
    run.feed(start_of_a_long_stream(100000));
    // The signal must arrive in the middle of a conversion. Waiting until the input is taken up
    // keeps it from hitting a process that has not read anything yet.
    run.wait_until_drained();
    // The status follows the shell's convention of 128 plus the signal: 130 for SIGINT, 137 for
    // SIGKILL.
    EXPECT_EQ(run.stop_with(signal_number), 128 + signal_number);
    EXPECT_EQ(read_file(out), old_content);
    // Nothing but the old output may be left, so a half-written temporary file would fail this.
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"out.wav"});
  }
  write_file(dir / "in.wav", canonical_wav(2, 44100, noise(2 * 44100, 1)));
  write_file(out, old_content);
  // One second of 16-bit stereo at 48000 Hz takes 192000 bytes, so the limit of 100000 strikes
  // partway through the writing. It gives a write error without having to fill a disk.
  const run_result full = run_program(tavori_path(), {"-r", "48000", (dir / "in.wav").string(), out.string()},
                                      with_file_size_limit(100000));
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "tavori: " + out.string() + ": File too large\n");
  // By the time the write fails a good part of the new sound has been produced, and none of it may
  // have reached the old file.
  EXPECT_EQ(read_file(out), old_content);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav"}));
}

TEST(OptionMode, AnAnnouncedLengthPastTheWavLimitIsWrittenAsRf64) {
  scratch_dir dir;
  // Announces three hours of stereo at 96 kHz in 32-bit float, 8 GiB; sends a second.
  byte_string start = wav_file(3, 2, 96000, 32, byte_string(96000 * 8, 0));
  // The size field lies 4 bytes before the data. 0xFFFFFF00 bytes are 536870880 frames of 8 bytes;
  // in f64 a frame takes 16, nearly 8 GiB in all, more than the 32-bit sizes of a plain WAV can
  // state.
  set_u32(start, start.size() - 96000 * 8 - 4, 0xFFFFFF00);
  const run_result r = run_program(tavori_path(), {"-r", "96000", "-b", "f64", "-", (dir / "out.wav").string()},
                                   with_stdin(as_text(start)));
  // Status 1 does not mean that the output is missing: the sound that came is converted and kept,
  // and the status tells that it is shorter than announced.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavori: -: the sound ends before the length its header announces; what arrived is converted\n");
  const byte_string out = read_file(dir / "out.wav");
  // The member is chosen from the announced length at the start, and it stays RF64 although the
  // little that arrived would fit a WAV.
  EXPECT_EQ(as_text(byte_string(out.begin(), out.begin() + 4)), "RF64");
  // The finished header must give the 96000 frames received and not the announced number.
  EXPECT_EQ(sndfile_disagrees(dir / "out.wav", 96000, 2, 96000), "");
}

TEST(ConvertFileOptions, FailuresCarryTheFileTheErrnoAndTheReasonAndACancelKeepsTheOldFile) {
  scratch_dir dir;
  const std::string out = (dir / "out.wav").string();
  write_file(out, old_content);
  try {
    tavori::convert_file((dir / "missing.wav").string(), out);
    // Reached if no exception came. FAIL leaves the test, as the rest of it would mean little
    // after that.
    FAIL() << "converted a missing file";
  } catch (const tavori::file_error& error) {
    // The error names the input, not the output, and carries the number and the system's text
    // separately, so that a caller can act on the one and show the other.
    EXPECT_EQ(error.file(), (dir / "missing.wav").string());
    EXPECT_EQ(error.error(), ENOENT);
    EXPECT_EQ(error.reason(), std::strerror(ENOENT));
  }
  write_file(dir / "in.wav", canonical_wav(2, 44100, noise(2 * 44100, 1)));
  // Set before the call, so the outcome does not depend on timing: the conversion finds the
  // request as soon as it looks.
  std::atomic<bool> cancel{true};
  EXPECT_THROW(tavori::convert_file((dir / "in.wav").string(), out, {.rate = 48000, .cancel = &cancel}),
               tavori::conversion_stopped);
  EXPECT_EQ(read_file(out), old_content);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.wav", "out.wav"}));

  // The same call without the cancel flag goes through, replacing the old file. The input is one
  // second long, so the output has 48000 frames.
  const tavori::file_outcome outcome = tavori::convert_file((dir / "in.wav").string(), out, {.rate = 48000});
  EXPECT_EQ(outcome.frames, 48000);
  ASSERT_EQ(run_tavori({"-r", "48000", (dir / "in.wav").string(), (dir / "cli.wav").string()}).status, 0);
  // The library call and the command line must give identical files for the same settings.
  EXPECT_EQ(read_file(out), read_file(dir / "cli.wav"));

  // Descriptors are read and written where they stand, and left open.
  const int in_fd = ::open((dir / "in.wav").c_str(), O_RDONLY);
  // The mode is needed because O_CREAT may make the file; this descriptor is opened for writing
  // alone.
  const int out_fd = ::open((dir / "fd.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  EXPECT_EQ(tavori::convert_file(in_fd, out_fd, {.rate = 48000}).frames, 48000);
  // F_GETFD gives -1 for a closed descriptor. It gives 0 here because the file was opened without
  // the close-on-exec flag.
  EXPECT_EQ(::fcntl(in_fd, F_GETFD), 0);
  // Closing succeeds just if the library left the descriptor open, so the return value is the
  // check.
  EXPECT_EQ(::close(out_fd), 0);
  ::close(in_fd);
  EXPECT_EQ(read_file(dir / "fd.wav"), read_file(dir / "cli.wav"));
}

TEST(ConvertFileOptions, AThreadCountGivesTheSameBytesAsEveryProcessor) {
  // Enough frames for many pieces of the output on several threads; one thread streams the
  // file, the reference.
  const struct {
    // The input's tag, channels and bits go to wav_file. A row with tag 3 must have 64 bits, since
    // its samples come from float_bytes_64.
    int tag, channels, bits;
    uint32_t in_rate;
    int64_t out_rate;
    tavori::quality preset;
    tavori::file_sample_format format;
    bool dither;
  } cases[] = {
      {1, 2, 24, 44100, 48000, tavori::quality::high, tavori::file_sample_format::pcm16, true},
      {3, 1, 64, 48000, 16000, tavori::quality::very_high, tavori::file_sample_format::keep, false},
      {1, 6, 16, 96000, 44100, tavori::quality::medium, tavori::file_sample_format::pcm24, false},
      {3, 2, 64, 22050, 44100, tavori::quality::high, tavori::file_sample_format::float32, false},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    // 300000 frames in every row, whatever the number of channels.
    const size_t samples = 300000 * static_cast<size_t>(c.channels);
    write_file(dir / "in.wav", wav_file(c.tag, c.channels, c.in_rate, c.bits,
                                        c.tag == 3 ? float_bytes_64(samples, 8) : random_bytes(samples * c.bits / 8, 8)));
    const std::string in = (dir / "in.wav").string();
    tavori::file_options options{.rate = c.out_rate, .quality = c.preset, .format = c.format, .dither = c.dither};
    // A single thread writes the reference, and the same options are then used again with other
    // counts, so the thread count is the one thing that varies.
    options.threads = 1;
    tavori::convert_file(in, (dir / "one.wav").string(), options);
    // 0 asks for as many threads as there are processors. 3 is a fixed count, so that a division
    // into uneven pieces is tried on any machine.
    for (const int threads : {3, 0}) {
      SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.out_rate) + " Hz, " +
                   std::to_string(threads) + " threads");
      options.threads = threads;
      tavori::convert_file(in, (dir / "few.wav").string(), options);
      EXPECT_EQ(read_file(dir / "few.wav"), read_file(dir / "one.wav"));
    }
  }
}

TEST(ConvertFileOptions, ANonFiniteFloatSampleIsRefusedOnEveryThreadCount) {
  scratch_dir dir;
  byte_string data = float_bytes_64(2 * 200000, 4);
  // The bit pattern of a float64 infinity: the exponent all ones and the fraction zero.
  const uint64_t infinity = 0x7FF0000000000000;
  // Sample 2 * 150000 + 1 is the second channel of frame 150000, three quarters of the way
  // through. The conversion is well under way when it meets the value, and with several threads it
  // need not be in the first piece.
  for (int b = 0; b < 8; ++b) data[8 * (2 * 150000 + 1) + b] = static_cast<unsigned char>(infinity >> (8 * b));
  write_file(dir / "in.wav", wav_file(3, 2, 44100, 64, data));
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    tavori::file_options options{.rate = 48000};
    options.threads = threads;
    try {
      tavori::convert_file((dir / "in.wav").string(), (dir / "out.wav").string(), options);
      // Unlike FAIL, this records the failure and goes on, so the other thread count is still
      // tried.
      ADD_FAILURE() << "an infinite sample was taken";
    } catch (const tavori::file_error& error) {
      EXPECT_NE(error.reason().find("is not a finite number"), std::string::npos) << error.reason();
    }
    // There was no output before the call, so after the refusal there must be none, not even a
    // partial one.
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

}  // namespace
