// The option mode: its arguments read into convert_file's options, the run, and what it
// tells people (one line on standard error for a failure, the notices, the progress bar on
// a terminal). Standard output carries only the help, the version, -i and the sound.
#include "option_mode.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fatal.h"
#include "file_conversion.h"
#include "output_file.h"
#include "program_options.h"
#include "standard_descriptors.h"
#include "tavori/resampler.h"

namespace tavori {
namespace {

// An option with its value, the value given after it or as --long=value.
constexpr std::string_view options_with_value[] = {"-r", "--rate", "-q", "--quality", "--taps",
                                                   "-b", "--bits", "-i"};
// Matched whole and without a value: --quiet=1 is neither in this list nor split by split_long, so
// parse refuses it as not an option.
constexpr std::string_view flag_options[] = {"--dither", "--quiet", "-h", "--help", "--version"};

// Exact spellings only, so -r48k does not count as -r with a value and parse refuses it.
bool takes_value(std::string_view argument) {
  for (std::string_view option : options_with_value) {
    if (argument == option) return true;
  }
  return false;
}

bool is_flag(std::string_view argument) {
  for (std::string_view option : flag_options) {
    if (argument == option) return true;
  }
  return false;
}

// "--rate=48k" as ("--rate", "48k"); long options only.
std::optional<std::pair<std::string_view, std::string_view>> split_long(std::string_view argument) {
  // The first '=' ends the name, so a value may itself hold one or be empty: "--taps=" gives
  // ("--taps", ""), which set_option then refuses. Both halves are views into the argument, valid
  // as long as argv is.
  const size_t equals = argument.find('=');
  if (!argument.starts_with("--") || equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = argument.substr(0, equals);
  if (!takes_value(name)) return std::nullopt;
  return std::pair{name, argument.substr(equals + 1)};
}

// A refusal of the command line: "tavori: SUBJECT: reason".
struct usage_error {
  // Empty when the refusal concerns the command line as a whole; print_failure then leaves the
  // subject out.
  std::string subject;
  std::string reason;
};

// Never returns, and the checks in set_option, parse and run count on that: the code after a
// refusal may take the value as good.
[[noreturn]] void refuse(std::string subject, std::string reason) {
  throw usage_error{std::move(subject), std::move(reason)};
}

// What parse makes of argv. The file names are pointers into argv, not copies, so the result must
// not outlive it.
struct parsed_command_line {
  file_options options;
  bool help = false;
  bool version = false;
  bool quiet = false;
  // Kept apart from options.classic.n_tap, whose value alone cannot tell a given length from the
  // default; parse needs to know when the quality is not classic.
  bool taps_given = false;
  const char* inspected = nullptr;  // -i FILE
  std::vector<const char*> operands;
};

// "22 Hz? did you mean 22050 or 22k?": the classic mode's -r 22 habit would make a 22 Hz file.
std::string low_rate_hint(int64_t rate) {
  const int64_t classic = rate == 11 ? 11025 : rate == 22 ? 22050 : rate == 44 ? 44100 : 0;
  const std::string hz = std::to_string(rate);
  if (classic != 0) return hz + " Hz? did you mean " + std::to_string(classic) + " or " + hz + "k?";
  // Other rates are taken as kHz short of three zeros: 48 gives "48 Hz? did you mean 48000
  // (48k)?".
  return hz + " Hz? did you mean " + hz + "000 (" + hz + "k)?";
}

// Checks one option's value and stores it in line.options. An option given twice keeps its last
// value. -i has no branch here: parse notes its file itself.
void set_option(parsed_command_line& line, std::string_view name, const std::string& value) {
  const std::string subject = std::string(name) + " " + value;
  if (name == "-r" || name == "--rate") {
    const int64_t rate = parse_rate(value);
    // Zero or less from parse_rate counts as no rate at all. What passes is 1000 to
    // max_family_rate, both ends included; 1 to 999 gets the hint instead of a range.
    if (rate <= 0) refuse(subject, "a rate in Hz (48000) or kHz (48k, 44.1k)");
    if (rate < 1000) refuse(subject, low_rate_hint(rate));
    if (rate > max_family_rate) refuse(subject, "at most " + std::to_string(max_family_rate) + " Hz");
    line.options.rate = rate;
  } else if (name == "-q" || name == "--quality") {
    if (value == "high") {
      line.options.quality = quality::high;
    } else if (value == "medium") {
      line.options.quality = quality::medium;
    } else if (value == "classic") {
      line.options.quality = quality::classic;
    } else if (value == "very-high") {
      line.options.quality = quality::very_high;
    } else {
      refuse(subject, "one of medium, high, very-high and classic");
    }
  } else if (name == "--taps") {
    // At most three digits and nothing else, so std::stoi can neither throw nor overflow. Text
    // such as "+64" or "1000" becomes 0 and fails the same range check as a number that is too
    // small.
    const bool digits = !value.empty() && value.size() <= 3 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    const int taps = digits ? std::stoi(value) : 0;
    if (taps < 2 || taps > 256) refuse(subject, "must be 2 to 256");
    line.options.classic.n_tap = taps;
    line.taps_given = true;
  } else if (name == "-b" || name == "--bits") {
    if (value == "16") {
      line.options.format = file_sample_format::pcm16;
    } else if (value == "24") {
      line.options.format = file_sample_format::pcm24;
    } else if (value == "32") {
      line.options.format = file_sample_format::pcm32;
    } else if (value == "f32") {
      line.options.format = file_sample_format::float32;
    } else if (value == "f64") {
      line.options.format = file_sample_format::float64;
    } else {
      refuse(subject, "one of 16, 24, 32, f32 and f64");
    }
  }
}

// Reads the arguments from left to right, options and operands in any order. The order of the
// branches matters: operands and "--" are settled before a word is looked up as an option.
parsed_command_line parse(int argc, char** argv) {
  parsed_command_line line;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // A lone "-" is an operand, the name for standard input or output, and after "--" a name may
    // begin with a dash.
    if (options_ended || argument == "-" || !argument.starts_with("-")) {
      line.operands.push_back(argv[i]);
    } else if (argument == "--") {
      options_ended = true;
    } else if (is_flag(argument)) {
      // Each flag is or-ed into what came before, so a later argument never clears one.
      line.help = line.help || argument == "-h" || argument == "--help";
      line.version = line.version || argument == "--version";
      line.quiet = line.quiet || argument == "--quiet";
      line.options.dither = line.options.dither || argument == "--dither";
    } else if (const auto long_form = split_long(argument)) {
      set_option(line, long_form->first, std::string(long_form->second));
      if (long_form->first == "-i") line.inspected = argv[i] + long_form->first.size() + 1;
    } else if (takes_value(argument)) {
      if (i + 1 >= argc) refuse(std::string(argument), "needs a value");
      // The next word is the value whatever it looks like: "-r -q" tries "-q" as a rate, and "-i
      // -" inspects standard input. The increment keeps the loop from reading it again as an
      // argument.
      set_option(line, argument, argv[++i]);
      if (argument == "-i") line.inspected = argv[i];
    } else {
      refuse(std::string(argument), "not an option (tavori --help lists them; ./" + std::string(argument) +
                                        " or -- before it names a file)");
    }
  }
  // Checked only after the last argument, so --taps may come before or after -q classic.
  if (line.taps_given && line.options.quality != quality::classic) {
    refuse("--taps", "the classic filter's length, taken with -q classic");
  }
  return line;
}

// Whether OUT is another name of descriptor `fd`: "-" for 1, /dev/stdout, /dev/fd/2, or the
// file or pipe that descriptor is open on.
bool names_descriptor(const char* name, int fd) {
  // By name first, which needs no file system access; named_descriptor gives -1 for an ordinary
  // path, which equals no descriptor asked about here.
  if ((fd == 1 && std::strcmp(name, "-") == 0) || named_descriptor(name) == fd) return true;
  // Then by what is open: with standard output redirected to out.wav, the name out.wav is that
  // descriptor too. A file that does not exist yet fails stat and is no match. Character devices
  // are left out, since one device such as /dev/null or a terminal has the same inode for
  // unrelated uses.
  struct stat named {}, descriptor {};
  return ::stat(name, &named) == 0 && ::fstat(fd, &descriptor) == 0 && same_inode(named, descriptor) &&
         !S_ISCHR(named.st_mode);
}

void print_failure(const std::string& subject, const std::string& reason) {
  if (subject.empty()) {
    std::fprintf(stderr, message::reason_line_without_subject, reason.c_str());
  } else {
    std::fprintf(stderr, message::reason_line, subject.c_str(), reason.c_str());
  }
}

// "1:05" from seconds.
std::string minutes_and_seconds(double seconds) {
  // Rounded to the nearest second before it is split, so 59.6 gives "1:00" and never "0:60".
  // Minutes run on past the hour: 3600 gives "60:00".
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

// The progress bar: on a terminal on standard error only, once a run has lasted half a
// second, redrawn a few times a second, and wiped at the end.
class progress_bar {
 public:
  explicit progress_bar(bool shown) : shown_(shown) {}
  // When the conversion throws, unwinding wipes the bar here before option_main prints the
  // failure.
  ~progress_bar() { finish(); }
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  void update(const file_progress& progress) {
    // The rate divides below, so progress without one draws nothing.
    if (!shown_ || progress.rate <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Before the first drawing last_ equals start_, so the half second decides; after that 0.2 s
    // must pass, at most five drawings a second.
    if (elapsed < 0.5 || std::chrono::duration<double>(now - last_).count() < 0.2) return;
    last_ = now;
    const double seconds_done = static_cast<double>(progress.frames_done) / static_cast<double>(progress.rate);
    // Seconds of sound per second of waiting: 60 s of sound done in 2 s shows as 30.0x.
    const double speed = seconds_done / elapsed;
    char line[160];
    if (progress.frames_total > 0) {
      const double fraction = static_cast<double>(progress.frames_done) / static_cast<double>(progress.frames_total);
      const int filled = static_cast<int>(fraction * 30);
      // Assumes the rest goes at the average pace so far: a quarter done after 2 s leaves 2 * 0.75
      // / 0.25 = 6 s, shown as "0:06 left", with 7 of the 30 marks filled.
      const double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
      // The precision cuts the 30 marks to the filled ones and the width pads with spaces to 30,
      // so the bar keeps its length. The closing escape erases what a longer line before it left
      // behind.
      std::snprintf(line, sizeof line, "\r[%-30.*s] %3d%%  %.1fx  %s left\033[K", filled,
                    "##############################", static_cast<int>(fraction * 100), speed,
                    minutes_and_seconds(left).c_str());
    } else {
      // With no total known there is no fraction to show, only the sound done so far and the
      // speed.
      std::snprintf(line, sizeof line, "\r%s of sound  %.1fx\033[K", minutes_and_seconds(seconds_done).c_str(), speed);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  // Wipes the bar, so that what follows starts on a clean line.
  void finish() {
    // Does nothing unless a bar is on the screen, so the call in run and the destructor's later
    // one wipe it once.
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Initialized from start_, which must therefore stay declared before it.
  std::chrono::steady_clock::time_point last_ = start_;
};

// A tag by the name it is carried under ("title"), or the file's own key for another.
void print_tag(const std::string& key, const std::string& text) {
  std::printf("tag %s: %s\n", key.c_str(), text.c_str());
}

void print_coded_details(const coded_description& sound, int64_t frames) {
  std::printf("format: %s\n", sound.format_name.c_str());
  // A bit depth of 0 marks a lossy format, which has no sample size to report.
  if (sound.bits == 0) {
    std::printf("sample format: lossy, decoded to float\n");
  } else {
    std::printf("sample format: %d-bit %s\n", sound.bits, sound.floating ? "float" : "PCM");
  }
  std::printf("rate: %lld Hz\n", static_cast<long long>(sound.rate));
  std::printf("channels: %d\n", sound.channels);
  if (sound.channel_mask != 0) {
    std::printf("channel mask: 0x%X %s\n", sound.channel_mask, speaker_names(sound.channel_mask).c_str());
  }
  std::printf("frames: %lld\n", static_cast<long long>(frames));
  std::printf("duration: %.6f s\n", static_cast<double>(frames) / static_cast<double>(sound.rate));
  for (const auto& [key, text] : sound.tags) print_tag(key, text);
}

// Prints what inspect_file finds, for -i. A coded file is described by its own structure and the
// function ends there; otherwise the container's header description is printed.
void print_details(const char* name) {
  const file_details details = inspect_file(name);
  if (details.coded) {
    print_coded_details(*details.coded, details.frames);
    return;
  }
  const sound_description& sound = details.sound;
  std::printf("format: %s%s\n", container_name(sound.container), sound.extensible ? " (extensible)" : "");
  std::printf("sample format: %s", format_name(sound.format).c_str());
  // Told only when it differs from the stored size, as with 24 valid bits in 32-bit samples. The
  // line stays open until the next printf, which begins with the newline.
  if (sound.valid_bits != sound.format.bits) std::printf(", %d bits valid", sound.valid_bits);
  std::printf("\nrate: %lld Hz\n", static_cast<long long>(sound.rate));
  std::printf("channels: %d\n", sound.channels);
  // An extensible header always carries a mask, so it is shown even when it is 0, then without the
  // space before the names.
  if (sound.extensible) {
    std::printf("channel mask: 0x%X%s%s\n", sound.channel_mask, sound.channel_mask != 0 ? " " : "",
                speaker_names(sound.channel_mask).c_str());
  }
  std::printf("frames: %lld\n", static_cast<long long>(details.frames));
  std::printf("duration: %.6f s\n", static_cast<double>(details.frames) / static_cast<double>(sound.rate));
  for (const auto& [key, text] : sound.tags) {
    const char* carried = info_tag_name(key);
    print_tag(carried != nullptr ? carried : key, text);
  }
}

// Carries out one command line, the first that applies of help, version, -i and conversion. Since
// parse comes first, a faulty option is refused even next to --help. Failures leave as exceptions,
// which option_main turns into status 1, so each return here is 0.
int run(const standard_descriptors& held, int argc, char** argv) {
  const parsed_command_line line = parse(argc, argv);
  if (line.help) {
    print_help(argv[0]);
    return 0;
  }
  if (line.version) {
    std::printf("tavori %s\n", version());
    return 0;
  }
  if (line.inspected != nullptr) {
    if (!line.operands.empty()) refuse(line.operands[0], "-i takes one file, and no other");
    // Standard input marked closed is refused with the reason a read from a closed descriptor
    // would give, rather than read as if it held a file.
    if (std::strcmp(line.inspected, "-") == 0 && held.closed[0]) refuse("-", std::strerror(EBADF));
    print_details(line.inspected);
    return 0;
  }
  if (line.operands.size() != 2) {
    refuse("", line.operands.size() < 2 ? "IN and OUT are needed (tavori --help lists the options)"
                                        : "one IN and one OUT (tavori --help lists the options)");
  }
  const char* in_name = line.operands[0];
  const char* out_name = line.operands[1];
  if (std::strcmp(in_name, "-") == 0 && held.closed[0]) refuse(in_name, std::strerror(EBADF));
  file_request request;
  request.in_name = in_name;
  request.out_name = out_name;
  // Found under any of its names, so that an OUT which is also the target of a shell redirection
  // is written through descriptor 1 and not replaced as a file.
  request.out_is_standard_output = names_descriptor(out_name, 1);
  if (request.out_is_standard_output && held.closed[1]) refuse(out_name, std::strerror(EBADF));
  // The sound then goes to descriptor 2, where a bar or a notice would land in the middle of it;
  // both are left out.
  const bool sound_on_standard_error = !request.out_is_standard_output && names_descriptor(out_name, 2);
  // option_main has installed the handlers, so the output file may record its temporary name for
  // them to remove.
  request.handles_signals = true;
  request.options = line.options;

  const bool shown = !line.quiet && !sound_on_standard_error && ::isatty(2) == 1;
  progress_bar bar(shown);
  // Holds the bar by reference, which is sound because convert_request returns or throws before
  // the bar goes.
  request.options.progress = [&bar](const file_progress& progress) { bar.update(progress); };
  const file_outcome outcome = convert_request(request);
  bar.finish();
  if (!sound_on_standard_error) {
    // Clipping and a short input are only notices: the output is complete and the status stays 0.
    if (outcome.clipped > 0) std::fprintf(stderr, message::clipped_notice, static_cast<long long>(outcome.clipped));
    if (outcome.truncated) std::fprintf(stderr, "tavori: %s holds fewer frames than its header announces\n", in_name);
  }
  return 0;
}

}  // namespace

// Looks at each word up to the first that decides, without skipping option values. An unknown
// option does not choose this mode by itself.
bool chooses_option_mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") return true;
    // Must come before the is_flag test, which knows both words. The search goes on past them, so
    // "--help -r 48k" is option mode while "--help" alone is not.
    if (argument == "--help" || argument == "--version") continue;
    if (is_flag(argument) || takes_value(argument) || split_long(argument)) return true;
  }
  return false;
}

int option_main(int argc, char** argv) {
  // Before anything is opened: a new file takes the lowest free descriptor number, so with
  // standard output closed it could become descriptor 1.
  const standard_descriptors held = hold_standard_descriptors();
  install_signal_handlers();
  try {
    return run(held, argc, argv);
  } catch (const usage_error& error) {
    // usage_error does not derive from std::exception, so without this clause it would pass every
    // handler below.
    print_failure(error.subject, error.reason);
  } catch (const file_error& error) {
    print_failure(error.file(), error.reason());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is a std::exception too, so its clause must stay ahead of the general one, or
    // running out of memory would be told as an internal error.
    print_failure("", "out of memory");
  } catch (const std::exception& error) {
    print_failure("", std::string("internal error: ") + error.what());
  }
  return 1;
}

}  // namespace tavori
