// The conversion driver: the command line, the checks a conversion must pass before the
// output file is touched, and the block loop that streams the sound through the resampler.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dsp.h"
#include "wav.h"

namespace tavori {

// The whole program: In_file alone prints its details; In_file Out_file Freq. [n_tap]
// converts. Ends the process with status 0 on success and 1 on any error.
[[noreturn]] void run_tavori(int argc, char** argv);

struct conversion_files {
  std::FILE* in;  // positioned at the first sample
  std::FILE* out;
  const char* in_name;
  const char* out_name;
};

// Writes the header and every output frame of the plan, then ends the process.
[[noreturn]] void run_conversion(const conversion_files& files, const wav_info& info, int n_tap,
                                 const conversion_plan& plan);

}  // namespace tavori
