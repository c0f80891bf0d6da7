// The fast resampler, written once over a vector type and compiled by each kernel file for
// its own instruction set. Everything here has internal linkage, so that no copy built for
// one instruction set can stand in for another's at link time.
//
// The layout. A call's outputs are cut into one run of `run` consecutive outputs per vector
// lane: lane l computes outputs l × run … l × run + run − 1. The input is transposed to
// match, rows[t][l] = stream[l × run × M + t] (M the decimation factor), so that the values
// all lanes need for one product are one aligned row: output l × run + i at tap k reads row
// i × M + k. Every load is then aligned, and each product goes to its own lane's sum. The
// sums come out as rows too, and are transposed back in tiles.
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

// Outputs per lane in a group, for an instruction set of 16 vector registers (AVX2, and
// SSE2 or NEON through the compiler's vectors): equal rates keep 6 rows and 6 sums in
// registers, up-sampling 4 or 2 rows and 8 sums; decimation loads each row where it is used.
struct sixteen_register_groups {
  static constexpr int group_1 = 6;
  static constexpr int group_2 = 8;
  static constexpr bool rotate_2 = false;
  static constexpr int group_4 = 8;
  static constexpr int group_up_2 = 4;
  static constexpr int group_up_4 = 2;
  static constexpr int largest_group = 8;
};

constexpr int round_up(int x, int unit) { return (x + unit - 1) / unit * unit; }

// At most this many rows, for any call resample_transposed accepts: the outputs per lane
// (rounded up to whole groups) times the decimation factor, plus the filter's reach into
// the history, plus a tile's rounding.
template <class V>
constexpr int row_capacity = max_fast_stuffed / V::width + max_taps + 4 * (V::largest_group - 1) + V::width;

// The sums of `group` outputs of every lane, outputs i0 … i0 + group − 1, for each of P sets
// of coefficients (the phases of an up-sampled output; 1 otherwise). The group's rows start
// at `base` (row i0 × M):
//   sums[a × P + p] += coefs[k × P + p] × row (a × M + k),  k = 0 … n_steps − 1, ascending.
// The rows rotate through registers: the window of rows that the group still needs is
// group × M rows long, so each step loads one new row and broadcasts P coefficients for
// group × P products.
template <class V, int group, int M, int P>
struct rotating_group {
  using vec = typename V::vec;
  static constexpr int window = group * M;
  vec row[window];
  vec sum[group * P];

  template <int s>
  [[gnu::always_inline]] inline void step(const float* base, const float* coefs, int k) {
    // Row (group − 1) × M + k + s is new; it replaces the one that step k + s − M used last.
    row[((group - 1) * M + s) % window] = V::load(base + ((group - 1) * M + k + s) * V::width);
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const vec c = V::broadcast(coefs[(k + s) * P + p]);
#pragma GCC unroll 16
      for (int a = 0; a < group; ++a) sum[a * P + p] = V::add(sum[a * P + p], V::mul(c, row[(a * M + s) % window]));
    }
  }

  template <int... s>
  [[gnu::always_inline]] inline void steps(const float* base, const float* coefs, int k,
                                           std::integer_sequence<int, s...>) {
    (step<s>(base, coefs, k), ...);
  }

  [[gnu::always_inline]] inline void run(const float* base, const float* coefs, int n_steps, float* out) {
#pragma GCC unroll 16
    for (int j = 0; j < group * P; ++j) sum[j] = V::zero();
#pragma GCC unroll 64
    for (int t = 0; t < (group - 1) * M; ++t) row[t] = V::load(base + t * V::width);
    int k = 0;
    for (; k + window <= n_steps; k += window) steps(base, coefs, k, std::make_integer_sequence<int, window>());
    // The last steps, fewer than a window, load their rows again.
    for (; k < n_steps; ++k) {
#pragma GCC unroll 16
      for (int a = 0; a < group; ++a) {
        const vec x = V::load(base + (a * M + k) * V::width);
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) sum[a * P + p] = V::add(sum[a * P + p], V::mul(V::broadcast(coefs[k * P + p]), x));
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < group * P; ++j) V::store(out + j * V::width, sum[j]);
  }
};

// The same sums, one set of coefficients, with every row loaded where it is used: for a
// decimation whose window of rows would not fit in the registers. The processor's load
// ports keep up with one aligned load per product.
template <class V, int group>
[[gnu::always_inline]] inline void direct_group(const float* base, int M, const float* coefs, int n_steps,
                                                float* out) {
  using vec = typename V::vec;
  vec sum[group];
#pragma GCC unroll 32
  for (int a = 0; a < group; ++a) sum[a] = V::zero();
  const int row_step = M * V::width;
  for (int k = 0; k < n_steps; ++k) {
    const vec c = V::broadcast(coefs[k]);
    const float* row = base + k * V::width;
#pragma GCC unroll 32
    for (int a = 0; a < group; ++a) sum[a] = V::add(sum[a], V::mul(c, V::load(row + a * row_step)));
  }
#pragma GCC unroll 32
  for (int a = 0; a < group; ++a) V::store(out + a * V::width, sum[a]);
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
    const typename V::vec x = V::loadu(s.block + (q - s.history_length));
    return s.gain == 1.0f ? x : V::mul(x, V::broadcast(s.gain));  // x × 1 is x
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
    for (int j = 0; j < W; ++j) V::store(rows + t0 * W + j * W, tile[j]);
  }
  const int end = round_up(n_rows, W);
  for (int t0 = round_up(transposed_rows, W); t0 < end; t0 += W) {
    V::shift_rows(rows + (t0 - lane_stride) * W, load_values<V>(stream, (W - 1) * lane_stride + t0), rows + t0 * W,
                  W);
  }
}

