// Sine, cosine, exponential and the Bessel function I0 computed by a fixed sequence of
// basic IEEE operations (+ − × ÷ and the correctly rounded square root), so that filter
// coefficients come out with the same bits under every C library and compiler. None of
// these calls into the platform's sin, cos or exp, and none uses long double or fused
// multiply-adds (every target builds with -ffp-contract=off).
#pragma once

namespace tavori {

// sin(πx) and cos(πx) for any finite x, the true value rounded once: within half an ulp
// and a hair (0.502 at worst), so all but about 1 in 5,000 are correctly rounded. x is
// reduced modulo 2 exactly, so large arguments lose nothing. sin_pi(n) is +0 for a positive integer n and
// -0 for a negative one; cos_pi(n + ½) is +0. Infinity and NaN give NaN.
double sin_pi(double x);
double cos_pi(double x);

// e^x over [-745, 709.78], as closely; where the result is subnormal (x < −708.4) it is
// rounded twice, within an ulp. Above, infinity; below, zero.
double portable_exp(double x);

// The modified Bessel function of the first kind of order 0, for x from 0 to about 713
// (where it overflows); I0(−x) = I0(x). Its power series Σ ((x/2)²)^k / (k!)² has only
// positive terms and is summed in double-double until a term falls below 2^-110 of the
// sum (about 60 terms at x = 20, 190 at x = 100), so the result is the true value
// rounded once, within half an ulp and a hair.
double bessel_i0(double x);

// The Kaiser window I0(β·sqrt(1 − p²)) / I0(β) at position p in [-1, 1] (zero outside),
// for β ≥ 0 up to about 713. The argument (β/2)²·(1 − p²) is formed in double-double,
// never through a rounded square root, so the result stays within about half an ulp even
// for a large β, where a rounded argument would cost β ulp.
double kaiser_window(double position, double beta);

}  // namespace tavori
