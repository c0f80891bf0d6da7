// The command line from its arguments to its exit status, and the same conversion for
// callers in code: the checks in their order, the input, the output file and the run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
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
constexpr int max_threads = 256;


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

// Descriptors 0, 1 and 2 as the caller left them.
struct standard_descriptors {
  bool closed[3] = {false, false, false};
};

// A descriptor the caller closed would be taken by the next file opened, and the text
// meant for it would land in that file. /dev/null stands in; it is no output for the sound.
standard_descriptors hold_standard_descriptors() {
  standard_descriptors held;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      held.closed[fd] = true;
      ::open("/dev/null", O_RDWR);
    }
  }
  return held;
}

// "-", or another name of what descriptor 1 is (/dev/stdout, /dev/fd/1, the file the shell
// redirected it to).
bool names_standard_output(const char* name, const standard_descriptors& held) {
  if (is_standard_stream(name) || named_descriptor(name) == 1) return true;
  if (held.closed[1]) return false;
  struct stat named {}, standard_output {};
  return ::stat(name, &named) == 0 && ::fstat(1, &standard_output) == 0 && same_inode(named, standard_output);
}

// Another name of what descriptor 2 is (/dev/stderr, /dev/fd/2, the pipe it is): then the
// notices, meant for standard error, would land in the sound.
bool names_standard_error(const char* name, const standard_descriptors& held) {
  if (named_descriptor(name) == 2) return true;
  if (held.closed[2]) return false;
  struct stat named {}, standard_error {};
  return ::stat(name, &named) == 0 && ::fstat(2, &standard_error) == 0 && same_inode(named, standard_error);
}

// The descriptor that a name of Out_file or In_file stands for, when the caller closed it:
// then only /dev/null is there, and it is neither the sound's source nor its destination.
int closed_descriptor_named(const char* name, int standard_fd, const standard_descriptors& held) {
  const int fd = is_standard_stream(name) ? standard_fd : named_descriptor(name);
  return fd >= 0 && fd <= 2 && held.closed[fd] ? fd : -1;
}

class input_file {
 public:
  explicit input_file(const char* name) : buffer_(std::make_unique<char[]>(buffer_bytes)) {
    if (is_standard_stream(name)) {
      file_ = stdin;
    } else {
      file_ = std::fopen(name, "rb");
      owned_ = true;
    }
    if (file_ == nullptr) fail_errno(errno, name, message::cant_open, name);
    std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_bytes);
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
  // Larger than stdio's own, to cut the number of system calls.
  static constexpr size_t buffer_bytes = 1 << 16;
  std::unique_ptr<char[]> buffer_;
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  struct stat status_ {};
};

