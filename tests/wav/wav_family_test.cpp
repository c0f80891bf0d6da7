// The WAV family's reader and writer: headers built byte by byte and read, every refusal of
// a hostile header, headers written and read back, and the sample conversions' rounding,
// saturation and dither.
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav.h"
#include "wav_family.h"

using namespace test_support;
using namespace tavori;

namespace {

sound_description read_bytes(const byte_string& data) {
  std::FILE* file = fmemopen(const_cast<unsigned char*>(data.data()), data.size(), "rb");
  if (data.empty()) file = std::fopen("/dev/null", "rb");
  EXPECT_NE(file, nullptr);
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } close_at_end{file};
  return read_family_header(file);
}

std::string refusal_of(const byte_string& data) {
  try {
    read_bytes(data);
  } catch (const family_header_error& error) {
    return error.what();
  }
  return "(read)";
}

byte_string fmt16(int tag, int channels, uint32_t rate, int block_align, int bits) {
  return bytes().u16(static_cast<uint32_t>(tag)).u16(static_cast<uint32_t>(channels)).u32(rate)
      .u32(rate * static_cast<uint32_t>(block_align)).u16(static_cast<uint32_t>(block_align))
      .u16(static_cast<uint32_t>(bits)).data;
}

byte_string extensible(int channels, uint32_t rate, int bits, int valid_bits, uint32_t mask, int sub_tag) {
  const int align = channels * bits / 8;
  return bytes().append(fmt16(0xFFFE, channels, rate, align, bits)).u16(22).u16(static_cast<uint32_t>(valid_bits))
      .u32(mask).u16(static_cast<uint32_t>(sub_tag))
      .append({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}).data;
}

byte_string w64_guid(const std::string& name) {
  if (name == "riff") {
    return bytes().text("riff").append({0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}).data;
  }
  return bytes().text(name).append({0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}).data;
}

byte_string u64(uint64_t value) {
  return bytes().u32(static_cast<uint32_t>(value)).u32(static_cast<uint32_t>(value >> 32)).data;
}

TEST(WavFamilyReader, EachMemberIsToldByItsFirstBytes) {
  const byte_string samples(24, 0);
  struct member_case {
    std::string name;
    byte_string file;
    wav_container container;
    sample_format format;
    int channels;
    uint32_t mask;
    uint64_t data_bytes;
  };
  const byte_string rifx = bytes().text("RIFX").append({0, 0, 0, 60}).text("WAVE").text("fmt ")
                               .append({0, 0, 0, 16, 0, 1, 0, 2, 0, 0, 0xAC, 0x44, 0, 2, 0xB1, 0x10, 0, 4, 0, 16})
                               .text("data").append({0, 0, 0, 24}).append(samples).data;
  const byte_string rf64 = bytes().text("RF64").u32(0xFFFFFFFF).text("WAVE")
                               .append(chunk("ds64", bytes().append(u64(100)).append(u64(0x100000000ULL))
                                                         .append(u64(0x40000000)).u32(0).data))
                               .append(chunk("fmt ", fmt16(1, 2, 48000, 4, 16))).text("data").u32(0xFFFFFFFF).data;
  const byte_string fmt = extensible(6, 48000, 24, 24, 0x3F, 1);
  const byte_string w64 = bytes().append(w64_guid("riff")).append(u64(200)).append(w64_guid("wave"))
                              .append(w64_guid("fmt ")).append(u64(24 + fmt.size())).append(fmt)
                              .append(w64_guid("data")).append(u64(24 + 36)).data;
  const member_case cases[] = {
      {"plain WAV", riff_wave(bytes().append(chunk("fmt ", fmt16(1, 2, 44100, 4, 16))).append(chunk("data", samples)).data),
       wav_container::wav, {sample_coding::pcm, 16}, 2, 0, 24},
      {"extensible float", riff_wave(bytes().append(chunk("fmt ", extensible(2, 96000, 32, 32, 0x3, 3)))
                                         .append(chunk("data", samples)).data),
       wav_container::wav, {sample_coding::ieee_float, 32}, 2, 0x3, 24},
      {"RIFX", rifx, wav_container::rifx, {sample_coding::pcm, 16}, 2, 0, 24},
      {"RF64 past 4 GiB", rf64, wav_container::rf64, {sample_coding::pcm, 16}, 2, 0, 0x100000000ULL},
      {"W64", w64, wav_container::w64, {sample_coding::pcm, 24}, 6, 0x3F, 36},
  };
  for (const member_case& c : cases) {
    SCOPED_TRACE(c.name);
    const sound_description sound = read_bytes(c.file);
    EXPECT_EQ(sound.container, c.container);
    EXPECT_EQ(sound.format, c.format);
    EXPECT_EQ(sound.channels, c.channels);
    EXPECT_EQ(sound.channel_mask, c.mask);
    EXPECT_TRUE(sound.length_known);
    EXPECT_EQ(sound.data_bytes, c.data_bytes);
  }
}

