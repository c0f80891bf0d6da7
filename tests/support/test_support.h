// Shared by the tests: WAV files built byte by byte, a scratch folder, and the real
// executable run with its standard output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

using byte_string = std::vector<unsigned char>;

// Little-endian pieces of a file, appended in order.
struct bytes {
  byte_string data;
  bytes& text(const std::string& s);
  bytes& u16(uint32_t value);
  bytes& u32(uint32_t value);
  bytes& zeros(size_t count);
  bytes& append(const byte_string& more);
  bytes& samples(const std::vector<int16_t>& values);
};

// The 16 bytes of a format chunk's fields (no chunk header).
byte_string format_fields(int format_tag, int channels, uint32_t rate, int bits);
// The 40 bytes of a WAVE_FORMAT_EXTENSIBLE format chunk, stereo 16-bit, whose sub-format
// GUID is that of the given coding (1 PCM, 3 float).
byte_string extensible_format_fields(uint32_t rate, int sub_format);
// A chunk: id, length, payload, and a zero pad byte after an odd payload if `pad` is set.
byte_string chunk(const std::string& id, const byte_string& payload, bool pad = true);
// "RIFF" length "WAVE" followed by the chunks; the RIFF length counts them.
byte_string riff_wave(const byte_string& chunks);
// The canonical 44-byte header and its samples, interleaved.
byte_string canonical_wav(int channels, uint32_t rate, const std::vector<int16_t>& samples);

struct wav_samples {
  int channels = 0;
  uint32_t rate = 0;
  uint32_t riff_length = 0;
  uint32_t data_length = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};
// Parses a file as the program writes it: exactly a 44-byte header and its data.
wav_samples read_canonical_wav(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, const byte_string& data);
byte_string read_file(const std::filesystem::path& path);

struct scratch_dir {
  std::filesystem::path path;
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

struct run_result {
  int status = -1;
  std::string out;  // standard output, byte for byte
  std::string err;
};
struct run_options {
  std::string stdin_bytes;         // fed through a pipe
  const char* argv0 = nullptr;     // argv[0], when not the program's path
  long long file_size_limit = -1;  // RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail instead
};
run_options with_stdin(std::string bytes);
run_options with_argv0(const char* argv0);
run_options with_file_size_limit(long long bytes);
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});
run_result run_tavori(const std::vector<std::string>& args);
std::string tavori_path();
// The same program with the straightforward resampler, one block at a time.
std::string tavori_reference_path();

// Empty when sox reads the file without a word and soxi reports the rate, the channels and
// the frames given; otherwise what went wrong.
std::string sox_disagrees(const std::filesystem::path& path, uint32_t rate, int channels, size_t frames);

// The same of libsndfile's sndfile-info: rate, channels, frames, and no "should be" or "***".
std::string sndfile_disagrees(const std::filesystem::path& path, uint32_t rate, int channels, size_t frames);

// A sine of `amplitude` at `hz`, sampled at `rate`, starting at phase `phase`.
std::vector<int16_t> sine(size_t frames, double hz, uint32_t rate, double amplitude, double phase = 0);
// Uniform random 16-bit samples, the same for the same seed.
std::vector<int16_t> noise(size_t count, unsigned seed);
// Interleaves left and right.
std::vector<int16_t> interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right);

}  // namespace test_support
