// The input header, read in one walk over its chunks up to the first sample.
#include <cerrno>
#include <cstdio>
#include <cstring>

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

using fault = wav_header_error::fault;

// A four-character code as the errors show it: bytes outside printable ASCII as '?'.
wav_header_error error_with_id(fault found, const void* id) {
  wav_header_error error;
  error.found = found;
  const auto* bytes = static_cast<const unsigned char*>(id);
  for (int i = 0; i < 4; ++i) error.id[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
  return error;
}

[[noreturn]] void refuse(fault found) {
  wav_header_error error;
  error.found = found;
  throw error;
}

// The header's bytes in order.
class header_source {
 public:
  explicit header_source(std::FILE* file) : file_(file) {}

  // Up to `count` bytes; fewer only at the end of the file. A read error is the system's.
  size_t read_some(unsigned char* bytes, size_t count) const {
    const size_t got = std::fread(bytes, 1, count, file_);
    if (got < count && std::ferror(file_)) read_failed();
    return got;
  }

  void read_exactly(unsigned char* bytes, size_t count, const char* chunk_id) const {
    if (read_some(bytes, count) != count) throw error_with_id(fault::chunk_past_end, chunk_id);
  }

  // Reads and drops the bytes, so that pipes work and a payload running past the end of the
  // file is noticed (a seek past the end would succeed).
  void skip_exactly(uint64_t count, const char* chunk_id) const {
    unsigned char scratch[4096];
    while (count > 0) {
      const size_t step = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
      read_exactly(scratch, step, chunk_id);
      count -= step;
    }
  }

  // An odd-length chunk is followed by a pad byte. Some writers omit it; no chunk id
  // starts with a zero byte, so a non-zero byte here begins the next id.
  void skip_pad_byte() const {
    const int pad = std::fgetc(file_);
    if (pad == EOF) {
      if (std::ferror(file_)) read_failed();
      refuse(fault::no_data_chunk);
    }
    if (pad != 0) std::ungetc(pad, file_);
  }

 private:
  [[noreturn]] static void read_failed() {
    wav_header_error error;
    error.found = fault::read_failed;
    error.error = errno;
    throw error;
  }

  std::FILE* file_;
};

// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE is the coding's tag in its first two bytes
// followed by these fourteen: 0000xxxx-0000-0010-8000-00aa00389b71, as stored in the file.
constexpr unsigned char sub_format_suffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint16_t format_pcm = 1;
constexpr uint16_t format_extensible = 0xFFFE;

// The RIFF header: "RIFF", the size, "WAVE". What else a file starts with says what it is.
void read_riff_header(const header_source& source, unsigned char (&riff)[12]) {
  const size_t got = source.read_some(riff, sizeof riff);
  if (got == 0) refuse(fault::empty_file);
  const size_t magic = got < 4 ? got : 4;
  if (got >= 4 && std::memcmp(riff, "RIFX", 4) == 0) refuse(fault::big_endian_riff);
  if (std::memcmp(riff, "RIFF", magic) != 0) refuse(fault::not_riff_wave);
  const size_t form = got > 8 ? got - 8 : 0;
  if (std::memcmp(riff + 8, "WAVE", form) != 0) {
    if (form < 4) refuse(fault::not_riff_wave);
    throw error_with_id(fault::other_riff_form, riff + 8);
  }
  if (got < sizeof riff) refuse(fault::ends_inside_header);
}

}  // namespace

wav_info read_wav_header(std::FILE* file) {
  const header_source source(file);
  wav_info info{};
  unsigned char riff[12];
  read_riff_header(source, riff);
  info.riff_size = static_cast<int32_t>(read_u32le(riff + 4));

  bool have_format = false;
  for (;;) {
    unsigned char chunk[8];
    const size_t got = source.read_some(chunk, sizeof chunk);
    if (got == 0) refuse(fault::no_data_chunk);
    if (got < sizeof chunk) refuse(fault::ends_inside_header);
    const char* id = reinterpret_cast<const char*>(chunk);
    const uint32_t length = read_u32le(chunk + 4);
    uint64_t unread = length;

    if (std::memcmp(chunk, "data", 4) == 0) {
      // The samples follow; there is no format to read them by without "fmt ".
      if (!have_format) refuse(fault::data_before_format);
      info.data_size = length;
      return info;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) {
        wav_header_error error;
        error.found = fault::short_format;
        error.format_size = length;
        throw error;
      }
      unsigned char format[40];
      const size_t format_read = length >= 40 ? 40 : 16;
      source.read_exactly(format, format_read, id);
      unread -= format_read;
      info.fmt_size = static_cast<int32_t>(length);
      info.format_tag = static_cast<int16_t>(read_u16le(format));
      info.channels = static_cast<int16_t>(read_u16le(format + 2));
      info.sample_rate = static_cast<int32_t>(read_u32le(format + 4));
      info.byte_rate = static_cast<int32_t>(read_u32le(format + 8));
      info.block_align = static_cast<int16_t>(read_u16le(format + 12));
      info.bits = static_cast<int16_t>(read_u16le(format + 14));
      const uint16_t tag = read_u16le(format);
      // A GUID of another family (some ambisonic and vendor codings) names no tag.
      if (tag == format_extensible && format_read == 40 && std::memcmp(format + 26, sub_format_suffix, 14) == 0) {
        info.sub_format = read_u16le(format + 24);
      }
      info.pcm_coding = tag == format_pcm || (tag == format_extensible && info.sub_format == format_pcm);
      have_format = true;
    }

    source.skip_exactly(unread, id);
    if (length % 2 != 0) source.skip_pad_byte();
  }
}

const char* coding_name(uint16_t format_tag) {
  switch (format_tag) {
    case 0x0001: return "PCM";
    case 0x0002: return "ADPCM";
    case 0x0003: return "IEEE float";
    case 0x0006: return "A-law";
    case 0x0007: return "mu-law";
    case 0x0011: return "IMA ADPCM";
    case 0x0031: return "GSM 6.10";
    case 0x0050: return "MPEG";
    case 0x0055: return "MPEG layer 3";
    case 0xFFFE: return "extensible";
    default: return nullptr;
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
