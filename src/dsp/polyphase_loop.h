// The loop of a polyphase stage over a run of outputs, shared by every kernel row: the
// positions from the output's absolute index in integers, the choice of the table's rows,
// and the interpolation between phases. A row supplies only its sums of products
// (sums<K>), which must follow the lane order of conversion_stages.h; everything else here is
// the same code in every row, so the rows differ in speed only.
#pragma once

#include <cstdint>
#include <utility>

#include "conversion_stages.h"

namespace tavori {

// Where output j of a stage reads: input frame n = floor(j × down / up) and the phase
// r = j × down mod up, exact for any j of 64 bits.
struct stage_position {
  int64_t n;
  int64_t r;
};

inline stage_position position_of(const polyphase_stage& stage, int64_t j) {
  const int128 product = static_cast<int128>(j) * stage.down;
  int128 n = product / stage.up;
  int128 r = product % stage.up;
  if (r < 0) {
    r += stage.up;
    n -= 1;
  }
  return {static_cast<int64_t>(n), static_cast<int64_t>(r)};
}

inline int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// An FFT stage computes its outputs a block pair at a time (fft_convolution.h).
inline int64_t fft_pair_outputs(const polyphase_stage& stage) { return 2 * stage.fft_block * stage.up; }

// The output frames a conversion computes together, at multiples of it: an FFT last stage's
// pair, else 1.
inline int64_t output_block_frames(const conversion_stages& plan) {
  return !plan.stages.empty() && plan.stages.back().fft_size > 0 ? fft_pair_outputs(plan.stages.back()) : 1;
}

// The first input frame that output j of a stage reads (for an FFT stage, its pair).
inline int64_t stage_first_read(const polyphase_stage& stage, int64_t j) {
  if (stage.fft_size > 0) {
    const int64_t pair = floor_div(j, fft_pair_outputs(stage));
    return (2 * pair * stage.fft_block + stage.fft_d_min) * stage.down;
  }
  return position_of(stage, j).n - stage.half + 1;
}

// The end of the input that outputs before `end` read.
inline int64_t stage_end_read(const polyphase_stage& stage, int64_t end) {
  if (stage.fft_size > 0) {
    const int64_t pair = floor_div(end - 1, fft_pair_outputs(stage));
    return ((2 * pair + 1) * stage.fft_block + stage.fft_d_min + stage.fft_size) * stage.down;
  }
  return position_of(stage, end - 1).n + stage.half + 1;
}

// The end of the outputs whose input lies below `in_end`.
inline int64_t stage_outputs_complete(const polyphase_stage& stage, int64_t in_end) {
  if (stage.fft_size > 0) {
    const int64_t reach = floor_div(in_end, stage.down) - stage.fft_d_min - stage.fft_size - stage.fft_block;
    return (floor_div(reach, 2 * stage.fft_block) + 1) * fft_pair_outputs(stage);
  }
  // Output j is complete once floor(j × down / up) + half + 1 ≤ in_end.
  const int128 product = (static_cast<int128>(in_end) - stage.half) * stage.up;
  int128 q = product / stage.down;
  if (product % stage.down != 0 && product > 0) ++q;
  return static_cast<int64_t>(q);
}

// The lanes of a sum added pairwise: l and l + N/2, then l and l + N/4, …, l + 1.
template <class Value, int N>
inline Value add_lanes(Value (&lanes)[N]) {
  for (int width = N / 2; width >= 1; width /= 2) {
    for (int l = 0; l < width; ++l) lanes[l] = lanes[l] + lanes[l + width];
  }
  return lanes[0];
}

// The rows an interpolated table weights for one output: three in single precision, four
// in double.
template <class Value>
inline constexpr int interpolated_rows = sizeof(Value) == sizeof(double) ? 4 : 3;

// The weight of each row at fraction f = rest / up of a phase step. Single precision: the
// quadratic through rows at fractions 0, 1/2 and 1. Double: the cubic through rows at −1,
// 0, 1 and 2 phase steps.
template <class Value>
struct interpolation_weights {
  Value w[interpolated_rows<Value>];
};

template <class Value>
inline interpolation_weights<Value> weights_at(int64_t rest, int64_t up) {
  const double f = static_cast<double>(rest) / static_cast<double>(up);
  if constexpr (interpolated_rows<Value> == 3) {
    return {{static_cast<float>((2 * f - 1) * (f - 1)), static_cast<float>(4 * f * (1 - f)),
             static_cast<float>(f * (2 * f - 1))}};
  } else {
    const double before = f + 1, after = f - 1, second = f - 2;
    return {{-(f * after * second) / 6, (before * after * second) / 2, -(before * f * second) / 2,
             (before * f * after) / 6}};
  }
}

// Between phases, the sums of products of the rows around the output's phase are weighted
// lane by lane, ((w0 × s0 + w1 × s1) + w2 × s2) + w3 × s3, before the lanes are added: one
// addition of lanes an output instead of three or four.
//
// Outputs j0 … j0 + count − 1 of `stage` for one channel. `in` holds the stage's input from
// input frame `in_first` on, every frame those outputs read. Value is float, or double for
// a stage that computes in double.
template <class Row, class Value>
void run_polyphase(const polyphase_stage& stage, const Value* in, int64_t in_first, int64_t j0, int count,
                   Value* out) {
  stage_position at = position_of(stage, j0);
  const int64_t step_n = stage.down / stage.up;
  const int64_t step_r = stage.down % stage.up;
  const int taps = stage.taps;
  const Value* const coef = stage.coefficients<Value>();
  const auto advance = [&] {
    at.n += step_n;
    at.r += step_r;
    if (at.r >= stage.up) {
      at.r -= stage.up;
      ++at.n;
    }
  };
  const auto window = [&] { return in + (at.n - stage.half + 1 - in_first); };
  if (!stage.interpolated) {
    // Outputs i, i + up, i + 2 × up, … share a phase, hence a row of the table, and read
    // windows `down` apart. Taken together, each row is loaded once for several outputs:
    // half the loads of the sums, and a table past the first-level cache read once a run.
    // The first `per_phase` outputs of every phase go so; the rest below, as they come.
    const int64_t per_phase = count / stage.up;
    int i = 0;
    const auto by_phase = [&]<int Most>() {
      for (int64_t phase = 0; phase < stage.up; ++phase) {
        const Value* x = window();
        const Value* c = coef + at.r * taps;
        Value* o = out + phase;
        int64_t left = per_phase;
        const auto group = [&]<int K>() {
          const Value* xs[K];
          for (int k = 0; k < K; ++k) xs[k] = x + k * stage.down;
          Value sums[K];
          Row::template sums_of_one_row<K>(xs, c, taps, sums);
          for (int k = 0; k < K; ++k) o[k * stage.up] = sums[k];
          x += K * stage.down;
          o += K * stage.up;
          left -= K;
        };
        // Groups of even sizes, so that no short group is left at the end with too few
        // chains of additions to hide their latency: 8 outputs go as 4 + 4, not 6 + 2.
        for (int64_t groups = (left + Most - 1) / Most; groups > 0; --groups) {
          const int64_t size = (left + groups - 1) / groups;
          [&]<int... K>(std::integer_sequence<int, K...>) {
            ((size == K + 1 ? group.template operator()<K + 1>() : void()), ...);
          }(std::make_integer_sequence<int, Most>());
        }
        advance();
      }
    };
    if (per_phase >= 2) {
      if (stage.up == 1) {
        by_phase.template operator()<Row::one_phase_group>();
      } else {
        by_phase.template operator()<Row::one_row_group>();
      }
      i = static_cast<int>(per_phase * stage.up);
      at = position_of(stage, j0 + i);
    }
    // Four outputs at once, for four independent chains of additions.
    for (; i + 4 <= count; i += 4) {
      const Value* x[4];
      const Value* c[4];
      for (int k = 0; k < 4; ++k) {
        x[k] = window();
        c[k] = coef + at.r * taps;
        advance();
      }
      Row::template sums<4>(x, c, taps, out + i);
    }
    for (; i < count; ++i) {
      const Value* x[1] = {window()};
      const Value* c[1] = {coef + at.r * taps};
      Row::template sums<1>(x, c, taps, out + i);
      advance();
    }
    return;
  }
  constexpr int rows = interpolated_rows<Value>;
  // Rows 2p, 2p + 1, 2p + 2 of the quadratic's table; p, p + 1, p + 2, p + 3 of the cubic's.
  constexpr int64_t rows_a_phase = rows == 3 ? 2 : 1;
  const int64_t phases = stage.phases;
  // The table's phase p = floor(r × phases / up) and the rest, r × phases mod up, followed
  // as r steps, without a division.
  int64_t p = at.r * phases / stage.up;
  int64_t rest = at.r * phases % stage.up;
  const int64_t step_p = step_r * phases / stage.up;
  const int64_t step_rest = step_r * phases % stage.up;
  struct place {
    const Value* x = nullptr;
    int64_t p = 0;
    interpolation_weights<Value> w{};
  };
  // The next output's window, table phase and weights; then a step to the one after it.
  const auto take = [&] {
    const place now{window(), p, weights_at<Value>(rest, stage.up)};
    const int64_t r_before = at.r;
    advance();
    p += step_p;
    rest += step_rest;
    if (rest >= stage.up) {
      rest -= stage.up;
      ++p;
    }
    if (at.r < r_before + step_r) p -= phases;  // r wrapped past up
    return now;
  };
  // Near a ratio of one, runs of outputs fall in one table phase: two of them take the
  // rows together, each row loaded once for both (in single precision, where the sums of
  // both fit the registers).
  constexpr bool in_pairs = rows == 3;
  place a = count > 0 ? take() : place{};
  for (int i = 0; i < count;) {
    const Value* row = coef + rows_a_phase * a.p * taps;
    const Value* c[rows];
    for (int k = 0; k < rows; ++k) c[k] = row + k * taps;
    if (in_pairs && i + 1 < count) {
      const place b = take();
      if (b.p == a.p) {
        Row::weighted_pair(a.x, a.w, b.x, b.w, c, taps, out + i);
        i += 2;
        if (i < count) a = take();
        continue;
      }
      out[i++] = Row::weighted_sum(a.x, c, a.w, taps);
      a = b;
      continue;
    }
    out[i++] = Row::weighted_sum(a.x, c, a.w, taps);
    if (i < count) a = take();
  }
}

// A row of vectors of V::width lanes of V::scalar: the lanes of a sum (sum_lanes_of) in
// lanes / width vectors, K sums at once.
template <class V>
struct vector_row {
  using scalar = typename V::scalar;
  static constexpr int per = sum_lanes_of<scalar> / V::width;
  // Outputs that share a row, at most: six keep their sums and the row in sixteen vector
  // registers; where a stage has one phase, four measured faster.
  static constexpr int one_row_group = 6;
  static constexpr int one_phase_group = 4;

