#include <cstring>

#include "fatal.h"
#include "wav.h"

namespace tavori {
namespace {

uint16_t read_u16le(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t read_u32le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

[[noreturn]] void illegal_wav() {
  fail(message::illegal_wav);
}

void read_exactly(std::FILE* file, unsigned char* bytes, size_t count) {
  if (std::fread(bytes, 1, count, file) != count) illegal_wav();
}

// Reads and drops the bytes, so that pipes work and a payload running past the end of the
// file is noticed (a seek past the end would succeed).
void skip_exactly(std::FILE* file, uint64_t count) {
  unsigned char scratch[4096];
  while (count > 0) {
    const size_t step = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
    read_exactly(file, scratch, step);
    count -= step;
  }
}

// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE for plain PCM:
// 00000001-0000-0010-8000-00aa00389b71, as stored in the file.
constexpr unsigned char pcm_sub_format[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint16_t format_pcm = 1;
constexpr uint16_t format_extensible = 0xFFFE;

}  // namespace

wav_info read_wav_header(std::FILE* file) {
  wav_info info{};
  unsigned char riff[12];
  read_exactly(file, riff, sizeof riff);
  // RIFX (big-endian) and RIFF forms other than WAVE would be read as garbage.
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) illegal_wav();
  info.riff_size = static_cast<int32_t>(read_u32le(riff + 4));

  bool have_format = false;
  for (;;) {
    unsigned char chunk[8];
    read_exactly(file, chunk, sizeof chunk);
    const uint32_t length = read_u32le(chunk + 4);
    uint64_t unread = length;

    if (std::memcmp(chunk, "data", 4) == 0) {
      // The samples follow; there is no format to read them by without "fmt ".
      if (!have_format) illegal_wav();
      info.data_size = length;
      return info;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) illegal_wav();
      unsigned char format[40];
      const size_t format_read = length >= 40 ? 40 : 16;
      read_exactly(file, format, format_read);
      unread -= format_read;
      info.fmt_size = static_cast<int32_t>(length);
      info.format_tag = static_cast<int16_t>(read_u16le(format));
      info.channels = static_cast<int16_t>(read_u16le(format + 2));
      info.sample_rate = static_cast<int32_t>(read_u32le(format + 4));
      info.byte_rate = static_cast<int32_t>(read_u32le(format + 8));
      info.block_align = static_cast<int16_t>(read_u16le(format + 12));
      info.bits = static_cast<int16_t>(read_u16le(format + 14));
      const uint16_t tag = read_u16le(format);
      info.pcm_coding = tag == format_pcm || (tag == format_extensible && format_read == 40 &&
                                              std::memcmp(format + 24, pcm_sub_format, 16) == 0);
      have_format = true;
    }

    skip_exactly(file, unread);
    // An odd-length chunk is followed by a pad byte. Some writers omit it; no chunk id
    // starts with a zero byte, so a non-zero byte here begins the next id.
    if (length % 2 != 0) {
      const int pad = std::fgetc(file);
      if (pad == EOF) illegal_wav();
      if (pad != 0) std::ungetc(pad, file);
    }
  }
}

bool is_streaming_size(uint32_t data_size) {
  return data_size == 0xFFFFFFFF || data_size == 0x7FFFF000;
}

void derive_lengths(wav_info& info, uint64_t data_bytes) {
  // Unsigned and 64-bit: sizes from 2^28 bytes on overflow 32 bits once multiplied by 8, and
  // compressed files (MPEG in WAV) carry bits 0, which must not stop the report.
  const uint64_t bits = static_cast<uint16_t>(info.bits);
  const uint64_t channels = static_cast<uint16_t>(info.channels);
  const uint64_t byte_rate = static_cast<uint32_t>(info.byte_rate);
  const uint64_t data_bits = data_bytes * 8;
  info.samples = bits == 0 || channels == 0 ? 0 : static_cast<int64_t>(data_bits / bits / channels);
  info.duration = byte_rate == 0 ? 0.0f
                                 : static_cast<float>(static_cast<double>(data_bytes) /
                                                      static_cast<double>(byte_rate));
}

}  // namespace tavori
