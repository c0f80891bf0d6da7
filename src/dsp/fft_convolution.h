// A stage of a small ratio (up/down with up ≤ 4, down ≤ 3) as overlap-save convolution
// through a complex FFT of our own, where the time-domain sum would be long per input frame
// (2/1, 3/1, 1/2, 2/3 …). The stage's exact table is regrouped into `down` input phases ×
// `up` output phases of short filters: input phase i is x_i[q] = x[q × down + i], output phase
// r is y_r[p] = out[p × up + r], and
//   y_r[p] = Σ_i Σ_d x_i[p + d] × g_ir[d],  g_ir[d] = row(r × down mod up)[d × down + i + half − 1 − n_r],
// n_r = floor(r × down / up): the stage's own sum, regrouped, with the filters taken as they
// are in the table. One forward transform an input phase, the products with the filters'
// spectra summed over the input phases, one inverse transform an output phase.
//
// Blocks sit at fixed positions: block b holds y_r[p] for p = b × L … (b + 1) × L − 1, L =
// N − span + 1, and blocks go two to a transform (2k as the real part, 2k + 1 as the
// imaginary part, the filters being real) as pair k: so a pair's outputs, output frames
// 2kL × up … (2k + 2)L × up − 1, are a function of their index alone, whatever run or thread
// computes them.
//
// The transform: N = 2^k points in split form, radix 4 with one radix-2 step first where k is
// odd; forward by decimation in frequency (natural order in, bit-reversed out), inverse its
// mirror (bit-reversed in, natural out), so the products with the spectra, kept in the same
// bit-reversed order, need no reordering. Every butterfly, twiddle product and spectrum
// product is written as its own additions and multiplications, each rounded, no loop sums
// along its index and nothing is fused (-ffp-contract=off): each vector lane the compiler
// makes does what the scalar loop does, so every kernel row gives the same bits. The
// twiddles come from this library's sin_pi and cos_pi in double, rounded once; the filters'
// spectra are the same transform in double, scaled by 1 / N and rounded once.
//
// The loops are templates over a tag of the file that instantiates them, so that each kernel
// file keeps its own copy built for its instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conversion_stages.h"

namespace tavori {

// Arrays a power of two apart map to the same sets of the first-level cache, and a stage
// reads up to fourteen at once; each array starts a cache line past a power of two.
inline constexpr int fft_skew = 16;

template <class Value>
struct fft_twiddles {
  int size = 0;
  bool radix_two_first = false;
  // The radix-2 step over the whole size: w^k, w = e^{−2πi / size}, k < size / 2.
  std::vector<Value> half_cos, half_sin;
  // Each radix-4 stage over groups of 4q points: w^k, w^2k, w^3k (k < q, w = e^{−2πi / 4q}),
  // cosines and sines, six arrays q + fft_skew values apart.
  struct radix_four {
    int quarter = 0;
    std::vector<Value> values;
    const Value* part(int which) const { return values.data() + which * (quarter + fft_skew); }
  };
  std::vector<radix_four> stages;  // the last one has q = 1 and no twiddles
};

// N a power of two, at least 4.
template <class Value>
fft_twiddles<Value> make_fft_twiddles(int size);

// What a stage's FFT form holds besides its sizes (polyphase_stage::fft_*): the twiddles and
// the spectrum of each short filter (i × up + r), real parts then, fft_skew values on, the
// imaginary parts, in the forward transform's order.
struct fft_convolution {
  fft_twiddles<float> twiddles;
  size_t spectrum_stride = 0;  // N + fft_skew
  std::vector<float> spectra;  // (down × up) × 2 × spectrum_stride
  const float* spectrum(int64_t filter) const { return spectra.data() + 2 * spectrum_stride * filter; }
};

// Whether the planner gives a stage of this size the FFT form, and the form's sizes.
bool suits_fft_convolution(const polyphase_stage& stage);
void lay_out_fft_convolution(polyphase_stage& stage);
// The twiddles and spectra, from the stage's table.
void design_fft_convolution(polyphase_stage& stage);

// The real additions and multiplications an FFT stage takes per output frame: the
// transforms (a radix-4 butterfly of four points 22 additions and 12 multiplications, 16
// additions in the last step, a radix-2 one of two points 6 and 4), and the products with
// the spectra (6 a point, 8 for each one added).
double fft_operations_per_output(const polyphase_stage& stage);

// Floats the spectra of an FFT stage's short filters take.
inline size_t fft_spectrum_values(const polyphase_stage& stage) {
  return static_cast<size_t>(stage.up * stage.down) * 2 * static_cast<size_t>(stage.fft_size + fft_skew);
}

// Floats of scratch that convolve_pair takes: the spectra of the input phases and of the
// output phases.
inline size_t fft_scratch_values(const polyphase_stage& stage) {
  return 2 * static_cast<size_t>(stage.down + stage.up) * static_cast<size_t>(stage.fft_size + fft_skew);
}

template <class Value, class Tag>
struct fft_loops {
  // Unscaled, natural order in, bit-reversed order out.
  static void forward(const fft_twiddles<Value>& t, Value* __restrict re, Value* __restrict im) {
    if (t.radix_two_first) radix_two_forward(t, re, im);
    const size_t last = t.stages.size() - 1;
    for (size_t s = 0; s < last; ++s) {
      const auto& stage = t.stages[s];
      const int q = stage.quarter;
      for (int base = 0; base < t.size; base += 4 * q) {
        Value* r = re + base;
        Value* i = im + base;
        four_forward(q, r, r + q, r + 2 * q, r + 3 * q, i, i + q, i + 2 * q, i + 3 * q, stage.part(0), stage.part(1),
                     stage.part(2), stage.part(3), stage.part(4), stage.part(5));
      }
    }
    last_four_forward(t.size, re, im);
  }

