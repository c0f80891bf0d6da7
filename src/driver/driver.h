// The conversion driver: the command line, the checks a conversion must pass before the
// output is touched, and the run that streams the sound through the resampler. Both entries
// are in driver.cpp.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavori {

// The whole program: the option mode when an option is given (option_mode.h); otherwise
// In_file alone prints its details, and In_file Out_file Freq. [n_tap] converts. Returns the exit status, 0 on success and 1 on any error, once everything the
// run opened is closed and an unfinished output is gone.
int tavori_main(int argc, char** argv);

// A WAV file converted as the command line converts it, for callers in code: the same
// checks in the same order, the same output file byte for byte, replaced whole or not at
// all, but nothing printed, no signal handler and no process-wide state touched, so that
// several threads may convert at once.
struct convert_options {
  int n_tap = 256;
  // 0: as many as the one writer keeps busy, on the processors this process may run on that
  // are not busy already; fewer for a short file.
  int threads = 0;
  // Polled while converting; once true, the run stops, removes its temporary file and
  // throws conversion_cancelled.
  const std::atomic<bool>* cancel = nullptr;
};
struct convert_outcome {
  int64_t frames = 0;   // output frames
  int64_t clipped = 0;  // output samples saturated
  bool truncated = false;  // the input held fewer frames than its header announced
};
struct conversion_cancelled {};
// out_rate in Hz: 11025, 22050 or 44100. Failures throw run_failure (fatal.h) with the
// command line's message and its reason; an input that ends before its announced length
// ("Unexpected end") throws once the converted part is in place.
convert_outcome convert_file(const char* in_path, const char* out_path, int32_t out_rate,
                             const convert_options& options = {});

}  // namespace tavori
