// The fast resampler, written once over a vector type and compiled by each kernel file for
// its own instruction set. Everything here has internal linkage, so that no copy built for
// one instruction set can stand in for another's at link time.
//
// The layout. A call's outputs are cut into `lanes` runs of `run` consecutive outputs, one
// run per vector lane: lane l computes outputs l × run … l × run + run − 1. The input is
// transposed to match, rows[t][l] = stream[l × lane_stride + t], so that the values all lanes
// need for one product are one aligned row: output l × run + i at tap k reads row i × M + k.
// Every load is then aligned and every product feeds a different lane's own sum.
//
// The order of the sums. Each lane adds the products of its output in ascending tap order,
// with a multiply and then an add (no fused multiply-add), starting from +0, exactly as
// dot_product does, so each lane gives the bits of the straightforward loop.
//
// Zeros. Up-sampling stuffs n_up − 1 zeros after every input value; the reference multiplies
// them too. Leaving such a product out changes no bit: a finite coefficient times ±0 is ±0,
// a running sum that starts at +0 never becomes −0 (x + y is −0 only when both are −0), and
// x + ±0 = x for every x that is not −0. So each phase of the up-sampled output is a 1:1
// filter over the real input values, with every n_up-th coefficient.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "dsp.h"

namespace tavori {
namespace {

// At most this many rows, for any call resample_transposed accepts: the outputs per lane
// (rounded up to whole groups) times the decimation factor, plus the filter's reach into
// the history, plus a tile's rounding.
constexpr int round_up(int x, int unit) { return (x + unit - 1) / unit * unit; }

template <class V>
constexpr int row_capacity = max_fast_stuffed / V::width + max_taps + 4 * (V::largest_group - 1) + V::width;

// n_terms products into `group` sums, for outputs i0 … i0 + group − 1 of every lane, whose
// rows start at `base` (row i0 × M): sums[a] += coefs[k] × row (a × M + k), k ascending.
// The rows rotate through registers: the window of rows that the group still needs is
// group × M rows long, so each step loads one new row and broadcasts one coefficient for
// `group` products.
template <class V, int group, int M>
struct rotating_group {
  using vec = typename V::vec;
  static constexpr int window = group * M;
  vec row[window];
  vec sum[group];

  template <int s>
  [[gnu::always_inline]] inline void step(const float* base, const float* coefs, int k) {
    // Row (group − 1) × M + k + s is new; it replaces the one that step k + s − M used last.
    row[((group - 1) * M + s) % window] = V::load(base + ((group - 1) * M + k + s) * V::width);
    const vec c = V::broadcast(coefs[k + s]);
#pragma GCC unroll 16
    for (int a = 0; a < group; ++a) sum[a] = V::add(sum[a], V::mul(c, row[(a * M + s) % window]));
  }

  template <int... s>
  [[gnu::always_inline]] inline void steps(const float* base, const float* coefs, int k,
                                           std::integer_sequence<int, s...>) {
    (step<s>(base, coefs, k), ...);
  }

  [[gnu::always_inline]] inline void run(const float* base, const float* coefs, int n_terms, float* out,
                                         int out_stride) {
#pragma GCC unroll 16
    for (int a = 0; a < group; ++a) sum[a] = V::zero();
#pragma GCC unroll 64
    for (int t = 0; t < (group - 1) * M; ++t) row[t] = V::load(base + t * V::width);
    int k = 0;
    for (; k + window <= n_terms; k += window) steps(base, coefs, k, std::make_integer_sequence<int, window>());
    // The last steps, fewer than a window, load their rows again.
    for (; k < n_terms; ++k) {
      const vec c = V::broadcast(coefs[k]);
#pragma GCC unroll 16
      for (int a = 0; a < group; ++a) sum[a] = V::add(sum[a], V::mul(c, V::load(base + (a * M + k) * V::width)));
    }
#pragma GCC unroll 16
    for (int a = 0; a < group; ++a) V::store(out + a * out_stride, sum[a]);
  }
};

// The same sums with every row loaded where it is used: for a decimation whose window of
// rows would not fit in the registers. The processor's load ports keep up with one aligned
// load per product.
template <class V, int group>
[[gnu::always_inline]] inline void direct_group(const float* base, int M, const float* coefs, int n_terms, float* out,
                                                int out_stride) {
  using vec = typename V::vec;
  vec sum[group];
#pragma GCC unroll 32
  for (int a = 0; a < group; ++a) sum[a] = V::zero();
  const int row_step = M * V::width;
  for (int k = 0; k < n_terms; ++k) {
    const vec c = V::broadcast(coefs[k]);
    const float* row = base + k * V::width;
#pragma GCC unroll 32
    for (int a = 0; a < group; ++a) sum[a] = V::add(sum[a], V::mul(c, V::load(row + a * row_step)));
  }
#pragma GCC unroll 32
  for (int a = 0; a < group; ++a) V::store(out + a * out_stride, sum[a]);
}

// The values a call filters: the history's, then the block's times the gain, then zeros.
struct value_stream {
  const float* history;
  int history_length;
  const float* block;
  int length;  // history and block
  float gain;

