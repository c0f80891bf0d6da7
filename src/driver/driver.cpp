// The command line from its arguments to its exit status, and the same conversion for
// callers in code (driver.h): the checks in their order, the input, the output file and the
// run. One run owns everything it touches; nothing here outlives it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "conversion_run.h"
#include "driver.h"
#include "fatal.h"
#include "input_file.h"
#include "option_mode.h"
#include "output_file.h"
#include "program_options.h"
#include "run_failures.h"
#include "standard_descriptors.h"
#include "text_streams.h"
#include "wav.h"
#include "worker_threads.h"

namespace tavori {
namespace {

constexpr int default_taps = 256;

// The standard decimal conversion: leading blanks, a sign, digits up to the first
// non-digit ("44k" is 44), 0 without digits; out-of-range text saturates.
long read_decimal(const char* text_argument) {
  return std::strtol(text_argument, nullptr, 10);
}

bool is_standard_stream(const char* name) {
  return std::strcmp(name, "-") == 0;
}

// Whether Out_file is another name of what descriptor `fd` (1 or 2) is: "-" for 1,
// /dev/stdout, /dev/fd/2 and the like, or the file or pipe the shell redirected it to. A
// closed descriptor is matched only by its names, not by the /dev/null that stands in.
bool names_descriptor(const char* name, int fd, const standard_descriptors& held) {
  if ((fd == 1 && is_standard_stream(name)) || named_descriptor(name) == fd) return true;
  if (held.closed[fd]) return false;
  struct stat named {}, descriptor {};
  return ::stat(name, &named) == 0 && ::fstat(fd, &descriptor) == 0 && same_inode(named, descriptor);
}

// Whether a name of Out_file or In_file stands for a descriptor the caller closed: then only
// /dev/null is there, and it is neither the sound's source nor its destination.
bool names_closed_descriptor(const char* name, int standard_fd, const standard_descriptors& held) {
  const int fd = is_standard_stream(name) ? standard_fd : named_descriptor(name);
  return fd >= 0 && fd <= 2 && held.closed[fd];
}

// Where the sound goes, judged before anything is opened.
struct output_target {
  const char* name;
  bool standard_output;  // "-" or another name of descriptor 1
  bool closed;           // a descriptor the caller closed
};

// Equal names, or another name of the input file (a link, another spelling of the path, or
// the same file as standard input or output): opening it for writing would empty the input.
// Only a regular file can be emptied so: a socket that is both standard input and output
// (inetd) is a fine pair.
bool same_file(const input_file& in, const char* in_name, const output_target& out) {
  const bool by_descriptor = is_standard_stream(in_name) || is_standard_stream(out.name);
  if (!by_descriptor && std::strcmp(in_name, out.name) == 0) return true;
  struct stat out_status {};
  const int descriptor = out.standard_output ? 1 : named_descriptor(out.name);
  const int found = descriptor >= 0 ? ::fstat(descriptor, &out_status) : ::stat(out.name, &out_status);
  return found == 0 && S_ISREG(out_status.st_mode) && in.is_regular() && same_inode(in.status(), out_status);
}

// What a conversion needs besides its input.
struct conversion_request {
  output_target out;
  long target;              // Freq., in kHz
  const char* target_text;  // Freq. as given, for the reason line
  long n_tap;
  std::string n_tap_as_given;  // for the reason line
  std::string kernel;
  int threads;
  std::FILE* text;  // the progress text, or nowhere
  const std::atomic<bool>* cancel;
  bool handles_signals;
};

struct conversion_report {
  conversion_outcome outcome;
  bool truncated = false;  // a regular file shorter than its header says
  int64_t frames_present = 0;
  int64_t frames_announced = 0;
};

// The checks a conversion must pass, in their order, then the conversion itself; the input
// file is open and its header read. Every refusal comes before the output is opened, so a
// refused run leaves an existing file as it was.
conversion_report convert_opened(const input_file& in, const wav_info& info, const char* in_name,
                                 const conversion_request& request) {
  check_kernel(request.kernel);
  check_convertible(info, in_name);
  check_tap_count(request.n_tap, request.n_tap_as_given.c_str());
  const int32_t out_rate = check_rates(request.target, request.target_text, info.sample_rate, in_name);

  const input_plan plan = plan_input(in, info, in_name);
  conversion_settings settings;
  settings.in_rate = info.sample_rate;
  settings.out_rate = out_rate;
  settings.n_tap = static_cast<int>(request.n_tap);
  settings.kernel = request.kernel;
  settings.text = request.text;
  settings.threads = request.threads;
  settings.cancel = request.cancel;
  conversion_run run(plan.input, settings);  // refuses an output too large for a WAV file
  if (same_file(in, in_name, request.out)) refuse_same_file(request.out.name);
  // The caller closed the descriptor that Out_file names: the sound has nowhere to go.
  if (request.out.closed) fail_errno(EBADF, request.out.name, message::cant_write, request.out.name);

  output_options options;
  options.to_standard_output = request.out.standard_output;
  options.handles_signals = request.handles_signals;
  options.cancel = request.cancel;
  output_file out(request.out.name, options);
  conversion_report report;
  report.outcome = run.write_to(out);
  out.commit();
  report.truncated = plan.truncated;
  report.frames_present = plan.input.frames;
  report.frames_announced = plan.frames_announced;
  return report;
}

// The command line's arguments by name.
struct command_line {
  const char* in_name;
  const char* out_name;     // none: the details report
  const char* target_text;  // with out_name
  const char* n_tap_text;   // none: the default
};

// The run's words and where they go, and what the caller left of the standard descriptors:
// made at the start of a run, in this order, and gone at its end.
struct run_context {
  standard_descriptors held = hold_standard_descriptors();
  text_streams text;
};

// TAVORI_THREADS, when it is a whole number from 1 up; otherwise 0, the default count.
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

// TAVORI_KERNEL: a row of the library's kernel table; unset or empty, the fastest.
std::string kernel_from_environment() {
  const char* setting = std::getenv("TAVORI_KERNEL");
  return setting != nullptr ? setting : "";
}

// The sound goes to standard output: every word goes to standard error instead; to
// standard error, every word to standard output.
output_target locate_output(run_context& context, const command_line& args) {
  const output_target out{.name = args.out_name,
                          .standard_output = names_descriptor(args.out_name, 1, context.held),
                          .closed = names_closed_descriptor(args.out_name, 1, context.held)};
  if (out.standard_output) {
    context.text.route_around_sound(1);
  } else if (names_descriptor(args.out_name, 2, context.held)) {
    context.text.route_around_sound(2);
  }
  return out;
}

conversion_request request_from(const run_context& context, const command_line& args, const output_target& out) {
  conversion_request request{};
  request.out = out;
  request.target = read_decimal(args.target_text);
  request.target_text = args.target_text;
  request.n_tap = args.n_tap_text != nullptr ? read_decimal(args.n_tap_text) : default_taps;
  request.n_tap_as_given = args.n_tap_text != nullptr ? args.n_tap_text : std::to_string(default_taps);
  request.kernel = kernel_from_environment();
  request.threads = threads_from_environment();
  request.text = context.text.messages();
  request.cancel = nullptr;
  request.handles_signals = true;
  return request;
}

// The output is whole and matches its header; the input may still have fallen short of its
// own. Then the notices for people, after all other text, and never in the sound's stream.
int report_outcome(run_context& context, const conversion_report& report, const char* in_name) {
  int status = 0;
  if (report.outcome.ended_early) {
    char text[sizeof run_failure::text];
    std::snprintf(text, sizeof text, message::unexpected_end, in_name);
    context.text.print_message(text);
    context.text.print_reason(in_name, reason::ended_early);
    status = 1;
  }
  std::fflush(context.text.messages());
  if (report.outcome.clipped > 0) {
    context.text.print_notice(message::clipped_notice, static_cast<long long>(report.outcome.clipped));
  }
  if (report.truncated) {
    context.text.print_notice(message::truncated_notice, in_name, static_cast<long long>(report.frames_present),
                              static_cast<long long>(report.frames_announced));
  }
  return status;
}

int run(run_context& context, int argc, char** argv) {
  if (answer_program_option(argc, argv)) return 0;
  if (argc == 1 || argc == 3) {
    std::printf(message::usage, argv[0]);
    return 1;
  }
  const command_line args{.in_name = argv[1],
                          .out_name = argc > 2 ? argv[2] : nullptr,
                          .target_text = argc > 2 ? argv[3] : nullptr,
                          .n_tap_text = argc > 4 ? argv[4] : nullptr};
  const output_target out = args.out_name != nullptr ? locate_output(context, args) : output_target{};

  if (names_closed_descriptor(args.in_name, 0, context.held)) {
    fail_errno(EBADF, args.in_name, message::cant_open, args.in_name);
  }
  const input_file in(args.in_name);
  const wav_info info = read_input_header(in, args.in_name);
  if (args.out_name == nullptr) {
    print_wav_details(args.in_name, info);
    return 0;
  }
  const conversion_report report = convert_opened(in, info, args.in_name, request_from(context, args, out));
  return report_outcome(context, report, args.in_name);
}

convert_outcome convert_named(const char* in_path, const char* out_path, int32_t out_rate,
                              const convert_options& options) {
  const input_file in(in_path, options.cancel);
  const wav_info info = read_input_header(in, in_path);

  conversion_request request{};
  request.out = {.name = out_path, .standard_output = is_standard_stream(out_path), .closed = false};
  request.target = out_rate == 11025 ? 11 : out_rate == 22050 ? 22 : out_rate == 44100 ? 44 : 0;
  const std::string rate_text = std::to_string(out_rate);
  request.target_text = rate_text.c_str();
  request.n_tap = options.n_tap;
  request.n_tap_as_given = std::to_string(options.n_tap);
  request.threads = options.threads;
  request.text = nullptr;
  request.cancel = options.cancel;
  request.handles_signals = false;
  const conversion_report report = convert_opened(in, info, in_path, request);
  if (report.outcome.ended_early) {
    fail_because(in_path, reason::ended_early, message::unexpected_end, in_path);
  }
  return {.frames = report.outcome.frames, .clipped = report.outcome.clipped, .truncated = report.truncated};
}

}  // namespace

convert_outcome convert_file(const char* in_path, const char* out_path, int32_t out_rate,
                             const convert_options& options) {
  try {
    return convert_named(in_path, out_path, out_rate, options);
  } catch (const run_failure&) {
    // An open, read or write that the flag woke fails as any other would; it was the cancel.
    if (options.cancel != nullptr && options.cancel->load()) throw conversion_cancelled{};
    throw;
  }
}

int tavori_main(int argc, char** argv) {
  if (chooses_option_mode(argc, argv)) return option_main(argc, argv);
  run_context context;
  install_signal_handlers();
  int status = 1;
  try {
    status = run(context, argc, argv);
  } catch (const run_failure& failure) {
    context.text.print_message(failure.text);
    context.text.print_reason(failure);
  } catch (const std::exception& error) {
    const run_failure failure = failure_of(error, "tavori");
    context.text.print_message(failure.text);
    context.text.print_reason(failure);
  }
  context.text.finish();
  return status;
}

}  // namespace tavori