  // The conjugate transform, unscaled, bit-reversed order in, natural order out:
  // inverse(forward(x)) = N × x.
  static void inverse(const fft_twiddles<Value>& t, Value* __restrict re, Value* __restrict im) {
    last_four_inverse(t.size, re, im);
    for (size_t s = t.stages.size() - 1; s-- > 0;) {
      const auto& stage = t.stages[s];
      const int q = stage.quarter;
      for (int base = 0; base < t.size; base += 4 * q) {
        Value* r = re + base;
        Value* i = im + base;
        four_inverse(q, r, r + q, r + 2 * q, r + 3 * q, i, i + q, i + 2 * q, i + 3 * q, stage.part(0), stage.part(1),
                     stage.part(2), stage.part(3), stage.part(4), stage.part(5));
      }
    }
    if (t.radix_two_first) radix_two_inverse(t, re, im);
  }

 private:
  static void radix_two_forward(const fft_twiddles<Value>& t, Value* __restrict re, Value* __restrict im) {
    const int h = t.size / 2;
    const Value* __restrict c = t.half_cos.data();
    const Value* __restrict s = t.half_sin.data();
    for (int k = 0; k < h; ++k) {
      const Value ar = re[k], ai = im[k], br = re[k + h], bi = im[k + h];
      const Value dr = ar - br, di = ai - bi;
      re[k] = ar + br;
      im[k] = ai + bi;
      re[k + h] = dr * c[k] - di * s[k];
      im[k + h] = dr * s[k] + di * c[k];
    }
  }

  static void radix_two_inverse(const fft_twiddles<Value>& t, Value* __restrict re, Value* __restrict im) {
    const int h = t.size / 2;
    const Value* __restrict c = t.half_cos.data();
    const Value* __restrict s = t.half_sin.data();
    for (int k = 0; k < h; ++k) {
      const Value br = re[k + h] * c[k] + im[k + h] * s[k];  // b × conj(w^k)
      const Value bi = im[k + h] * c[k] - re[k + h] * s[k];
      const Value ar = re[k], ai = im[k];
      re[k] = ar + br;
      im[k] = ai + bi;
      re[k + h] = ar - br;
      im[k + h] = ai - bi;
    }
  }

