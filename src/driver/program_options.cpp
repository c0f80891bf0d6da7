// --help and --version.
#include "program_options.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "tavori/resampler.h"

namespace tavori {
namespace {

constexpr char description[] =
    "\n"
    "Converts a 16-bit PCM WAV file, mono or stereo, between 11025, 22050 and 44100 Hz\n"
    "through a Kaiser-windowed sinc lowpass. Given only In_file, prints its header details.\n"
    "\n"
    "  In_file   the WAV file to read, or - for standard input\n"
    "  Out_file  the WAV file to write, or - for standard output\n"
    "  Freq.     the target rate in kHz: 11, 22 or 44\n"
    "  n_tap     the filter length, 2 to 256 (256 if not given)\n"
    "\n"
    "  --help     print this text\n"
    "  --version  print the version\n"
    "\n"
    "The exit status is 0 on success and 1 on any error; SIGINT, SIGTERM and SIGHUP end\n"
    "the run by the same signal. Why a run failed is told on standard error. See tavori(1).\n";

}  // namespace

bool answer_program_option(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf(message::usage, argv[0]);
    std::fputs(description, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavori %s\n", version());
    return true;
  }
  return false;
}

}  // namespace tavori
