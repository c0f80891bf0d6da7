// The planner of the presets and the design of their tables, in a fixed sequence of
// double-precision operations of this library's own maths, so that the coefficients are the
// same bits under any C library.
#include "conversion_stages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "fft_convolution.h"
#include "portable_math.h"
#include "worker_threads.h"

namespace tavori {

double stage_prototype(double t, double cutoff, double width, double beta) {
  if (t < -width || t > width) return 0;
  const double x = 2 * cutoff * t;
  constexpr double pi = 3.141592653589793;
  const double sinc = x == 0 ? 1.0 : sin_pi(x) / (pi * x);
  return 2 * cutoff * sinc * kaiser_window(t / width, beta);
}

size_t polyphase_stage::table_rows() const {
  if (!interpolated) return static_cast<size_t>(up);
  return double_precision ? static_cast<size_t>(phases) + 3 : 2 * static_cast<size_t>(phases) + 1;
}

size_t polyphase_stage::coefficient_count() const { return table_rows() * static_cast<size_t>(taps); }

size_t conversion_stages::coefficient_bytes() const {
  size_t bytes = 0;
  for (const polyphase_stage& stage : stages) {
    bytes += stage.coefficient_count() * (stage.double_precision ? sizeof(double) : sizeof(float));
    if (stage.fft_size > 0) bytes += fft_spectrum_values(stage) * sizeof(float);
  }
  return bytes;
}

double conversion_stages::products_per_input() const {
  double frames = 1;  // frames of the stage's input for one input frame
  double products = 0;
  for (const polyphase_stage& stage : stages) {
    frames *= static_cast<double>(stage.up) / static_cast<double>(stage.down);
    if (stage.fft_size > 0) {
      products += frames * fft_operations_per_output(stage) / 2;
      continue;
    }
    const int sums = !stage.interpolated ? 1 : stage.double_precision ? 4 : 3;
    products += frames * stage.taps * sums;
  }
  return products;
}

size_t coefficient_budget(preset_kind kind) {
  return kind == preset_kind::very_high ? max_double_coefficient_bytes : max_coefficient_bytes;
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
// very_high: 175 dB down, in double, whose rounding lies near −300 dB; the room left is for
// the cubic interpolation between phases, some −185 dB at worst. Flat within 0.01 dB (in
// fact to ~1e-9) up to 0.911.
constexpr preset_recipe very_high_recipe{185, 0.911};

const preset_recipe& recipe_of(preset_kind kind) {
  switch (kind) {
    case preset_kind::medium:
      return medium_recipe;
    case preset_kind::very_high:
      return very_high_recipe;
    case preset_kind::high:
      break;
  }
  return high_recipe;
}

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
template <class Value>
Value* aligned_start(std::vector<Value>& storage, size_t count) {
  storage.assign(count + 64 / sizeof(Value), Value{0});
  const auto address = reinterpret_cast<uintptr_t>(storage.data());
  return storage.data() + (64 - address % 64) % 64 / sizeof(Value);
}

// The stage's filter: passband to `pass`, stopband from `stop` (cycles per input sample),
// its table exact or interpolated; no coefficients yet.
polyphase_stage stage_layout(const preset_recipe& recipe, int64_t up, int64_t down, double pass, double stop,
                             bool interpolated, bool double_precision) {
  polyphase_stage stage;
  stage.double_precision = double_precision;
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
  // (The cubic of double precision takes its phases from the budget; lay_out_preset.)
  if (interpolated) stage.phases = 2 * up >= down ? 128 : 64;
  return stage;
}

// The stage's table: row i for the phase φ(i), its second half the first mirrored. Each
// coefficient is a function of its row and tap alone, so the rows are shared out among
// threads (a large table takes tens of milliseconds on one) with the same bits.
template <class Value>
void fill_table(const polyphase_stage& stage, Value* coef, size_t rows, double (*phase_of_row)(size_t, const polyphase_stage&)) {
  const double cutoff = (stage.passband_end + stage.stopband_begin) / 2;
  const double width = stage.half - 0.5;  // the support covers every tap of every phase
  const int taps = stage.taps;
  const int half = stage.half;
  // The rows of φ and 1 − φ are each other reversed, as h is even: the second half of the
  // rows is the first half mirrored, which also makes the filter exactly symmetric. Row i's
  // mirror is row up − i of an exact table (whose φ = 1 is no row), rows − 1 − i otherwise.
  const size_t mirror_sum = stage.interpolated ? rows - 1 : rows;
  const auto row_of = [&](size_t i) { return coef + i * static_cast<size_t>(taps); };
  const size_t designed = std::min(rows, mirror_sum / 2 + 1);  // rows 0 … designed − 1
  std::atomic<size_t> next{0};
  const auto design_rows = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < designed;) {
      Value* row = row_of(i);
      const double phi = phase_of_row(i, stage);
      for (int m = 0; m < taps; ++m) {
        row[m] = static_cast<Value>(stage_prototype(phi + half - 1 - m, cutoff, width, stage.beta));
      }
    }
  };
  constexpr size_t coefficients_a_thread = 8192;
  const size_t wanted = designed * static_cast<size_t>(taps) / coefficients_a_thread + 1;
  run_on_threads(static_cast<int>(std::min<size_t>(wanted, static_cast<size_t>(processors_allowed()))), design_rows);
  for (size_t i = designed; i < rows; ++i) {
    const Value* mirror = row_of(mirror_sum - i);
    Value* row = row_of(i);
    for (int m = 0; m < taps; ++m) row[m] = mirror[taps - 1 - m];
  }
}

