// What an FFT overlap-save stage gives in place of the presets' time-domain stage at the
// single-stage pairs where that stage is long per input sample (2/1, 3/1, 1/2): the stage's
// own filter, taken from the planner, convolved block by block outside the library at every
// N from 2048 to 16384, its output checked against the library's and against a direct
// convolution in double, and its speed next to the library's one-shot, libsoxr and the same
// blocks through FFTW (where fftw3f was found at build time). The transform is the library's
// (src/dsp/fft_convolution.h), in float and, to show what the transforms' rounding costs, in
// double; the stage around it is this program's own, written before the library took the
// stage (N = 2048 at these pairs), so at that N the two outputs are the same bits and the
// "library" column is the library's FFT stage with its chain and threads' segments.
//
//   fft_stage_estimate [SECONDS [ROUNDS]]     default 120 s of mono white noise, 5 rounds
//
// Every figure is of one thread; pin it (taskset -c 1) for timing.
//
// The stage. Output j = p × up + r (output phase r of `up`) reads input frames
// x[q × down + i] (input phase i of `down`): `down` × `up` short filters. For up/1, one
// forward transform a block and one product and inverse an output phase, which costs less
// than one inverse of the zero-stuffed spectrum at up × N. For 1/down, one forward transform
// an input phase and the products summed before a single inverse: the fold of one spectrum
// `down` times would need an inverse of N / 3 at 1/3, and costs the same at 1/2.
//
// The blocks. Each block sits at a fixed position (block b holds outputs p × up + r for
// p = b × L … (b + 1) × L − 1, L = N − span + 1) and blocks go two to a transform as pairs
// (2k, 2k + 1), so that a block's bits do not depend on where a run starts: one that starts
// at block b computes the pair that holds b.
#include <sched.h>
#include <soxr.h>
#include <tavori/resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "conversion_stages.h"
#include "fft_convolution.h"
#include "portable_math.h"

#if defined(TAVORI_BENCH_FFTW)
#include <fftw3.h>
#endif

namespace {

// ---------------------------------------------------------------------------------------
// The complex FFT.

constexpr int skew = tavori::fft_skew;

// A block of complex values in split form: the imaginary parts start `skew` values past the
// end of the real parts.
template <class Value>
struct split_block {
  explicit split_block(int size) : storage(2 * static_cast<size_t>(size) + skew, Value{0}) {}
  Value* re() { return storage.data(); }
  Value* im() { return storage.data() + (storage.size() - skew) / 2 + skew; }
  std::vector<Value> storage;
};

// The library's transform (fft_convolution.h), in float or double, built here with this
// program's flags.
struct estimate_loops {};

template <class Value>
class split_fft {
 public:
  explicit split_fft(int size) : twiddles_(checked_twiddles(size)) {}

  int size() const { return twiddles_.size; }
  // Unscaled, natural order in, bit-reversed order out.
  void forward(Value* re, Value* im) const { tavori::fft_loops<Value, estimate_loops>::forward(twiddles_, re, im); }
  // inverse(forward(x)) = size × x.
  void inverse(Value* re, Value* im) const { tavori::fft_loops<Value, estimate_loops>::inverse(twiddles_, re, im); }

 private:
  static tavori::fft_twiddles<Value> checked_twiddles(int size) {
    if (size < 4 || (size & (size - 1)) != 0) {
      std::fprintf(stderr, "fft size %d is not a power of two of at least 4\n", size);
      std::exit(1);
    }
    return tavori::make_fft_twiddles<Value>(size);
  }

