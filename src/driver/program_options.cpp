// --help and --version, and the help text both modes print.
#include "program_options.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "tavori/resampler.h"

namespace tavori {
namespace {

// A printf format, not plain text: its two %s take the program name, so a literal percent sign
// added here must be written %% and another %s needs another argument in print_help(). It opens
// with two further usage lines because it is printed straight after message::usage.
constexpr char description[] =
    "       %s [options] IN OUT\n"
    "       %s -i FILE\n"
    "\n"
    "Converts a WAV, RF64, W64, FLAC, AIFF, AIFF-C, Ogg Vorbis, Opus or MP3 file (1 to 64\n"
    "channels) to another rate, sample format or format, with its tags; the format is read\n"
    "from the first bytes, the output's from OUT's extension (.wav, .w64, .rf64, .flac,\n"
    ".aiff, .aifc, .ogg, .opus, .mp3), else the input's (a WAV for a lossy input). - is\n"
    "standard input or output.\n"
    "\n"
    "  -r, --rate HZ          the output rate, in Hz or kHz (44100, 44.1k, 48k); the input's\n"
    "                         if not given\n"
    "  -q, --quality Q        high (the default), medium (faster, 100 dB down), very-high\n"
    "                         (175 dB down, in double precision), classic (the classic\n"
    "                         filter, at the ratios 1/4, 1/2, 1, 2 and 4)\n"
    "      --taps N           the classic filter's length, 2 to 256 (256), with -q classic\n"
    "  -b, --bits B           16, 24, 32, f32 or f64; the input's if not given (16 for 8-bit)\n"
    "      --dither           TPDF dither where integer bits are reduced (off by default)\n"
    "      --quiet            no progress bar (shown on a terminal only)\n"
    "  -i FILE                print FILE's format, rate, channels, frames and tags\n"
    "  -h, --help             print this text\n"
    "      --version          print the version\n"
    "      --                 the end of the options\n"
    "\n"
    "The classic form converts a 16-bit PCM WAV file, mono or stereo, between 11025, 22050\n"
    "and 44100 Hz through a Kaiser-windowed sinc lowpass; given only In_file, it prints its\n"
    "header details.\n"
    "\n"
    "  In_file   the WAV file to read, or - for standard input\n"
    "  Out_file  the WAV file to write, or - for standard output\n"
    "  Freq.     the target rate in kHz: 11, 22 or 44\n"
    "  n_tap     the filter length, 2 to 256 (256 if not given)\n"
    "\n"
    "The exit status is 0 on success and 1 on any error; SIGINT, SIGTERM and SIGHUP end\n"
    "the run by the same signal. Why a run failed is told on standard error. See tavori(1).\n";

}  // namespace

// The program name is passed once for message::usage and twice for the description, matching the
// placeholders in each. It is only ever an argument, never the format, so a percent sign in the
// path prints as it is.
void print_help(const char* program) {
  std::printf(message::usage, program);
  std::printf(description, program, program);
}

// argc counts the program name, so 2 means exactly one argument and makes argv[1] safe to read.
// With `--help x` argc is 3, and the caller gets false with nothing printed.
bool answer_program_option(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    print_help(argv[0]);
    return true;
  }
  // The whole argument has to match, so `--version=1` or `--vers` falls through to false like any
  // other name.
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavori %s\n", version());
    return true;
  }
  return false;
}

}  // namespace tavori