  template <int K>
  [[gnu::always_inline]] static inline void sums(const scalar* const (&x)[K], const scalar* const (&c)[K], int taps,
                                                 scalar* out) {
    typename V::vec acc[K][per];
    for (int k = 0; k < K; ++k) {
      for (int v = 0; v < per; ++v) acc[k][v] = V::zero();
    }
    for (int t = 0; t < taps; t += sum_lanes_of<scalar>) {
      for (int k = 0; k < K; ++k) {
        for (int v = 0; v < per; ++v) {
          acc[k][v] = V::add(acc[k][v], V::mul(V::loadu(x[k] + t + v * V::width), V::load(c[k] + t + v * V::width)));
        }
      }
    }
    for (int k = 0; k < K; ++k) out[k] = V::add_lanes(acc[k]);
  }

  // K sums over one row of coefficients, each vector of the row loaded once for all K.
  template <int K>
  [[gnu::always_inline]] static inline void sums_of_one_row(const scalar* const (&x)[K], const scalar* c, int taps,
                                                            scalar* out) {
    typename V::vec acc[K][per];
    for (int k = 0; k < K; ++k) {
      for (int v = 0; v < per; ++v) acc[k][v] = V::zero();
    }
    for (int t = 0; t < taps; t += sum_lanes_of<scalar>) {
      typename V::vec row[per];
      for (int v = 0; v < per; ++v) row[v] = V::load(c + t + v * V::width);
      for (int k = 0; k < K; ++k) {
        for (int v = 0; v < per; ++v) acc[k][v] = V::add(acc[k][v], V::mul(V::loadu(x[k] + t + v * V::width), row[v]));
      }
    }
    for (int k = 0; k < K; ++k) out[k] = V::add_lanes(acc[k]);
  }