  tavori::fft_twiddles<Value> twiddles_;
};


// ---------------------------------------------------------------------------------------
// The stage as overlap-save.

// A single polyphase stage of ratio up/1 or 1/down, written as `down` input phases times
// `up` output phases of short filters. Input phase i is x_i[q] = x[q × down + i]; output
// phase r is y_r[p] = out[p × up + r]; and
//   y_r[p] = Σ_i Σ_d x_i[p + d] × g_ir[d],  g_ir[d] = coef_r[d × down + i + half − 1],
// d from d_min to d_max (zero where the row has no such tap): the stage's own sum, regrouped.
// As a causal convolution, f_ir[k] = g_ir[d_max − k] for k < span, and y_r[p] = z_ir[p + d_max]
// summed over i, z_ir = x_i ∗ f_ir.
struct phase_filters {
  int64_t up = 1, down = 1;
  int d_min = 0, d_max = 0, span = 0;
  std::vector<std::vector<double>> taps;  // [i × up + r], span values each
};

phase_filters split_into_phases(const tavori::polyphase_stage& stage) {
  phase_filters f;
  f.up = stage.up;
  f.down = stage.down;
  const auto down = static_cast<int>(stage.down);
  const int half = stage.half;
  // d_min = ceil((2 − half − down) / down), d_max = floor(half / down).
  f.d_max = half / down;
  const int numerator = 2 - half - down;
  f.d_min = numerator >= 0 ? (numerator + down - 1) / down : -((-numerator) / down);
  f.span = f.d_max - f.d_min + 1;
  for (int i = 0; i < down; ++i) {
    for (int64_t r = 0; r < stage.up; ++r) {
      std::vector<double> taps(static_cast<size_t>(f.span), 0.0);
      const float* row = stage.coef + r * stage.taps;
      for (int k = 0; k < f.span; ++k) {
        const int d = f.d_max - k;
        const int m = d * down + i + half - 1;
        if (m >= 0 && m < stage.taps) taps[static_cast<size_t>(k)] = row[m];
      }
      f.taps.push_back(std::move(taps));
    }
  }
  return f;
}

// The input phase i's values x_i[first … first + count − 1], silence outside the sound.
template <class Value>
void gather_phase(const std::vector<float>& in, int64_t down, int64_t i, int64_t first, int count, Value* to) {
  const auto frames = static_cast<int64_t>(in.size());
  const int64_t last = first + count - 1;
  if (first >= 0 && last * down + i < frames) {
    const float* from = in.data() + first * down + i;
    if (down == 1) {
      std::copy(from, from + count, to);
    } else {
      for (int t = 0; t < count; ++t) to[t] = from[t * down];
    }
    return;
  }
  for (int t = 0; t < count; ++t) {
    const int64_t index = (first + t) * down + i;
    to[t] = index >= 0 && index < frames ? in[static_cast<size_t>(index)] : Value{0};
  }
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Value: float, the stage as it would be; double, to show what the transforms' rounding costs.
template <class Value>
class own_fft_stage {
 public:
  own_fft_stage(const phase_filters& f, int size) : f_(f), fft_(size), size_(size), acc_(size) {
    valid_ = size - f.span + 1;
    const size_t n = static_cast<size_t>(size);
    // The filters' spectra in double, scaled by 1 / size, then rounded once.
    split_fft<double> exact(size);
    std::vector<double> re(n), im(n);
    for (const std::vector<double>& taps : f.taps) {
      std::fill(re.begin(), re.end(), 0.0);
      std::fill(im.begin(), im.end(), 0.0);
      std::copy(taps.begin(), taps.end(), re.begin());
      exact.forward(re.data(), im.data());
      std::vector<Value> sr(n), si(n);
      for (size_t k = 0; k < n; ++k) {
        sr[k] = static_cast<Value>(re[k] / size);
        si[k] = static_cast<Value>(im[k] / size);
      }
      spectrum_re_.push_back(std::move(sr));
      spectrum_im_.push_back(std::move(si));
    }
    for (int64_t i = 0; i < f.down; ++i) {
      inputs_.emplace_back(size);
    }
  }

  void run(const std::vector<float>& in, std::vector<float>& out) {
    const auto out_frames = static_cast<int64_t>(out.size());
    const int64_t positions = ceil_div(out_frames, f_.up);  // output-phase positions p
    const int64_t pairs = ceil_div(ceil_div(positions, valid_), 2);
    for (int64_t pair = 0; pair < pairs; ++pair) {
      const int64_t first_block = 2 * pair;
      for (int64_t i = 0; i < f_.down; ++i) {
        gather_phase(in, f_.down, i, first_block * valid_ + f_.d_min, size_, inputs_[i].re());
        gather_phase(in, f_.down, i, (first_block + 1) * valid_ + f_.d_min, size_, inputs_[i].im());
        fft_.forward(inputs_[i].re(), inputs_[i].im());
      }
      for (int64_t r = 0; r < f_.up; ++r) {
        multiply(0, r, true);
        for (int64_t i = 1; i < f_.down; ++i) multiply(i, r, false);
        fft_.inverse(acc_.re(), acc_.im());
        for (int half = 0; half < 2; ++half) {
          const Value* result = (half == 0 ? acc_.re() : acc_.im()) + (f_.span - 1);
          const int64_t p0 = (first_block + half) * valid_;
          const int64_t count = std::min<int64_t>(valid_, positions - p0);
          for (int64_t t = 0; t < count; ++t) {
            const int64_t j = (p0 + t) * f_.up + r;
            if (j < out_frames) out[static_cast<size_t>(j)] = static_cast<float>(result[t]);
          }
        }
      }
    }
  }

 private:
  // acc (=, or +=) input spectrum i × filter spectrum (i, r).
  void multiply(int64_t i, int64_t r, bool first) {
    const size_t filter = static_cast<size_t>(i * f_.up + r);
    const Value* __restrict xr = inputs_[static_cast<size_t>(i)].re();
    const Value* __restrict xi = inputs_[static_cast<size_t>(i)].im();
    const Value* __restrict hr = spectrum_re_[filter].data();
    const Value* __restrict hi = spectrum_im_[filter].data();
    Value* __restrict ar = acc_.re();
    Value* __restrict ai = acc_.im();
    if (first) {
      for (int k = 0; k < size_; ++k) {
        ar[k] = xr[k] * hr[k] - xi[k] * hi[k];
        ai[k] = xr[k] * hi[k] + xi[k] * hr[k];
      }
    } else {
      for (int k = 0; k < size_; ++k) {
        const Value pr = xr[k] * hr[k] - xi[k] * hi[k];
        const Value pi = xr[k] * hi[k] + xi[k] * hr[k];
        ar[k] = ar[k] + pr;
        ai[k] = ai[k] + pi;
      }
    }
  }

  const phase_filters& f_;
  split_fft<Value> fft_;
  int size_;
  int64_t valid_;  // outputs of a block, per output phase
  std::vector<std::vector<Value>> spectrum_re_, spectrum_im_;
  std::vector<split_block<Value>> inputs_;  // one an input phase
  split_block<Value> acc_;
};

#if defined(TAVORI_BENCH_FFTW)
// Where the forward transform leaves bin k.
int bit_reversed(int k, int size) {
  int r = 0;
  for (int bit = 1; bit < size; bit <<= 1) {
    r = (r << 1) | (k & 1);
    k >>= 1;
  }
  return r;
}

// acc (=, or +=) x × h, `count` complex values interleaved.
void multiply_interleaved(const float* __restrict x, const float* __restrict h, float* __restrict acc, int count,
                          bool first) {
  if (first) {
    for (int k = 0; k < 2 * count; k += 2) {
      acc[k] = x[k] * h[k] - x[k + 1] * h[k + 1];
      acc[k + 1] = x[k] * h[k + 1] + x[k + 1] * h[k];
    }
  } else {
    for (int k = 0; k < 2 * count; k += 2) {
      const float pr = x[k] * h[k] - x[k + 1] * h[k + 1];
      const float pi = x[k] * h[k + 1] + x[k + 1] * h[k];
      acc[k] = acc[k] + pr;
      acc[k + 1] = acc[k + 1] + pi;
    }
  }
}

// The filters' spectra from the double transform, in natural order, bins 0 … count − 1,
// interleaved, scaled by 1 / size.
std::vector<std::vector<float>> natural_spectra(const phase_filters& f, int size, int count) {
  split_fft<double> exact(size);
  const size_t n = static_cast<size_t>(size);
  std::vector<double> re(n), im(n);
  std::vector<std::vector<float>> spectra;
  for (const std::vector<double>& taps : f.taps) {
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    std::copy(taps.begin(), taps.end(), re.begin());
    exact.forward(re.data(), im.data());
    std::vector<float> h(2 * static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      const auto at = static_cast<size_t>(bit_reversed(k, size));
      h[2 * static_cast<size_t>(k)] = static_cast<float>(re[at] / size);
      h[2 * static_cast<size_t>(k) + 1] = static_cast<float>(im[at] / size);
    }
    spectra.push_back(std::move(h));
  }
  return spectra;
}

// The own stage's blocks, two to a transform, through FFTW's complex transform: what the
// same scheme gives with a tuned FFT.
class fftw_pair_stage {
 public:
  fftw_pair_stage(const phase_filters& f, int size) : f_(f), size_(size) {
    valid_ = size - f.span + 1;
    const auto n = static_cast<size_t>(size);
    for (int64_t i = 0; i < f.down; ++i) inputs_.push_back(fftwf_alloc_complex(n));
    acc_ = fftwf_alloc_complex(n);
    first_.assign(n, 0.0f);
    second_.assign(n, 0.0f);
    forward_ = fftwf_plan_dft_1d(size, inputs_[0], inputs_[0], FFTW_FORWARD, FFTW_MEASURE);
    inverse_ = fftwf_plan_dft_1d(size, acc_, acc_, FFTW_BACKWARD, FFTW_MEASURE);
    spectrum_ = natural_spectra(f, size, size);
  }
  ~fftw_pair_stage() {
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(inverse_);
    for (fftwf_complex* x : inputs_) fftwf_free(x);
    fftwf_free(acc_);
  }
  fftw_pair_stage(const fftw_pair_stage&) = delete;
  fftw_pair_stage& operator=(const fftw_pair_stage&) = delete;

  void run(const std::vector<float>& in, std::vector<float>& out) {
    const auto out_frames = static_cast<int64_t>(out.size());
    const int64_t positions = ceil_div(out_frames, f_.up);
    const int64_t pairs = ceil_div(ceil_div(positions, valid_), 2);
    for (int64_t pair = 0; pair < pairs; ++pair) {
      const int64_t first_block = 2 * pair;
      for (int64_t i = 0; i < f_.down; ++i) {
        gather_phase(in, f_.down, i, first_block * valid_ + f_.d_min, size_, first_.data());
        gather_phase(in, f_.down, i, (first_block + 1) * valid_ + f_.d_min, size_, second_.data());
        fftwf_complex* x = inputs_[static_cast<size_t>(i)];
        for (int t = 0; t < size_; ++t) {
          x[t][0] = first_[static_cast<size_t>(t)];
          x[t][1] = second_[static_cast<size_t>(t)];
        }
        fftwf_execute_dft(forward_, x, x);
      }
      for (int64_t r = 0; r < f_.up; ++r) {
        for (int64_t i = 0; i < f_.down; ++i) {
          multiply_interleaved(reinterpret_cast<const float*>(inputs_[static_cast<size_t>(i)]),
                               spectrum_[static_cast<size_t>(i * f_.up + r)].data(), reinterpret_cast<float*>(acc_),
                               size_, i == 0);
        }
        fftwf_execute(inverse_);
        for (int half = 0; half < 2; ++half) {
          const int64_t p0 = (first_block + half) * valid_;
          const int64_t count = std::min<int64_t>(valid_, positions - p0);
          for (int64_t t = 0; t < count; ++t) {
            const int64_t j = (p0 + t) * f_.up + r;
            if (j < out_frames) out[static_cast<size_t>(j)] = acc_[f_.span - 1 + t][half];
          }
        }
      }
    }
  }

 private:
  const phase_filters& f_;
  int size_;
  int64_t valid_;
  std::vector<fftwf_complex*> inputs_;
  fftwf_complex* acc_;
  std::vector<float> first_, second_;
  fftwf_plan forward_, inverse_;
  std::vector<std::vector<float>> spectrum_;
};

// The same blocks, one real block a transform, through FFTW's real transforms.
class fftw_stage {
 public:
  fftw_stage(const phase_filters& f, int size) : f_(f), size_(size) {
    valid_ = size - f.span + 1;
    bins_ = size / 2 + 1;
    real_ = fftwf_alloc_real(static_cast<size_t>(size));
    for (int64_t i = 0; i < f.down; ++i) spectra_.push_back(fftwf_alloc_complex(static_cast<size_t>(bins_)));
    acc_ = fftwf_alloc_complex(static_cast<size_t>(bins_));
    forward_ = fftwf_plan_dft_r2c_1d(size, real_, spectra_[0], FFTW_MEASURE);
    inverse_ = fftwf_plan_dft_c2r_1d(size, acc_, real_, FFTW_MEASURE);
    spectrum_ = natural_spectra(f, size, bins_);
  }
  ~fftw_stage() {
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(inverse_);
    for (fftwf_complex* s : spectra_) fftwf_free(s);
    fftwf_free(acc_);
    fftwf_free(real_);
  }
  fftw_stage(const fftw_stage&) = delete;
  fftw_stage& operator=(const fftw_stage&) = delete;

  void run(const std::vector<float>& in, std::vector<float>& out) {
    const auto out_frames = static_cast<int64_t>(out.size());
    const int64_t positions = ceil_div(out_frames, f_.up);
    const int64_t blocks = ceil_div(positions, valid_);
    for (int64_t b = 0; b < blocks; ++b) {
      for (int64_t i = 0; i < f_.down; ++i) {
        gather_phase(in, f_.down, i, b * valid_ + f_.d_min, size_, real_);
        fftwf_execute_dft_r2c(forward_, real_, spectra_[static_cast<size_t>(i)]);
      }
      for (int64_t r = 0; r < f_.up; ++r) {
        for (int64_t i = 0; i < f_.down; ++i) {
          multiply_interleaved(reinterpret_cast<const float*>(spectra_[static_cast<size_t>(i)]),
                               spectrum_[static_cast<size_t>(i * f_.up + r)].data(), reinterpret_cast<float*>(acc_),
                               bins_, i == 0);
        }
        fftwf_execute_dft_c2r(inverse_, acc_, real_);
        const float* result = real_ + (f_.span - 1);
        const int64_t p0 = b * valid_;
        const int64_t count = std::min<int64_t>(valid_, positions - p0);
        for (int64_t t = 0; t < count; ++t) {
          const int64_t j = (p0 + t) * f_.up + r;
          if (j < out_frames) out[static_cast<size_t>(j)] = result[t];
        }
      }
    }
  }

 private:
  const phase_filters& f_;
  int size_;
  int64_t valid_;
  int bins_;
  float* real_;
  std::vector<fftwf_complex*> spectra_;
  fftwf_complex* acc_;
  fftwf_plan forward_, inverse_;
  std::vector<std::vector<float>> spectrum_;
};
#endif

// ---------------------------------------------------------------------------------------
// References and peers.

// The stage's own sum in double over the float input and coefficients.
void direct_in_double(const tavori::polyphase_stage& stage, const std::vector<float>& in, std::vector<double>& out) {
  const auto frames = static_cast<int64_t>(in.size());
  for (size_t j = 0; j < out.size(); ++j) {
    const auto product = static_cast<int64_t>(j) * stage.down;
    const int64_t n = product / stage.up;
    const int64_t r = product % stage.up;
    const float* row = stage.coef + r * stage.taps;
    const int64_t first = n - stage.half + 1;
    double sum = 0;
    for (int m = 0; m < stage.taps; ++m) {
      const int64_t index = first + m;
      if (index >= 0 && index < frames) sum += static_cast<double>(in[static_cast<size_t>(index)]) * row[m];
    }
    out[j] = sum;
  }
}

struct difference {
  double peak_db = 0, rms_db = 0;
};

template <class A>
difference difference_of(const std::vector<A>& a, const std::vector<double>& reference) {
  double reference_energy = 0, peak = 0, energy = 0;
  for (size_t j = 0; j < reference.size(); ++j) {
    const double e = static_cast<double>(a[j]) - reference[j];
    reference_energy += reference[j] * reference[j];
    energy += e * e;
    peak = std::max(peak, std::abs(e));
  }
  const double rms = std::sqrt(reference_energy / static_cast<double>(reference.size()));
  const auto db = [](double x) { return x > 0 ? 20 * std::log10(x) : -999.0; };
  return {db(peak / rms), db(std::sqrt(energy / static_cast<double>(reference.size())) / rms)};
}

void library_run(int64_t in_rate, int64_t out_rate, tavori::quality q, const std::vector<float>& in,
                 std::vector<float>& out) {
  tavori::resampler_settings s;
  s.in_rate = in_rate;
  s.out_rate = out_rate;
  s.channels = 1;
  s.quality = q;
  tavori::resample(s, in, out, 1);
}

void soxr_run(int64_t in_rate, int64_t out_rate, unsigned long recipe, const std::vector<float>& in,
              std::vector<float>& out) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  size_t done_in = 0, done_out = 0;
  const soxr_error_t error =
      soxr_oneshot(static_cast<double>(in_rate), static_cast<double>(out_rate), 1, in.data(), in.size(), &done_in,
                   out.data(), out.size(), &done_out, &io, &quality, &runtime);
  if (error != nullptr) {
    std::fprintf(stderr, "soxr: %s\n", error);
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string processor_name() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown processor";
}

struct rate_pair {
  int64_t in_rate, out_rate;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (seconds <= 0 || rounds < 1) {
    std::fprintf(stderr, "usage: fft_stage_estimate [SECONDS [ROUNDS]]\n");
    return 2;
  }
  const rate_pair pairs[] = {{8000, 16000}, {22050, 44100}, {16000, 48000}, {44100, 22050}, {48000, 16000}};
  struct preset {
    tavori::quality quality;
    tavori::preset_kind kind;
    const char* name;
    unsigned long soxr_recipe;
    const char* soxr_name;
  };
  const preset presets[] = {{tavori::quality::high, tavori::preset_kind::high, "high", SOXR_HQ, "HQ"},
                            {tavori::quality::medium, tavori::preset_kind::medium, "medium", SOXR_MQ, "MQ"}};
  const int sizes[] = {2048, 4096, 8192, 16384};

  cpu_set_t set;
  int processor = -1;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) processor = c;
    }
  }
  std::printf("Processor: %s; %s. %g s of mono white noise, float in and out, one thread, medians of %d round%s. "
              "libsoxr %s",
              processor_name().c_str(),
              processor >= 0 ? ("pinned to processor " + std::to_string(processor)).c_str() : "not pinned to one",
              seconds, rounds, rounds == 1 ? "" : "s", soxr_version());
