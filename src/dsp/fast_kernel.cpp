#include "fast_kernel.h"

#include <cstring>

namespace tavori {
namespace {

// Each lane of a vector is one output with its own running sum. The products and the sums
// are separate instructions (no fused multiply-add), and every lane adds its products in
// the order of the terms, so each lane computes what the scalar loop computes, bit for bit.
// Eight vectors of accumulators keep enough independent additions in flight to hide their
// latency.
template <int lanes>
struct float_vector;
template <>
struct float_vector<4> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct float_vector<8> {
  typedef float type __attribute__((vector_size(32)));
};
template <>
struct float_vector<16> {
  typedef float type __attribute__((vector_size(64)));
};

template <int lanes_per_vector>
[[gnu::always_inline]] inline void accumulate_lanes_body(int n_lanes, int n_terms, const float* coefs,
                                                         const float* const* rows, float* sums) {
  using vector = typename float_vector<lanes_per_vector>::type;
  constexpr int group_vectors = 8;
  constexpr int group_lanes = group_vectors * lanes_per_vector;

  int first = 0;
  for (; first + group_lanes <= n_lanes; first += group_lanes) {
    vector acc[group_vectors] = {};
    for (int m = 0; m < n_terms; ++m) {
      const float c = coefs[m];  // a scalar operand is broadcast to every lane
      const float* row = rows[m] + first;
#pragma GCC unroll 8
      for (int g = 0; g < group_vectors; ++g) {
        vector x;
        std::memcpy(&x, row + g * lanes_per_vector, sizeof x);
        const vector product = c * x;
        acc[g] = acc[g] + product;
      }
    }
    std::memcpy(sums + first, acc, sizeof acc);
  }
  for (; first + lanes_per_vector <= n_lanes; first += lanes_per_vector) {
    vector acc = {};
    for (int m = 0; m < n_terms; ++m) {
      const float c = coefs[m];
      vector x;
      std::memcpy(&x, rows[m] + first, sizeof x);
      const vector product = c * x;
      acc = acc + product;
    }
    std::memcpy(sums + first, &acc, sizeof acc);
  }
  for (; first < n_lanes; ++first) {
    float sum = 0;
    for (int m = 0; m < n_terms; ++m) {
      const float product = coefs[m] * rows[m][first];
      sum = sum + product;
    }
    sums[first] = sum;
  }
}

void accumulate_lanes_portable(int n_lanes, int n_terms, const float* coefs, const float* const* rows, float* sums) {
  accumulate_lanes_body<4>(n_lanes, n_terms, coefs, rows, sums);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void accumulate_lanes_avx2(int n_lanes, int n_terms, const float* coefs,
                                                   const float* const* rows, float* sums) {
  accumulate_lanes_body<8>(n_lanes, n_terms, coefs, rows, sums);
}

[[gnu::target("avx512f")]] void accumulate_lanes_avx512(int n_lanes, int n_terms, const float* coefs,
                                                        const float* const* rows, float* sums) {
  accumulate_lanes_body<16>(n_lanes, n_terms, coefs, rows, sums);
}
#endif

}  // namespace

int usable_lane_kernels(const lane_kernel** kernels) {
  static lane_kernel usable[3];
  static int count = [] {
    int n = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) usable[n++] = {"avx512", accumulate_lanes_avx512};
    if (__builtin_cpu_supports("avx2")) usable[n++] = {"avx2", accumulate_lanes_avx2};
    usable[n++] = {"sse2", accumulate_lanes_portable};
#else
    usable[n++] = {"portable", accumulate_lanes_portable};
#endif
    return n;
  }();
  *kernels = usable;
  return count;
}

}  // namespace tavori