// Sums come out of the groups as rows (one output of every lane); a whole tile of them is
// turned back into each lane's consecutive outputs and stored where they belong.
template <class V>
struct output_tiles {
  static constexpr int W = V::width;
  static constexpr int capacity = W + V::largest_group;  // a tile, plus one group's rows
  alignas(64) float stage[capacity * W];
  int filled = 0;    // rows in the stage
  int base_row = 0;  // the position, within each lane's run, of the stage's first row
  int run;
  int n_out;
  float* out;

  output_tiles(int run_length, int outputs, float* destination) : run(run_length), n_out(outputs), out(destination) {}

  float* next_rows() { return stage + filled * W; }

  void flush(const float* tile_rows) {
    typename V::vec tile[W];
#pragma GCC unroll 16
    for (int j = 0; j < W; ++j) tile[j] = V::load(tile_rows + j * W);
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
    base_row += W;
  }

  // After a group has written `rows` rows at next_rows().
  void add(int rows) {
    filled += rows;
    int done = 0;
    for (; filled - done >= W; done += W) flush(stage + done * W);
    if (done > 0 && filled > done) {
      std::memmove(stage, stage + done * W, static_cast<size_t>(filled - done) * W * sizeof(float));
    }
    filled -= done;
  }

  // The rows past the last group's are never stored; they are zeroed only so that the
  // transpose reads nothing undefined.
  void finish() {
    if (filled == 0) return;
    std::memset(stage + filled * W, 0, static_cast<size_t>(W - filled) * W * sizeof(float));
    flush(stage);
  }
};

// Decimation by M (1 for equal rates) over the stuffed stream.
template <class V, int group, int M, bool rotate>
void filter_decimating(float* rows, const value_stream& stream, const float* coef, int n_tap, int n_out, float* out) {
  constexpr int W = V::width;
  const int run = round_up((n_out + W - 1) / W, group);
  const int n_rows = (run - 1) * M + n_tap;
  assert(round_up(n_rows, W) <= row_capacity<V>);
  transpose_in<V>(stream, run * M, n_rows, rows);
  output_tiles<V> tiles(run, n_out, out);
  for (int i0 = 0; i0 < run; i0 += group) {
    const float* base = rows + i0 * M * W;
    if constexpr (rotate) {
      rotating_group<V, group, M, 1> g;
      g.run(base, coef, n_tap, tiles.next_rows());
    } else {
      direct_group<V, group>(base, M, coef, n_tap, tiles.next_rows());
    }
    tiles.add(group);
  }
  tiles.finish();
}

// Interpolation by L over the real values: output q × L + p is phase p's 1:1 filter at q,
// and all L phases of a group are summed in one pass over the rows.
template <class V, int group, int L>
void filter_interpolating(float* rows, const value_stream& values, const float* coef, int n_tap, int block_in,
                          float* out) {
  constexpr int W = V::width;
  // Output q × L + p meets real values at taps k ≡ n_tap − p (mod L), the first of them
  // value q + shift with shift 0 or 1. Step m of every phase reads value q + m: phase p's
  // coefficient at step m is coef[first_tap + (m − shift) × L], and 0 for the step before
  // its first tap (shift 1) or after its last. Those extra products change no bit: 0 times
  // a finite value is ±0, a sum that starts at +0 stays +0 when ±0 is added (+0 + −0 = +0),
  // and after that x + ±0 = x for the sum x, which is never −0.
  const int offset = n_tap % L;
  const int n_steps = n_tap / L + 1;
  float phase_coefs[max_taps + 4];
  for (int p = 0; p < L; ++p) {
    const int first_tap = ((offset - p) % L + L) % L;
    const int shift = (p + first_tap - offset) / L;
    for (int m = 0; m < n_steps; ++m) {
      const int k = first_tap + (m - shift) * L;
      phase_coefs[m * L + p] = m >= shift && k < n_tap ? coef[k] : 0.0f;
    }
  }
  const int run = round_up((block_in + W - 1) / W, group);
  const int n_rows = run - 1 + n_steps;
  assert(round_up(n_rows, W) <= row_capacity<V>);
  transpose_in<V>(values, run, n_rows, rows);
  output_tiles<V> tiles(run * L, block_in * L, out);
  for (int i0 = 0; i0 < run; i0 += group) {
    rotating_group<V, group, 1, L> g;
    g.run(rows + i0 * W, phase_coefs, n_steps, tiles.next_rows());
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
    // The last n_tap values of the stream: what is left of the history, moved down (the
    // ranges overlap when the block is shorter than the table), then the block's last.
    const int kept = n_tap > stuffed ? n_tap - stuffed : 0;
    std::memmove(work, work + stuffed, static_cast<size_t>(kept) * sizeof(float));
    for (int s = kept; s < n_tap; ++s) work[s] = in[stuffed + s - n_tap] * gain;
  } else {
    // The real values of the stuffed stream. The history's sit at positions ≡ n_tap (mod
    // n_up), as every block leaves them.
    const int L = n_up;
    const int offset = n_tap % L;
    const int n_history = n_tap / L;
    float history[max_taps / 2];
    for (int u = 0; u < n_history; ++u) history[u] = work[offset + u * L];
    const value_stream values{history, n_history, in, n_history + block_in, gain};
    if (L == 2) {
      filter_interpolating<V, V::group_up_2, 2>(rows, values, coef, n_tap, block_in, out);
    } else {
      filter_interpolating<V, V::group_up_4, 4>(rows, values, coef, n_tap, block_in, out);
    }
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
