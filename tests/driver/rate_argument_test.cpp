// The command line's table of conversions: Freq. and the input rate to the factors and the
// output rate, for the nine conversions and for nothing else.
#include <gtest/gtest.h>
#include <string>

#include "rate_argument.h"
#include "test_support.h"

using namespace test_support;

namespace {

TEST(RateArgument, EachOfTheNineConversionsHasItsFactorsAndOutputRate) {
  for (const rate_pair& p : rate_pairs) {
    SCOPED_TRACE(std::to_string(p.in_rate) + " -> " + std::to_string(p.target));
    const auto factors = tavori::plan_factors(p.target, static_cast<int32_t>(p.in_rate));
    ASSERT_TRUE(factors.has_value());
    EXPECT_EQ(factors->n_down, p.n_down);
    EXPECT_EQ(factors->n_up, p.n_up);
    EXPECT_EQ(factors->out_rate, static_cast<int32_t>(p.out_rate));
    EXPECT_EQ(tavori::target_rate(p.target), static_cast<int32_t>(p.out_rate));
  }
}

TEST(RateArgument, OtherTargetsAndInputRatesHaveNone) {
  for (long target : {0L, 10L, 48L, 11025L, 65536L + 22, -22L}) {
    EXPECT_EQ(tavori::target_rate(target), 0) << target;
    EXPECT_FALSE(tavori::plan_factors(target, 22050).has_value()) << target;
  }
  // The whole rate counts: 65536 + 22050 is not 22050.
  for (int32_t rate : {48000, 8000, 0, -1, 65536 + 22050, 22051}) {
    EXPECT_FALSE(tavori::plan_factors(22, rate).has_value()) << rate;
  }
}

}  // namespace
