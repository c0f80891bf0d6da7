// WAV file handling: reading the input header, the details report, the output header.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tavori {

struct wav_info {
  int32_t riff_size;
  int32_t fmt_size;
  int32_t sample_rate;
  int32_t byte_rate;
  uint32_t data_size;
  int16_t format_tag;
  int16_t channels;
  int16_t block_align;
  int16_t bits;
  // Plain PCM: format_tag 1, or WAVE_FORMAT_EXTENSIBLE whose sub-format is PCM.
  bool pcm_coding;
  int64_t samples;  // per channel
  float duration;   // seconds
};

// Reads from the file's first byte up to the first sample of the "data" chunk and leaves
// the file there. An unreadable or malformed header ends the run (illegal_wav).
wav_info read_wav_header(std::FILE* file);
[[noreturn]] void illegal_wav(std::FILE* file);

// Fills samples and duration from the header fields.
void derive_lengths(wav_info& info);

void print_wav_details(const char* name, const wav_info& info);

inline constexpr int wav_header_bytes = 44;
void make_wav_header(unsigned char (&header)[wav_header_bytes], int channels, int32_t out_rate,
                     uint32_t data_length);
// Writes the 44-byte header of a 16-bit PCM file in one write; false if the write failed.
bool write_wav_header(std::FILE* file, int channels, int32_t out_rate, uint32_t data_length);

}  // namespace tavori
