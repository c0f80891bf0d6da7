// The option mode on FLAC, AIFF, AIFF-C, Ogg Vorbis, Opus and MP3: files of real writers (sox,
// ffmpeg, flac) converted to another rate and format, read back by libsndfile, sox and
// ffprobe; pipes; the limits of each format; tags and the channel mask carried; hostile files.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <span>
#include <string>
#include <vector>

#include <atomic>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "tavori/files.h"
#include "tavori/resampler.h"
#include "test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// The samples as libsndfile decodes them, at ±1: integers through 32-bit PCM, which is exact;
// the lossy formats as doubles, as its API gives them (sndfile-convert scales MP3 to its peak).
std::vector<double> libsndfile_samples(const scratch_dir& dir, const fs::path& path, bool floating) {
  // The two branches differ in who decodes. The lossy formats and the f64 WAVs go through
  // libsndfile's own doubles, since a 32-bit integer file between would round them; the rest go
  // through sndfile-convert.
  if (floating) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // EXPECT_NE records the failure but does not return, so the null handle has to be left here,
    // before `info.channels` sizes the block.
    if (file == nullptr) return {};
    std::vector<double> values;
    std::vector<double> block(4096 * static_cast<size_t>(info.channels));
    // sf_readf_double counts in frames, not samples: the block has room for 4096 frames of
    // `info.channels` values, and a return of `got` frames means `got * info.channels` values to
    // append. The loop ends on the short count of 0 at the end of the sound.
    for (sf_count_t got; (got = sf_readf_double(file, block.data(), 4096)) > 0;) {
      values.insert(values.end(), block.begin(), block.begin() + got * info.channels);
    }
    sf_close(file);
    return values;
  }
  // The .raw ending makes sndfile-convert write bare samples without a header, so byte 0 is the
  // first sample and a quarter of the size is the count. The source's own extension stays in the
  // name, so that a.flac and a.wav do not share one raw file.
  const fs::path raw = dir / (path.filename().string() + ".raw");
  const run_result r = run_program("sndfile-convert", {"-pcm32", path.string(), raw.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const byte_string bytes = read_file(raw);
  std::vector<double> values(bytes.size() / 4);
  // The cast to int32_t turns the top bit into the sign, and 2147483648 is 2^31: 0x40000000 gives
  // 0.5 and 0x80000000 gives -1. A 32-bit integer over a power of two is exact in a double, which
  // lets the tests compare with ==.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(u32_at(bytes, 4 * i)) / 2147483648.0;
  return values;
}

// The decoded input at the 16-bit scale through the library (in single precision, or double
// at very_high), rounded to `bits`.
std::vector<double> expected_output(const std::vector<double>& input, int channels, int64_t in_rate, int64_t out_rate,
                                    int bits, tavori::quality quality = tavori::quality::high) {
  // The settings have to be those the program was run with: a different rate, channel count or
  // quality here gives other samples, and the comparison is exact.
  tavori::resampler_settings settings;
  settings.in_rate = in_rate;
  settings.out_rate = out_rate;
  settings.channels = channels;
  settings.quality = quality;
  const tavori::resampler stream(settings);
  // `input` is interleaved, so its size is divided by the channels before output_frames sees it;
  // the answer is in frames too and is multiplied back for the buffer.
  const auto frames = static_cast<size_t>(stream.output_frames(static_cast<int64_t>(input.size()) / channels));
  std::vector<double> out(frames * static_cast<size_t>(channels));
  // The precision is part of what is compared. Computing a `high` case in double, or a `very_high`
  // one in float, could round some samples to a neighbouring integer and fail the equality.
  if (quality == tavori::quality::very_high) {
    std::vector<double> in(input.size());
    for (size_t i = 0; i < input.size(); ++i) in[i] = input[i] * 32768.0;
    tavori::resample(settings, std::span<const double>(in), std::span<double>(out), 1);
  } else {
    std::vector<float> in(input.size());
    // A value of 0.5 becomes 16384 on the 16-bit scale. The cast to float is exact for samples of
    // up to 24 bits, the width of a float's significand; decoded lossy values are rounded to
    // nearest here.
    for (size_t i = 0; i < input.size(); ++i) in[i] = static_cast<float>(input[i] * 32768.0);
    std::vector<float> single(out.size());
    tavori::resample(settings, std::span<const float>(in), std::span<float>(single), 1);
    out.assign(single.begin(), single.end());
  }
  std::vector<double> stored(out.size());
  // One past the largest stored integer: 32768 for 16 bits, 8388608 for 24.
  const double full = std::ldexp(1.0, bits - 1);
  for (size_t i = 0; i < out.size(); ++i) {
    // The factor is 1 at 16 bits and 256 at 24, so 100.25 rounds to 100 in the first and is 25664
    // in the second. std::round takes halves away from zero, as encode_samples is documented to
    // do. No dither is added, so this matches undithered output only.
    const double value = std::round(out[i] * std::ldexp(1.0, bits - 16));
    // Saturates, then returns to the ±1 scale of libsndfile_samples. At 16 bits 32767.6 has
    // rounded to 32768, is held at 32767 and becomes 32767/32768, while -32768 stays and becomes
    // exactly -1.
    stored[i] = std::min(std::max(value, -full), full - 1) / full;
  }
  return stored;
}

// ffprobe's codec, rate and channels of the first stream: "flac,48000,2".
std::string ffprobe_stream(const fs::path& path) {
  // `p=0` drops the section name ffprobe puts before a csv row, which leaves the bare fields.
  // ffprobe prints them in its own order, which the `probe` strings of the cases follow.
  const run_result r = run_program("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                               "-of", "csv=p=0", path.string()});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// The value of one tag as ffprobe finds it on the container, not on a stream. Neither section
// wrappers nor the key are printed, so what is left is the text itself, and a file without the tag
// gives an empty string.
std::string ffprobe_tag(const fs::path& path, const std::string& tag) {
  const run_result r = run_program("ffprobe", {"-v", "error", "-show_entries", "format_tags=" + tag, "-of",
                                               "default=nw=1:nk=1", path.string()});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The length a conversion should have, worked out apart from the library's output_frames so that
// the two check each other. Halves go up: 13230 frames from 44100 to 48000 Hz give 14400, and 1
// frame from 2 Hz to 1 Hz gives 0.5 and so 1.
int64_t nearest_frames(int64_t in_frames, int64_t in_rate, int64_t out_rate) {
  return static_cast<int64_t>(std::floor(static_cast<double>(in_frames) * static_cast<double>(out_rate) /
                                         static_cast<double>(in_rate) + 0.5));
}

// An ffmpeg source expression still without its options: users append the layout, rate and
// duration after it. The amplitudes add up to 0.8 at most, which leaves headroom below full scale.
// Being a single expression, it is repeated by ffmpeg on each channel of a wider layout.
const std::string tone = "aevalsrc=0.6*sin(440*2*PI*t)+0.2*sin(3100*2*PI*t)";

// Builds a command without its output path, the program's name first, for write_with to finish.
// `-n` stands for the input, so the format options after it describe the output file; `-R` keeps
// sox's random numbers the same from run to run.
std::vector<std::string> sox_writer(std::vector<std::string> format) {
  std::vector<std::string> args = {"sox", "-R", "-n"};
  args.insert(args.end(), format.begin(), format.end());
  return args;
}

// The ffmpeg counterpart of sox_writer, in the same shape. The source lasts 0.3 s, which is 13230
// frames at 44100 Hz and 28800 at 96000. The codec options must come after `-i` and its argument,
// or ffmpeg would take them as options of the input.
std::vector<std::string> ffmpeg_writer(std::string layout, int64_t rate, std::vector<std::string> codec) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   tone + ":c=" + layout + ":s=" + std::to_string(rate) + ":d=0.3"};
  args.insert(args.end(), codec.begin(), codec.end());
  return args;
}

// Runs a command made by sox_writer or ffmpeg_writer with `path` as its output. Element 0 is the
// program and the rest its arguments. It returns void because ASSERT_EQ needs that; a failed
// assertion leaves this function only, and the calling test goes on to its next line.
void write_with(const std::vector<std::string>& writer, const fs::path& path) {
  std::vector<std::string> args(writer.begin() + 1, writer.end());
  args.push_back(path.string());
  // sox expects its effects after the output path, so they can't be part of sox_writer's list. Of
  // the two sines a stereo file gets 440 Hz on one channel and 3100 Hz on the other, so swapped
  // channels would show; `vol 0.7` keeps the peaks off full scale.
  if (writer[0] == "sox") {
    for (const char* word : {"synth", "0.3", "sine", "440", "sine", "3100", "vol", "0.7"}) args.push_back(word);
  }
  const run_result written = run_program(writer[0], args);
  ASSERT_EQ(written.status, 0) << written.err;
}

// Each case is written by a real encoder, converted by the program, and decoded again by
// libsndfile. The decoded input also goes through expected_output, and a lossless result has to
// equal that sample for sample; a lossy one is checked for its codec, rate, channels and length.
TEST(CodedFormats, FilesOfRealWritersConvertAndReadBackAsTheLibraryComputes) {
  scratch_dir dir;
  struct coded_case {
    std::string name;
    std::vector<std::string> writer;
    // This and `in_rate` restate what the `writer` arguments ask for. They must agree with them,
    // as the expected samples and lengths are worked out from these two and not from the file.
    int channels;
    int64_t in_rate;
    // Chooses where the reference samples come from: the program's own decoding when true,
    // libsndfile's when false.
    bool in_lossy;
    std::string out_name;
    int64_t out_rate;
    std::string probe;  // ffprobe's codec, rate, channels of the output
    int bits;           // of a lossless output, 0 for a lossy one
    tavori::quality quality = tavori::quality::high;
  };
  // No -b is passed, so `bits` pins the width the program settles on by itself: 24 for the 24-bit
  // sources, 16 for the lossy ones. The .aiff output probes as big-endian and the .aifc one as
  // little-endian, the byte order of 'sowt'.
  const coded_case cases[] = {
      {"s16.flac", sox_writer({"-r", "16000", "-c", "1", "-b", "16"}), 1, 16000, false, "s16-out.wav", 44100,
       "pcm_s16le,44100,1", 16},
      {"s24.flac", ffmpeg_writer("stereo", 96000, {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}),
       2, 96000, false, "s24-out.aiff", 48000, "pcm_s24be,48000,2", 24},
      {"s16.aiff", sox_writer({"-r", "22050", "-c", "2", "-b", "16"}), 2, 22050, false, "aiff-out.flac", 48000,
       "flac,48000,2", 16},
      {"s24.aifc", sox_writer({"-r", "44100", "-c", "2", "-b", "24"}), 2, 44100, false, "aifc-out.flac", 8000,
       "flac,8000,2", 24},
      {"very-high.flac", sox_writer({"-r", "44100", "-c", "2", "-b", "24"}), 2, 44100, false, "very-high-out.flac",
       48000, "flac,48000,2", 24, tavori::quality::very_high},
      {"s16b.aiff", sox_writer({"-r", "44100", "-c", "1", "-b", "16"}), 1, 44100, false, "aiff-out.aifc", 32000,
       "pcm_s16le,32000,1", 16},
      {"vorbis.ogg", sox_writer({"-r", "44100", "-c", "2"}), 2, 44100, true, "vorbis-out.flac", 48000,
       "flac,48000,2", 16},
      {"in.opus", ffmpeg_writer("stereo", 48000, {"-c:a", "libopus"}), 2, 48000, true, "opus-out.wav", 16000,
       "pcm_s16le,16000,2", 16},
      {"in.mp3", ffmpeg_writer("stereo", 48000, {"-c:a", "libmp3lame"}), 2, 48000, true, "mp3-out.wav", 16000,
       "pcm_s16le,16000,2", 16},
      {"mono.mp3", ffmpeg_writer("mono", 22050, {"-c:a", "libmp3lame"}), 1, 22050, true, "mp3-out.flac", 8000,
       "flac,8000,1", 16},
      // The lossy outputs, named by OUT's extension.
      {"to-vorbis.flac", sox_writer({"-r", "22050", "-c", "2", "-b", "16"}), 2, 22050, false, "out.ogg", 44100,
       "vorbis,44100,2", 0},
      {"to-opus.flac", sox_writer({"-r", "44100", "-c", "1", "-b", "24"}), 1, 44100, false, "out.opus", 48000,
       "opus,48000,1", 0},
      {"to-mp3.aiff", sox_writer({"-r", "16000", "-c", "2", "-b", "16"}), 2, 16000, false, "out.mp3", 44100,
       "mp3,44100,2", 0},
  };
  for (const coded_case& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.out_name);
    const fs::path in = dir / c.name;
    write_with(c.writer, in);
    const fs::path out = dir / c.out_name;
    const char* quality = c.quality == tavori::quality::very_high ? "very-high" : "high";
    const run_result converted = run_tavori({"-q", quality, "-r", std::to_string(c.out_rate), in.string(), out.string()});
    // An ASSERT, since everything below reads the file this run should have made.
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(converted.out, "");
    EXPECT_EQ(converted.err, "");
    EXPECT_EQ(ffprobe_stream(out), c.probe);

    // A lossy input as the program decodes it, copied at its own rate in double: libsndfile's
    // MP3 decoding here and in the program differ in the last bit of some samples, and what
    // is pinned is the conversion, not the decoder.
    std::vector<double> input;
    if (c.in_lossy) {
      const fs::path decoded = dir / (c.name + ".decoded.wav");
      const run_result copied = run_tavori({"-q", "very-high", "-b", "f64", in.string(), decoded.string()});
      ASSERT_EQ(copied.status, 0) << copied.err;
      // `true`, because the copy holds 64-bit floats: the route through 32-bit PCM would round
      // them before they reached expected_output.
      input = libsndfile_samples(dir, decoded, true);
    } else {
      input = libsndfile_samples(dir, in, false);
    }
    const auto in_frames = static_cast<int64_t>(input.size()) / c.channels;
    const int64_t out_frames = nearest_frames(in_frames, c.in_rate, c.out_rate);
    if (c.bits == 0) {
      // A lossy output holds the length; its samples are the encoder's.
      const std::vector<double> decoded = libsndfile_samples(dir, out, true);
      EXPECT_EQ(static_cast<int64_t>(decoded.size()) / c.channels, out_frames);
      continue;
    }
    EXPECT_EQ(sndfile_disagrees(out, static_cast<uint32_t>(c.out_rate), c.channels, static_cast<size_t>(out_frames)), "");
    // Asked separately because libsndfile_samples widens everything to 32 bits: 16-bit samples
    // stored in a 24-bit file would compare equal there.
    EXPECT_EQ(run_program("soxi", {"-b", out.string()}).out, std::to_string(c.bits) + "\n");
    const std::vector<double> expected = expected_output(input, c.channels, c.in_rate, c.out_rate, c.bits, c.quality);
    // Exact equality of doubles is meant. Both sides are integers over a power of two: a 16-bit
    // sample of 100 is read as 6553600 / 2^31, which is the same number as the 100 / 32768
    // computed above.
    EXPECT_EQ(libsndfile_samples(dir, out, false), expected);
    // sox reads every lossless output to the same samples.
    const fs::path through_sox = dir / (c.out_name + ".sox.wav");
    // Written at 32 bits, wider than any of these outputs, so that sox has nothing to round or
    // dither.
    ASSERT_EQ(run_program("sox", {out.string(), "-b", "32", through_sox.string()}).status, 0);
    EXPECT_EQ(libsndfile_samples(dir, through_sox, false), expected);
  }
}

// MP3's gapless header, as LAME writes it, is honoured: the sound is the length ffmpeg decodes.
TEST(CodedFormats, Mp3IsTheLengthFfmpegDecodes) {
  scratch_dir dir;
  const fs::path in = dir / "in.mp3";
  write_with(ffmpeg_writer("stereo", 44100, {"-c:a", "libmp3lame"}), in);
  const fs::path by_ffmpeg = dir / "ffmpeg.wav";
  ASSERT_EQ(run_program("ffmpeg", {"-v", "error", "-i", in.string(), by_ffmpeg.string()}).status, 0);
  const run_result kept = run_tavori({"--quiet", in.string(), (dir / "kept.wav").string()});
  ASSERT_EQ(kept.status, 0) << kept.err;
  // 0.3 s at 44100 Hz. MP3 codes 1152 samples to a frame, and 13230 is no multiple of that: if the
  // encoder's delay and padding were left in, the count would be a whole number of frames, 13824
  // or more.
  EXPECT_EQ(run_program("soxi", {"-s", (dir / "kept.wav").string()}).out, "13230\n");
  EXPECT_EQ(run_program("soxi", {"-s", by_ffmpeg.string()}).out, "13230\n");
}

// One FLAC is converted from file to file as the reference, then again with a pipe at both ends
// and with a pipe at the input only. An MP3 is compared in the same way, and AIFF stands for the
// formats that need their length up front.
TEST(CodedFormats, FlacGoesInAndOutOfPipesAndAiffIsNotWrittenIntoOne) {
  scratch_dir dir;
  const fs::path in = dir / "in.flac";
  write_with(sox_writer({"-r", "44100", "-c", "2", "-b", "24"}), in);
  const std::string flac_bytes = as_text(read_file(in));
  const run_result by_file = run_tavori({"-r", "48k", in.string(), (dir / "file.flac").string()});
  ASSERT_EQ(by_file.status, 0) << by_file.err;

  // FLAC in from a pipe, out into a pipe: the format from the bytes, the same samples.
  const run_result piped = run_program(tavori_path(), {"-r", "48k", "-", "-"}, with_stdin(flac_bytes));
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(piped.out.substr(0, 4), "fLaC");
  write_file(dir / "piped.flac", byte_string(piped.out.begin(), piped.out.end()));
  // Samples are compared here, not bytes. A pipe can't be rewound, so what a FLAC header learns
  // only at the end, such as the MD5 of the samples, can't be filled in, and the two files may
  // differ there.
  EXPECT_EQ(libsndfile_samples(dir, dir / "piped.flac", false), libsndfile_samples(dir, dir / "file.flac", false));
  // `-t` decodes the whole stream without writing it, so the frame checksums are verified by the
  // reference decoder as well.
  const run_result flac_tool = run_program("flac", {"-s", "-t", (dir / "piped.flac").string()});
  EXPECT_EQ(flac_tool.status, 0) << flac_tool.err;

  // A FLAC from a pipe into a file keeps the same bytes as from the file.
  const run_result from_pipe =
      run_program(tavori_path(), {"-r", "48k", "-", (dir / "from-pipe.flac").string()}, with_stdin(flac_bytes));
  ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
  // With a real file as the output the header can be completed at the end, so here the bytes
  // themselves have to agree, whichever way the input came in.
  EXPECT_EQ(read_file(dir / "from-pipe.flac"), read_file(dir / "file.flac"));

  // An MP3 from a pipe, which libsndfile reads by seeking.
  const fs::path mp3 = dir / "in.mp3";
  write_with(ffmpeg_writer("stereo", 48000, {"-c:a", "libmp3lame"}), mp3);
  const run_result mp3_piped = run_program(tavori_path(), {"-r", "16k", "-", (dir / "mp3.wav").string()},
                                           with_stdin(as_text(read_file(mp3))));
  ASSERT_EQ(mp3_piped.status, 0) << mp3_piped.err;
  const run_result mp3_file = run_tavori({"-r", "16k", mp3.string(), (dir / "mp3-file.wav").string()});
  EXPECT_EQ(read_file(dir / "mp3.wav"), read_file(dir / "mp3-file.wav"));

  // AIFF states its length before its samples: into a pipe it is refused, before anything.
  const fs::path aiff = dir / "in.aiff";
  write_with(sox_writer({"-r", "22050", "-c", "1", "-b", "16"}), aiff);
  // "-" has no extension to name a format, and no option names one either: the output takes the
  // format of the input, here AIFF, as the FLAC run above gave FLAC.
  const run_result refused = run_program(tavori_path(), {"-r", "44.1k", aiff.string(), "-"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tavori: -: AIFF is not written into a pipe: its header states the length first (WAV or FLAC can be)\n");
}

// 'n' channels of a sine in a canonical 16-bit WAV (or float, by ffmpeg).
fs::path wav_of(const scratch_dir& dir, const std::string& name, int channels, int64_t rate, const std::string& codec) {
  // The expression makes one channel and `-ac` spreads it over `channels`; `codec` (such as
  // pcm_f32le) decides the stored width. 0.1 s is 4410 frames at 44100 Hz.
  const fs::path path = dir / name;
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "aevalsrc=0.5*sin(440*2*PI*t):s=" + std::to_string(rate) + ":d=0.1",
                                   "-ac", std::to_string(channels), "-c:a", codec, path.string()};
  EXPECT_EQ(run_program("ffmpeg", args).status, 0);
  return path;
}

// Each case asks for something its output format can't hold. The run has to fail with exactly the
// given line, and an output file that was already there has to keep its bytes, so the limits must
// be checked before OUT is opened for writing.
TEST(CodedFormats, WhatAFormatCannotHoldIsRefusedBeforeOutIsTouched) {
  scratch_dir dir;
  // A hundred frames of 16-bit silence under a plain PCM format chunk, put together by hand so
  // that the channel count is free: 9 channels make 9 * 2 * 100 = 1800 data bytes.
  const auto silent_wav = [&dir](const std::string& name, int channels, uint32_t rate) {
    const fs::path path = dir / name;
    write_file(path, riff_wave(bytes()
                                   .append(chunk("fmt ", format_fields(1, channels, rate, 16)))
                                   .append(chunk("data", byte_string(static_cast<size_t>(channels) * 2 * 100, 0)))
                                   .data));
    return path;
  };
  const fs::path nine = silent_wav("nine.wav", 9, 48000);
  const fs::path three = silent_wav("three.wav", 3, 44100);
  const fs::path floats = wav_of(dir, "float.wav", 2, 44100, "pcm_f32le");
  const fs::path plain = wav_of(dir, "plain.wav", 2, 44100, "pcm_s24le");
  struct limit_case {
    std::vector<std::string> options;
    fs::path in;
    std::string out;
    std::string reason;
  };
  // Where no option sets a width or rate, the input's own is what gets refused: the 24 bits of
  // plain.wav for .aifc, its 44100 Hz for Opus, the float samples for FLAC. 1048575 is 2^20 - 1,
  // the most that the 20-bit rate field of STREAMINFO can state.
  const limit_case cases[] = {
      {{"--quiet"}, nine, "out.flac", "9 channels; FLAC holds 1 to 8"},
      {{"--quiet"}, floats, "out.flac", "FLAC holds integer samples; -b 16, 24 writes them"},
      {{"-b", "f32"}, plain, "out.aiff", "AIFF holds integer samples; -b 16, 24 or 32 writes them"},
      {{"-b", "32"}, plain, "out.flac", "FLAC is written at 16 or 24 bits; -b 16 or -b 24"},
      {{"--quiet"}, plain, "out.aifc", "AIFF-C is written at 16 bits ('sowt'); -b 16, or an .aiff output for 24"},
      {{"--quiet"}, plain, "out.opus", "44100 Hz; Opus is written at 8000, 12000, 16000, 24000 or 48000 Hz (-r 48k)"},
      {{"-r", "96k"}, plain, "out.mp3", "96000 Hz; MP3 is written at 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz"},
      {{"--quiet"}, three, "out.mp3", "3 channels; MP3 holds 1 or 2"},
      {{"-r", "2000000"}, plain, "out.flac", "2000000 Hz; FLAC holds rates up to 1048575 Hz"},
      {{"-b", "16"}, plain, "out.ogg", "an Ogg Vorbis output takes no -b: its encoder takes the samples as they are"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.out);
    const fs::path out = dir / c.out;
    write_file(out, byte_string{'o', 'l', 'd'});
    std::vector<std::string> args = c.options;
    args.push_back(c.in.string());
    args.push_back(out.string());
    const run_result r = run_tavori(args);
    EXPECT_EQ(r.status, 1);
    // The message names the output, not the input: the limit belongs to the format being written.
    EXPECT_EQ(r.err, "tavori: " + out.string() + ": " + c.reason + "\n");
    EXPECT_EQ(read_file(out), (byte_string{'o', 'l', 'd'}));
  }
}

// A LIST chunk as WAV files carry their tags: the four letters INFO, then one small chunk for each
// entry, in the order given. A text is stored with its closing zero, so "Take 2" has a payload of
// 7 bytes.
byte_string info_list(const std::vector<std::pair<std::string, std::string>>& entries) {
  byte_string payload = {'I', 'N', 'F', 'O'};
  for (const auto& [id, text] : entries) {
    byte_string value(text.begin(), text.end());
    value.push_back(0);
    const byte_string entry = chunk(id, value);
    payload.insert(payload.end(), entry.begin(), entry.end());
  }
  return chunk("LIST", payload);
}

// Follows two tags from a hand-made WAV through the other formats, reading them back with ffprobe
// and with the program's own -i report. Later steps start from t.flac, so they show that tags are
// read from FLAC as well as written into it. ISFT is the entry that must not be carried.
TEST(CodedFormats, TagsAreCarriedWhereTheOutputHoldsThemAndShownByInfo) {
  scratch_dir dir;
  std::vector<int16_t> samples = sine(4410, 440, 44100, 8000);
  const byte_string whole = canonical_wav(1, 44100, samples);
  // A canonical header is 44 bytes long; what follows is the bare samples, to be wrapped again
  // with the LIST chunk in front of them. Tags are taken from entries that stand before the data.
  const byte_string pcm(whole.begin() + 44, whole.end());
  const fs::path in = dir / "tagged.wav";
  write_file(in, riff_wave(bytes()
                               .append(chunk("fmt ", format_fields(1, 1, 44100, 16)))
                               .append(info_list({{"INAM", "Take 2"}, {"IART", "The Band"}, {"ISFT", "dropped"}}))
                               .append(chunk("data", pcm))
                               .data));
  // WAV to WAV keeps the six, through the family's own path; W64 holds none.
  ASSERT_EQ(run_tavori({"-r", "48k", in.string(), (dir / "copy.wav").string()}).status, 0);
  EXPECT_EQ(ffprobe_tag(dir / "copy.wav", "title"), "Take 2");
  EXPECT_EQ(run_tavori({"-i", (dir / "copy.wav").string()}).out.find("dropped"), std::string::npos);
  ASSERT_EQ(run_tavori({"-r", "48k", in.string(), (dir / "copy.w64").string()}).status, 0);
  // The report gives each tag a line such as "tag title: Take 2", so the absence of "tag " shows
  // that none was found.
  EXPECT_EQ(run_tavori({"-i", (dir / "copy.w64").string()}).out.find("tag "), std::string::npos);
  ASSERT_EQ(run_tavori({"-r", "48k", in.string(), (dir / "t.flac").string()}).status, 0);
  EXPECT_EQ(ffprobe_tag(dir / "t.flac", "title"), "Take 2");
  EXPECT_EQ(ffprobe_tag(dir / "t.flac", "artist"), "The Band");
  ASSERT_EQ(run_tavori({"--quiet", (dir / "t.flac").string(), (dir / "back.wav").string()}).status, 0);
  EXPECT_EQ(ffprobe_tag(dir / "back.wav", "title"), "Take 2");
  EXPECT_EQ(ffprobe_tag(dir / "back.wav", "artist"), "The Band");
  const run_result info = run_tavori({"-i", (dir / "back.wav").string()});
  EXPECT_NE(info.out.find("\ntag title: Take 2\ntag artist: The Band\n"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("dropped"), std::string::npos) << info.out;

  ASSERT_EQ(run_tavori({"--quiet", (dir / "t.flac").string(), (dir / "t.aiff").string()}).status, 0);
  EXPECT_EQ(ffprobe_tag(dir / "t.aiff", "title"), "Take 2");
  EXPECT_EQ(ffprobe_tag(dir / "t.aiff", "author"), "The Band");  // AIFF's AUTH
  ASSERT_EQ(run_tavori({"--quiet", (dir / "t.flac").string(), (dir / "t.mp3").string()}).status, 0);
  EXPECT_EQ(ffprobe_tag(dir / "t.mp3", "title"), "Take 2");
  const run_result flac_info = run_tavori({"-i", (dir / "t.flac").string()});
  // The whole report is pinned, order and spelling included. 4410 frames at 44100 Hz become 4800
  // at 48000, which is 0.1 s; mask 0x4 is the front centre speaker, the usual place of a single
  // channel.
  EXPECT_EQ(flac_info.out, "format: FLAC\nsample format: 16-bit PCM\nrate: 48000 Hz\nchannels: 1\n"
                           "channel mask: 0x4 FC\nframes: 4800\nduration: 0.100000 s\n"
                           "tag title: Take 2\ntag artist: The Band\n");
}

// The side layout is chosen because it isn't FLAC's default for six channels. Its mask 0x60F is
// front left, right, centre and LFE (0xF) with the side pair (0x600); the default has the back
// pair (0x30) and so 0x3F. A mask lost on the way would come back as the second.
TEST(CodedFormats, SixChannelsKeepTheirMaskThroughFlac) {
  scratch_dir dir;
  const fs::path in = dir / "side.wav";
  ASSERT_EQ(run_program("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", tone + ":c=5.1(side):s=48000:d=0.1", "-c:a",
                                   "pcm_s24le", in.string()}).status, 0);
  ASSERT_EQ(run_tavori({"--quiet", in.string(), (dir / "six.flac").string()}).status, 0);
  // The flac tool and ffmpeg read the mask as the FLAC states it.
  EXPECT_EQ(run_program("ffprobe", {"-v", "error", "-show_entries", "stream=channel_layout", "-of", "csv=p=0",
                                    (dir / "six.flac").string()}).out, "5.1(side)\n");
  ASSERT_EQ(run_program("flac", {"-s", "-d", "-o", (dir / "by-flac.wav").string(), (dir / "six.flac").string()}).status, 0);
  const std::string mask = "  Channel Mask  : 0x60F (L, R, C, LFE, Sl, Sr)\n";
  EXPECT_NE(run_program("sndfile-info", {(dir / "by-flac.wav").string()}).out.find(mask), std::string::npos);
  ASSERT_EQ(run_tavori({"--quiet", (dir / "six.flac").string(), (dir / "back.wav").string()}).status, 0);
  EXPECT_NE(run_program("sndfile-info", {(dir / "back.wav").string()}).out.find(mask), std::string::npos);
  // No rate or width was asked for, so the trip through FLAC has to return the 24-bit samples
  // unchanged.
  EXPECT_EQ(libsndfile_samples(dir, dir / "back.wav", false), libsndfile_samples(dir, in, false));

  // FLAC's own 5.1 needs no mask of its own, and reads back as 0x3F.
  const fs::path plain = dir / "plain.wav";
  ASSERT_EQ(run_program("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", tone + ":c=5.1:s=48000:d=0.1", "-c:a",
                                   "pcm_s16le", plain.string()}).status, 0);
  ASSERT_EQ(run_tavori({"--quiet", plain.string(), (dir / "plain.flac").string()}).status, 0);
  ASSERT_EQ(run_tavori({"--quiet", (dir / "plain.flac").string(), (dir / "plain-back.wav").string()}).status, 0);
  EXPECT_NE(run_program("sndfile-info", {(dir / "plain-back.wav").string()}).out.find("Channel Mask  : 0x3F"),
            std::string::npos);
}

// Broken inputs, most made by changing a few bytes of a good file. Each is both converted and
// asked about with -i; both runs must fail with status 1, the conversion with a single line that
// names the input, and an existing output must survive.
TEST(CodedFormats, HostileFilesGiveOneLineAndLeaveOutAsItWas) {
  scratch_dir dir;
  write_with(sox_writer({"-r", "16000", "-c", "1", "-b", "16"}), dir / "good.flac");
  write_with(sox_writer({"-r", "16000", "-c", "1", "-b", "16"}), dir / "good.aiff");
  const byte_string flac = read_file(dir / "good.flac");
  const byte_string aiff = read_file(dir / "good.aiff");
  // STREAMINFO's 64 bits after its first ten bytes: rate (20), channels - 1 (3), bits - 1 (5),
  // total samples (36).
  const auto with_streaminfo = [&flac](auto change) {
    byte_string changed = flac;
    uint64_t fields = 0;
    for (int i = 0; i < 8; ++i) fields = fields << 8 | changed[18 + static_cast<size_t>(i)];
    fields = change(fields);
    for (int i = 7; i >= 0; --i, fields >>= 8) changed[18 + static_cast<size_t>(i)] = static_cast<unsigned char>(fields);
    return changed;
  };
  const uint64_t total_mask = (uint64_t{1} << 36) - 1;
  byte_string md5_lie = flac;
  // STREAMINFO's MD5 occupies bytes 26 to 41 of the file, after the 8 bytes at 18 to 25. Byte 32
  // is inside it, so the frames stay intact and only the signature disagrees.
  md5_lie[8 + 4 + 20] ^= 0xFF;
  byte_string random(5000, 0);
  // Noise by a fixed formula, so that a failure can be repeated with the same bytes.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  // Overwrites four bytes, big-endian, at `after` bytes from the start of the first `id` found. An
  // `after` of 4 steps over the id itself and lands on the chunk's size. The id has to be present
  // in the bytes; `b` is taken by value, so the caller's file stays as it was.
  const auto set_be32 = [](byte_string b, const std::string& id, size_t after, uint32_t value) {
    const size_t at = as_text(b).find(id) + after;
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
    return b;
  };
  struct hostile_case {
    std::string name;
    byte_string bytes;
    std::string reason;
  };
  // An empty reason means that only the prefix and the single line are checked. Bit 41 is the
  // lowest of the channel bits, above 36 bits of total and 5 of width, so flipping it turns 0 into
  // 1 and mono into stereo, while the frames still say mono. The rate mask clears bits 44 to 63.
  // The good file holds 0.3 s at 16000 Hz, hence 4800 frames.
  const hostile_case cases[] = {
      {"truncated.flac", byte_string(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() / 2)), ""},
      {"total.flac", with_streaminfo([&](uint64_t f) { return (f & ~total_mask) | 20000; }),
       "the FLAC stream holds 4800 frames where its STREAMINFO states 20000"},
      {"channels.flac", with_streaminfo([](uint64_t f) { return f ^ (uint64_t{1} << 41); }),
       "a FLAC frame of 1 channels, 16 bits, 16000 Hz where STREAMINFO states 2, 16 and 16000"},
      {"rate.flac", with_streaminfo([](uint64_t f) { return f & ~(((uint64_t{1} << 20) - 1) << 44); }),
       "a FLAC stream of a rate of 0 Hz"},
      {"md5.flac", md5_lie, "the FLAC samples do not match the MD5 signature of its STREAMINFO"},
      {"random.flac", random,
       "not a sound file tavori reads (WAV, RF64, W64, FLAC, AIFF, Ogg, MP3, or another format libsndfile knows)"},
      {"random.mp3", random,
       "not a sound file tavori reads (WAV, RF64, W64, FLAC, AIFF, Ogg, MP3, or another format libsndfile knows)"},
      {"magic.flac", bytes().text("fLaC").append(random).data, "the FLAC stream ends inside its metadata"},
      // An MPEG frame sync, then noise: the decoder's notes of resyncing stay unprinted.
      {"sync.mp3", bytes().append({0xFF, 0xFB}).append(random).data, ""},
      {"ssnd.aiff", set_be32(aiff, "SSND", 4, 0x7FFFFFF0), ""},
      {"form.aiff", set_be32(aiff, "FORM", 4, 0xFFFFFFFF), ""},
      {"comm.aiff", set_be32(aiff, "COMM", 4, 0xFFFFFFF0), ""},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    write_file(in, c.bytes);
    const fs::path out = dir / "out.wav";
    write_file(out, byte_string{'o', 'l', 'd'});
    const run_result r = run_tavori({"-r", "8000", in.string(), out.string()});
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "tavori: " + in.string() + ": ";
    // An ASSERT, because the exact comparison below builds on this prefix.
    ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.err, prefix + c.reason + "\n");
    }
    EXPECT_EQ(read_file(out), (byte_string{'o', 'l', 'd'}));
    // The report has to fail as well, with nothing on its standard output. For md5.flac the
    // mismatch can't be known until the last sample is decoded, so nothing may be printed before
    // the whole stream has been read.
    const run_result info = run_tavori({"-i", in.string()});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, "");
  }
}

