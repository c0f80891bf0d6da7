#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conversion_run.h"
#include "driver.h"
#include "fatal.h"
#include "output_file.h"
#include "program_options.h"
#include "rate_argument.h"
#include "text_streams.h"
#include "wav.h"

namespace tavori {
namespace {

constexpr int default_taps = 256;

// Larger than stdio's own, to cut the number of system calls.
char in_buffer[1 << 16];

// The standard decimal conversion: leading blanks, a sign, digits up to the first
// non-digit ("44k" is 44), 0 without digits; out-of-range text saturates.
long read_decimal(const char* text_argument) {
  return std::strtol(text_argument, nullptr, 10);
}

bool is_standard_stream(const char* name) {
  return std::strcmp(name, "-") == 0;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "-", or another name of what descriptor 1 is (/dev/stdout, /dev/fd/1, the file the shell
// redirected it to).
bool names_standard_output(const char* name) {
  if (is_standard_stream(name)) return true;
  struct stat named {}, standard_output {};
  return ::stat(name, &named) == 0 && ::fstat(1, &standard_output) == 0 && same_inode(named, standard_output);
}

// A descriptor the caller closed would be taken by the next file opened, and the text
// meant for it would land in that file.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}

class input_file {
 public:
  explicit input_file(const char* name) {
    if (is_standard_stream(name)) {
      file_ = stdin;
    } else {
      file_ = std::fopen(name, "rb");
      owned_ = true;
    }
    if (file_ == nullptr) fail_errno(errno, name, message::cant_open, name);
    std::setvbuf(file_, in_buffer, _IOFBF, sizeof in_buffer);
    if (::fstat(fileno(file_), &status_) != 0) fail_errno(errno, name, message::cant_open, name);
    // fopen opens a folder for reading; its first read would fail.
    if (S_ISDIR(status_.st_mode)) fail_errno(EISDIR, name, message::cant_open, name);
  }
  ~input_file() {
    if (owned_ && file_ != nullptr) std::fclose(file_);
  }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  std::FILE* get() const { return file_; }
  const struct stat& status() const { return status_; }
  bool is_regular() const { return S_ISREG(status_.st_mode); }

  // The sample bytes after the header: a regular file's length is known before the run.
  uint64_t bytes_left() const {
    const off_t position = ftello(file_);
    if (position < 0 || status_.st_size <= position) return 0;
    return static_cast<uint64_t>(status_.st_size - position);
  }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  struct stat status_ {};
};

// Equal names, or another name of the input file (a link, another spelling of the path, or
// the same file as standard input or output): opening it for writing would empty the input.
bool same_file(const input_file& in, const char* in_name, const char* out_name, bool out_is_standard_output) {
  const bool by_descriptor = is_standard_stream(in_name) || is_standard_stream(out_name);
  if (!by_descriptor && std::strcmp(in_name, out_name) == 0) return true;
  struct stat out_status {};
  const int found = out_is_standard_output ? ::fstat(1, &out_status) : ::stat(out_name, &out_status);
  return found == 0 && same_inode(in.status(), out_status);
}

// The coding as the reason line names it: the tag, its common name, and for
// WAVE_FORMAT_EXTENSIBLE the coding inside.
[[noreturn]] void refuse_coding(const char* in_name, const wav_info& info) {
  const auto tag = static_cast<uint16_t>(info.format_tag);
  formatted_reason why{};
  if (tag == 0xFFFE && info.sub_format == 0) {
    why = format_reason("%s", reason::extensible_unknown_coding);
  } else if (tag == 0xFFFE) {
    const char* name = coding_name(info.sub_format);
    why = name != nullptr ? format_reason(reason::extensible_coding, unsigned{info.sub_format}, name)
                          : format_reason(reason::extensible_unnamed_coding, unsigned{info.sub_format});
  } else if (const char* name = coding_name(tag)) {
    why = format_reason(reason::named_coding, unsigned{tag}, name);
  } else {
    why = format_reason(reason::unnamed_coding, unsigned{tag});
  }
  fail_because(in_name, why.text, message::not_pcm);
}

int run(int argc, char** argv) {
  if (answer_program_option(argc, argv)) return 0;
  if (argc == 1 || argc == 3) {
    std::printf(message::usage, argv[0]);
    return 1;
  }
  const char* in_name = argv[1];
  const bool converting = argc > 2;
  const char* out_name = converting ? argv[2] : nullptr;
  // The sound goes to standard output: every word goes to standard error instead.
  const bool out_is_standard_output = converting && names_standard_output(out_name);
  if (out_is_standard_output) route_text_around_sound(1);

  input_file in(in_name);
  wav_info info = read_wav_header(in.get(), in_name);
  // A truncated regular file is reported by what it holds; a pipe is not read ahead.
  const uint64_t present = in.is_regular() ? std::min<uint64_t>(info.data_size, in.bytes_left()) : info.data_size;
  derive_lengths(info, present);
  if (!converting) {
    print_wav_details(in_name, info);
    return 0;
  }

  // Every refusal comes before the output is opened, so a refused run leaves an existing
  // file as it was.
  if (!info.pcm_coding) refuse_coding(in_name, info);
  const auto bits = static_cast<uint16_t>(info.bits);
  if (bits != 16) fail_because(in_name, format_reason(reason::sample_width, unsigned{bits}).text, message::not_16_bit);
  const auto channels = static_cast<uint16_t>(info.channels);
  if (channels != 1 && channels != 2) {
    fail_because(in_name, format_reason(reason::channel_count, unsigned{channels}).text, message::bad_channels, channels);
  }
  long n_tap = default_taps;
  if (argc > 4) {
    n_tap = read_decimal(argv[4]);
    if (n_tap < 2 || n_tap > max_taps) {
      fail_because(format_reason(reason::tap_argument, argv[4]).text, reason::tap_range, message::illegal_tap_size);
    }
  }
  const rate_factors factors = plan_factors(read_decimal(argv[3]), info.sample_rate, argv[3], in_name);

  const uint64_t frame_bytes = static_cast<uint64_t>(info.channels) * 2;
  const auto announced_frames = static_cast<int64_t>(info.data_size / frame_bytes);
  const bool streaming_size = is_streaming_size(info.data_size);
  conversion_input input{in.get(), in_name, info.channels, true, announced_frames, false, 0};
  if (in.is_regular()) {
    input.positioned_reads = true;
    input.data_offset = ftello(in.get());
    // What is really there, past the marker of a saved stream even beyond 4 GiB.
    const uint64_t bytes = streaming_size ? in.bytes_left() : present;
    input.frames = static_cast<int64_t>(bytes / frame_bytes);
  } else if (streaming_size) {
    input.length_known = false;  // a pipe, a FIFO, a device: read to its end
  }
  if (input.length_known) {
    const conversion_plan plan = plan_blocks(factors, static_cast<int>(n_tap), input.frames);
    const uint64_t bytes = static_cast<uint64_t>(output_frames(plan)) * frame_bytes;
    if (!fits_in_wav(bytes)) {
      fail_because(in_name, format_reason(reason::output_too_large, static_cast<unsigned long long>(bytes)).text,
                   message::output_too_large);
    }
  }
  if (same_file(in, in_name, out_name, out_is_standard_output)) {
    fail_because(out_name, reason::same_file, message::illegal_filename);
  }

  output_file out(out_name, out_is_standard_output);
  const conversion_outcome outcome = run_conversion(input, out, static_cast<int>(n_tap), factors, message_stream());
  out.commit();
  int status = 0;
  // The output is whole and matches its header; the input still fell short of its own.
  if (outcome.ended_early) {
    char text[sizeof run_failure::text];
    std::snprintf(text, sizeof text, message::unexpected_end, in_name);
    print_message(text);
    print_reason(in_name, reason::ended_early);
    status = 1;
  }

  // Notices for people, after all other text.
  std::fflush(message_stream());
  if (outcome.clipped > 0) print_notice(message::clipped_notice, static_cast<long long>(outcome.clipped));
  if (in.is_regular() && !streaming_size && input.frames < announced_frames) {
    print_notice(message::truncated_notice, in_name, static_cast<long long>(input.frames),
                 static_cast<long long>(announced_frames));
  }
  return status;
}

}  // namespace

int tavori_main(int argc, char** argv) {
  hold_standard_descriptors();
  install_signal_handlers();
  route_text_around_sound(0);
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const run_failure& failure) {
    print_message(failure.text);
    print_reason(failure);
  }
  finish_text();
  return status;
}

}  // namespace tavori