  float at(int q) const {
    if (q < history_length) return history[q];
    return q < length ? block[q - history_length] * gain : 0.0f;
  }
};

// W values from stream position q on.
template <class V>
[[gnu::always_inline]] inline typename V::vec load_values(const value_stream& s, int q) {
  constexpr int W = V::width;
  if (q >= s.history_length && q + W <= s.length) {
    return V::mul(V::loadu(s.block + (q - s.history_length)), V::broadcast(s.gain));
  }
  if (q + W <= s.history_length) return V::loadu(s.history + q);
  alignas(64) float part[W];
  for (int i = 0; i < W; ++i) part[i] = s.at(q + i);
  return V::load(part);
}

// rows[t][l] = stream[l × lane_stride + t] for t < n_rows (rounded up to a whole tile); the
// padding lanes and rows, past the stream's end, compute outputs that are never stored, from
// finite values.
template <class V>
void transpose_in(const value_stream& stream, int lane_stride, int n_rows, float* rows) {
  constexpr int W = V::width;
  // Row t + lane_stride is row t moved down one lane, with one new value in the last lane:
  // only the first lane_stride rows need a transpose.
  const int transposed_rows = n_rows < lane_stride ? n_rows : lane_stride;
  for (int t0 = 0; t0 < transposed_rows; t0 += W) {
    typename V::vec tile[W];
#pragma GCC unroll 16
    for (int l = 0; l < W; ++l) tile[l] = load_values<V>(stream, l * lane_stride + t0);
    V::transpose(tile);
#pragma GCC unroll 16
    for (int j = 0; j < W; ++j) V::store(rows + (t0 + j) * W, tile[j]);
  }
  const int end = round_up(n_rows, W);
  const int last_lane = (W - 1) * lane_stride;
  for (int t = round_up(transposed_rows, W); t < end; ++t) {
    V::store(rows + t * W, V::shift_in(V::load(rows + (t - lane_stride) * W), stream.at(last_lane + t)));
  }
}

// Sums come out of the groups as rows (one output of every lane); a whole tile of them is
// turned back into each lane's consecutive outputs and stored where they belong.
template <class V>
struct output_tiles {
  static constexpr int W = V::width;
  static constexpr int capacity = W + 4 * V::largest_group;  // a tile, plus a group of every phase
  alignas(64) float stage[capacity * W] = {};
  int filled = 0;    // rows in the stage
  int base_row = 0;  // the position, within each lane's run, of the stage's first row
  int run;
  int n_out;
  float* out;

  output_tiles(int run_length, int outputs, float* destination) : run(run_length), n_out(outputs), out(destination) {}

  float* next_rows() { return stage + filled * W; }

  void flush() {
    typename V::vec tile[W];
#pragma GCC unroll 16
    for (int j = 0; j < W; ++j) tile[j] = V::load(stage + j * W);
    V::transpose(tile);
    const int rows_left = run - base_row;
#pragma GCC unroll 16
    for (int l = 0; l < W; ++l) {
      const int first = l * run + base_row;
      int count = n_out - first;
      if (count > rows_left) count = rows_left;
      if (count >= W) {
        V::storeu(out + first, tile[l]);
      } else if (count > 0) {
        V::store_part(out + first, tile[l], count);
      }
    }
  }

  // After a group has written `rows` rows at next_rows().
  void add(int rows) {
    filled += rows;
    while (filled >= W) {
      flush();
      filled -= W;
      base_row += W;
      std::memmove(stage, stage + W * W, static_cast<size_t>(filled) * W * sizeof(float));
    }
  }