double phase_of_exact_row(size_t r, const polyphase_stage& stage) {
  return static_cast<double>(r) / static_cast<double>(stage.up);
}
double phase_of_quadratic_row(size_t i, const polyphase_stage& stage) {
  return static_cast<double>(i) / static_cast<double>(2 * stage.phases);
}
double phase_of_cubic_row(size_t i, const polyphase_stage& stage) {
  return (static_cast<double>(i) - 1) / static_cast<double>(stage.phases);
}

void design_table(polyphase_stage& stage) {
  const size_t rows = stage.table_rows();
  const size_t count = rows * static_cast<size_t>(stage.taps);
  const auto phase_of_row = !stage.interpolated       ? phase_of_exact_row
                            : stage.double_precision ? phase_of_cubic_row
                                                     : phase_of_quadratic_row;
  if (stage.double_precision) {
    double* coef = aligned_start(stage.storage_double, count);
    fill_table(stage, coef, rows, phase_of_row);
    stage.coef_double = coef;
  } else {
    float* coef = aligned_start(stage.storage, count);
    fill_table(stage, coef, rows, phase_of_row);
    stage.coef = coef;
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
// - R ≤ 5/2 (every up-sampling, and falls of up to two and a half times): one stage,
//   up/down, with the stopband from the lower Nyquist frequency. Its taps scale with
//   max(1, R): about 224 at R ≤ 1, 544 at R = 5/2, so its products per input frame stay
//   near 220 whatever R.
// - R > 5/2: k halvings first (up 1, down 2), k the fewest that leave R / 2^k ≤ 5/2, then
//   one stage of the rest. A halving need only keep its aliases out of the final band, so
//   its stopband begins at its output's rate less the final Nyquist frequency: a wide
//   transition and a few dozen taps, while the sharp filter runs at half the rate, with
//   half the taps, after the halvings. What the halvings fold into the band above the final
//   Nyquist frequency, the last stage removes. Nearer R = 2 a halving's transition narrows
//   until it costs what it saves (at 96000 -> 44100, R = 2.18, 190 products against 213),
//   hence 5/2: 48000 -> 16000 takes 139 instead of 213, 44100 -> 11025 132 instead of 212.
//
// The last stage's table holds one row per phase (up rows) where that fits the budget of
// 512 KiB for the whole conversion; otherwise the rows of 2P + 1 phases, P = 128 (64 for a
// fall of more than 2), and each output's coefficients are the quadratic through the three
// rows around its phase (three sums of products where the exact table has one). That is at
// most 444 KiB (432 taps, 257 rows, at a fall of 2).
//
// very_high is the same plan in double, 185 dB stopbands and its passband to 0.911, within
// 1 MiB. Its interpolated table is the cubic through four rows of P + 3 phases (four sums of
// products), whose error falls with the fourth power of the phase step: P is the most of
// 256, 128 and 64 that fits the budget, which keeps it near −185 dB at every fall (256
// phases to a fall of about 1.75, 128 up to the last stage's largest, 5/2).
}  // namespace

conversion_stages lay_out_preset(preset_kind kind, int64_t up, int64_t down) {
  const preset_recipe& recipe = recipe_of(kind);
  const double passband_fraction = recipe.passband_fraction;
  conversion_stages layout;
  conversion_stages* plan = &layout;
  plan->up = up;
  plan->down = down;
  const bool in_double = kind == preset_kind::very_high;
  plan->double_precision = in_double;
  const size_t budget = coefficient_budget(kind);
  const size_t value_bytes = in_double ? sizeof(double) : sizeof(float);
  if (up == down) return layout;
  int halvings = 0;
  while (2 * down > 5 * (up << halvings)) ++halvings;  // R / 2^k > 5/2
  // The final Nyquist frequency in cycles per sample of stage i's input: out / 2 over in / 2^i.
  const auto final_nyquist = [&](int i) {
    return static_cast<double>(up << i) / (2 * static_cast<double>(down));
  };
  for (int i = 0; i < halvings; ++i) {
    const double nyquist = final_nyquist(i);
    plan->stages.push_back(stage_layout(recipe, 1, 2, passband_fraction * nyquist, 0.5 - nyquist, false, in_double));
  }
  const int64_t scaled_up = up << halvings;
  const int64_t common = std::gcd(scaled_up, down);
  const int64_t last_up = scaled_up / common;
  const int64_t last_down = down / common;
  const double lower_nyquist = std::min(final_nyquist(halvings), 0.5);
  const size_t earlier_bytes = plan->coefficient_bytes();
  const int taps = kaiser_taps(recipe.stopband_db, (1 - passband_fraction) * lower_nyquist);
  const auto fits = [&](double rows) {
    return rows * taps * static_cast<double>(value_bytes) + static_cast<double>(earlier_bytes) <= static_cast<double>(budget);
  };
  const bool exact_fits = fits(static_cast<double>(last_up));
  polyphase_stage last = stage_layout(recipe, last_up, last_down, passband_fraction * lower_nyquist, lower_nyquist,
                                      !exact_fits, in_double);
  if (last.interpolated && in_double) {
    last.phases = 256;
    while (last.phases > 64 && !fits(last.phases + 3)) last.phases /= 2;
  }
  if (suits_fft_convolution(last)) lay_out_fft_convolution(last);
  plan->stages.push_back(std::move(last));
  if (plan->coefficient_bytes() > budget) throw std::logic_error("the plan's tables exceed their budget");
  return layout;
}

namespace {

std::shared_ptr<const conversion_stages> design_preset(preset_kind kind, int64_t up, int64_t down) {
  auto plan = std::make_shared<conversion_stages>(lay_out_preset(kind, up, down));
  for (polyphase_stage& stage : plan->stages) {
    design_table(stage);
    if (stage.fft_size > 0) design_fft_convolution(stage);
  }
  return plan;
}

}  // namespace

// A design takes from a millisecond to some hundreds; a program that makes many resamplers
// at a few ratios (a stream per file, a one-shot per buffer) designs each once. The plans
// last used are kept, at most 1 MiB each, a hit moved to the front, so that a program
// cycling through up to plans_kept settings never designs again.
std::shared_ptr<const conversion_stages> plan_preset(preset_kind kind, int64_t up, int64_t down) {
  struct kept_plan {
    preset_kind kind;
    int64_t up, down;
    std::shared_ptr<const conversion_stages> plan;
  };
  static std::mutex lock;
  static std::deque<kept_plan> kept;
  {
    const std::lock_guard guard(lock);
    for (auto k = kept.begin(); k != kept.end(); ++k) {
      if (k->kind == kind && k->up == up && k->down == down) {
        kept_plan hit = std::move(*k);
        kept.erase(k);
        kept.push_front(std::move(hit));
        return kept.front().plan;
      }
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
