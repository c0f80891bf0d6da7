// The portable sine, cosine, exponential, Bessel I0 and Kaiser window against values worked
// out independently at 300 bits (mpmath), against the C library's functions in long
// double over dense sweeps, and against a digest of their bits that every compiler must
// reproduce.
#include "portable_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "sha256.h"

namespace {

enum class fn { sin_pi, cos_pi, exp, bessel_i0, kaiser_window };

struct reference_case {
  fn function;
  double argument;
  double beta;
  double nearest;  // the true value is nearest + rest
  double rest;
};

#include "portable_math_reference.inc"

double evaluate(fn function, double argument, double beta) {
  switch (function) {
    case fn::sin_pi: return tavori::sin_pi(argument);
    case fn::cos_pi: return tavori::cos_pi(argument);
    case fn::exp: return tavori::portable_exp(argument);
    case fn::bessel_i0: return tavori::bessel_i0(argument);
    case fn::kaiser_window: return tavori::kaiser_window(argument, beta);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Distance in units in the last place, counting the doubles between a and b (+0 and −0
// are the same point).
double ulp_distance(double a, double b) {
  auto ordered = [](double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? -(bits & INT64_MAX) : bits;
  };
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::infinity();
  return std::fabs(static_cast<double>(ordered(a) - ordered(b)));
}

// The error of `got` in ulps of the true value nearest + rest: got − nearest is exact
// when they are close.
double error_in_ulps(double got, double nearest, double rest) {
  double magnitude = std::fabs(nearest);
  double ulp = std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
  return std::fabs((got - nearest) - rest) / ulp;
}

// Every result is the true value rounded once, within half an ulp and a hair, but for
// e^x where it is subnormal: there the result is rounded twice, within an ulp.
TEST(PortableMath, WithinHalfAnUlpOfTheTrueValues) {
  double worst[5] = {};
  for (const reference_case& c : reference_cases) {
    double got = evaluate(c.function, c.argument, c.beta);
    double error = error_in_ulps(got, c.nearest, c.rest);
    bool subnormal = std::fabs(c.nearest) < std::numeric_limits<double>::min() && c.nearest != 0;
    double& worst_here = worst[static_cast<int>(c.function)];
    if (!subnormal) worst_here = std::max(worst_here, error);
    EXPECT_LE(error, subnormal ? 1.0 : 0.502) << "function " << static_cast<int>(c.function) << " at "
                                              << std::hexfloat << c.argument << ", " << c.beta << ": " << got
                                              << " against " << c.nearest << " + " << c.rest;
  }
  std::printf("worst error in ulp against mpmath: sin_pi %.4f, cos_pi %.4f, exp %.4f, I0 %.4f, Kaiser %.4f\n",
              worst[0], worst[1], worst[2], worst[3], worst[4]);
}

TEST(PortableMath, ExactAtTheSpecialPoints) {
  EXPECT_EQ(tavori::sin_pi(1.0), 0.0);
  EXPECT_FALSE(std::signbit(tavori::sin_pi(1.0)));
  EXPECT_TRUE(std::signbit(tavori::sin_pi(-1.0)));
  EXPECT_TRUE(std::signbit(tavori::sin_pi(-0.0)));
  EXPECT_EQ(tavori::sin_pi(0.5), 1.0);
  EXPECT_EQ(tavori::sin_pi(-1.5), 1.0);
  EXPECT_EQ(tavori::cos_pi(1.0), -1.0);
  EXPECT_EQ(tavori::cos_pi(0.5), 0.0);
  EXPECT_FALSE(std::signbit(tavori::cos_pi(0.5)));
  EXPECT_EQ(tavori::sin_pi(0x1p60 + 0x1p8), 0.0);
  EXPECT_EQ(tavori::cos_pi(4503599627370497.0), -1.0);  // 2^52 + 1, odd
  EXPECT_EQ(tavori::portable_exp(0.0), 1.0);
  EXPECT_EQ(tavori::portable_exp(710.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(tavori::portable_exp(-746.0), 0.0);
  EXPECT_EQ(tavori::portable_exp(-745.0), 5e-324);  // e^-745 lies just above half the least subnormal
  EXPECT_EQ(tavori::bessel_i0(0.0), 1.0);
  EXPECT_EQ(tavori::bessel_i0(-3.0), tavori::bessel_i0(3.0));
  EXPECT_EQ(tavori::bessel_i0(720.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(tavori::kaiser_window(0.0, 14.5), 1.0);
  EXPECT_EQ(tavori::kaiser_window(1.5, 14.5), 0.0);
  EXPECT_EQ(tavori::kaiser_window(-0.4, 14.5), tavori::kaiser_window(0.4, 14.5));
  for (double nan_argument : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(std::isnan(tavori::sin_pi(nan_argument)));
    EXPECT_TRUE(std::isnan(tavori::cos_pi(nan_argument)));
  }
  EXPECT_TRUE(std::isnan(tavori::portable_exp(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(tavori::bessel_i0(std::numeric_limits<double>::quiet_NaN())));
}

// The C library's functions in long double (64 bits of mantissa on x86-64), rounded to
// double, are within a hair over half an ulp of the truth: ours must be within an ulp of
// them everywhere in the sweep.
class LongDoubleSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is no wider than double here";
  }
};

long double long_double_i0(long double x) {
  long double quarter_square = x * x / 4, term = 1, sum = 1;
  for (int k = 1; k < 2000 && term > sum * 1e-22L; ++k) {
    term *= quarter_square / (static_cast<long double>(k) * k);
    sum += term;
  }
  return sum;
}

TEST_F(LongDoubleSweep, SineAndCosine) {
  const long double pi = 3.141592653589793238462643383279502884L;
  double worst = 0;
  for (int i = -400000; i <= 400000; ++i) {
    double x = i * 1e-5 + 3e-11 * (i % 7);
    // x = q/2 + r with |r| ≤ ¼, exactly, so that π·r in long double stays far more precise
    // than the double result even next to a zero.
    double half_turns = std::round(2 * x);
    long double r = static_cast<long double>(x - half_turns / 2);
    long double sin_r = std::sin(pi * r), cos_r = std::cos(pi * r);
    long double want_sin[4] = {sin_r, cos_r, -sin_r, -cos_r};
    long double want_cos[4] = {cos_r, -sin_r, -cos_r, sin_r};
    int quadrant = static_cast<int>(std::fmod(half_turns, 4.0) + 4) % 4;
    worst = std::max({worst, ulp_distance(tavori::sin_pi(x), static_cast<double>(want_sin[quadrant])),
                      ulp_distance(tavori::cos_pi(x), static_cast<double>(want_cos[quadrant]))});
  }
  EXPECT_LE(worst, 1.0);
}

TEST_F(LongDoubleSweep, Exponential) {
  double worst = 0;
  for (int i = 0; i <= 400000; ++i) {
    double x = -745.0 + i * (1454.0 / 400000);
    worst = std::max(worst, ulp_distance(tavori::portable_exp(x), static_cast<double>(std::exp(static_cast<long double>(x)))));
  }
  EXPECT_LE(worst, 1.0);
}

TEST_F(LongDoubleSweep, BesselAndKaiser) {
  double worst = 0;
  for (int i = 0; i <= 20000; ++i) {
    double x = i * 0.005;
    worst = std::max(worst, ulp_distance(tavori::bessel_i0(x), static_cast<double>(long_double_i0(x))));
  }
  EXPECT_LE(worst, 1.0);
  worst = 0;
  for (double beta : {5.0, 14.5, 30.0, 100.0}) {
    for (int i = -2000; i <= 2000; ++i) {
      double p = i / 2000.0;
      long double lp = p;
      long double want = long_double_i0(beta * std::sqrt(1 - lp * lp)) / long_double_i0(beta);
      worst = std::max(worst, ulp_distance(tavori::kaiser_window(p, beta), static_cast<double>(want)));
    }
  }
  EXPECT_LE(worst, 1.0);
}

// The bits of a fixed table of results, the same under every compiler and C library.
TEST(PortableMath, SameBitsEverywhere) {
  std::vector<double> results;
  for (int i = -4096; i <= 4096; ++i) {
    double x = i / 1024.0 + i * 1e-9;
    results.push_back(tavori::sin_pi(x));
    results.push_back(tavori::cos_pi(x));
    results.push_back(tavori::sin_pi(x * 1e9));
  }
  for (int i = 0; i <= 4096; ++i) results.push_back(tavori::portable_exp(-745.0 + i * (1454.0 / 4096)));
  for (int i = 0; i <= 2000; ++i) results.push_back(tavori::bessel_i0(i * 0.05));
  for (double beta : {8.6, 14.5, 30.0}) {
    for (int i = -256; i <= 256; ++i) results.push_back(tavori::kaiser_window(i / 256.0, beta));
  }
  std::vector<unsigned char> bytes;
  for (double v : results) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<unsigned char>(bits >> (8 * b)));
  }
  EXPECT_EQ(test_support::sha256_hex(bytes), "3941782ac42e7a927c20f8546ab6bf558d1cdc73b0211fa4fb63c927ddaf0179");
}

}  // namespace