  void finish() {
    if (filled > 0) flush();
  }
};

// Decimation by M (1 for equal rates) over the whole stuffed stream in work.
template <class V, int group, int M, bool rotate>
void filter_decimating(float* rows, const value_stream& stream, const float* coef, int n_tap, int n_out, float* out) {
  constexpr int W = V::width;
  const int run = round_up((n_out + W - 1) / W, group);
  const int n_rows = (run - 1) * M + n_tap;
  transpose_in<V>(stream, run * M, n_rows, rows);
  output_tiles<V> tiles(run, n_out, out);
  for (int i0 = 0; i0 < run; i0 += group) {
    const float* base = rows + i0 * M * W;
    if constexpr (rotate) {
      rotating_group<V, group, M> g;
      g.run(base, coef, n_tap, tiles.next_rows(), W);
    } else {
      direct_group<V, group>(base, M, coef, n_tap, tiles.next_rows(), W);
    }
    tiles.add(group);
  }
  tiles.finish();
}

// Interpolation by L over the real values: output q × L + p is phase p's 1:1 filter at q.
template <class V, int group>
void filter_interpolating(float* rows, const value_stream& values, const float* coef, int n_tap, int L, int block_in,
                          float* out) {
  constexpr int W = V::width;
  const int offset = n_tap % L;  // where the real values sit in the stuffed stream, mod L
  float phase_coefs[max_taps];
  int first_coef[4], n_terms[4], shift[4];
  for (int p = 0, used = 0; p < L; ++p) {
    // Output q × L + p meets real values at taps ≡ offset − p (mod L), starting with value
    // q + shift.
    const int first_tap = ((offset - p) % L + L) % L;
    first_coef[p] = used;
    shift[p] = (p + first_tap - offset) / L;
    for (int k = first_tap; k < n_tap; k += L) phase_coefs[used++] = coef[k];
    n_terms[p] = used - first_coef[p];
  }
  const int run = round_up((block_in + W - 1) / W, group);
  const int n_rows = run + (n_tap + L - 1) / L;  // the last group's last row, at the longest phase
  transpose_in<V>(values, run, n_rows, rows);
  output_tiles<V> tiles(run * L, block_in * L, out);
  for (int i0 = 0; i0 < run; i0 += group) {
    for (int p = 0; p < L; ++p) {
      rotating_group<V, group, 1> g;
      g.run(rows + (i0 + shift[p]) * W, phase_coefs + first_coef[p], n_terms[p], tiles.next_rows() + p * W, L * W);
    }
    tiles.add(group * L);
  }
  tiles.finish();
}

// resample_block_fast for n_up = 1 or n_down = 1 and factors up to 4 (the caller sees to
// that). Leaves work[0 … n_tap − 1] as resample_block leaves it and reads nothing else there.
template <class V>
void resample_transposed(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up, int n_down,
                         float* work) {
  alignas(64) float rows[row_capacity<V> * V::width];
  const int stuffed = block_in * n_up;
  const float gain = static_cast<float>(n_up);
  if (n_up == 1) {
    const value_stream stream{work, n_tap, in, n_tap + block_in, gain};
    const int n_out = stuffed / n_down;
    if (n_out > 0) {
      if (n_down == 1) {
        filter_decimating<V, V::group_1, 1, true>(rows, stream, coef, n_tap, n_out, out);
      } else if (n_down == 2) {
        filter_decimating<V, V::group_2, 2, V::rotate_2>(rows, stream, coef, n_tap, n_out, out);
      } else {
        filter_decimating<V, V::group_4, 4, false>(rows, stream, coef, n_tap, n_out, out);
      }
    }
    // The last n_tap values of the stream. Ascending, so that the history's own values are
    // read before they are overwritten when the block is shorter than the table.
    for (int s = 0; s < n_tap; ++s) work[s] = stream.at(stuffed + s);
  } else {
    // The real values of the stuffed stream. The history's sit at positions ≡ n_tap (mod
    // n_up), as every block leaves them.
    const int L = n_up;
    const int offset = n_tap % L;
    const int n_history = n_tap / L;
    float history[max_taps / 2];
    for (int u = 0; u < n_history; ++u) history[u] = work[offset + u * L];
    const value_stream values{history, n_history, in, n_history + block_in, gain};
    filter_interpolating<V, V::group_1>(rows, values, coef, n_tap, L, block_in, out);
    // The last n_tap stuffed values: the last n_history real values, zeros between.
    for (int s = 0; s < n_tap; ++s) work[s] = 0;
    for (int u = 0; u < n_history; ++u) work[offset + u * L] = values.at(block_in + u);
  }
}

// resample_block_fast's contract on one instruction set. Factors the layout does not cover
// (no plan has them) take the straightforward loop, which keeps the same work buffer.
template <class V>
void resample_fast(const float* in, float* out, int block_in, const float* coef, int n_tap, int n_up, int n_down,
                   float* work) {
  assert(n_tap >= 1 && n_tap <= max_taps && block_in >= 0 && block_in * n_up <= max_fast_stuffed);
  const bool covered = (n_up == 1 && (n_down == 1 || n_down == 2 || n_down == 4)) ||
                       (n_down == 1 && (n_up == 2 || n_up == 4));
  if (covered) {
    resample_transposed<V>(in, out, block_in, coef, n_tap, n_up, n_down, work);
  } else {
    resample_block(in, out, block_in, coef, n_tap, n_up, n_down, work);
  }
}

}  // namespace
}  // namespace tavori
