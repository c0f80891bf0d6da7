// The conversion plan of a rate pair of the table, for the tests that link the dsp library.
#pragma once

#include <cstdint>

#include "dsp.h"
#include "test_support.h"

namespace test_support {

inline tavori::conversion_plan plan_of(const rate_pair& pair, int n_tap) {
  return tavori::plan_blocks({pair.n_up, pair.n_down, static_cast<int32_t>(pair.out_rate)}, n_tap, 0);
}

}  // namespace test_support
