#include <cmath>
#include <cstdio>

#include "dsp.h"
#include "dsp_parts.h"
#include "fatal.h"

namespace tavori {
namespace {

// Held in single precision: the table must come out the same on every machine.
constexpr float kaiser_beta = 6.0f;
constexpr float pi = 3.1415927f;

}  // namespace

float in0(float x) {
  if (x > 50) {
    char argument[32];
    std::snprintf(argument, sizeof argument, reason::in0_argument, static_cast<double>(x));
    fail_because(argument, reason::in0_range, message::in0_too_large);
  }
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

void design_filter(int n_tap, int n_up, int n_down, float* coef) {
  const float window_scale = in0(kaiser_beta);
  const float span = static_cast<float>(n_tap + 1);
  // The cutoff follows the larger factor; a tie takes n_down.
  const int cutoff_factor = n_down >= n_up ? n_down : n_up;
  const float fc = 1.0f / static_cast<float>(cutoff_factor);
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