// convert_file: the format by its option on descriptors, the reason of a hostile file as a
// value, and a cancel in the middle of the three stages, which keeps the old file.
TEST(CodedFormats, ConvertFileTakesTheFormatAsAnOptionAndStopsCleanly) {
  scratch_dir dir;
  const fs::path in = dir / "in.flac";
  write_with(sox_writer({"-r", "44100", "-c", "2", "-b", "24"}), in);
  // The command line's AIFF is the reference for the bytes written through descriptors below.
  ASSERT_EQ(run_tavori({"-r", "48k", in.string(), (dir / "cli.aiff").string()}).status, 0);

  const int in_fd = ::open(in.c_str(), O_RDONLY);
  const int out_fd = ::open((dir / "fd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  // A descriptor has no name whose extension could choose the format, so the container is given as
  // an option.
  const tavori::file_outcome outcome =
      tavori::convert_file(in_fd, out_fd, {.rate = 48000, .container = tavori::file_container::aiff});
  // 0.3 s at 44100 Hz is 13230 frames, and 14400 at 48000: the outcome counts frames of the
  // output.
  EXPECT_EQ(outcome.frames, 14400);
  ::close(in_fd);
  // A result of 0 also shows that convert_file left the descriptor open: closing it remains the
  // caller's part.
  EXPECT_EQ(::close(out_fd), 0);
  EXPECT_EQ(read_file(dir / "fd.out"), read_file(dir / "cli.aiff"));

  write_file(dir / "bad.flac", bytes().text("fLaC").zeros(40).data);
  // A plain try block, where EXPECT_THROW would do for the type alone, because the error's file,
  // errno and reason are looked at too. FAIL is reached only if nothing was thrown.
  try {
    tavori::convert_file((dir / "bad.flac").string(), (dir / "x.wav").string());
    FAIL() << "converted a broken FLAC stream";
  } catch (const tavori::file_error& error) {
    EXPECT_EQ(error.file(), (dir / "bad.flac").string());
    // No system call failed: the fault is in the bytes, so there is no errno and the reason has to
    // carry the explanation.
    EXPECT_EQ(error.error(), 0);
    EXPECT_FALSE(error.reason().empty());
  }

  // Long enough for several chunks; the flag is set once the first is through.
  const fs::path longer = dir / "longer.flac";
  ASSERT_EQ(run_program("sox", {"-R", "-n", "-r", "44100", "-c", "2", "-b", "16", longer.string(), "synth", "3",
                                "sine", "440"}).status, 0);
  const fs::path out = dir / "out.flac";
  write_file(out, byte_string{'o', 'l', 'd'});
  std::atomic<bool> cancel{false};
  // Taken once the old out.flac exists, so the comparison at the end shows any temporary file left
  // behind by the cancelled run.
  const auto names_before = names_in(dir.path);
  EXPECT_THROW(tavori::convert_file(longer.string(), out.string(),
                                    {.rate = 96000,
                                     .cancel = &cancel,
                                     .progress = [&cancel](const tavori::file_progress& p) {
                                       // A report with no frames done yet is passed over;
                                       // cancelling on it would stop the conversion before it had
                                       // begun, not in the middle.
                                       if (p.frames_done > 0) cancel = true;
                                     }}),
               tavori::conversion_stopped);
  EXPECT_EQ(read_file(out), (byte_string{'o', 'l', 'd'}));
  EXPECT_EQ(names_in(dir.path), names_before);
}

}  // namespace
