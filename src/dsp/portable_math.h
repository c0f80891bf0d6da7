// Placeholder for the platform-independent maths of the filter design, until its own
// implementation lands: the same names, computed here with the C library.
#pragma once

namespace tavori {

double sin_pi(double x);  // sin(πx)
double cos_pi(double x);  // cos(πx)
double portable_exp(double x);
double bessel_i0(double x);
// The Kaiser window at `position` in −1 … 1 (0 outside), of shape `beta`.
double kaiser_window(double position, double beta);

}  // namespace tavori