TEST(WavFamilyReader, StreamingMarkersAndTagsAreRead) {
  const byte_string info = bytes().text("INFO").append(chunk("INAM", bytes().text("Song").zeros(1).data))
                               .append(chunk("IART", bytes().text("Odd").data)).data;
  byte_string file = riff_wave(bytes().append(chunk("fmt ", fmt16(1, 1, 8000, 2, 16))).append(chunk("LIST", info))
                                   .text("data").u32(0xFFFFFFFF).data);
  const sound_description sound = read_bytes(file);
  EXPECT_FALSE(sound.length_known);
  ASSERT_EQ(sound.tags.size(), 2u);
  EXPECT_EQ(sound.tags[0], (std::pair<std::string, std::string>{"INAM", "Song"}));
  EXPECT_EQ(sound.tags[1], (std::pair<std::string, std::string>{"IART", "Odd"}));
}

TEST(WavFamilyReader, HostileHeadersAreRefusedWithTheirReason) {
  const auto wav_of = [](const byte_string& format) {
    return riff_wave(bytes().append(chunk("fmt ", format)).append(chunk("data", byte_string(8, 0))).data);
  };
  struct hostile_case {
    std::string name;
    byte_string file;
    std::string reason;
  };
  const hostile_case cases[] = {
      {"empty", {}, "an empty file"},
      {"three bytes", bytes().text("RIF").data, "not a WAV, RF64 or Wave64 file"},
      {"inside the RIFF header", bytes().text("RIFF").u32(4).data, "the file ends inside its header"},
      {"AIFF", bytes().text("FORM").u32(4).text("AIFF").data, "not a WAV, RF64 or Wave64 file"},
      {"another RIFF form", bytes().text("RIFF").u32(4).text("AVI ").data, "a RIFF file of form \"AVI \", not WAVE"},
      {"absurd chunk size", riff_wave(bytes().text("JUNK").u32(0xFFFFFFF0).zeros(16).data),
       "its \"JUNK\" chunk runs past the end of the file"},
      {"no data", riff_wave(chunk("fmt ", fmt16(1, 1, 8000, 2, 16))), "the file has no data chunk"},
      {"data first", riff_wave(chunk("data", byte_string(4, 0))), "no format chunk before its data chunk"},
      {"short format", riff_wave(chunk("fmt ", byte_string(14, 0))), "a format chunk of 14 bytes; it needs at least 16"},
      {"rate 0", wav_of(fmt16(1, 1, 0, 2, 16)), "a rate of 0 Hz; 1 to 2147483647 Hz are read"},
      {"rate 2^32-1", wav_of(fmt16(1, 1, 0xFFFFFFFF, 2, 16)), "a rate of 4294967295 Hz; 1 to 2147483647 Hz are read"},
      {"0 channels", wav_of(fmt16(1, 0, 8000, 2, 16)), "0 channels; 1 to 64 are read"},
      {"65535 channels", wav_of(fmt16(1, 65535, 8000, 2, 16)), "65535 channels; 1 to 64 are read"},
      {"block align 0", wav_of(fmt16(1, 2, 8000, 0, 16)),
       "a block align of 0 bytes; 2 channels of 16-bit samples take 4"},
      {"block align 65535", wav_of(fmt16(1, 2, 8000, 65535, 16)),
       "a block align of 65535 bytes; 2 channels of 16-bit samples take 4"},
      {"40-bit", wav_of(fmt16(1, 1, 8000, 5, 40)),
       "40-bit PCM samples; PCM of 8, 16, 24 and 32 bits and float of 32 and 64 are read"},
      {"16-bit float", wav_of(fmt16(3, 1, 8000, 2, 16)),
       "16-bit float samples; PCM of 8, 16, 24 and 32 bits and float of 32 and 64 are read"},
      {"ADPCM", wav_of(fmt16(2, 1, 8000, 2, 4)), "coding 2 (ADPCM); PCM and IEEE float are read"},
      {"short extensible", wav_of(bytes().append(fmt16(0xFFFE, 1, 8000, 2, 16)).u16(0).data),
       "an extensible format chunk of 18 bytes; it needs at least 40"},
      {"valid bits past the width", wav_of(extensible(1, 8000, 16, 20, 0, 1)),
       "16-bit PCM samples; PCM of 8, 16, 24 and 32 bits and float of 32 and 64 are read"},
      {"RF64 without ds64",
       bytes().text("RF64").u32(0xFFFFFFFF).text("WAVE").append(chunk("fmt ", fmt16(1, 1, 8000, 2, 16)))
           .append(chunk("data", byte_string(2, 0))).data,
       "an RF64 file without a ds64 chunk before its data"},
      {"W64 chunk smaller than its header",
       bytes().append(w64_guid("riff")).append(u64(100)).append(w64_guid("wave")).append(w64_guid("fmt ")).append(u64(3)).data,
       "its \"fmt \" chunk has a size of 3 bytes"},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.file), c.reason);
  }
}

