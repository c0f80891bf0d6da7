// The command line's Freq. argument (11, 22 or 44, in kHz) and the input file's rate, turned
// into the factors of the conversion, with the command line's refusals.
#pragma once

#include <cstdint>

#include "dsp.h"

namespace tavori {

// Refuses an illegal target, then an input rate other than 11025, 22050 or 44100 (status 1).
// The reasons name the argument by `target_text`, as given (or by its value), and the input
// by `in_name`.
rate_factors plan_factors(long target, int32_t sample_rate, const char* target_text = nullptr,
                          const char* in_name = "In_file");

}  // namespace tavori
