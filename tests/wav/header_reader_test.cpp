// The header reader on files built byte by byte: the layouts real writers produce are
// read, and each broken one is refused as an illegal file, with what is wrong with it.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav.h"

using namespace test_support;

namespace {

// Builds WAV files byte by byte and checks the header reader at two levels. The in-process tests
// hand the bytes to read_wav_header as a stream and look at the parsed fields, the stream position
// or the thrown error; the last test runs the program on a file and compares its status and both
// outputs. The derived lengths are tested apart, on a structure filled by hand.
const byte_string samples = bytes{}.samples({100, -100, 200, -200}).data;

struct read_result {
  tavori::wav_info info;
  std::vector<unsigned char> rest;  // what the file holds after the reader stopped
};

// fmemopen wants a writable buffer and reads from it until the close, so the copy has to live as
// long as the stream.
read_result read_header(const byte_string& file_bytes) {
  byte_string copy = file_bytes;
  std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
  read_result result{tavori::read_wav_header(file), {}};
  // Draining the stream shows where the reader stopped. c is an int so that a 0xFF byte is not
  // taken for EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) result.rest.push_back(static_cast<unsigned char>(c));
  std::fclose(file);
  return result;
}

byte_string fmt(int channels = 2, uint32_t rate = 44100) {
  return chunk("fmt ", format_fields(1, channels, rate, 16));
}

byte_string extensible_fmt(int sub_format) {
  return chunk("fmt ", extensible_format_fields(44100, sub_format));
}

// The expected results beside the input. sub_format defaults to 0, which is what layouts without
// an extensible format must report.
struct layout_case {
  const char* what;
  byte_string file;
  int32_t fmt_size;
  bool pcm;
  uint16_t sub_format = 0;
};

TEST(HeaderReader, ReadsRealLayoutsAndStopsAtTheFirstSample) {
  // The sub-format of PCM, its last byte changed: not the standard family of GUIDs.
  byte_string own_guid_extensible = extensible_format_fields(44100, 1);
  // The code for PCM is still in place, so a reader that looked only at the code and not at the
  // rest of the GUID would wrongly answer PCM.
  own_guid_extensible.back() ^= 0xFF;
  const byte_string list_odd = chunk("LIST", bytes{}.text("INFOISFT").u32(5).text("Lavf\0").data);
  // The payload "INFOabc" has 7 bytes and no pad, so the next chunk starts at an odd offset and
  // must still be found. The 70001-byte payload is both odd and over 65536.
  const layout_case cases[] = {
      {"canonical", riff_wave(bytes{}.append(fmt()).append(chunk("data", samples)).data), 16, true},
      {"fmt_size 18", riff_wave(bytes{}.append(chunk("fmt ", bytes{}.append(format_fields(1, 2, 44100, 16)).u16(0).data))
                                    .append(chunk("data", samples)).data), 18, true},
      {"JUNK before fmt", riff_wave(bytes{}.append(chunk("JUNK", byte_string(28, 0))).append(fmt())
                                        .append(chunk("data", samples)).data), 16, true},
      {"odd LIST with its pad byte", riff_wave(bytes{}.append(fmt()).append(list_odd).append(chunk("data", samples)).data), 16, true},
      {"odd LIST without a pad byte", riff_wave(bytes{}.append(fmt())
                                                    .append(chunk("LIST", bytes{}.text("INFOabc").data, false))
                                                    .append(chunk("data", samples)).data), 16, true},
      {"empty chunk", riff_wave(bytes{}.append(fmt()).append(chunk("fact", {})).append(chunk("data", samples)).data), 16, true},
      {"LIST over 64 KiB", riff_wave(bytes{}.append(fmt()).append(chunk("LIST", byte_string(70001, 7)))
                                         .append(chunk("data", samples)).data), 16, true},
      {"extensible PCM", riff_wave(bytes{}.append(extensible_fmt(1)).append(chunk("data", samples)).data), 40, true, 1},
      {"extensible float", riff_wave(bytes{}.append(extensible_fmt(3)).append(chunk("data", samples)).data), 40, false, 3},
      {"extensible with a GUID of another family",
       riff_wave(bytes{}.append(chunk("fmt ", own_guid_extensible)).append(chunk("data", samples)).data), 40, false, 0},
      {"ADPCM", riff_wave(bytes{}.append(chunk("fmt ", format_fields(2, 2, 44100, 4))).append(chunk("data", samples)).data), 16, false},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read_header(c.file);
    EXPECT_EQ(r.info.fmt_size, c.fmt_size);
    EXPECT_EQ(r.info.pcm_coding, c.pcm);
    EXPECT_EQ(r.info.sub_format, c.sub_format);
    EXPECT_EQ(r.info.channels, 2);
    EXPECT_EQ(r.info.sample_rate, 44100);
    EXPECT_EQ(r.info.data_size, samples.size());
    // Equality proves both sides: no sample was consumed, and no header byte was left unread.
    EXPECT_EQ(r.rest, samples);
    // The RIFF size leaves out the 8 bytes of the tag and of the size field itself.
    EXPECT_EQ(r.info.riff_size, static_cast<int32_t>(c.file.size() - 8));
  }
}

TEST(HeaderReader, ExtensibleCodingIsReportedAsRead) {
  const read_result r = read_header(riff_wave(bytes{}.append(extensible_fmt(1)).append(chunk("data", samples)).data));
  // The cast compares 16 unsigned bits, so the field's own signedness does not matter. The tag
  // must stay 0xFFFE and not become the sub-format 1.
  EXPECT_EQ(static_cast<uint16_t>(r.info.format_tag), 0xFFFE);
}

TEST(DerivedLengths, ComeFromTheUnsignedSizeAndSurviveZeroDivisors) {
  struct length_case {
    const char* what;
    uint32_t data_size;
    int bits, channels;
    int32_t byte_rate;
    int64_t samples;
    float duration;
  };
  // 2^28 bytes are 2^31 bits, one more than an int32 holds. 0xFFFFFFFF bytes must give 1073741823
  // samples and not a result of reading the size as −1. With bits or channels at 0 the samples are
  // 0 but the duration stays 1000 / 16000 = 0.0625; with byte_rate 0 it is the reverse, 500
  // samples and no duration.
  const length_case cases[] = {
      {"one second mono", 44100, 16, 1, 44100, 22050, 1.0f},
      {"2^28 bytes", 1u << 28, 16, 2, 176400, (1 << 28) / 4, static_cast<float>((1 << 28) / 176400.0)},
      {"over 2 GiB", 0xFFFFFFFFu, 16, 2, 176400, 0xFFFFFFFFu / 4, static_cast<float>(0xFFFFFFFFu / 176400.0)},
      {"bits 0 (MPEG in WAV)", 1000, 0, 2, 16000, 0, 1000 / 16000.0f},
      {"channels 0", 1000, 16, 0, 16000, 0, 1000 / 16000.0f},
      {"byte_rate 0", 1000, 16, 1, 0, 500, 0.0f},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The braces zero the structure, so the results depend only on the four fields set below.
    tavori::wav_info info{};
    info.data_size = c.data_size;
    info.bits = static_cast<int16_t>(c.bits);
    info.channels = static_cast<int16_t>(c.channels);
    info.byte_rate = c.byte_rate;
    tavori::derive_lengths(info, info.data_size);
    EXPECT_EQ(info.samples, c.samples);
    EXPECT_FLOAT_EQ(info.duration, c.duration);
  }
}

// The reader says what it found, in values: the fault, and the chunk or size it concerns.
TEST(HeaderReader, BrokenFilesAreReportedWithWhatIsWrong) {
  using fault = tavori::wav_header_error::fault;
  const byte_string canonical = riff_wave(bytes{}.append(fmt()).append(chunk("data", samples)).data);
  // id is expected only for a foreign form or a chunk past the end, and format_size only for a
  // short format. The other cases expect an empty id and 0, so a stray value is caught too.
  const struct {
    const char* what;
    byte_string file;
    fault found;
    std::string id;
    uint32_t format_size;
  } cases[] = {
      {"empty", {}, fault::empty_file, "", 0},
      {"RIFX", bytes{}.text("RIFX").append(byte_string(canonical.begin() + 4, canonical.end())).data,
       fault::big_endian_riff, "", 0},
      {"a form of unprintable bytes", bytes{}.text("RIFF").u32(4).text("AV\x01\xff").data, fault::other_riff_form, "AV??", 0},
      {"a short format chunk", riff_wave(chunk("fmt ", byte_string(14, 1))), fault::short_format, "", 14},
      {"a chunk past the end", riff_wave(bytes{}.append(fmt()).text("LIST").u32(5000).zeros(10).data),
       fault::chunk_past_end, "LIST", 0},
      {"no data chunk", riff_wave(fmt()), fault::no_data_chunk, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    byte_string copy = c.file;
    // fmemopen may refuse a size of zero, so the empty file is read from /dev/null instead.
    std::FILE* file = copy.empty() ? std::fopen("/dev/null", "rb") : fmemopen(copy.data(), copy.size(), "rb");
    ASSERT_NE(file, nullptr);
    try {
      tavori::read_wav_header(file);
      // ADD_FAILURE records the fault without leaving the function, so the stream is still closed
      // below.
      ADD_FAILURE() << "read without a fault";
    } catch (const tavori::wav_header_error& error) {
      EXPECT_EQ(error.found, c.found);
      EXPECT_EQ(std::string(error.id), c.id);
      EXPECT_EQ(error.format_size, c.format_size);
    }
    std::fclose(file);
  }
}

// Broken files go through the real program: the fixed message on standard output, and on
// standard error what is wrong with the file.
TEST(HeaderReader, BrokenFilesAreIllegalAndSayWhy) {
  const byte_string canonical = riff_wave(bytes{}.append(fmt()).append(chunk("data", samples)).data);
  const std::string inside_header = "the file ends inside its header";
  const std::string no_data = "the file has no data chunk";
  const std::string fmt_past_end = "its \"fmt \" chunk runs past the end of the file";
  const std::string list_past_end = "its \"LIST\" chunk runs past the end of the file";
  struct broken_case {
    std::string what;
    byte_string file;
    std::string reason;
  };
  // 0x7FFFFFFF is odd, so adding a pad byte to it would pass the int32 range; it must still be
  // reported as running past the end. The odd chunk at the very end lacks its pad byte, which must
  // not count as running past the end: only the data chunk is missing.
  std::vector<broken_case> cases = {
      {"empty file", {}, "an empty file"},
      {"text", bytes{}.text("ID3 this is an MP3 file").data, "not a RIFF WAVE file"},
      {"no data chunk", riff_wave(fmt()), no_data},
      {"DATA in capitals", riff_wave(bytes{}.append(fmt()).append(chunk("DATA", samples)).data), no_data},
      {"RIFX", bytes{}.text("RIFX").append(byte_string(canonical.begin() + 4, canonical.end())).data,
       "a big-endian RIFX file; only RIFF WAVE files are read"},
      {"not WAVE", bytes{}.append(byte_string(canonical.begin(), canonical.begin() + 8)).text("AVI ")
                       .append(byte_string(canonical.begin() + 12, canonical.end())).data,
       "a RIFF file of form \"AVI \", not WAVE"},
      {"fmt_size below 16", riff_wave(bytes{}.append(chunk("fmt ", byte_string(14, 1))).append(chunk("data", samples)).data),
       "a format chunk of 14 bytes; it needs at least 16"},
      {"data before fmt", riff_wave(bytes{}.append(chunk("data", samples)).append(fmt()).data),
       "no format chunk before its data chunk"},
      {"chunk longer than the file", riff_wave(bytes{}.append(fmt()).text("LIST").u32(5000).zeros(10).data), list_past_end},
      {"fmt_size 0x7FFFFFFF", riff_wave(bytes{}.text("fmt ").u32(0x7FFFFFFF).append(format_fields(1, 2, 44100, 16)).data),
       fmt_past_end},
      {"odd chunk at the very end", riff_wave(bytes{}.append(fmt()).append(chunk("LIST", byte_string(3, 1), false)).data),
       no_data},
  };
  // Cut inside every field up to the first sample: the RIFF header (bytes 0-11), the
  // format chunk's header (12-19) and fields (20-35), and the data chunk's header (36-43).
  for (size_t cut = 1; cut < 44; ++cut) {
    // At 12 and 36 the cut falls between chunks, so the file is well formed but has no data. From
    // 20 to 35 the format chunk's header promises 16 bytes that are not there. Elsewhere a header
    // field itself is cut.
    const std::string reason = cut == 12 || cut == 36 ? no_data : cut >= 20 && cut < 36 ? fmt_past_end : inside_header;
    cases.push_back({"cut at byte " + std::to_string(cut), byte_string(canonical.begin(), canonical.begin() + static_cast<long>(cut)),
                     reason});
  }
  const byte_string with_list = riff_wave(bytes{}.append(fmt()).append(chunk("LIST", byte_string(30, 1))).append(chunk("data", samples)).data);
  // The LIST payload starts at byte 44, after 12 + 24 + 8 bytes, so a cut at 50 leaves 6 of its 30
  // bytes.
  cases.push_back({"cut inside a skipped payload", byte_string(with_list.begin(), with_list.begin() + 50), list_past_end});

  test_support::scratch_dir dir;
  for (const broken_case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "broken.wav", c.file);
    const run_result r = run_tavori({(dir / "broken.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Illegal .WAV file **\n");
    // The whole of standard error is compared, so any extra line from the program fails the case.
    EXPECT_EQ(r.err, "tavori: " + (dir / "broken.wav").string() + ": " + c.reason + "\n");
  }
}

}  // namespace
