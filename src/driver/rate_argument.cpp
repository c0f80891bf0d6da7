// The nine conversions of the command line, one row each.
#include "rate_argument.h"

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

int32_t target_rate(long target) {
  for (const rate_pair& pair : rate_pairs) {
    if (pair.target == target) return pair.out_rate;
  }
  return 0;
}

std::optional<rate_factors> plan_factors(long target, int32_t sample_rate) {
  for (const rate_pair& pair : rate_pairs) {
    if (pair.target == target && pair.in_rate == sample_rate) return rate_factors{pair.n_up, pair.n_down, pair.out_rate};
  }
  return std::nullopt;
}

}  // namespace tavori