// Equal names, or another name of the input file (a link, another spelling of the path, or
// the same file as standard input or output): opening it for writing would empty the input.
// Only a regular file can be emptied so: a socket that is both standard input and output
// (inetd) is a fine pair.
bool same_file(const input_file& in, const char* in_name, const char* out_name, bool out_is_standard_output) {
  const bool by_descriptor = is_standard_stream(in_name) || is_standard_stream(out_name);
  if (!by_descriptor && std::strcmp(in_name, out_name) == 0) return true;
  struct stat out_status {};
  const int descriptor = out_is_standard_output ? 1 : named_descriptor(out_name);
  const int found = descriptor >= 0 ? ::fstat(descriptor, &out_status) : ::stat(out_name, &out_status);
  return found == 0 && S_ISREG(out_status.st_mode) && in.is_regular() && same_inode(in.status(), out_status);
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

// TAVORI_THREADS, when it is a whole number from 1 up; otherwise 0, every processor.
int threads_from_environment() {
  const char* setting = std::getenv("TAVORI_THREADS");
  if (setting == nullptr || *setting == '\0') return 0;
  long value = 0;
  for (const char* p = setting; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = std::min<long>(value * 10 + (*p - '0'), max_threads);
  }
  return static_cast<int>(value);
}

// What a conversion needs besides its two names.
struct conversion_request {
  long target;              // Freq., in kHz
  const char* target_text;  // Freq. as given, for the reason line
  bool n_tap_given;
  const char* n_tap_text;
  long n_tap;           // when given as a number rather than text
  bool out_is_standard_output;
  bool output_closed;  // Out_file names a descriptor the caller closed
  output_options output;
  conversion_settings settings;
};

struct conversion_report {
  conversion_outcome outcome;
  int64_t frames = 0;      // output frames
  bool truncated = false;  // a regular file shorter than its header says
  int64_t frames_present = 0;
  int64_t frames_announced = 0;
};

// The checks a conversion must pass, in their order, then the conversion itself; the input
// file is open and its header read.
conversion_report convert_opened(input_file& in, wav_info& info, const char* in_name, const char* out_name,
                                 const conversion_request& request) {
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
  if (request.n_tap_given) {
    n_tap = request.n_tap_text != nullptr ? read_decimal(request.n_tap_text) : request.n_tap;
    if (n_tap < 2 || n_tap > max_taps) {
      const std::string given = request.n_tap_text != nullptr ? request.n_tap_text : std::to_string(request.n_tap);
      fail_because(format_reason(reason::tap_argument, given.c_str()).text, reason::tap_range, message::illegal_tap_size);
    }
  }
  const rate_factors factors = plan_factors(request.target, info.sample_rate, request.target_text, in_name);

  const uint64_t frame_bytes = static_cast<uint64_t>(info.channels) * 2;
  const auto announced_frames = static_cast<int64_t>(info.data_size / frame_bytes);
  const bool streaming_size = is_streaming_size(info.data_size);
  conversion_input input{in.get(), in_name, info.channels, true, announced_frames, false, 0};
  if (in.is_regular()) {
    input.positioned_reads = true;
    input.data_offset = ftello(in.get());
    // What is really there, past the marker of a saved stream even beyond 4 GiB.
    const uint64_t present = std::min<uint64_t>(info.data_size, in.bytes_left());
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
  if (same_file(in, in_name, out_name, request.out_is_standard_output)) {
    fail_because(out_name, reason::same_file, message::illegal_filename);
  }

  // The caller closed the descriptor that Out_file names: the sound has nowhere to go.
  if (request.output_closed) fail_errno(EBADF, out_name, message::cant_write, out_name);
  output_file out(out_name, request.output);
  conversion_report report;
  report.outcome = run_conversion(input, out, static_cast<int>(n_tap), factors, request.settings);
  out.commit();
  report.frames = report.outcome.frames;
  report.truncated = in.is_regular() && !streaming_size && input.frames < announced_frames;
  report.frames_present = input.frames;
  report.frames_announced = announced_frames;
  return report;
}

int run(int argc, char** argv, const standard_descriptors& held) {
  if (answer_program_option(argc, argv)) return 0;
  if (argc == 1 || argc == 3) {
    std::printf(message::usage, argv[0]);
    return 1;
  }
  const char* in_name = argv[1];
  const bool converting = argc > 2;
  const char* out_name = converting ? argv[2] : nullptr;
  // The sound goes to standard output: every word goes to standard error instead.
  const bool out_is_standard_output = converting && names_standard_output(out_name, held);
  if (out_is_standard_output) {
    route_text_around_sound(1);
  } else if (converting && names_standard_error(out_name, held)) {
    route_text_around_sound(2);
  }

  if (closed_descriptor_named(in_name, 0, held) >= 0) fail_errno(EBADF, in_name, message::cant_open, in_name);
  input_file in(in_name);
  wav_info info = read_wav_header(in.get(), in_name);
  // A truncated regular file is reported by what it holds; a pipe is not read ahead.
  const uint64_t present = in.is_regular() ? std::min<uint64_t>(info.data_size, in.bytes_left()) : info.data_size;
  derive_lengths(info, present);
  if (!converting) {
    print_wav_details(in_name, info);
    return 0;
  }

  conversion_request request{};
  request.target = read_decimal(argv[3]);
  request.target_text = argv[3];
  request.n_tap_given = argc > 4;
  request.n_tap_text = argc > 4 ? argv[4] : nullptr;
  request.out_is_standard_output = out_is_standard_output;
  request.output = {out_is_standard_output, true};
  request.settings = {message_stream(), threads_from_environment(), nullptr};
  request.output_closed = closed_descriptor_named(out_name, 1, held) >= 0;
  const conversion_report report = convert_opened(in, info, in_name, out_name, request);
  int status = 0;
  // The output is whole and matches its header; the input still fell short of its own.
  if (report.outcome.ended_early) {
    char text[sizeof run_failure::text];
    std::snprintf(text, sizeof text, message::unexpected_end, in_name);
    print_message(text);
    print_reason(in_name, reason::ended_early);
    status = 1;
  }

  // Notices for people, after all other text, and never in the sound's stream.
  std::fflush(message_stream());
  if (report.outcome.clipped > 0) print_notice(message::clipped_notice, static_cast<long long>(report.outcome.clipped));
  if (report.truncated) {
    print_notice(message::truncated_notice, in_name, static_cast<long long>(report.frames_present),
                 static_cast<long long>(report.frames_announced));
  }
  return status;
}

}  // namespace

convert_outcome convert_file(const char* in_path, const char* out_path, int32_t out_rate,
                             const convert_options& options) {
  input_file in(in_path);
  wav_info info = read_wav_header(in.get(), in_path);
  const uint64_t present = in.is_regular() ? std::min<uint64_t>(info.data_size, in.bytes_left()) : info.data_size;
  derive_lengths(info, present);

  conversion_request request{};
  request.target = out_rate == 11025 ? 11 : out_rate == 22050 ? 22 : out_rate == 44100 ? 44 : 0;
  const std::string rate_text = std::to_string(out_rate);
  request.target_text = rate_text.c_str();
  request.n_tap_given = true;
  request.n_tap = options.n_tap;
  request.out_is_standard_output = is_standard_stream(out_path);
  request.output = {request.out_is_standard_output, false};
  request.settings = {nullptr, options.threads, options.cancel};
  const conversion_report report = convert_opened(in, info, in_path, out_path, request);
  if (report.outcome.ended_early) {
    fail_because(in_path, reason::ended_early, message::unexpected_end, in_path);
  }
  return {report.frames, report.outcome.clipped, report.truncated};
}

int tavori_main(int argc, char** argv) {
  const standard_descriptors held = hold_standard_descriptors();
  install_signal_handlers();
  route_text_around_sound(0);
  int status = 1;
  try {
    status = run(argc, argv, held);
  } catch (const run_failure& failure) {
    print_message(failure.text);
    print_reason(failure);
  } catch (const std::bad_alloc&) {
    print_message(message::out_of_memory);
    print_reason("tavori", std::strerror(ENOMEM));
  } catch (const std::exception& error) {
    print_message(message::internal_error);
    print_reason("tavori", error.what());
  }
  finish_text();
  return status;
}

}  // namespace tavori
