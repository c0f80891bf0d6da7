// The planner of the presets and the design of their tables, in a fixed sequence of
// double-precision operations of this library's own maths, so that the coefficients are the
// same bits under any C library.
#include "conversion_stages.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "portable_math.h"

namespace tavori {

double stage_prototype(double t, double cutoff, double width, double beta) {
  if (t < -width || t > width) return 0;
  const double x = 2 * cutoff * t;
  constexpr double pi = 3.141592653589793;
  const double sinc = x == 0 ? 1.0 : sin_pi(x) / (pi * x);
  return 2 * cutoff * sinc * kaiser_window(t / width, beta);
}

size_t polyphase_stage::coefficient_count() const {
  const auto rows = interpolated ? 2 * static_cast<size_t>(phases) + 1 : static_cast<size_t>(up);
  return rows * static_cast<size_t>(taps);
}

size_t conversion_stages::coefficient_bytes() const {
  size_t bytes = 0;
  for (const polyphase_stage& stage : stages) bytes += stage.coefficient_count() * sizeof(float);
  return bytes;
}

double conversion_stages::products_per_input() const {
  double frames = 1;  // frames of the stage's input for one input frame
  double products = 0;
  for (const polyphase_stage& stage : stages) {
    frames *= static_cast<double>(stage.up) / static_cast<double>(stage.down);
    products += frames * stage.taps * (stage.interpolated ? 3 : 1);
  }
  return products;
}

namespace {

// What a preset's filters are designed to: the stopband's depth and where the passband ends,
// as a fraction of the lower Nyquist frequency.
struct preset_recipe {
  double stopband_db;
  double passband_fraction;
};
// high: every alias and image 126 dB down with room for single precision's rounding, which
// adds a floor some 130 dB down, so 140 dB; flat within 0.01 dB up to 0.913.
constexpr preset_recipe high_recipe{140, 0.913};
// medium: 100 dB down with room for the same floor and the interpolation's error, so 110 dB;
// flat within 0.1 dB up to 0.91. Some three quarters of high's taps.
constexpr preset_recipe medium_recipe{110, 0.91};

const preset_recipe& recipe_of(preset_kind kind) { return kind == preset_kind::medium ? medium_recipe : high_recipe; }

double kaiser_beta(double attenuation_db) { return 0.1102 * (attenuation_db - 8.7); }

// The fewest taps whose Kaiser design keeps `attenuation_db` outside a transition band of
// `transition` cycles per sample: the window spans taps − 1 samples, Kaiser's estimate of
// the order, rounded up to whole groups of the sum's lanes.
int kaiser_taps(double attenuation_db, double transition) {
  const double order = (attenuation_db - 7.95) / (14.36 * transition);
  const auto half = static_cast<int>((order + 1) / 2 + 1);
  const int group = sum_lanes / 2;
  return (half + group - 1) / group * group * 2;
}

// 64-byte aligned storage for `count` coefficients.
void allocate(polyphase_stage& stage, size_t count) {
  stage.storage.assign(count + 16, 0.0f);
  const auto address = reinterpret_cast<uintptr_t>(stage.storage.data());
  stage.coef = stage.storage.data() + (64 - address % 64) % 64 / sizeof(float);
}

// The stage's filter: passband to `pass`, stopband from `stop` (cycles per input sample),
// its table exact or interpolated; no coefficients yet.
polyphase_stage stage_layout(const preset_recipe& recipe, int64_t up, int64_t down, double pass, double stop,
                             bool interpolated) {
  polyphase_stage stage;
  stage.up = up;
  stage.down = down;
  stage.passband_end = pass;
  stage.stopband_begin = stop;
  stage.beta = kaiser_beta(recipe.stopband_db);
  stage.taps = kaiser_taps(recipe.stopband_db, stop - pass);
  stage.half = stage.taps / 2;
  stage.interpolated = interpolated;
  // The quadratic's error grows with the cube of the phase step and the cutoff: 128 phases
  // where the cutoff is the input's Nyquist frequency or more than half of it, 64 below.
  if (interpolated) stage.phases = 2 * up >= down ? 128 : 64;
  return stage;
}

// The stage's table.
void design_table(polyphase_stage& stage) {
  const int64_t up = stage.up;
  const bool interpolated = stage.interpolated;
  const double pass = stage.passband_end;
  const double stop = stage.stopband_begin;
  const double cutoff = (pass + stop) / 2;
  const double width = stage.half - 0.5;  // the support covers every tap of every phase
  const int taps = stage.taps;
  const int half = stage.half;
  const auto value = [&](double phi, int m) { return stage_prototype(phi + half - 1 - m, cutoff, width, stage.beta); };
  // Row r and row up − r (φ and 1 − φ) are each other reversed, as h is even: the second
  // half of the rows is the first half mirrored, which also makes the filter exactly
  // symmetric.
  if (!interpolated) {
    allocate(stage, static_cast<size_t>(up) * static_cast<size_t>(taps));
    float* coef = const_cast<float*>(stage.coef);
    for (int64_t r = 0; r < up; ++r) {
      float* row = coef + r * taps;
      if (r > up - r) {
        const float* mirror = coef + (up - r) * taps;
        for (int m = 0; m < taps; ++m) row[m] = mirror[taps - 1 - m];
        continue;
      }
      const double phi = static_cast<double>(r) / static_cast<double>(up);
      for (int m = 0; m < taps; ++m) row[m] = static_cast<float>(value(phi, m));
    }
    return;
  }
  const int64_t rows = 2 * int64_t{stage.phases} + 1;
  allocate(stage, static_cast<size_t>(rows) * static_cast<size_t>(taps));
  float* coef = const_cast<float*>(stage.coef);
  for (int64_t i = 0; i < rows; ++i) {
    float* row = coef + i * taps;
    if (i > rows - 1 - i) {
      const float* mirror = coef + (rows - 1 - i) * taps;
      for (int m = 0; m < taps; ++m) row[m] = mirror[taps - 1 - m];
      continue;
    }
    const double phi = static_cast<double>(i) / static_cast<double>(rows - 1);
    for (int m = 0; m < taps; ++m) row[m] = static_cast<float>(value(phi, m));
  }
}

// The plan of `high` for any ratio R = in/out = down/up; `medium` is the same plan with
// shallower stopbands (110 dB where high's are 140) and its passband to 0.91 where high's
// goes to 0.913, so fewer taps in every stage.
//
// Every stage is a polyphase lowpass that computes output j at input time j × down / up
// from the input around it, with no delay, so that the stages chain into one conversion with
// none. Its passband ends at 0.913 of the output's Nyquist frequency (flat to ~1e-7), and its
// stopband begins where anything it lets through would land in the final output's band.
//
// - Equal rates: no stage; the input is the output.
// - R ≤ 4 (every up-sampling, and falls of up to four times): one stage, up/down, with the
//   stopband from the lower Nyquist frequency. Its taps scale with max(1, R): about 224 at
//   R ≤ 1, 848 at R = 4.
// - R > 4: k halvings first (up 1, down 2), k the fewest that leave R / 2^k ≤ 4, then one
//   stage of the rest. A halving need only keep its aliases out of the final band, so its
//   stopband begins at its output's rate less the final Nyquist frequency: a wide transition
//   and a few dozen taps, while the sharp filter runs at the lowest rate, after the halvings.
//   What the halvings fold into the band above the final Nyquist frequency, the last stage
//   removes.
//
// The last stage's table holds one row per phase (up rows) where that fits the budget of
// 512 KiB for the whole conversion; otherwise the rows of 2P + 1 phases, P = 128 (64 for a
// fall of more than 2), and each output's coefficients are the quadratic through the three
// rows around its phase (three sums of products where the exact table has one). That is at
// most 444 KiB (432 taps, 257 rows, at a fall of 2).
}  // namespace

conversion_stages lay_out_preset(preset_kind kind, int64_t up, int64_t down) {
  const preset_recipe& recipe = recipe_of(kind);
  const double passband_fraction = recipe.passband_fraction;
  conversion_stages layout;
  conversion_stages* plan = &layout;
  plan->up = up;
  plan->down = down;
  if (up == down) return layout;
  int halvings = 0;
  while (down > 4 * (up << halvings)) ++halvings;
  // The final Nyquist frequency in cycles per sample of stage i's input: out / 2 over in / 2^i.
  const auto final_nyquist = [&](int i) {
    return static_cast<double>(up << i) / (2 * static_cast<double>(down));
  };
  for (int i = 0; i < halvings; ++i) {
    const double nyquist = final_nyquist(i);
    plan->stages.push_back(stage_layout(recipe, 1, 2, passband_fraction * nyquist, 0.5 - nyquist, false));
  }
  const int64_t scaled_up = up << halvings;
  const int64_t common = std::gcd(scaled_up, down);
  const int64_t last_up = scaled_up / common;
  const int64_t last_down = down / common;
  const double lower_nyquist = std::min(final_nyquist(halvings), 0.5);
  const size_t earlier_bytes = plan->coefficient_bytes();
  const int taps = kaiser_taps(recipe.stopband_db, (1 - passband_fraction) * lower_nyquist);
  const bool exact_fits =
      static_cast<double>(last_up) * taps * sizeof(float) + static_cast<double>(earlier_bytes) <= max_coefficient_bytes;
  plan->stages.push_back(
      stage_layout(recipe, last_up, last_down, passband_fraction * lower_nyquist, lower_nyquist, !exact_fits));
  if (plan->coefficient_bytes() > max_coefficient_bytes) throw std::logic_error("the plan's tables exceed their budget");
  return layout;
}

namespace {

std::shared_ptr<const conversion_stages> design_preset(preset_kind kind, int64_t up, int64_t down) {
  auto plan = std::make_shared<conversion_stages>(lay_out_preset(kind, up, down));
  for (polyphase_stage& stage : plan->stages) design_table(stage);
  return plan;
}

}  // namespace

// A design takes some milliseconds; a program that makes many resamplers at a few ratios
// (a stream per file, a one-shot per buffer) designs each once. The last few plans are
// kept, at most 512 KiB each.
std::shared_ptr<const conversion_stages> plan_preset(preset_kind kind, int64_t up, int64_t down) {
  struct kept_plan {
    preset_kind kind;
    int64_t up, down;
    std::shared_ptr<const conversion_stages> plan;
  };
  static std::mutex lock;
  static std::deque<kept_plan> kept;
  constexpr size_t plans_kept = 8;
  {
    const std::lock_guard guard(lock);
    for (const kept_plan& k : kept) {
      if (k.kind == kind && k.up == up && k.down == down) return k.plan;
    }
  }
  std::shared_ptr<const conversion_stages> plan = design_preset(kind, up, down);
  const std::lock_guard guard(lock);
  kept.push_front({kind, up, down, plan});
  if (kept.size() > plans_kept) kept.pop_back();
  return plan;
}

std::shared_ptr<const conversion_stages> plan_high_quality(int64_t up, int64_t down) {
  return plan_preset(preset_kind::high, up, down);
}
conversion_stages lay_out_high_quality(int64_t up, int64_t down) { return lay_out_preset(preset_kind::high, up, down); }

}  // namespace tavori