TEST(WavFamilyWriter, PlainSixteenBitHeaderIsTheClassicOne) {
  sound_description sound;
  sound.channels = 2;
  sound.rate = 22050;
  for (const bool known : {true, false}) {
    unsigned char classic[wav_header_bytes];
    make_wav_header(classic, 2, 22050, known ? 4000 : unknown_wav_length);
    EXPECT_EQ(make_family_header(sound, known, 4000), byte_string(classic, classic + wav_header_bytes));
  }
}

TEST(WavFamilyWriter, ExtensibleHeaderIsBuiltAsTheFormatLaysItOut) {
  sound_description sound;
  sound.channels = 1;
  sound.rate = 48000;
  sound.format = {sample_coding::pcm, 24};
  const byte_string fmt = extensible(1, 48000, 24, 24, 0x4, 1);
  EXPECT_EQ(make_family_header(sound, true, 201),  // 67 frames, and a pad byte after them
            bytes().text("RIFF").u32(4 + 8 + 40 + 12 + 8 + 201 + 1).text("WAVE").append(chunk("fmt ", fmt))
                .append(chunk("fact", bytes().u32(67).data)).text("data").u32(201).data);
  EXPECT_EQ(family_trailer_bytes(wav_container::wav, 201), 1u);
}

TEST(WavFamilyWriter, HeadersReadBackAndKeepTheirLengthWhateverTheSizes) {
  struct written_case {
    wav_container container;
    sample_format format;
    int channels;
    uint32_t mask;
  };
  const written_case cases[] = {
      {wav_container::wav, {sample_coding::pcm, 16}, 1, 0},
      {wav_container::wav, {sample_coding::ieee_float, 64}, 8, 0x63F},
      {wav_container::rf64, {sample_coding::pcm, 32}, 2, 0x3},
      {wav_container::w64, {sample_coding::pcm, 24}, 6, 0x60F},
      {wav_container::w64, {sample_coding::ieee_float, 32}, 64, 0},
  };
  for (const written_case& c : cases) {
    SCOPED_TRACE(std::string(container_name(c.container)) + " " + format_name(c.format));
    sound_description sound;
    sound.container = c.container;
    sound.format = c.format;
    sound.channels = c.channels;
    sound.rate = 96000;
    sound.channel_mask = c.mask;
    // Texts of odd and even length, each padded to an even one after its NUL.
    sound.tags = {{"INAM", "Odd"}, {"IART", "Even"}};
    const uint64_t data_bytes = 5ULL * static_cast<uint64_t>(sound.frame_bytes());
    const byte_string known = make_family_header(sound, true, data_bytes);
    const byte_string unknown = make_family_header(sound, false, 0);
    EXPECT_EQ(known.size(), unknown.size());
    const sound_description read = read_bytes(known);
    EXPECT_EQ(read.container, c.container);
    EXPECT_EQ(read.format, c.format);
    EXPECT_EQ(read.channels, c.channels);
    EXPECT_EQ(read.rate, 96000);
    // Plain 16-bit mono and every W64 state no mask; every other here is extensible, with
    // the default mask where none was given.
    const bool plain = (c.format.bits == 16 && c.channels == 1) || c.container == wav_container::w64;
    EXPECT_EQ(read.extensible, !plain);
    EXPECT_EQ(read.channel_mask, plain ? 0 : c.mask != 0 ? c.mask : default_channel_mask(c.channels));
    EXPECT_TRUE(read.length_known);
    EXPECT_EQ(read.data_bytes, data_bytes);
    EXPECT_FALSE(read_bytes(unknown).length_known);
    // A LIST INFO chunk in WAV and RF64; Wave64 has no place for one.
    if (c.container == wav_container::w64) {
      EXPECT_TRUE(read.tags.empty());
    } else {
      EXPECT_EQ(read.tags, sound.tags);
    }
  }
}

