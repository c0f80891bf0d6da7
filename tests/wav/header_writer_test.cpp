// The 44-byte output header against bytes written out by hand.
#include <gtest/gtest.h>

#include "test_support.h"
#include "wav.h"

using namespace test_support;

namespace {

byte_string header_for(int channels, int32_t rate, uint32_t data_length) {
  unsigned char header[tavori::wav_header_bytes];
  tavori::make_wav_header(header, channels, rate, data_length);
  return byte_string(header, header + sizeof header);
}

TEST(HeaderWriter, MatchesTheCanonicalLayout) {
  struct header_case {
    const char* what;
    int channels;
    int32_t rate;
    uint32_t data_length;
    byte_string expected;
  };
  const header_case cases[] = {
      {"mono 22050 Hz, 3 blocks of 128 frames", 1, 22050, 768,
       bytes{}.text("RIFF").u32(804).text("WAVEfmt ").u32(16).u16(1).u16(1).u32(22050).u32(44100).u16(2).u16(16)
           .text("data").u32(768).data},
      {"stereo 44100 Hz", 2, 44100, 4096,
       bytes{}.text("RIFF").u32(4132).text("WAVEfmt ").u32(16).u16(1).u16(2).u32(44100).u32(176400).u16(4).u16(16)
           .text("data").u32(4096).data},
      {"only a tail of 400 frames", 1, 44100, 800,
       bytes{}.text("RIFF").u32(836).text("WAVEfmt ").u32(16).u16(1).u16(1).u32(44100).u32(88200).u16(2).u16(16)
           .text("data").u32(800).data},
      {"the largest data length", 2, 44100, 0xFFFFFFFFu - 36,
       bytes{}.text("RIFF").u32(0xFFFFFFFFu).text("WAVEfmt ").u32(16).u16(1).u16(2).u32(44100).u32(176400).u16(4).u16(16)
           .text("data").u32(0xFFFFFFFFu - 36).data},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(header_for(c.channels, c.rate, c.data_length), c.expected);
  }
}

}  // namespace
