// The WAV family for the option mode: RIFF WAVE (PCM 8/16/24/32-bit, IEEE float 32/64,
// WAVE_FORMAT_EXTENSIBLE), its big-endian form RIFX, RF64 and Sony Wave64, read from the
// first bytes of a file or pipe, and their headers written, sizes known or not. The samples
// between go through decode_samples and encode_samples. The classic mode keeps its own
// header code (wav.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavori {

enum class wav_container { wav, rifx, rf64, w64 };

enum class sample_coding { pcm, ieee_float };

struct sample_format {
  sample_coding coding = sample_coding::pcm;
  int bits = 16;  // the stored width: 8, 16, 24 or 32 for PCM, 32 or 64 for float
  int bytes() const { return bits / 8; }
  bool operator==(const sample_format&) const = default;
};

inline constexpr int max_family_channels = 64;
// The rates read and written: a 32-bit field, of which the top half is no sound ever made.
inline constexpr int64_t max_family_rate = 0x7FFFFFFF;

struct sound_description {
  wav_container container = wav_container::wav;
  bool extensible = false;  // the format chunk is WAVE_FORMAT_EXTENSIBLE
  sample_format format;
  int valid_bits = 16;  // of extensible PCM; the stored width otherwise
  int channels = 1;
  int64_t rate = 0;
  uint32_t channel_mask = 0;  // as the file states it; 0 when it states none
  bool length_known = true;   // false for a stream whose sizes are markers
  uint64_t data_bytes = 0;    // the data chunk's stated size, when length_known
  // LIST INFO entries before the data, by their keys ("INAM"); written into WAV and RF64.
  std::vector<std::pair<std::string, std::string>> tags;
  int frame_bytes() const { return channels * format.bytes(); }
};

// What is wrong with a header, in plain words ("a rate of 0 Hz"); the caller names the file.
struct family_header_error : std::runtime_error {
  using std::runtime_error::runtime_error;
  int error = 0;  // the errno of a failed read, or 0
};

// Reads from the first byte of `file` to the first sample, and leaves it there. The family
// member is told by its first bytes alone. Throws family_header_error.
sound_description read_family_header(std::FILE* file);

// The same, the first `got` bytes (up to 12) already read from `file` by the caller.
sound_description read_family_header(std::FILE* file, const unsigned char* start, size_t got);

// The tag an INFO key carries between formats ("INAM" is "title", coded_formats.h), or
// nullptr for one that is not carried; and the key a carried tag is written as.
const char* info_tag_name(const std::string& id);
const char* info_id_of(const std::string& tag);

// The name a container goes by in reports: "WAV", "RIFX", "RF64", "W64".
const char* container_name(wav_container container);
// "16-bit PCM", "32-bit float".
std::string format_name(const sample_format& format);
// The mask of the speakers of 1 to 8 channels as Windows lays them out; 0 for more.
uint32_t default_channel_mask(int channels);
// Speaker names of a mask, "FL FR FC LFE".
std::string speaker_names(uint32_t mask);

// The most sample bytes a WAV file's 32-bit sizes can hold after a header of `header_bytes`.
bool fits_in_riff(uint64_t data_bytes, size_t header_bytes);

// The header of `description` (its container, format, channels, rate, mask), for
// `data_bytes` of samples, or with unknown sizes when `length_known` is false: 0xFFFFFFFF in
// a WAV's two sizes, as writers into pipes leave them; all ones in W64's and RF64's. A
// container of rifx is written as wav. The header's length depends on the description
// alone, never on the sizes, so a known length can be written over it at the end.
std::vector<unsigned char> make_family_header(const sound_description& description, bool length_known,
                                              uint64_t data_bytes);
// After the samples: the pad byte an odd-length data chunk needs (WAV, RF64), or W64's
// padding to 8 bytes.
size_t family_trailer_bytes(wav_container container, uint64_t data_bytes);

// `frames` frames of stored samples to doubles at the 16-bit scale (a full-scale 16-bit
// sample is ±32768, a float sample of 1.0 is 32768), interleaved. Exact for every format.
// Returns false at the first float sample that is not finite, leaving `out` part filled.
bool decode_samples(const unsigned char* in, size_t frames, int channels, const sample_format& format,
                    bool big_endian, double* out);
// The same in single precision, for the resampler: exact up to 24 bits and for 32-bit float,
// rounded to nearest for 32-bit PCM and 64-bit float.
bool decode_samples(const unsigned char* in, size_t frames, int channels, const sample_format& format,
                    bool big_endian, float* out);

// The other way, little-endian: integer formats rounded half away from zero and saturated
// (returns the count saturated), float formats never clipped. With `dither`, the integer
// output gets TPDF noise of ±1 of its least significant bit before rounding, a function of
// (first_frame + frame, channel) alone, so that any chunking and any run give the same bytes.
int64_t encode_samples(const double* in, size_t frames, int channels, const sample_format& format, bool dither,
                       int64_t first_frame, unsigned char* out);
int64_t encode_samples(const float* in, size_t frames, int channels, const sample_format& format, bool dither,
                       int64_t first_frame, unsigned char* out);

// The dither of one sample: in (−1, 1), triangular, the same for the same frame and channel.
double tpdf_dither(int64_t frame, int channel);

}  // namespace tavori