TEST(WavFamilySamples, DecodedToTheSixteenBitScaleExactly) {
  double out[3];
  const unsigned char pcm24[] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
  ASSERT_TRUE(decode_samples(pcm24, 3, 1, {sample_coding::pcm, 24}, false, out));
  EXPECT_EQ(out[0], 8388607.0 / 256);
  EXPECT_EQ(out[1], -32768.0);
  EXPECT_EQ(out[2], 1.0 / 256);
  const unsigned char pcm8[] = {0x00, 0x80, 0xFF};
  ASSERT_TRUE(decode_samples(pcm8, 3, 1, {sample_coding::pcm, 8}, false, out));
  EXPECT_EQ(out[0], -32768.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 127.0 * 256);
  const unsigned char big16[] = {0x80, 0x00, 0x00, 0x01};
  ASSERT_TRUE(decode_samples(big16, 2, 1, {sample_coding::pcm, 16}, true, out));
  EXPECT_EQ(out[0], -32768.0);
  EXPECT_EQ(out[1], 1.0);
  const unsigned char not_finite[] = {0x00, 0x00, 0xC0, 0x7F};  // a quiet NaN
  EXPECT_FALSE(decode_samples(not_finite, 1, 1, {sample_coding::ieee_float, 32}, false, out));
}

TEST(WavFamilySamples, IntegerOutputIsRoundedHalfAwayFromZeroAndSaturatedWithACount) {
  const std::vector<double> values = {0.5, -0.5, 1.5, -2.5, 32767.4, 32767.5, -32768.5, 1e9};
  std::vector<unsigned char> out(values.size() * 2);
  EXPECT_EQ(encode_samples(values.data(), values.size(), 1, {sample_coding::pcm, 16}, false, 0, out.data()), 3);
  const std::vector<int16_t> expected = {1, -1, 2, -3, 32767, 32767, -32768, 32767};
  EXPECT_EQ(out, bytes().samples(expected).data);

  const double half_a_24_bit_step = 0.5 / 256;
  std::vector<unsigned char> wide(3);
  encode_samples(&half_a_24_bit_step, 1, 1, {sample_coding::pcm, 24}, false, 0, wide.data());
  EXPECT_EQ(wide, (byte_string{0x01, 0x00, 0x00}));
}

