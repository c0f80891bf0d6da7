// The command line's Freq. argument (11, 22 or 44, in kHz) and the input rates it converts
// from: the table of the nine conversions the program makes.
#pragma once

#include <cstdint>
#include <optional>

#include "dsp.h"

namespace tavori {

// The output rate of a Freq. argument: 11025, 22050 or 44100 for 11, 22 or 44; 0 for any other.
int32_t target_rate(long target);

// The factors of the conversion to `target` from an input at `sample_rate`; none when the
// target is illegal or the input rate is not 11025, 22050 or 44100.
std::optional<rate_factors> plan_factors(long target, int32_t sample_rate);

}  // namespace tavori