  // A DFT-4 of points k, k + q, k + 2q, k + 3q, then the twiddles; results to k (X[4m]),
  // k + q (X[4m + 2]), k + 2q (X[4m + 1]), k + 3q (X[4m + 3]): two radix-2 steps in one, so
  // the transform ends in bit-reversed order. Every pointer is its own quarter, so that the
  // compiler sees they do not overlap.
  static void four_forward(int q, Value* __restrict r0, Value* __restrict r1, Value* __restrict r2,
                           Value* __restrict r3, Value* __restrict i0, Value* __restrict i1, Value* __restrict i2,
                           Value* __restrict i3, const Value* __restrict c1, const Value* __restrict s1,
                           const Value* __restrict c2, const Value* __restrict s2, const Value* __restrict c3,
                           const Value* __restrict s3) {
    for (int k = 0; k < q; ++k) {
      const Value t0r = r0[k] + r2[k], t0i = i0[k] + i2[k];
      const Value t1r = r0[k] - r2[k], t1i = i0[k] - i2[k];
      const Value t2r = r1[k] + r3[k], t2i = i1[k] + i3[k];
      const Value t3r = i1[k] - i3[k], t3i = r3[k] - r1[k];
      const Value y0r = t0r + t2r, y0i = t0i + t2i;
      const Value y2r = t0r - t2r, y2i = t0i - t2i;
      const Value y1r = t1r + t3r, y1i = t1i + t3i;
      const Value y3r = t1r - t3r, y3i = t1i - t3i;
      r0[k] = y0r;
      i0[k] = y0i;
      r1[k] = y2r * c2[k] - y2i * s2[k];
      i1[k] = y2r * s2[k] + y2i * c2[k];
      r2[k] = y1r * c1[k] - y1i * s1[k];
      i2[k] = y1r * s1[k] + y1i * c1[k];
      r3[k] = y3r * c3[k] - y3i * s3[k];
      i3[k] = y3r * s3[k] + y3i * c3[k];
    }
  }

  static void four_inverse(int q, Value* __restrict r0, Value* __restrict r1, Value* __restrict r2,
                           Value* __restrict r3, Value* __restrict i0, Value* __restrict i1, Value* __restrict i2,
                           Value* __restrict i3, const Value* __restrict c1, const Value* __restrict s1,
                           const Value* __restrict c2, const Value* __restrict s2, const Value* __restrict c3,
                           const Value* __restrict s3) {
    for (int k = 0; k < q; ++k) {
      const Value y0r = r0[k], y0i = i0[k];
      const Value y2r = r1[k] * c2[k] + i1[k] * s2[k], y2i = i1[k] * c2[k] - r1[k] * s2[k];
      const Value y1r = r2[k] * c1[k] + i2[k] * s1[k], y1i = i2[k] * c1[k] - r2[k] * s1[k];
      const Value y3r = r3[k] * c3[k] + i3[k] * s3[k], y3i = i3[k] * c3[k] - r3[k] * s3[k];
      const Value s0r = y0r + y2r, s0i = y0i + y2i;
      const Value s2r = y0r - y2r, s2i = y0i - y2i;
      const Value s1r = y1r + y3r, s1i = y1i + y3i;
      const Value s3r = y3i - y1i, s3i = y1r - y3r;
      r0[k] = s0r + s1r;
      i0[k] = s0i + s1i;
      r2[k] = s0r - s1r;
      i2[k] = s0i - s1i;
      r1[k] = s2r + s3r;
      i1[k] = s2i + s3i;
      r3[k] = s2r - s3r;
      i3[k] = s2i - s3i;
    }
  }

  // q = 1: groups of four consecutive points, no twiddles.
  static void last_four_forward(int size, Value* __restrict re, Value* __restrict im) {
    for (int base = 0; base < size; base += 4) {
      Value* __restrict r = re + base;
      Value* __restrict i = im + base;
      const Value t0r = r[0] + r[2], t0i = i[0] + i[2];
      const Value t1r = r[0] - r[2], t1i = i[0] - i[2];
      const Value t2r = r[1] + r[3], t2i = i[1] + i[3];
      const Value t3r = i[1] - i[3], t3i = r[3] - r[1];
      r[0] = t0r + t2r;
      i[0] = t0i + t2i;
      r[1] = t0r - t2r;
      i[1] = t0i - t2i;
      r[2] = t1r + t3r;
      i[2] = t1i + t3i;
      r[3] = t1r - t3r;
      i[3] = t1i - t3i;
    }
  }

