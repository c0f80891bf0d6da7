#include "rate_argument.h"

#include "fatal.h"

namespace tavori {
namespace {

struct rate_pair {
  long target;
  int32_t in_rate;
  int32_t out_rate;
  int n_down;
  int n_up;
};

// One row per conversion; check each against its two rates.
constexpr rate_pair rate_pairs[] = {
    {11, 11025, 11025, 1, 1}, {11, 22050, 11025, 2, 1}, {11, 44100, 11025, 4, 1},
    {22, 11025, 22050, 1, 2}, {22, 22050, 22050, 1, 1}, {22, 44100, 22050, 2, 1},
    {44, 11025, 44100, 1, 4}, {44, 22050, 44100, 1, 2}, {44, 44100, 44100, 1, 1},
};

}  // namespace

rate_factors plan_factors(long target, int32_t sample_rate, const char* target_text, const char* in_name) {
  if (target != 11 && target != 22 && target != 44) {
    const formatted_reason value = format_reason("%ld", target);
    fail_because(format_reason(reason::target_argument, target_text != nullptr ? target_text : value.text).text,
                 reason::target_range, message::illegal_frequency);
  }
  for (const rate_pair& pair : rate_pairs) {
    if (pair.target == target && pair.in_rate == sample_rate) return {pair.n_up, pair.n_down, pair.out_rate};
  }
  // Unsigned: a rate field of 0xFFFFFFFF is 4294967295 Hz, not -1.
  const auto rate = static_cast<unsigned long>(static_cast<uint32_t>(sample_rate));
  fail_because(in_name, format_reason(reason::input_rate, rate).text, message::bad_input_rate, static_cast<long>(rate));
}

}  // namespace tavori
