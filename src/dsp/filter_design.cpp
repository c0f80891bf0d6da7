// The Kaiser-windowed sinc lowpass, with the Bessel function of its window.
#include <cmath>
#include <stdexcept>

#include "dsp.h"
#include "dsp_parts.h"

namespace tavori {
namespace {

// Held in single precision: the table must come out the same on every machine.
constexpr float pi = 3.1415927f;

}  // namespace

float in0(float x) {
  // 65 terms reach every argument up to 50, the largest beta allowed; the 80 of the loop
  // would give out near 70.
  if (!(x <= 50)) throw std::invalid_argument("in0: the argument must be at most 50");
  const float half = x / 2;
  const float stop_ratio = 1e-20f;
  float sum = 1;
  float term = 1;
  for (int k = 1; k <= 80; ++k) {
    term = term * (half / static_cast<float>(k));
    const float t = term * term;
    sum = sum + t;
    if (t < sum * stop_ratio) break;
  }
  return sum;
}

float sinc(float t, float fc) {
  if (t == 0) return fc;
  const float phase = t * fc;
  return static_cast<float>(std::sin(static_cast<double>(phase)) / static_cast<double>(t));
}

void design_filter(int n_tap, int n_up, int n_down, float* coef, double rolloff, double beta) {
  // β in single precision, as the table has always been made: 6 gives the same bits as ever.
  const float kaiser_beta = static_cast<float>(beta);
  const float window_scale = in0(kaiser_beta);
  const float span = static_cast<float>(n_tap + 1);
  // The cutoff follows the larger factor; a tie takes n_down. K is a power of two, so
  // rolloff / K rounds once, and rolloff 1 gives exactly the 1/K of old.
  const int cutoff_factor = n_down >= n_up ? n_down : n_up;
  const float fc = static_cast<float>(rolloff / cutoff_factor);
  for (int i = 0; i < n_tap; ++i) {
    const float p = static_cast<float>(i + 1) - span / 2;  // distance from the centre
    const float h_pos = p * 2 / span;
    const float a = static_cast<float>(kaiser_beta * std::sqrt(1.0 - static_cast<double>(h_pos * h_pos)));
    const float window = in0(a) / window_scale;
    const float t = p * pi;
    const float h = sinc(t, fc);
    coef[i] = window * h;
  }
}

}  // namespace tavori