  template <int Rows>
  [[gnu::always_inline]] static inline scalar weighted_sum(const scalar* x, const scalar* const (&c)[Rows],
                                                           const interpolation_weights<scalar>& w, int taps) {
    typename V::vec acc[Rows][per];
    for (int k = 0; k < Rows; ++k) {
      for (int v = 0; v < per; ++v) acc[k][v] = V::zero();
    }
    for (int t = 0; t < taps; t += sum_lanes_of<scalar>) {
      for (int v = 0; v < per; ++v) {
        const typename V::vec in = V::loadu(x + t + v * V::width);
        for (int k = 0; k < Rows; ++k) acc[k][v] = V::add(acc[k][v], V::mul(in, V::load(c[k] + t + v * V::width)));
      }
    }
    return weighted_lanes(acc, w);
  }

  // Two such sums over the same rows, for windows xa and xb, each with its own weights.
  template <int Rows>
  [[gnu::always_inline]] static inline void weighted_pair(const scalar* xa, const interpolation_weights<scalar>& wa,
                                                          const scalar* xb, const interpolation_weights<scalar>& wb,
                                                          const scalar* const (&c)[Rows], int taps, scalar* out) {
    typename V::vec acc_a[Rows][per], acc_b[Rows][per];
    for (int k = 0; k < Rows; ++k) {
      for (int v = 0; v < per; ++v) acc_a[k][v] = acc_b[k][v] = V::zero();
    }
    for (int t = 0; t < taps; t += sum_lanes_of<scalar>) {
      for (int v = 0; v < per; ++v) {
        const typename V::vec in_a = V::loadu(xa + t + v * V::width);
        const typename V::vec in_b = V::loadu(xb + t + v * V::width);
        for (int k = 0; k < Rows; ++k) {
          const typename V::vec row = V::load(c[k] + t + v * V::width);
          acc_a[k][v] = V::add(acc_a[k][v], V::mul(in_a, row));
          acc_b[k][v] = V::add(acc_b[k][v], V::mul(in_b, row));
        }
      }
    }
    out[0] = weighted_lanes(acc_a, wa);
    out[1] = weighted_lanes(acc_b, wb);
  }

  // The rows' sums weighted lane by lane, then the lanes added.
  template <int Rows>
  [[gnu::always_inline]] static inline scalar weighted_lanes(const typename V::vec (&acc)[Rows][per],
                                                             const interpolation_weights<scalar>& w) {
    typename V::vec weights[Rows];
    for (int k = 0; k < Rows; ++k) weights[k] = V::broadcast(w.w[k]);
    typename V::vec combined[per];
    for (int v = 0; v < per; ++v) {
      combined[v] = V::mul(weights[0], acc[0][v]);
      for (int k = 1; k < Rows; ++k) combined[v] = V::add(combined[v], V::mul(weights[k], acc[k][v]));
    }
    return V::add_lanes(combined);
  }
};

}  // namespace tavori
