// WAV file handling: reading the input header, the details report, the output header, and
// the 16-bit little-endian frames between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>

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
  // WAVE_FORMAT_EXTENSIBLE: the tag its sub-format GUID stands for; 0 when the chunk is too
  // short to hold one or the GUID is not of the standard family.
  uint16_t sub_format;
  // Plain PCM: format_tag 1, or WAVE_FORMAT_EXTENSIBLE whose sub-format is PCM.
  bool pcm_coding;
  int64_t samples;  // per channel
  float duration;   // seconds
};

// What the header reader found wrong with a file; the caller says it in its own words.
struct wav_header_error : std::exception {
  enum class fault {
    empty_file,
    not_riff_wave,
    big_endian_riff,      // "RIFX"
    other_riff_form,      // a RIFF file of another form than WAVE: `id`
    ends_inside_header,
    no_data_chunk,
    data_before_format,
    short_format,         // a format chunk of `format_size` bytes, fewer than 16
    chunk_past_end,       // the payload of chunk `id` runs past the end of the file
    read_failed,          // the read itself failed: `error` is the errno
  };
  fault found = fault::not_riff_wave;
  char id[5] = {};  // a four-character code, bytes outside printable ASCII shown as '?'
  uint32_t format_size = 0;
  int error = 0;
  const char* what() const noexcept override { return "not a readable WAV header"; }
};

// Reads from the file's first byte up to the first sample of the "data" chunk and leaves
// the file there. Throws wav_header_error for a header that cannot be read or is malformed.
wav_info read_wav_header(std::FILE* file);

// The common name of a format tag ("IEEE float" for 3), or nullptr for one without.
const char* coding_name(uint16_t format_tag);

// Writers that cannot know the length leave a marker in the data size: ffmpeg writing to a
// pipe leaves 0xFFFFFFFF (in both sizes), sox leaves 0x7FFFF000. Such a stream is read to
// its end.
bool is_streaming_size(uint32_t data_size);

// Fills samples and duration from `data_bytes`, the sample bytes the file holds: the data
// size, or fewer when the file ends early.
void derive_lengths(wav_info& info, uint64_t data_bytes);

void print_wav_details(const char* name, const wav_info& info);

inline constexpr int wav_header_bytes = 44;
// Both lengths of the header are 32-bit: a file of more sample bytes cannot say its size.
constexpr bool fits_in_wav(uint64_t data_bytes) {
  return data_bytes + 36 <= 0xFFFFFFFF;
}
// The size that stands in both length fields of a stream of unknown length.
inline constexpr uint32_t unknown_wav_length = 0xFFFFFFFF;
// The header of a 16-bit PCM file; a data length of unknown_wav_length marks both sizes
// unknown.
void make_wav_header(unsigned char (&header)[wav_header_bytes], int channels, int32_t out_rate,
                     uint32_t data_length);

// Turns samples read as the file stores them into numbers, where they lie.
void samples_from_file_bytes(int16_t* samples, size_t count);
// Reads up to `frames` frames of 16-bit samples, interleaved; returns the whole frames read.
size_t read_frames(std::FILE* file, int16_t* samples, size_t frames, int channels);
// The samples as the file stores them (little-endian): the samples themselves on a
// little-endian machine, otherwise `scratch` (2 bytes a sample) filled with them.
const unsigned char* frames_as_file_bytes(const int16_t* samples, size_t count, unsigned char* scratch);

}  // namespace tavori
