// The loop of a polyphase stage over a run of outputs, shared by every kernel row: the
// positions from the output's absolute index in integers, the choice of the table's rows,
// and the interpolation between phases. A row supplies only its sums of products
// (sums<K>), which must follow the lane order of conversion_stages.h; everything else here is
// the same code in every row, so the rows differ in speed only.
#pragma once

#include <cstdint>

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

// The sixteen lanes added pairwise: l and l + 8, then l and l + 4, l + 2, l + 1.
inline float add_lanes(float (&lanes)[sum_lanes]) {
  for (int width = sum_lanes / 2; width >= 1; width /= 2) {
    for (int l = 0; l < width; ++l) lanes[l] = lanes[l] + lanes[l + width];
  }
  return lanes[0];
}

// The quadratic through three rows at fractions 0, 1/2 and 1 of a phase step, at fraction f:
// the weight of each row.
struct interpolation_weights {
  float w0, w1, w2;
};

inline interpolation_weights weights_at(int64_t rest, int64_t up) {
  const double f = static_cast<double>(rest) / static_cast<double>(up);
  return {static_cast<float>((2 * f - 1) * (f - 1)), static_cast<float>(4 * f * (1 - f)),
          static_cast<float>(f * (2 * f - 1))};
}

// Between phases, the three sums of products (the rows at the phase before the output's,
// half way and after) are weighted lane by lane, (w0 × s0 + w1 × s1) + w2 × s2, before the
// sixteen lanes are added: one addition of lanes an output instead of three.
//
// Outputs j0 … j0 + count − 1 of `stage` for one channel. `in` holds the stage's input from
// input frame `in_first` on, every frame those outputs read.
template <class Row>
void run_polyphase(const polyphase_stage& stage, const float* in, int64_t in_first, int64_t j0, int count,
                   float* out) {
  stage_position at = position_of(stage, j0);
  const int64_t step_n = stage.down / stage.up;
  const int64_t step_r = stage.down % stage.up;
  const int taps = stage.taps;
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
    int i = 0;
    // Four outputs at once, for four independent chains of additions.
    for (; i + 4 <= count; i += 4) {
      const float* x[4];
      const float* c[4];
      for (int k = 0; k < 4; ++k) {
        x[k] = window();
        c[k] = stage.coef + at.r * taps;
        advance();
      }
      Row::template sums<4>(x, c, taps, out + i);
    }
    for (; i < count; ++i) {
      const float* x[1] = {window()};
      const float* c[1] = {stage.coef + at.r * taps};
      Row::template sums<1>(x, c, taps, out + i);
      advance();
    }
    return;
  }
  const int64_t phases = stage.phases;
  // The table's phase p = floor(r × phases / up) and the rest, r × phases mod up, followed
  // as r steps, without a division.
  int64_t p = at.r * phases / stage.up;
  int64_t rest = at.r * phases % stage.up;
  const int64_t step_p = step_r * phases / stage.up;
  const int64_t step_rest = step_r * phases % stage.up;
  for (int i = 0; i < count; ++i) {
    const interpolation_weights w = weights_at(rest, stage.up);
    const float* row = stage.coef + 2 * p * taps;
    const float* c[3] = {row, row + taps, row + 2 * taps};
    out[i] = Row::weighted_sum(window(), c, w, taps);
    const int64_t r_before = at.r;
    advance();
    p += step_p;
    rest += step_rest;
    if (rest >= stage.up) {
      rest -= stage.up;
      ++p;
    }
    if (at.r < r_before + step_r) p -= phases;  // r wrapped past up
  }
}

// A row of vectors of V::width lanes (4, 8 or 16): sixteen lanes of sums in 16 / width
// vectors, K sums at once.
template <class V>
struct vector_row {
  template <int K>
  [[gnu::always_inline]] static inline void sums(const float* const (&x)[K], const float* const (&c)[K], int taps,
                                                 float* out) {
    constexpr int per = sum_lanes / V::width;
    typename V::vec acc[K][per];
    for (int k = 0; k < K; ++k) {
      for (int v = 0; v < per; ++v) acc[k][v] = V::zero();
    }
    for (int t = 0; t < taps; t += sum_lanes) {
      for (int k = 0; k < K; ++k) {
        for (int v = 0; v < per; ++v) {
          acc[k][v] = V::add(acc[k][v], V::mul(V::loadu(x[k] + t + v * V::width), V::load(c[k] + t + v * V::width)));
        }
      }
    }
    for (int k = 0; k < K; ++k) out[k] = V::add_lanes(acc[k]);
  }

  [[gnu::always_inline]] static inline float weighted_sum(const float* x, const float* const (&c)[3],
                                                          const interpolation_weights& w, int taps) {
    constexpr int per = sum_lanes / V::width;
    typename V::vec acc[3][per];
    for (int k = 0; k < 3; ++k) {
      for (int v = 0; v < per; ++v) acc[k][v] = V::zero();
    }
    for (int t = 0; t < taps; t += sum_lanes) {
      for (int v = 0; v < per; ++v) {
        const typename V::vec in = V::loadu(x + t + v * V::width);
        for (int k = 0; k < 3; ++k) acc[k][v] = V::add(acc[k][v], V::mul(in, V::load(c[k] + t + v * V::width)));
      }
    }
    const typename V::vec w0 = V::broadcast(w.w0), w1 = V::broadcast(w.w1), w2 = V::broadcast(w.w2);
    typename V::vec combined[per];
    for (int v = 0; v < per; ++v) {
      combined[v] = V::add(V::add(V::mul(w0, acc[0][v]), V::mul(w1, acc[1][v])), V::mul(w2, acc[2][v]));
    }
    return V::add_lanes(combined);
  }
};

}  // namespace tavori
