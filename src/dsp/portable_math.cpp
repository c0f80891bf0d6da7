// Portable sine, cosine, exponential and Bessel I0 (see portable_math.h). The polynomials
// are the Taylor series, truncated where the next term is below 2^-66 of the result on the
// reduced range; their coefficients are the true values rounded to double. The leading
// terms, which carry most of each result, are kept in double-double (Dekker's exact
// product and Knuth's exact sum), so the rounding to double at the end is the only one
// that counts.
#include "portable_math.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

// Excess precision (x87) would change the bits of every sequence below.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double at each step");

namespace tavori {
namespace {

struct double_double {
  double hi;
  double lo;
};

// a + b exactly, as hi + lo.
double_double two_sum(double a, double b) {
  double sum = a + b;
  double b_part = sum - a;
  double a_part = sum - b_part;
  return {sum, (a - a_part) + (b - b_part)};
}

// a + b exactly where |a| ≥ |b|.
double_double fast_two_sum(double a, double b) {
  double sum = a + b;
  return {sum, b - (sum - a)};
}

// Dekker's split of a into two halves of 26 bits each (valid for |a| < 2^996).
double_double split(double a) {
  constexpr double splitter = 134217729.0;  // 2^27 + 1
  double scaled = splitter * a;
  double high = scaled - (scaled - a);
  return {high, a - high};
}

// a × b exactly, as hi + lo, without a fused multiply-add.
double_double two_prod(double a, double b) {
  double product = a * b;
  double_double as = split(a);
  double_double bs = split(b);
  double error = ((as.hi * bs.hi - product) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {product, error};
}

double_double add(double_double a, double_double b) {
  double_double sum = two_sum(a.hi, b.hi);
  double_double low = two_sum(a.lo, b.lo);
  sum = fast_two_sum(sum.hi, sum.lo + low.hi);
  return fast_two_sum(sum.hi, sum.lo + low.lo);
}

double_double multiply(double_double a, double_double b) {
  double_double product = two_prod(a.hi, b.hi);
  return fast_two_sum(product.hi, product.lo + (a.hi * b.lo + a.lo * b.hi));
}

double_double multiply(double_double a, double b) {
  double_double product = two_prod(a.hi, b);
  return fast_two_sum(product.hi, product.lo + a.lo * b);
}

double_double divide(double_double a, double_double b) {
  double first = a.hi / b.hi;
  double_double remainder = add(a, multiply(b, -first));
  double second = remainder.hi / b.hi;
  remainder = add(remainder, multiply(b, -second));
  double third = remainder.hi / b.hi;
  double_double quotient = fast_two_sum(first, second);
  return add(quotient, {third, 0.0});
}

// a / b for a double b: one correction step, good to about 2^-104.
double_double divide(double_double a, double b) {
  double first = a.hi / b;
  double_double product = two_prod(first, b);
  double remainder = ((a.hi - product.hi) - product.lo) + a.lo;
  return fast_two_sum(first, remainder / b);
}

// 2^n for n in [-1022, 1023].
double power_of_two(int n) { return std::bit_cast<double>(static_cast<uint64_t>(n + 1023) << 52); }

constexpr double_double pi{0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53};

// sin(πt) for |t| ≤ ¼ (a little beyond is fine), as t·(π + z·(c3 + z·w(z))) with z = t²:
// everything down to c3·z in double-double, w (the terms from t⁵ to t¹⁹, at most 3% of
// c3) in double.
double sin_pi_kernel(double t) {
  constexpr double_double c3{-0x1.4abbce625be53p+2, 0x1.05511c68476a8p-52};  // −π³/3!
  double_double z = two_prod(t, t);
  double w = 0x1.466bc6775aae2p+1 +
             z.hi * (-0x1.32d2cce62bd86p-1 +
                     z.hi * (0x1.50783487ee782p-4 +
                             z.hi * (-0x1.e3074fde8871fp-8 +
                                     z.hi * (0x1.e8f434d018d63p-12 +
                                             z.hi * (-0x1.6fadb9f155744p-16 +
                                                     z.hi * (0x1.aaec32af93359p-21 + z.hi * -0x1.8a404211f9547p-26))))));
  double_double inner = add(c3, double_double{z.hi * w, 0.0});
  return multiply(add(pi, multiply(z, inner)), t).hi;
}

// cos(πt) for |t| ≤ ¼, as 1 + z·(c2 + z·(c4 + z·w(z))): double-double down to c4·z², w
// (the terms from t⁶ to t¹⁸, at most 2% of c4) in double.
double cos_pi_kernel(double t) {
  constexpr double_double c2{-0x1.3bd3cc9be45dep+2, -0x1.692b71366cc04p-52};  // −π²/2!
  constexpr double_double c4{0x1.03c1f081b5ac4p+2, -0x1.32b33f87fc145p-52};   // π⁴/4!
  double_double z = two_prod(t, t);
  double w = -0x1.55d3c7e3cbffap+0 +
             z.hi * (0x1.e1f506891babbp-3 +
                     z.hi * (-0x1.a6d1f2a204a8cp-6 +
                             z.hi * (0x1.f9d38a3763cc3p-10 +
                                     z.hi * (-0x1.b6e24f44b128fp-14 +
                                             z.hi * (0x1.20c62c2f2d7f5p-18 + z.hi * -0x1.2a0c591af8314p-23)))));
  double_double inner = add(c4, double_double{z.hi * w, 0.0});
  inner = add(c2, multiply(z, inner));
  return add(double_double{1.0, 0.0}, multiply(z, inner)).hi;
}

// I0 from q = (x/2)², as a double-double scaled by 2^-512 so that neither the terms nor
// Dekker's split can overflow before I0 itself does.
double_double scaled_bessel_i0(double_double quarter_square) {
  constexpr double scale = 0x1p-512;
  double_double term{scale, 0.0};
  double_double sum{scale, 0.0};
  if (quarter_square.hi == 0.0) return sum;
  for (int k = 1; k < 4096; ++k) {
    term = divide(multiply(term, quarter_square), static_cast<double>(k) * k);
    sum = add(sum, term);
    if (term.hi < sum.hi * 0x1p-110) break;
  }
  return sum;
}

double unscaled(double_double scaled) { return scaled.hi * 0x1p+256 * 0x1p+256; }

constexpr double bessel_i0_limit = 720.0;  // I0 overflows near 713.987

}  // namespace

double sin_pi(double x) {
  if (!std::isfinite(x)) return x - x;
  double y = std::fmod(std::fabs(x), 2.0);  // exact: fmod never rounds
  double value;
  if (y <= 0.25) value = sin_pi_kernel(y);
  else if (y < 0.75) value = cos_pi_kernel(y - 0.5);
  else if (y <= 1.25) value = -sin_pi_kernel(y - 1.0);
  else if (y < 1.75) value = -cos_pi_kernel(y - 1.5);
  else value = sin_pi_kernel(y - 2.0);
  value = value + 0.0;  // sin(πn) is +0, never −0, for a positive integer n
  return std::signbit(x) ? -value : value;
}

double cos_pi(double x) {
  if (!std::isfinite(x)) return x - x;
  double y = std::fmod(std::fabs(x), 2.0);
  double value;
  if (y <= 0.25) value = cos_pi_kernel(y);
  else if (y < 0.75) value = -sin_pi_kernel(y - 0.5);
  else if (y <= 1.25) value = -cos_pi_kernel(y - 1.0);
  else if (y < 1.75) value = sin_pi_kernel(y - 1.5);
  else value = cos_pi_kernel(y - 2.0);
  return value + 0.0;
}

double portable_exp(double x) {
  if (std::isnan(x)) return x;
  if (x > 0x1.62e42fefa39efp+9) return std::numeric_limits<double>::infinity();  // ln(DBL_MAX)
  if (x < -745.2) return 0.0;  // below half the least subnormal
  constexpr double inverse_ln2 = 0x1.71547652b82fep+0;
  // ln 2 in two parts: the high part has 21 trailing zero bits, so k·ln2_hi is exact for
  // every k in range and x − k·ln2_hi is exact too (Cody and Waite).
  constexpr double ln2_hi = 0x1.62e42fee00000p-1;
  constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
  constexpr double round_shift = 0x1.8p52;
  double k = (x * inverse_ln2 + round_shift) - round_shift;  // x / ln 2 to the nearest integer
  double_double r = two_sum(x - k * ln2_hi, -(k * ln2_lo));  // |r| ≤ ½ ln 2
  // e^r = 1 + r + r²·(½ + r·(⅙ + r·w(r))): double-double down to ⅙·r³, w (the terms
  // from r⁴/4! to r¹⁵/15!, at most 9% of ⅙) in double.
  constexpr double_double one_sixth{0x1.5555555555555p-3, 0x1.5555555555555p-57};
  double w = 0x1.5555555555555p-5 +
             r.hi * (0x1.1111111111111p-7 +
                     r.hi * (0x1.6c16c16c16c17p-10 +
                             r.hi * (0x1.a01a01a01a01ap-13 +
                                     r.hi * (0x1.a01a01a01a01ap-16 +
                                             r.hi * (0x1.71de3a556c734p-19 +
                                                     r.hi * (0x1.27e4fb7789f5cp-22 +
                                                             r.hi * (0x1.ae64567f544e4p-26 +
                                                                     r.hi * (0x1.1eed8eff8d898p-29 +
                                                                             r.hi * (0x1.6124613a86d09p-33 +
                                                                                     r.hi * (0x1.93974a8c07c9dp-37 +
                                                                                             r.hi * 0x1.ae7f3e733b81fp-41))))))))));
  double_double inner = add(one_sixth, double_double{r.hi * w, 0.0});
  inner = add(double_double{0.5, 0.0}, multiply(r, inner));
  double mantissa = add(add(double_double{1.0, 0.0}, r), multiply(multiply(r, r), inner)).hi;
  // Scale by 2^k in two exact steps and one that rounds, so a subnormal result is rounded
  // once.
  int exponent = static_cast<int>(k);
  int first = exponent / 2;
  return mantissa * power_of_two(first) * power_of_two(exponent - first);
}

double bessel_i0(double x) {
  x = std::fabs(x);
  if (!(x <= bessel_i0_limit)) return std::isnan(x) ? x : std::numeric_limits<double>::infinity();
  double_double square = two_prod(x, x);
  return unscaled(scaled_bessel_i0({square.hi * 0.25, square.lo * 0.25}));
}

double kaiser_window(double position, double beta) {
  if (std::isnan(position) || std::isnan(beta)) return std::numeric_limits<double>::quiet_NaN();
  if (std::fabs(position) > 1.0) return 0.0;
  beta = std::fabs(beta);
  if (beta > bessel_i0_limit) return std::numeric_limits<double>::quiet_NaN();
  double_double beta_square = two_prod(beta, beta);
  double_double quarter_beta_square{beta_square.hi * 0.25, beta_square.lo * 0.25};
  // A filter's window takes one β for every tap: its I0 is worked out once per thread.
  thread_local double last_beta = -1;
  thread_local double_double last_denominator{};
  if (beta != last_beta) {
    last_denominator = scaled_bessel_i0(quarter_beta_square);
    last_beta = beta;
  }
  double_double position_square = two_prod(position, position);
  double_double one_less = two_sum(1.0, -position_square.hi);
  one_less = fast_two_sum(one_less.hi, one_less.lo - position_square.lo);
  return divide(scaled_bessel_i0(multiply(quarter_beta_square, one_less)), last_denominator).hi;
}

}  // namespace tavori
