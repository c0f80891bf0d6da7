// The FFT form of a stage: which stages take it, its sizes, its twiddles and its spectra.
#include "fft_convolution.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>

#include "polyphase_loop.h"
#include "portable_math.h"

namespace tavori {
namespace {

struct design_fft {};

}  // namespace

template <class Value>
fft_twiddles<Value> make_fft_twiddles(int size) {
  int bits = 0;
  while ((1 << bits) < size) ++bits;
  assert((1 << bits) == size && bits >= 2);
  fft_twiddles<Value> t;
  t.size = size;
  t.radix_two_first = bits % 2 == 1;
  int n = size;
  if (t.radix_two_first) {
    for (int k = 0; k < size / 2; ++k) {
      const double x = -2.0 * k / size;
      t.half_cos.push_back(static_cast<Value>(cos_pi(x)));
      t.half_sin.push_back(static_cast<Value>(sin_pi(x)));
    }
    n = size / 2;
  }
  for (; n >= 4; n /= 4) {
    typename fft_twiddles<Value>::radix_four stage;
    const int q = n / 4;
    stage.quarter = q;
    stage.values.assign(6 * static_cast<size_t>(q + fft_skew), Value{0});
    for (int k = 0; k < q; ++k) {
      for (int m = 1; m <= 3; ++m) {
        const double x = -2.0 * m * k / n;
        stage.values[static_cast<size_t>((2 * m - 2) * (q + fft_skew) + k)] = static_cast<Value>(cos_pi(x));
        stage.values[static_cast<size_t>((2 * m - 1) * (q + fft_skew) + k)] = static_cast<Value>(sin_pi(x));
      }
    }
    t.stages.push_back(std::move(stage));
  }
  return t;
}

template fft_twiddles<float> make_fft_twiddles<float>(int size);
template fft_twiddles<double> make_fft_twiddles<double>(int size);

// Where the time-domain stage is long per input frame and the ratio small: every output
// phase costs one inverse transform a block and every input phase one forward, so the form
// pays at few phases. 1/2 after halvings and a 2/3 stage qualify; the halvings themselves, a
// few dozen taps, do not. Exact tables only: an interpolated one has a filter for every
// output.
bool suits_fft_convolution(const polyphase_stage& stage) {
  return !stage.double_precision && !stage.interpolated && stage.up <= 4 && stage.down <= 3 &&
         stage.up * stage.down <= 6 && stage.taps >= 128;
}

// Short filter (i, r) has taps at d from ceil((n_r − half + 1 − i) / down) to
// floor((n_r + half − i) / down); the span covers them all. The transform is the power of two
// of at least eight spans (some 89 % of each block is output), 2048 at the least.
void lay_out_fft_convolution(polyphase_stage& stage) {
  const int64_t down = stage.down;
  int64_t d_min = std::numeric_limits<int64_t>::max(), d_max = std::numeric_limits<int64_t>::min();
  for (int64_t r = 0; r < stage.up; ++r) {
    const int64_t n_r = r * down / stage.up;
    for (int64_t i = 0; i < down; ++i) {
      d_min = std::min(d_min, -floor_div(-(n_r - stage.half + 1 - i), down));
      d_max = std::max(d_max, floor_div(n_r + stage.half - i, down));
    }
  }
  stage.fft_d_min = static_cast<int>(d_min);
  stage.fft_span = static_cast<int>(d_max - d_min + 1);
  int size = 2048;
  while (size < 8 * stage.fft_span) size *= 2;
  stage.fft_size = size;
  stage.fft_block = size - stage.fft_span + 1;
}

double fft_operations_per_output(const polyphase_stage& stage) {
  const double size = stage.fft_size;
  int bits = 0;
  while ((1 << bits) < stage.fft_size) ++bits;
  const int radix_four_steps = bits / 2;
  const double per_transform = size * ((radix_four_steps - 1) * 34.0 / 4 + 16.0 / 4 + (bits % 2 == 1 ? 10.0 / 2 : 0));
  const double transforms = static_cast<double>(stage.up + stage.down) * per_transform;
  const double spectra = static_cast<double>(stage.up) * size * (6.0 + 8.0 * static_cast<double>(stage.down - 1));
  return (transforms + spectra) / static_cast<double>(fft_pair_outputs(stage));
}

void design_fft_convolution(polyphase_stage& stage) {
  assert(stage.fft_size > 0 && stage.coef != nullptr);
  auto form = std::make_shared<fft_convolution>();
  const int size = stage.fft_size;
  const auto n = static_cast<size_t>(size);
  form->twiddles = make_fft_twiddles<float>(size);
  form->spectrum_stride = n + fft_skew;
  const int64_t up = stage.up;
  const int64_t down = stage.down;
  form->spectra.assign(fft_spectrum_values(stage), 0.0F);
  const fft_twiddles<double> exact = make_fft_twiddles<double>(size);
  std::vector<double> re(n), im(n);
  const int d_max = stage.fft_d_min + stage.fft_span - 1;
  for (int64_t i = 0; i < down; ++i) {
    for (int64_t r = 0; r < up; ++r) {
      // Filter (i, r) as a causal one: f[k] = g_ir[d_max − k].
      const int64_t n_r = r * down / up;
      const float* row = stage.coef + (r * down % up) * stage.taps;
      std::fill(re.begin(), re.end(), 0.0);
      std::fill(im.begin(), im.end(), 0.0);
      for (int k = 0; k < stage.fft_span; ++k) {
        const int64_t m = (d_max - k) * down + i + stage.half - 1 - n_r;
        if (m >= 0 && m < stage.taps) re[static_cast<size_t>(k)] = row[m];
      }
      fft_loops<double, design_fft>::forward(exact, re.data(), im.data());
      float* to = form->spectra.data() + 2 * form->spectrum_stride * static_cast<size_t>(i * up + r);
      for (size_t k = 0; k < n; ++k) {
        to[k] = static_cast<float>(re[k] / size);
        to[form->spectrum_stride + k] = static_cast<float>(im[k] / size);
      }
    }
  }
  stage.fft = std::move(form);
}

}  // namespace tavori
