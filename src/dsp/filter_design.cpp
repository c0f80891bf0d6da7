// The Kaiser-windowed sinc lowpass, with the Bessel function of its window.
#include <cmath>
#include <stdexcept>

#include "dsp.h"
#include "dsp_parts.h"

namespace tavori {
namespace {

// Held in single precision: the table must come out the same on every machine.
constexpr float pi = 3.1415927f;

// The sinc's main lobe, 2 / fc stuffed values wide, must lie within the middle half of the
// filter for the window to keep the passband's level: below that the coefficients sum to
// less than 1 (a loss of 1.9 dB where the lobe just fills the filter, 15.8 dB at rolloff 0.01
// with 64 taps at 44100 to 22050, silence at 1e-300). From there on up the sum lies within the
// window's ripple of 1.
bool cutoff_resolved(double fc, int n_tap) { return fc * (n_tap + 1) >= 4; }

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
  const auto window_at = [&](int i) {
    const float p = static_cast<float>(i + 1) - span / 2;  // distance from the centre
    const float h_pos = p * 2 / span;
    const float a = static_cast<float>(kaiser_beta * std::sqrt(1.0 - static_cast<double>(h_pos * h_pos)));
    return in0(a) / window_scale;
  };
  // Rolloff 1 is the command line's filter, whose every bit stays as it was, even for the
  // few taps that cannot resolve its cutoff.
  if (rolloff == 1.0 || cutoff_resolved(rolloff / cutoff_factor, n_tap)) {
    for (int i = 0; i < n_tap; ++i) {
      const float p = static_cast<float>(i + 1) - span / 2;
      coef[i] = window_at(i) * sinc(p * pi, fc);
    }
    return;
  }
  // Too low a cutoff: the same shape, sin(x) / x in double precision (where a rolloff of
  // 1e-300 does not vanish), scaled so that the coefficients sum to 1 and a steady level
  // passes whole. As the cutoff falls the filter tends to the window itself, whose own
  // lowpass then sets the passband.
  const double fc_exact = rolloff / cutoff_factor;
  double shape[max_taps];
  double sum = 0;
  for (int i = 0; i < n_tap; ++i) {
    const double x = (static_cast<double>(i + 1) - (n_tap + 1) / 2.0) * static_cast<double>(pi) * fc_exact;
    shape[i] = static_cast<double>(window_at(i)) * (x == 0 ? 1.0 : std::sin(x) / x);
    sum += shape[i];
  }
  for (int i = 0; i < n_tap; ++i) coef[i] = static_cast<float>(shape[i] / sum);
}

}  // namespace tavori