TEST(WavFamilySamples, FloatInputRoundsAsItsValueInDoubleDoes) {
  // Halves, the values either side of them, the ends of each width and past them, and
  // sound-like values at many scales, in float; the same values widened to double.
  std::vector<float> values = {0.0f, -0.0f, 0.5f, -0.5f, 0.49999997f, -0.49999997f, 1.5f, -2.5f, 127.5f, 32767.49f,
                               32767.5f, 32767.502f, -32768.5f, -32768.498f, -32768.502f, 1e30f, -1e30f, 1e-40f};
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (int i = 0; i < 4000; ++i) values.push_back(unit(generator) * std::ldexp(1.0f, i % 20));
  for (int i = 0; i < 64; ++i) values.push_back(std::nextafter(0.5f * static_cast<float>(2 * i + 1), 0.0f));
  const std::vector<double> widened(values.begin(), values.end());
  for (const int bits : {8, 16}) {
    const sample_format format{sample_coding::pcm, bits};
    std::vector<unsigned char> from_float(values.size() * 2), from_double(values.size() * 2);
    EXPECT_EQ(encode_samples(values.data(), values.size(), 1, format, false, 0, from_float.data()),
              encode_samples(widened.data(), widened.size(), 1, format, false, 0, from_double.data()));
    EXPECT_EQ(from_float, from_double) << bits << " bits";
  }
}

TEST(WavFamilySamples, FloatOutputIsNeverClippedNorDithered) {
  const double loud = 65536.0;  // twice full scale
  std::vector<unsigned char> plain(4), dithered(4);
  EXPECT_EQ(encode_samples(&loud, 1, 1, {sample_coding::ieee_float, 32}, false, 0, plain.data()), 0);
  encode_samples(&loud, 1, 1, {sample_coding::ieee_float, 32}, true, 0, dithered.data());
  EXPECT_EQ(plain, (byte_string{0x00, 0x00, 0x00, 0x40}));  // 2.0f
  EXPECT_EQ(dithered, plain);
}

TEST(WavFamilySamples, DitherDependsOnTheFrameAndChannelAloneAndIsTriangular) {
  constexpr int channels = 3;
  constexpr size_t frames = 20000;
  std::vector<double> values(frames * channels);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i) * 0.001) * 100.25;
  std::vector<unsigned char> whole(values.size() * 2), pieces(values.size() * 2);
  encode_samples(values.data(), frames, channels, {sample_coding::pcm, 16}, true, 1000, whole.data());
  size_t at = 0;
  for (const size_t piece : {size_t{1}, size_t{4095}, size_t{7}, frames - 4103}) {
    encode_samples(values.data() + at * channels, piece, channels, {sample_coding::pcm, 16}, true,
                   1000 + static_cast<int64_t>(at), pieces.data() + at * channels * 2);
    at += piece;
  }
  EXPECT_EQ(pieces, whole);

  double sum = 0, squares = 0;
  bool channels_differ = false;
  for (int64_t frame = 0; frame < static_cast<int64_t>(frames); ++frame) {
    const double d = tpdf_dither(frame, 0);
    ASSERT_GT(d, -1.0);
    ASSERT_LT(d, 1.0);
    sum += d;
    squares += d * d;
    channels_differ = channels_differ || tpdf_dither(frame, 1) != d;
  }
  EXPECT_NEAR(sum / frames, 0.0, 0.02);
  EXPECT_NEAR(squares / frames, 1.0 / 6, 0.01);  // the variance of a triangle on (−1, 1)
  EXPECT_TRUE(channels_differ);
}

}  // namespace
