// The option mode against real readers and writers of the WAV family: files written by sox,
// ffmpeg and libsndfile's sndfile-convert, converted to another rate, sample format and
// family member, then read back by sox and by libsndfile, whose samples must be the
// library's output for the decoded input, rounded as the format says.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tavori/resampler.h"
#include "test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Every byte is taken as sample data in the host's byte order, so the file must have no header.
// The division drops a last group of fewer than 8 bytes, and copying the bytes avoids reading a
// byte buffer through a double pointer.
std::vector<double> read_doubles(const fs::path& path) {
  const byte_string bytes = read_file(path);
  std::vector<double> values(bytes.size() / sizeof(double));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

// The samples as libsndfile decodes them, at ±1. sndfile-convert scales integer samples
// to their peak on the way to float; to 32-bit PCM it shifts them, exactly.
std::vector<double> libsndfile_samples(const scratch_dir& dir, const fs::path& path, bool floating) {
  // The suffix is added to the whole file name, so in.w64 gives in.w64.raw and files that differ
  // only in extension keep separate decodings in one directory. The .raw extension also makes
  // sndfile-convert leave out a header.
  const fs::path raw = dir / (path.filename().string() + ".raw");
  // A failure is recorded with EXPECT because gtest's ASSERT macros need a function that returns
  // void; the caller's comparison then runs on whatever was read.
  const run_result r = run_program("sndfile-convert", {floating ? "-float64" : "-pcm32", path.string(), raw.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (floating) return read_doubles(raw);
  const byte_string bytes = read_file(raw);
  std::vector<double> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    // The cast restores the sign before the division by 2^31: 0x40000000 gives 0.5 and 0x80000000
    // gives -1. A double holds each 32-bit integer exactly, so nothing is rounded here.
    values[i] = static_cast<int32_t>(u32_at(bytes, 4 * i)) / 2147483648.0;
  }
  return values;
}

// The second, independent decoding, also at ±1 and interleaved. Its .f64 suffix keeps it apart
// from the .raw file that libsndfile_samples leaves for the same input.
std::vector<double> sox_samples(const scratch_dir& dir, const fs::path& path) {
  const fs::path raw = dir / (path.filename().string() + ".f64");
  const run_result r = run_program("sox", {path.string(), "-t", "f64", raw.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_doubles(raw);
}

// The sample format that a case expects in the output file. With floating set, 32 bits means
// single precision and expected_output treats other widths as double; without it, bits is the
// width of the signed integer.
struct output_kind {
  bool floating;
  int bits;
};

// What the output must hold: the decoded input at the 16-bit scale, in single precision,
// through the library (or unchanged at an equal rate), then stored in the output's format.
std::vector<double> expected_output(const std::vector<double>& input, int channels, int64_t in_rate, int64_t out_rate,
                                    output_kind kind, tavori::quality quality) {
  // Samples stay interleaved throughout, and each resampling branch replaces this buffer by one of
  // the output's length. At equal rates the quality plays no part and the length stays that of the
  // input.
  std::vector<double> scaled(input.size());
  if (in_rate == out_rate) {
    for (size_t i = 0; i < input.size(); ++i) scaled[i] = input[i] * 32768.0;
  } else if (quality == tavori::quality::very_high) {
    // In double, every sample as it is.
    std::vector<double> in(input.size());
    for (size_t i = 0; i < input.size(); ++i) in[i] = input[i] * 32768.0;
    tavori::resampler_settings settings;
    settings.in_rate = in_rate;
    settings.out_rate = out_rate;
    settings.channels = channels;
    settings.quality = quality;
    // This object is built only to ask for the output length, which it gives in frames: input
    // values are divided by the channels going in and multiplied by them coming out. The buffer
    // must have that size before the one-shot call below fills it.
    const tavori::resampler stream(settings);
    scaled.resize(static_cast<size_t>(stream.output_frames(static_cast<int64_t>(input.size()) / channels)) *
                  static_cast<size_t>(channels));
    tavori::resample(settings, in, scaled, 1);
  } else {
    std::vector<float> in(input.size());
    // The narrowing is part of the expectation. A 24-bit sample fits the 24 significant bits of a
    // float and passes exactly, while a 32-bit integer or a double may lose its low bits here,
    // before the filter sees it.
    for (size_t i = 0; i < input.size(); ++i) in[i] = static_cast<float>(input[i] * 32768.0);
    tavori::resampler_settings settings;
    settings.in_rate = in_rate;
    settings.out_rate = out_rate;
    settings.channels = channels;
    settings.quality = quality;
    const tavori::resampler stream(settings);
    const auto frames = static_cast<size_t>(stream.output_frames(static_cast<int64_t>(input.size()) / channels));
    std::vector<float> out(frames * static_cast<size_t>(channels));
    tavori::resample(settings, in, out, 1);
    scaled.assign(out.begin(), out.end());
  }
  std::vector<double> stored(scaled.size());
  for (size_t i = 0; i < scaled.size(); ++i) {
    if (kind.floating) {
      // Only the step to the file's precision is modelled: a float output is divided back to ±1
      // and is not clamped, so a filter overshoot beyond 1 is expected to survive.
      stored[i] = kind.bits == 32 ? static_cast<double>(static_cast<float>(scaled[i] / 32768.0)) : scaled[i] / 32768.0;
    } else {
      // An integer format of b bits runs from -2^(b-1) to 2^(b-1) - 1. For 24 bits, 16384.001 at
      // the 16-bit scale becomes 4194304.256, rounds to 4194304 and is stored as 0.5. For 16 bits,
      // 40000 is clamped to 32767, just under 1, and -40000 to -32768, exactly -1. Ties round away
      // from zero.
      const double full = std::ldexp(1.0, kind.bits - 1);
      const double value = std::round(scaled[i] * std::ldexp(1.0, kind.bits - 16));
      stored[i] = std::min(std::max(value, -full), full - 1) / full;
    }
  }
  return stored;
}

// sox warns of every WAVE_FORMAT_EXTENSIBLE float file, ffmpeg's own included.
std::string sox_problems(const fs::path& path) {
  // With -n as the output, sox decodes the file and writes no audio, and -V2 lets its warnings
  // through to standard error.
  const run_result read = run_program("sox", {"-V2", path.string(), "-n"});
  std::string err = read.err;
  const std::string known = "sox WARN wav: wave header missing extended part of fmt chunk\n";
  // Only one exact copy of the known warning is removed, so a second copy or any other message
  // still counts as a problem.
  if (const size_t at = err.find(known); at != std::string::npos) err.erase(at, known.size());
  // An empty string means no problem; otherwise the status and the remaining messages come back as
  // text, so that the caller's EXPECT_EQ prints them.
  return read.status != 0 || !err.empty() ? "status " + std::to_string(read.status) + ": " + err : "";
}

// For each case a foreign tool writes the input, the program converts it, and the output is
// checked twice: its header fields through sndfile-info and soxi, its samples through libsndfile
// and sox. The expected samples start from libsndfile's decoding of the input, so the program's
// own reader is under test as well.
TEST(WavFamilyInterop, FilesOfRealWritersConvertAndReadBackAsTheLibraryComputes) {
  scratch_dir dir;
  // The two amplitudes add up to at most 0.9, which leaves room below full scale.
  const std::string tone = "aevalsrc=0.7*sin(440*2*PI*t)+0.2*sin(3100*2*PI*t)";
  // The expectations are not parsed from the options: out_rate, kind and quality must be kept in
  // step with them by hand, and in_floating with the format that the writer is told to use.
  struct interop_case {
    std::string name;
    std::vector<std::string> writer;  // writes IN (named last)
    int channels;
    int64_t in_rate;
    std::vector<std::string> options;
    std::string out_name;
    int64_t out_rate;
    output_kind kind;
    std::string mask;  // sndfile-info's "Channel Mask" line, or empty for none
    bool in_floating = false;
    tavori::quality quality = tavori::quality::high;
  };
  // The null input -n comes first, so the format options after it describe the output file. -R
  // seeds sox's random numbers with a fixed value, which keeps the dither the same from run to
  // run.
  const auto sox = [](std::vector<std::string> format) {
    std::vector<std::string> args = {"sox", "-R", "-n"};
    args.insert(args.end(), format.begin(), format.end());
    return args;
  };
  // The single expression serves every channel of the layout, since aevalsrc repeats its last one.
  // The codec and any further options must precede the output name, which the loop appends last.
  const auto ffmpeg = [&tone](std::string layout, int64_t rate, std::string codec, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     tone + ":c=" + layout + ":s=" + std::to_string(rate) + ":d=0.25",
                                     "-c:a", codec};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Rows without -b expect the input's sample format to be kept, except the 8-bit one, which
  // expects 16 bits. The row without -r keeps its rate and so takes the equal-rate branch of
  // expected_output. The rates are spelled in several ways on purpose of coverage: 16000, 44.1k,
  // 48k and --rate=48000.
  const interop_case cases[] = {
      {"u8.wav", sox({"-r", "8000", "-c", "1", "-b", "8", "-e", "unsigned"}), 1, 8000, {"-r", "16000"}, "u8-out.w64",
       16000, {false, 16}, ""},
      {"s16.wav", sox({"-r", "16000", "-c", "2", "-b", "16"}), 2, 16000, {"-r", "44.1k"}, "s16-out.rf64", 44100,
       {false, 16}, ""},
      {"s24.wav", sox({"-r", "22050", "-c", "2", "-b", "24"}), 2, 22050, {"-r", "48k"}, "s24-out.wav", 48000,
       {false, 24}, "  Channel Mask  : 0x3 (L, R)"},
      {"s32.wav", sox({"-r", "44100", "-c", "2", "-b", "32"}), 2, 44100, {"--rate=48000"}, "s32-out.wav", 48000,
       {false, 32}, "  Channel Mask  : 0x3 (L, R)"},
      {"f32.wav", sox({"-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point"}), 2, 48000, {"-r", "44100"},
       "f32-out.w64", 44100, {true, 32}, "", true},
      {"f64.wav", sox({"-r", "96000", "-c", "1", "-b", "64", "-e", "floating-point"}), 1, 96000, {"-r", "48000"},
       "f64-out.wav", 48000, {true, 64}, "  Channel Mask  : 0x4 (C)", true},
      {"six.wav", ffmpeg("5.1", 48000, "pcm_s24le"), 6, 48000, {"-r", "96000"}, "six-out.wav", 96000, {false, 24},
       "  Channel Mask  : 0x3F (L, R, C, LFE, Ls, Rs)"},
      {"rf64.wav", ffmpeg("stereo", 44100, "pcm_s16le", {"-rf64", "always"}), 2, 44100, {"-r", "22050", "-b", "24"},
       "rf64-out.wav", 22050, {false, 24}, "  Channel Mask  : 0x3 (L, R)"},
      {"float.wav", ffmpeg("mono", 22050, "pcm_f32le"), 1, 22050, {"-b", "16"}, "float-out.wav", 22050,
       {false, 16}, "", true},
      {"medium.wav", sox({"-r", "44100", "-c", "2", "-b", "24"}), 2, 44100, {"-q", "medium", "-r", "16k"},
       "medium-out.wav", 16000, {false, 24}, "  Channel Mask  : 0x3 (L, R)", false, tavori::quality::medium},
      {"very-high24.wav", sox({"-r", "44100", "-c", "2", "-b", "24"}), 2, 44100, {"-q", "very-high", "-r", "48k"},
       "very-high24-out.wav", 48000, {false, 24}, "  Channel Mask  : 0x3 (L, R)", false, tavori::quality::very_high},
      {"very-high-f64.wav", sox({"-r", "96000", "-c", "1", "-b", "64", "-e", "floating-point"}), 1, 96000,
       {"-q", "very-high", "-r", "44100"}, "very-high-f64-out.rf64", 44100, {true, 64}, "  Channel Mask  : 0x4 (C)", true,
       tavori::quality::very_high},
  };
  for (const interop_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    std::vector<std::string> writer = c.writer;
    // sox wants its effects after the output name, whereas for ffmpeg the name ends the command.
    // synth hands its tones to the channels in turn, so a stereo file has 440 Hz on the left and
    // 3100 Hz on the right, and swapped channels would show in the samples.
    if (writer[0] == "sox") {
      writer.push_back(in.string());
      for (const char* word : {"synth", "0.25", "sine", "440", "sine", "3100", "vol", "0.7"}) writer.push_back(word);
    } else {
      writer.push_back(in.string());
    }
    const run_result written = run_program(writer[0], {writer.begin() + 1, writer.end()});
    ASSERT_EQ(written.status, 0) << written.err;
    std::vector<std::string> args = c.options;
    args.push_back(in.string());
    args.push_back((dir / c.out_name).string());
    const run_result converted = run_tavori(args);
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(converted.out, "");

    const std::vector<double> input = libsndfile_samples(dir, in, c.in_floating);
    const auto in_frames = static_cast<int64_t>(input.size()) / c.channels;
    // The frame count is worked out here without the library, rounded to the nearest with halves
    // going up: 11025 frames from 44100 to 22050 Hz make 5512.5 and so 5513.
    const auto out_frames = static_cast<size_t>(std::floor(static_cast<double>(in_frames) * static_cast<double>(c.out_rate) /
                                                               static_cast<double>(c.in_rate) + 0.5));
    const fs::path out = dir / c.out_name;
    EXPECT_EQ(sox_problems(out), "");
    EXPECT_EQ(sndfile_disagrees(out, static_cast<uint32_t>(c.out_rate), c.channels, out_frames), "");
    const std::string info = run_program("sndfile-info", {out.string()}).out;
    if (c.mask.empty()) {
      EXPECT_EQ(info.find("Channel Mask"), std::string::npos) << info;
    } else {
      // The line breaks on both sides make this a match of the whole line, so a mask with more
      // speakers after the expected ones does not pass.
      EXPECT_NE(info.find("\n" + c.mask + "\n"), std::string::npos) << info;
    }
    EXPECT_EQ(run_program("soxi", {"-b", out.string()}).out, std::to_string(c.kind.bits) + "\n");
    EXPECT_EQ(run_program("soxi", {"-e", out.string()}).out,
              c.kind.floating ? "Floating Point PCM\n" : "Signed Integer PCM\n");

    const std::vector<double> expected = expected_output(input, c.channels, c.in_rate, c.out_rate, c.kind, c.quality);
    // Ties the library's frame count to the one computed above; a mismatch stops the test before
    // any samples are compared.
    ASSERT_EQ(expected.size(), out_frames * static_cast<size_t>(c.channels));
    // The comparison is exact, with no tolerance, because expected_output has already rounded each
    // value to what the format can store.
    EXPECT_EQ(libsndfile_samples(dir, out, c.kind.floating), expected);
    // sox carries samples as 32-bit integers: exact for integer formats, within a step of
    // those for float. Its W64 reader goes through libsndfile, which scales float samples
    // to their peak (libsndfile's own W64 files alike): those are left to libsndfile above.
    if (c.kind.floating && out.extension() == ".w64") continue;
    const std::vector<double> through_sox = sox_samples(dir, out);
    ASSERT_EQ(through_sox.size(), expected.size());
    // Differences are counted rather than reported one by one, so a bad file gives one failure and
    // not thousands.
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      // 2^-30 is two steps of a 32-bit integer sample, whose spacing at ±1 is 2^-31.
      const double tolerance = c.kind.floating ? std::ldexp(1.0, -30) : 0;
      if (std::abs(through_sox[i] - expected[i]) > tolerance) ++differing;
    }
    EXPECT_EQ(differing, 0u);
  }
}

// Wave64 from libsndfile (ffmpeg 5.1's reads back one frame long), in and out.
TEST(WavFamilyInterop, Wave64OfLibsndfileConvertsAndKeepsEveryBitAtItsOwnRate) {
  scratch_dir dir;
  const fs::path source = dir / "source.wav";
  ASSERT_EQ(run_program("sox", {"-R", "-n", "-r", "96000", "-c", "2", "-b", "24", source.string(), "synth", "0.25",
                                "sine", "440", "vol", "0.7"}).status, 0);
  const fs::path w64 = dir / "in.w64";
  ASSERT_EQ(run_program("sndfile-convert", {source.string(), w64.string()}).status, 0);
  // Read from the W64 file, not from the WAV it was made of, so the expectation starts from the
  // very file that the program is given.
  const std::vector<double> input = libsndfile_samples(dir, w64, false);

  const run_result converted = run_tavori({"-r", "44100", "-b", "f32", w64.string(), (dir / "out.rf64").string()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // The options ask for 32-bit float and name no quality, hence the float kind and the high
  // quality here. The 24-bit input thus crosses from integer to floating samples on the way.
  const std::vector<double> expected = expected_output(input, 2, 96000, 44100, {true, 32}, tavori::quality::high);
  EXPECT_EQ(sndfile_disagrees(dir / "out.rf64", 44100, 2, expected.size() / 2), "");
  EXPECT_EQ(libsndfile_samples(dir, dir / "out.rf64", true), expected);

  // At the input's rate the samples pass unchanged: only the container changes.
  const run_result kept = run_tavori({"--", w64.string(), (dir / "kept.wav").string()});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(libsndfile_samples(dir, dir / "kept.wav", false), input);
  // cmp compares bytes, so beyond the samples checked above, the header the program writes must
  // also equal the one sox wrote.
  EXPECT_EQ(run_program("cmp", {"-s", source.string(), (dir / "kept.wav").string()}).status, 0)
      << "a 24-bit WAV through W64 and back is the same file";
}

}  // namespace