  static void last_four_inverse(int size, Value* __restrict re, Value* __restrict im) {
    for (int base = 0; base < size; base += 4) {
      Value* __restrict r = re + base;
      Value* __restrict i = im + base;
      const Value s0r = r[0] + r[1], s0i = i[0] + i[1];
      const Value s2r = r[0] - r[1], s2i = i[0] - i[1];
      const Value s1r = r[2] + r[3], s1i = i[2] + i[3];
      const Value s3r = i[3] - i[2], s3i = r[2] - r[3];
      r[0] = s0r + s1r;
      i[0] = s0i + s1i;
      r[2] = s0r - s1r;
      i[2] = s0i - s1i;
      r[1] = s2r + s3r;
      i[1] = s2i + s3i;
      r[3] = s2r - s3r;
      i[3] = s2i - s3i;
    }
  }
};

// acc = x × h (first) or acc + x × h, point by point.
template <class Tag>
void multiply_spectra(int size, bool first, const float* __restrict xr, const float* __restrict xi,
                      const float* __restrict hr, const float* __restrict hi, float* __restrict ar,
                      float* __restrict ai) {
  if (first) {
    for (int k = 0; k < size; ++k) {
      ar[k] = xr[k] * hr[k] - xi[k] * hi[k];
      ai[k] = xr[k] * hi[k] + xi[k] * hr[k];
    }
    return;
  }
  for (int k = 0; k < size; ++k) {
    const float pr = xr[k] * hr[k] - xi[k] * hi[k];
    const float pi = xr[k] * hi[k] + xi[k] * hr[k];
    ar[k] = ar[k] + pr;
    ai[k] = ai[k] + pi;
  }
}

// Every `Step`-th value from `from`, `count` of them; the step a constant, so that the loop
// vectorizes as loads and shuffles.
template <int Step>
inline void gather_every(const float* __restrict from, int count, float* __restrict to) {
  for (int n = 0; n < count; ++n) to[n] = from[n * Step];
}

// The inverse transforms of the `Up` output phases, each block's L outputs from offset
// span − 1, interleaved into output order.
template <int Up>
inline void interleave_phases(const float* const (&phases)[4], int64_t count, float* __restrict out) {
  for (int64_t t = 0; t < count; ++t) {
    for (int r = 0; r < Up; ++r) out[t * Up + r] = phases[r][t];
  }
}

template <class Tag, int Up, int Down>
void convolve_fft_pair_of(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                          float* scratch) {
  const fft_convolution& form = *stage.fft;
  const int size = stage.fft_size;
  const int64_t block = stage.fft_block;
  const size_t stride = form.spectrum_stride;
  // The inputs' spectra, one an input phase, then the products' spectra, one an output phase.
  const auto input_re = [&](int64_t i) { return scratch + 2 * i * stride; };
  const auto output_re = [&](int64_t r) { return scratch + 2 * (Down + r) * stride; };
  const int64_t first_q = 2 * pair * block + stage.fft_d_min;
  for (int64_t i = 0; i < Down; ++i) {
    const float* from = in + (first_q * Down + i - in_first);
    float* re = input_re(i);
    float* im = re + stride;
    gather_every<Down>(from, size, re);
    gather_every<Down>(from + block * Down, size, im);
    fft_loops<float, Tag>::forward(form.twiddles, re, im);
  }
  const float* first_blocks[4] = {};
  const float* second_blocks[4] = {};
  for (int64_t r = 0; r < Up; ++r) {
    float* acc_re = output_re(r);
    float* acc_im = acc_re + stride;
    for (int64_t i = 0; i < Down; ++i) {
      const float* h = form.spectrum(i * Up + r);
      const float* re = input_re(i);
      multiply_spectra<Tag>(size, i == 0, re, re + stride, h, h + stride, acc_re, acc_im);
    }
    fft_loops<float, Tag>::inverse(form.twiddles, acc_re, acc_im);
    first_blocks[r] = acc_re + (stage.fft_span - 1);
    second_blocks[r] = acc_im + (stage.fft_span - 1);
  }
  interleave_phases<Up>(first_blocks, block, out);
  interleave_phases<Up>(second_blocks, block, out + block * Up);
}

// Pair `pair` of an FFT stage for one channel: its 2L × up outputs to `out`, in order, from
// `in`, which holds the stage's input from frame `in_first` on and covers the pair's reach
// (stage_first_read … stage_end_read). `scratch` holds fft_scratch_values(stage) floats.
template <class Tag>
void convolve_fft_pair(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t pair, float* out,
                       float* scratch) {
  using pair_fn = void (*)(const polyphase_stage&, const float*, int64_t, int64_t, float*, float*);
  // The shapes that suits_fft_convolution lets through, by up × 4 + down.
  static constexpr pair_fn shapes[] = {
      nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, convolve_fft_pair_of<Tag, 1, 2>, convolve_fft_pair_of<Tag, 1, 3>,
      nullptr, convolve_fft_pair_of<Tag, 2, 1>, nullptr, convolve_fft_pair_of<Tag, 2, 3>,
      nullptr, convolve_fft_pair_of<Tag, 3, 1>, convolve_fft_pair_of<Tag, 3, 2>, nullptr,
      nullptr, convolve_fft_pair_of<Tag, 4, 1>, nullptr, nullptr,
  };
  shapes[stage.up * 4 + stage.down](stage, in, in_first, pair, out, scratch);
}

}  // namespace tavori
