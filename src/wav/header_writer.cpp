// The 44-byte header of the output file.
#include <cstring>

#include "wav.h"

namespace tavori {
namespace {

void put_u16le(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32le(unsigned char* p, uint32_t value) {
  // put_u16le() keeps only the low 16 bits, so the whole value can be passed for the lower half.
  put_u16le(p, value);
  put_u16le(p + 2, value >> 16);
}

}  // namespace

void make_wav_header(unsigned char (&header)[wav_header_bytes], int channels, int32_t out_rate,
                     uint32_t data_length) {
  const auto frame_bytes = static_cast<uint32_t>(channels * 2);
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 1000 data bytes give 1036. The unknown marker
  // is passed through because adding 36 would wrap it to 35. Other lengths must satisfy
  // fits_in_wav(), or the sum wraps too.
  put_u32le(header + 4, data_length == unknown_wav_length ? unknown_wav_length : data_length + 36);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put_u32le(header + 16, 16);
  put_u16le(header + 20, 1);
  put_u16le(header + 22, static_cast<uint32_t>(channels));
  put_u32le(header + 24, static_cast<uint32_t>(out_rate));
  // Stereo at 44100 Hz has 4-byte frames, giving 176400 bytes a second.
  put_u32le(header + 28, static_cast<uint32_t>(out_rate) * frame_bytes);
  put_u16le(header + 32, frame_bytes);
  put_u16le(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put_u32le(header + 40, data_length);
}

}  // namespace tavori
