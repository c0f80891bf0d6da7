// Placeholder for the platform-independent maths of the filter design.
#include "portable_math.h"

#include <cmath>
#include <numbers>

namespace tavori {

double sin_pi(double x) { return std::sin(std::numbers::pi * x); }
double cos_pi(double x) { return std::cos(std::numbers::pi * x); }
double portable_exp(double x) { return std::exp(x); }
double bessel_i0(double x) { return std::cyl_bessel_i(0.0, x); }
double kaiser_window(double position, double beta) {
  if (position < -1 || position > 1) return 0;
  return bessel_i0(beta * std::sqrt(1 - position * position)) / bessel_i0(beta);
}

}  // namespace tavori
