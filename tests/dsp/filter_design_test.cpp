// The Kaiser-windowed sinc table against its definition worked out in double precision.
#include <cmath>
#include <stdexcept>
#include <gtest/gtest.h>

#include "dsp.h"
#include "dsp_parts.h"
#include "test_support.h"

namespace {

using test_support::factor_pair;
using test_support::factor_pairs;

// Sums the squares of (x/2)^k / k!, with `term` holding the unsquared value. For x = 2 the sum
// runs 1, 2, 2.25, 2.278 and so on.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 200; ++k) {
    term *= (x / 2) / k;
    sum += term * term;
  }
  return sum;
}

TEST(Bessel, KnownValuesAndTheLimit) {
  EXPECT_EQ(tavori::in0(0), 1.0f);
  EXPECT_NEAR(tavori::in0(6), 67.234407, 67.234407 * 1e-6);
  // EXPECT_NEAR takes an absolute tolerance, so the expected value is multiplied in to make it
  // relative.
  EXPECT_NEAR(tavori::in0(50), 2.93255378e20, 2.93255378e20 * 1e-5);
  EXPECT_NEAR(tavori::in0(1), bessel_i0(1), 1e-6);
  // An argument of 50 is still accepted, as the line for it above shows; beyond that in0 must
  // throw.
  EXPECT_THROW(tavori::in0(50.5f), std::invalid_argument);
}

TEST(FilterDesign, SymmetricForEveryTapCount) {
  float coef[tavori::max_taps];
  for (const factor_pair& f : factor_pairs()) {
    for (int n_tap = 2; n_tap <= tavori::max_taps; ++n_tap) {
      tavori::design_filter(n_tap, f.n_up, f.n_down, coef);
      for (int i = 0; i < n_tap; ++i) {
        // Exact equality, not nearness: mirrored taps must be the same float.
        ASSERT_EQ(coef[i], coef[n_tap - 1 - i]) << "n_tap " << n_tap << " tap " << i;
      }
    }
  }
}

TEST(FilterDesign, FollowsTheWindowedSincDefinition) {
  float coef[tavori::max_taps];
  for (const factor_pair& f : factor_pairs()) {
    for (int n_tap : {2, 3, 17, 128, 255, 256}) {
      tavori::design_filter(n_tap, f.n_up, f.n_down, coef);
      const double k = std::max(f.n_up, f.n_down);
      // One more than the tap count puts the window's ends one place outside the table. With 3
      // taps n is 4, p runs −1, 0, 1 and 2p/n is −0.5, 0, 0.5, so the square root never sees a
      // negative number.
      const double n = n_tap + 1;
      for (int i = 0; i < n_tap; ++i) {
        const double p = (i + 1) - n / 2;
        const double window = bessel_i0(6 * std::sqrt(1 - (2 * p / n) * (2 * p / n))) / bessel_i0(6);
        // p is 0 only at the middle of an odd tap count, where the quotient would be 0/0; its
        // limit is 1/k.
        const double sinc = p == 0 ? 1 / k : std::sin(M_PI * p / k) / (M_PI * p);
        ASSERT_NEAR(coef[i], window * sinc, 2e-6) << "n_tap " << n_tap << " tap " << i;
      }
    }
  }
}

TEST(FilterDesign, OddTapsAtEqualRatesAreAPureDelay) {
  float coef[tavori::max_taps];
  for (int n_tap : {3, 17, 255}) {
    tavori::design_filter(n_tap, 1, 1, coef);
    // With k = 1 and odd taps each p is a whole number, where the sinc is zero except at the
    // centre, index 127 of 255.
    const int centre = (n_tap - 1) / 2;
    EXPECT_EQ(coef[centre], 1.0f);
    for (int i = 0; i < n_tap; ++i) {
      if (i != centre) {
        EXPECT_NEAR(coef[i], 0.0f, 1e-6f) << "tap " << i;
      }
    }
  }
}

TEST(FilterDesign, UnitGainAtZeroFrequency) {
  float coef[tavori::max_taps];
  for (const factor_pair& f : factor_pairs()) {
    tavori::design_filter(256, f.n_up, f.n_down, coef);
    double sum = 0;
    // Adds up the whole array, so the tap count designed above must equal max_taps.
    for (float c : coef) sum += c;
    EXPECT_NEAR(sum, 1.0, 0.0002) << "n_up " << f.n_up << " n_down " << f.n_down;
  }
}

}  // namespace