#if defined(TAVORI_BENCH_FFTW)
  std::printf(", FFTW %s (fftw3f, FFTW_MEASURE)", fftwf_version);
#else
  std::printf("; built without fftw3f (libfftw3-dev), no FFTW column");
#endif
  std::printf(".\n\n");
  std::printf("M/s: million input samples a second. Errors: the largest and the rms difference relative to the rms "
              "of the output, in dB; \"lib\" the library's output, \"own\" the own-FFT overlap-save's, \"dbl\" the "
              "stage's sum in double of the same float input and coefficients. FFTW: its real transforms, one block "
              "each, and its complex transform taking two blocks as the own FFT does; in brackets the rms difference "
              "from dbl, as for the own FFT in double (its output rounded to float).\n\n");
  std::printf("| pair | preset | stage | N | own M/s | own in double M/s | FFTW real / pairs M/s | library M/s | soxr M/s | own/library | own/soxr | "
              "own vs lib peak/rms dB | own vs dbl peak/rms dB | lib vs dbl peak/rms dB |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);

  std::mt19937 generator(1);
  std::string tone_rows;
  for (const preset& pr : presets) {
    for (const rate_pair& p : pairs) {
      const int64_t g = std::gcd(p.in_rate, p.out_rate);
      const auto plan = tavori::plan_preset(pr.kind, p.out_rate / g, p.in_rate / g);
      const auto in_frames = static_cast<size_t>(seconds * static_cast<double>(p.in_rate));
      std::vector<float> in(in_frames);
      std::uniform_real_distribution<float> value(-0.5f, 0.5f);
      for (float& v : in) v = value(generator);
      const auto out_frames = static_cast<size_t>(static_cast<double>(in_frames) * static_cast<double>(p.out_rate) /
                                                      static_cast<double>(p.in_rate) + 0.5);
      if (plan->stages.size() != 1 || plan->stages[0].interpolated || (plan->stages[0].up != 1 && plan->stages[0].down != 1)) {
        // The planner may split a pair into stages; this estimate is of one stage only.
        std::string stages;
        for (const tavori::polyphase_stage& st : plan->stages) {
          stages += (stages.empty() ? "" : " + ") + std::to_string(st.up) + "/" + std::to_string(st.down) + " " +
                    std::to_string(st.taps) + " taps";
        }
        std::vector<float> out(out_frames + 64);
        std::vector<double> library_times, soxr_times;
        for (int r = 0; r < rounds; ++r) {
          library_times.push_back(seconds_of([&] { library_run(p.in_rate, p.out_rate, pr.quality, in, out); }));
          soxr_times.push_back(seconds_of([&] { soxr_run(p.in_rate, p.out_rate, pr.soxr_recipe, in, out); }));
        }
        const double rate_of = static_cast<double>(in_frames) / 1e6;
        std::printf("| %lld -> %lld | %s | %s: not one stage of up/1 or 1/down, left out | | | | | %.1f | %.1f (%s) |\n",
                    static_cast<long long>(p.in_rate), static_cast<long long>(p.out_rate), pr.name, stages.c_str(),
                    rate_of / median(library_times), rate_of / median(soxr_times), pr.soxr_name);
        continue;
      }
      const tavori::polyphase_stage& stage = plan->stages[0];
      std::vector<double> exact(out_frames);
      direct_in_double(stage, in, exact);
      const phase_filters filters = split_into_phases(stage);

      // Every contender over the same input, the order turning each round, so that a slow
      // moment of the machine does not fall on one of them only.
      struct contender {
        int size = 0;  // of an FFT; 0 for the library and libsoxr
        std::function<void(std::vector<float>&)> run;
        std::vector<float> out;
        std::vector<double> times;
        double rate = 0;
      };
      std::vector<contender> all;
      all.push_back({0, [&](std::vector<float>& o) { library_run(p.in_rate, p.out_rate, pr.quality, in, o); }, {}, {}, 0});
      all.push_back({0, [&](std::vector<float>& o) { soxr_run(p.in_rate, p.out_rate, pr.soxr_recipe, in, o); }, {}, {},
                     0});
      std::vector<std::unique_ptr<own_fft_stage<float>>> own_stages;
      std::vector<std::unique_ptr<own_fft_stage<double>>> double_stages;
#if defined(TAVORI_BENCH_FFTW)
      std::vector<std::unique_ptr<fftw_stage>> real_stages;
      std::vector<std::unique_ptr<fftw_pair_stage>> pair_stages;
#endif
      std::vector<int> used_sizes;
      for (int size : sizes) {
        if (size < 2 * filters.span) continue;
        used_sizes.push_back(size);
        own_stages.push_back(std::make_unique<own_fft_stage<float>>(filters, size));
        all.push_back({size, [&, s = own_stages.back().get()](std::vector<float>& o) { s->run(in, o); }, {}, {}, 0});
        double_stages.push_back(std::make_unique<own_fft_stage<double>>(filters, size));
        all.push_back({size, [&, s = double_stages.back().get()](std::vector<float>& o) { s->run(in, o); }, {}, {}, 0});
#if defined(TAVORI_BENCH_FFTW)
        real_stages.push_back(std::make_unique<fftw_stage>(filters, size));
        all.push_back({size, [&, s = real_stages.back().get()](std::vector<float>& o) { s->run(in, o); }, {}, {}, 0});
        pair_stages.push_back(std::make_unique<fftw_pair_stage>(filters, size));
        all.push_back({size, [&, s = pair_stages.back().get()](std::vector<float>& o) { s->run(in, o); }, {}, {}, 0});
#endif
      }
      for (contender& c : all) c.out.assign(out_frames + (c.size == 0 ? 64 : 0), 0.0f);  // libsoxr's may run over
      for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < all.size(); ++k) {
          contender& c = all[(k + static_cast<size_t>(r)) % all.size()];
          c.times.push_back(seconds_of([&] { c.run(c.out); }));
        }
      }
      const double rate_of = static_cast<double>(in_frames) / 1e6;
      for (contender& c : all) c.rate = rate_of / median(c.times);
      const contender& library = all[0];
      const contender& soxr = all[1];
      std::vector<float> library_out(library.out.begin(), library.out.begin() + static_cast<std::ptrdiff_t>(out_frames));
      const difference lib_vs_exact = difference_of(library_out, exact);
      const std::vector<double> library_values(library_out.begin(), library_out.end());

#if defined(TAVORI_BENCH_FFTW)
      constexpr size_t per_size = 4;
#else
      constexpr size_t per_size = 2;
#endif
      for (size_t n = 0; n < used_sizes.size(); ++n) {
        const contender& own = all[2 + per_size * n];
        const difference own_vs_lib = difference_of(own.out, library_values);
        const difference own_vs_exact = difference_of(own.out, exact);
        const contender& own_double = all[2 + per_size * n + 1];
        const difference double_vs_exact = difference_of(own_double.out, exact);
        std::string fftw_column = "-";
#if defined(TAVORI_BENCH_FFTW)
        {
          const contender& real = all[2 + per_size * n + 2];
          const contender& paired = all[2 + per_size * n + 3];
          char text[96];
          std::snprintf(text, sizeof text, "%.1f / %.1f (%.0f / %.0f dB)", real.rate, paired.rate,
                        difference_of(real.out, exact).rms_db, difference_of(paired.out, exact).rms_db);
          fftw_column = text;
        }
#endif
        std::printf("| %lld -> %lld | %s | %lld/%lld %d taps | %d | %.1f | %.1f (%.0f dB) | %s | %.1f | %.1f (%s) | "
                    "%.2f | %.2f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f |\n",
                    static_cast<long long>(p.in_rate), static_cast<long long>(p.out_rate), pr.name,
                    static_cast<long long>(stage.up), static_cast<long long>(stage.down), stage.taps, used_sizes[n],
                    own.rate, own_double.rate, double_vs_exact.rms_db, fftw_column.c_str(), library.rate, soxr.rate, pr.soxr_name, own.rate / library.rate,
                    own.rate / soxr.rate, own_vs_lib.peak_db, own_vs_lib.rms_db, own_vs_exact.peak_db,
                    own_vs_exact.rms_db, lib_vs_exact.peak_db, lib_vs_exact.rms_db);
      }
      std::fflush(stdout);

      // A steady tone at −6 dBFS, 0.37 of the lower Nyquist frequency: the arithmetic's noise
      // as the residual of the tone measurements reads it (the rms of what is left against
      // the tone's).
      {
        const auto tone_frames = static_cast<size_t>(std::min(seconds, 10.0) * static_cast<double>(p.in_rate));
        const double lower_rate = static_cast<double>(std::min(p.in_rate, p.out_rate));
        const double step = 0.37 * lower_rate / static_cast<double>(p.in_rate);  // half-cycles a frame
        std::vector<float> tone(tone_frames);
        for (size_t t = 0; t < tone_frames; ++t) {
          // The phase reduced modulo 2 exactly before it is rounded.
          tone[t] = static_cast<float>(0.5 * tavori::sin_pi(std::fmod(step * static_cast<double>(t), 2.0)));
        }
        const auto tone_out = static_cast<size_t>(static_cast<double>(tone_frames) * static_cast<double>(p.out_rate) /
                                                      static_cast<double>(p.in_rate) + 0.5);
        std::vector<double> tone_exact(tone_out);
        direct_in_double(stage, tone, tone_exact);
        std::vector<float> tone_library(tone_out);
        library_run(p.in_rate, p.out_rate, pr.quality, tone, tone_library);
        char line[256];
        int used = std::snprintf(line, sizeof line, "| %lld -> %lld | %s | %.1f |", static_cast<long long>(p.in_rate),
                                 static_cast<long long>(p.out_rate), pr.name,
                                 difference_of(tone_library, tone_exact).rms_db);
        for (size_t n = 0; n < used_sizes.size(); ++n) {
          std::vector<float> tone_own(tone_out);
          own_stages[n]->run(tone, tone_own);
          used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %.1f |",
                                difference_of(tone_own, tone_exact).rms_db);
        }
        tone_rows += line;
        tone_rows += "\n";
      }
    }
  }
  std::printf("\nThe same against a tone at -6 dBFS and 0.37 of the lower Nyquist frequency (%g s at most): the rms "
              "difference from dbl relative to the tone's rms, in dB.\n\n| pair | preset | library |",
              std::min(seconds, 10.0));
  for (int size : sizes) std::printf(" own N = %d |", size);
  std::printf("\n|---|---|---:|");
  for (size_t n = 0; n < std::size(sizes); ++n) std::printf("---:|");
  std::printf("\n%s", tone_rows.c_str());
  return 0;
}
