#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "driver.h"
#include "fatal.h"
#include "program_options.h"

namespace tavori {
namespace {

constexpr int default_taps = 256;
constexpr uint64_t wav_size_limit = 0xFFFFFFFF;  // both lengths of a WAV header are 32-bit

// Larger than stdio's own, to cut the number of system calls.
char in_buffer[1 << 16];
char out_buffer[1 << 16];

// The standard decimal conversion: leading blanks, a sign, digits up to the first
// non-digit ("44k" is 44), 0 without digits; out-of-range text saturates.
long read_decimal(const char* text) {
  return std::strtol(text, nullptr, 10);
}

bool is_regular(std::FILE* file) {
  struct stat status {};
  return ::fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

// The frames that are really there: a truncated recording, or one whose sizes a streaming
// writer left at 0xFFFFFFFF (ffmpeg writing to a pipe), holds fewer than the header says.
// A pipe cannot be measured in advance; its announced size stands.
int64_t frames_to_convert(std::FILE* in, const struct stat& in_status, const wav_info& info) {
  uint64_t data_bytes = info.data_size;
  const off_t position = ftello(in);
  if (S_ISREG(in_status.st_mode) && position >= 0) {
    const uint64_t present = in_status.st_size > position ? static_cast<uint64_t>(in_status.st_size - position) : 0;
    if (present < data_bytes) data_bytes = present;
  }
  return static_cast<int64_t>(data_bytes / static_cast<uint64_t>(info.channels * 2));
}

// Equal names, or another name of the input file (a link, another spelling of the path):
// opening it for writing would empty the input.
bool same_file(const struct stat& in_status, const char* in_name, const char* out_name) {
  if (std::strcmp(in_name, out_name) == 0) return true;
  struct stat out_status {};
  if (::stat(out_name, &out_status) != 0) return false;
  return in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino;
}

}  // namespace

void run_tavori(int argc, char** argv) {
  if (answer_program_option(argc, argv)) end_run(0);
  if (argc == 1 || argc == 3) fail(message::usage, argv[0]);

  const char* in_name = argv[1];
  std::FILE* in = std::fopen(in_name, "rb");
  if (in == nullptr) fail(message::cant_open, in_name);
  hold_file(in);
  std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
  struct stat in_status {};
  if (::fstat(fileno(in), &in_status) != 0 || S_ISDIR(in_status.st_mode)) fail(message::cant_open, in_name);

  wav_info info = read_wav_header(in);
  derive_lengths(info);
  if (argc == 2) {
    print_wav_details(in_name, info);
    end_run(0);
  }

  // Every refusal comes before the output file is opened, so a refused run leaves an
  // existing file as it was.
  const char* out_name = argv[2];
  if (!info.pcm_coding) fail(message::not_pcm);
  if (info.bits != 16) fail(message::not_16_bit);
  if (info.channels != 1 && info.channels != 2) fail(message::bad_channels, info.channels);
  long n_tap = default_taps;
  if (argc > 4) {
    n_tap = read_decimal(argv[4]);
    if (n_tap < 2 || n_tap > max_taps) fail(message::illegal_tap_size);
  }
  const rate_factors factors = plan_factors(read_decimal(argv[3]), info.sample_rate);
  info.samples = frames_to_convert(in, in_status, info);
  const conversion_plan plan = plan_blocks(factors, static_cast<int>(n_tap), info.samples);
  const auto data_length = static_cast<uint64_t>(output_frames(plan)) * static_cast<uint64_t>(info.channels) * 2;
  if (data_length + 36 > wav_size_limit) fail(message::output_too_large);
  if (same_file(in_status, in_name, out_name)) fail(message::illegal_filename);

  std::FILE* out = std::fopen(out_name, "wb");
  if (out == nullptr) fail(message::cant_open, out_name);
  hold_file(out);
  std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
  watch_unfinished_output(out_name, is_regular(out));
  run_conversion({in, out, in_name, out_name}, info, static_cast<int>(n_tap), plan);
}

}  // namespace tavori
