// Shared by the tests: the nine conversions, WAV files built byte by byte, the progress
// text the program prints, a scratch folder, and the real executable run with its
// standard output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

using byte_string = std::vector<unsigned char>;

// The nine conversions, each as its two rates, the Freq. argument, the factors and the
// block sizes the program reports. The tests and the kernel benchmark walk this table.
struct rate_pair {
  uint32_t in_rate;
  long target;
  uint32_t out_rate;
  int n_up, n_down;
  int block_in, block_out;
};
inline constexpr rate_pair rate_pairs[] = {
    {11025, 11, 11025, 1, 1, 128, 128}, {22050, 11, 11025, 1, 2, 256, 128}, {44100, 11, 11025, 1, 4, 512, 128},
    {11025, 22, 22050, 2, 1, 256, 512}, {22050, 22, 22050, 1, 1, 128, 128}, {44100, 22, 22050, 1, 2, 256, 128},
    {11025, 44, 44100, 4, 1, 128, 512}, {22050, 44, 44100, 2, 1, 256, 512}, {44100, 44, 44100, 1, 1, 128, 128},
};

// The different factor pairs among the nine, each once, in the table's order.
struct factor_pair {
  int n_up, n_down;
};
std::vector<factor_pair> factor_pairs();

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

// The 32-bit little-endian value at byte `at`, and the same field overwritten.
uint32_t u32_at(const byte_string& b, size_t at);
void set_u32(byte_string& b, size_t at, uint32_t value);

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
std::string as_text(const byte_string& b);

// What an Out_file holds before a run: whatever a run leaves in place must still be this.
extern const byte_string old_content;

// A header announcing a minute of stereo at 22050 Hz and the first `frames` frames of it:
// a run fed this through a pipe that stays open is in the middle of its conversion.
byte_string start_of_a_long_stream(size_t frames);

// The names in a folder, without its path.
std::set<std::string> names_in(const std::filesystem::path& folder);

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
// How the child runs. It starts with every signal at its default action and none blocked,
// whatever the test runner inherited, then takes these settings.
struct run_options {
  std::string stdin_bytes;              // fed through a pipe
  std::string stdin_path;               // or standard input opened on this file
  std::string stdout_path;              // standard output written to this file, not captured
  const char* argv0 = nullptr;          // argv[0], when not the program's path
  long long file_size_limit = -1;       // RLIMIT_FSIZE
  std::vector<std::string> environment;  // NAME=value, added
  std::vector<int> ignored_signals;      // set to SIG_IGN, as nohup or a shell would
  std::vector<int> closed_descriptors;   // closed before the program starts
  bool own_process_group = false;        // a job of its own, as a shell starts one
};
run_options with_stdin(std::string bytes);
run_options with_argv0(const char* argv0);
run_options with_file_size_limit(long long bytes);
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});
// A status from waitpid as a shell gives it: the exit code, or 128 + the signal.
int exit_status(int status);

// Two users besides root, neither of whom owns anything the test did not give them.
constexpr uid_t nobody = 65534;
constexpr uid_t another_user = 65533;
// setpriv's arguments that run `command` as `uid`, in the group of the same number and no other.
std::vector<std::string> as_user(uid_t uid, const std::vector<std::string>& command);

// A run left going, fed through a pipe that the test writes to and closes when it likes;
// its standard output and error go to /dev/null unless stdout_path says otherwise.
struct background_run {
  int pid = -1;
  int stdin_fd = -1;
  background_run(const std::string& program, const std::vector<std::string>& args, const run_options& options = {});
  ~background_run();  // kills the child if it still runs
  background_run(const background_run&) = delete;
  background_run& operator=(const background_run&) = delete;
  void feed(const byte_string& data);
  // Waits until the child has read everything fed so far and sits waiting for more.
  void wait_until_drained();
  // Sends the signal and returns the exit status as run_result.status would give it.
  int stop_with(int signal_number);
  int wait();
};
// Waits until the reader of a pipe or FIFO has taken everything written to it so far and
// sits waiting for more.
void wait_until_drained(int pipe_fd);

run_result run_tavori(const std::vector<std::string>& args);
std::string tavori_path();
// A program that calls the program's entry once for each argument list, in one process:
// STATUS_FILE ARGS... -- ARGS... (see repeated_main.cpp).
std::string tavori_repeated_path();

// What the program prints while converting: the block sizes, then the number of each whole
// input block, each followed by a blank, then a line feed.
std::string progress_text(int block_in, int block_out, size_t blocks);
// The same for `in_frames` input frames of a conversion of the table.
std::string progress_text(const rate_pair& pair, size_t in_frames);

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
