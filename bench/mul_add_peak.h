// The core's peak of single- and double-precision multiply-adds: independent vmulps (vmulpd),
// each feeding its own vaddps (vaddpd), nothing else, on the widest vectors the processor
// has. Shared by the kernel benchmark and the library comparison, which set their figures
// against it.
#pragma once

#include <cstdint>

namespace tavori_bench {

#if defined(__x86_64__)
// Eight multiply-add pairs of 16 lanes per round: 128 multiply-adds.
[[gnu::target("avx512f")]] inline void mul_add_rounds_avx512(int64_t rounds) {
  // zmm0 to zmm7 hold the sums, zmm8 to zmm15 and zmm31 the factors, zmm16 to zmm23 the products.
  // An add waits only for its own product and for the same sum a round earlier, so the eight
  // chains overlap and the add's latency stays hidden. All values are zero and stay zero, so no
  // count of rounds brings in infinities or subnormals, which can slow arithmetic. The count must
  // be at least 1: dec runs before the test, and 0 would wrap round to 2^64 rounds.
  asm volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vmovaps %%zmm0, %%zmm1\n\t vmovaps %%zmm0, %%zmm2\n\t vmovaps %%zmm0, %%zmm3\n\t"
      "vmovaps %%zmm0, %%zmm4\n\t vmovaps %%zmm0, %%zmm5\n\t vmovaps %%zmm0, %%zmm6\n\t"
      "vmovaps %%zmm0, %%zmm7\n\t vmovaps %%zmm0, %%zmm8\n\t vmovaps %%zmm0, %%zmm9\n\t"
      "vmovaps %%zmm0, %%zmm10\n\t vmovaps %%zmm0, %%zmm11\n\t vmovaps %%zmm0, %%zmm12\n\t"
      "vmovaps %%zmm0, %%zmm13\n\t vmovaps %%zmm0, %%zmm14\n\t vmovaps %%zmm0, %%zmm15\n\t"
      "vmovaps %%zmm0, %%zmm31\n\t"
      "1:\n\t"
      "vmulps %%zmm31, %%zmm8, %%zmm16\n\t vaddps %%zmm16, %%zmm0, %%zmm0\n\t"
      "vmulps %%zmm31, %%zmm9, %%zmm17\n\t vaddps %%zmm17, %%zmm1, %%zmm1\n\t"
      "vmulps %%zmm31, %%zmm10, %%zmm18\n\t vaddps %%zmm18, %%zmm2, %%zmm2\n\t"
      "vmulps %%zmm31, %%zmm11, %%zmm19\n\t vaddps %%zmm19, %%zmm3, %%zmm3\n\t"
      "vmulps %%zmm31, %%zmm12, %%zmm20\n\t vaddps %%zmm20, %%zmm4, %%zmm4\n\t"
      "vmulps %%zmm31, %%zmm13, %%zmm21\n\t vaddps %%zmm21, %%zmm5, %%zmm5\n\t"
      "vmulps %%zmm31, %%zmm14, %%zmm22\n\t vaddps %%zmm22, %%zmm6, %%zmm6\n\t"
      "vmulps %%zmm31, %%zmm15, %%zmm23\n\t vaddps %%zmm23, %%zmm7, %%zmm7\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper"
      : "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm31");
}

// Six pairs of 8 lanes per round: 48 multiply-adds.
[[gnu::target("avx2")]] inline void mul_add_rounds_avx2(int64_t rounds) {
  // Six sums (ymm0 to ymm5), three factors each used twice (ymm6 to ymm8), the common factor ymm15
  // and six products (ymm9 to ymm14) take all 16 registers that AVX2 has, so another pair would
  // have to share a register. volatile keeps the loop although nobody reads its result. As in the
  // AVX-512 loop, the count must be at least 1.
  asm volatile(
      "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"
      "vmovaps %%ymm0, %%ymm1\n\t vmovaps %%ymm0, %%ymm2\n\t vmovaps %%ymm0, %%ymm3\n\t"
      "vmovaps %%ymm0, %%ymm4\n\t vmovaps %%ymm0, %%ymm5\n\t vmovaps %%ymm0, %%ymm6\n\t"
      "vmovaps %%ymm0, %%ymm7\n\t vmovaps %%ymm0, %%ymm8\n\t vmovaps %%ymm0, %%ymm15\n\t"
      "1:\n\t"
      "vmulps %%ymm15, %%ymm6, %%ymm12\n\t vaddps %%ymm12, %%ymm0, %%ymm0\n\t"
      "vmulps %%ymm15, %%ymm7, %%ymm13\n\t vaddps %%ymm13, %%ymm1, %%ymm1\n\t"
      "vmulps %%ymm15, %%ymm8, %%ymm14\n\t vaddps %%ymm14, %%ymm2, %%ymm2\n\t"
      "vmulps %%ymm15, %%ymm6, %%ymm9\n\t vaddps %%ymm9, %%ymm3, %%ymm3\n\t"
      "vmulps %%ymm15, %%ymm7, %%ymm10\n\t vaddps %%ymm10, %%ymm4, %%ymm4\n\t"
      "vmulps %%ymm15, %%ymm8, %%ymm11\n\t vaddps %%ymm11, %%ymm5, %%ymm5\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper"
      : "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15");
}
#endif

#if defined(__x86_64__)
// The same in double precision: 8 lanes, 64 multiply-adds a round.
[[gnu::target("avx512f")]] inline void mul_add_rounds_avx512_double(int64_t rounds) {
  // vpxorq clears the register because it belongs to AVX512F itself, while vxorpd on zmm needs
  // AVX512DQ, which the caller does not test for. The label 1 is a local one, which the assembler
  // lets repeat, so several inlined copies can stand in one translation unit.
  asm volatile(
      "vpxorq %%zmm0, %%zmm0, %%zmm0\n\t"
      "vmovapd %%zmm0, %%zmm1\n\t vmovapd %%zmm0, %%zmm2\n\t vmovapd %%zmm0, %%zmm3\n\t"
      "vmovapd %%zmm0, %%zmm4\n\t vmovapd %%zmm0, %%zmm5\n\t vmovapd %%zmm0, %%zmm6\n\t"
      "vmovapd %%zmm0, %%zmm7\n\t vmovapd %%zmm0, %%zmm8\n\t vmovapd %%zmm0, %%zmm9\n\t"
      "vmovapd %%zmm0, %%zmm10\n\t vmovapd %%zmm0, %%zmm11\n\t vmovapd %%zmm0, %%zmm12\n\t"
      "vmovapd %%zmm0, %%zmm13\n\t vmovapd %%zmm0, %%zmm14\n\t vmovapd %%zmm0, %%zmm15\n\t"
      "vmovapd %%zmm0, %%zmm31\n\t"
      "1:\n\t"
      "vmulpd %%zmm31, %%zmm8, %%zmm16\n\t vaddpd %%zmm16, %%zmm0, %%zmm0\n\t"
      "vmulpd %%zmm31, %%zmm9, %%zmm17\n\t vaddpd %%zmm17, %%zmm1, %%zmm1\n\t"
      "vmulpd %%zmm31, %%zmm10, %%zmm18\n\t vaddpd %%zmm18, %%zmm2, %%zmm2\n\t"
      "vmulpd %%zmm31, %%zmm11, %%zmm19\n\t vaddpd %%zmm19, %%zmm3, %%zmm3\n\t"
      "vmulpd %%zmm31, %%zmm12, %%zmm20\n\t vaddpd %%zmm20, %%zmm4, %%zmm4\n\t"
      "vmulpd %%zmm31, %%zmm13, %%zmm21\n\t vaddpd %%zmm21, %%zmm5, %%zmm5\n\t"
      "vmulpd %%zmm31, %%zmm14, %%zmm22\n\t vaddpd %%zmm22, %%zmm6, %%zmm6\n\t"
      "vmulpd %%zmm31, %%zmm15, %%zmm23\n\t vaddpd %%zmm23, %%zmm7, %%zmm7\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper"
      : "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm31");
}

// The same in double precision: 4 lanes, 24 multiply-adds a round.
[[gnu::target("avx2")]] inline void mul_add_rounds_avx2_double(int64_t rounds) {
  // The register plan is that of the single-precision AVX2 loop, with as many instructions per
  // round; only the lanes halve, 6 pairs of 4 instead of 6 of 8. The clobber list names xmm
  // registers, which stand for the whole ymm registers, and vzeroupper clears the upper halves so
  // that later SSE code pays no transition penalty.
  asm volatile(
      "vxorpd %%ymm0, %%ymm0, %%ymm0\n\t"
      "vmovapd %%ymm0, %%ymm1\n\t vmovapd %%ymm0, %%ymm2\n\t vmovapd %%ymm0, %%ymm3\n\t"
      "vmovapd %%ymm0, %%ymm4\n\t vmovapd %%ymm0, %%ymm5\n\t vmovapd %%ymm0, %%ymm6\n\t"
      "vmovapd %%ymm0, %%ymm7\n\t vmovapd %%ymm0, %%ymm8\n\t vmovapd %%ymm0, %%ymm15\n\t"
      "1:\n\t"
      "vmulpd %%ymm15, %%ymm6, %%ymm12\n\t vaddpd %%ymm12, %%ymm0, %%ymm0\n\t"
      "vmulpd %%ymm15, %%ymm7, %%ymm13\n\t vaddpd %%ymm13, %%ymm1, %%ymm1\n\t"
      "vmulpd %%ymm15, %%ymm8, %%ymm14\n\t vaddpd %%ymm14, %%ymm2, %%ymm2\n\t"
      "vmulpd %%ymm15, %%ymm6, %%ymm9\n\t vaddpd %%ymm9, %%ymm3, %%ymm3\n\t"
      "vmulpd %%ymm15, %%ymm7, %%ymm10\n\t vaddpd %%ymm10, %%ymm4, %%ymm4\n\t"
      "vmulpd %%ymm15, %%ymm8, %%ymm11\n\t vaddpd %%ymm11, %%ymm5, %%ymm5\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper"
      : "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15");
}
#endif

// A caller times rounds(n) and gets the peak as n * mul_adds_per_round / seconds: a million rounds
// of 128 in 1 ms would be 128 thousand million multiply-adds a second.
struct peak_loop {
  // Points to a string literal, so nothing has to free it; null together with rounds.
  const char* name;
  // Test for null before calling, and pass 1 or more.
  void (*rounds)(int64_t);
  // Must equal pairs times lanes of the loop that rounds points to, since nothing checks it: a
  // pair added to the assembly and not here would skew the peak silently. A multiply and its add
  // count as one, so 128 here are 256 floating-point operations.
  int mul_adds_per_round;
};

// null rounds where the processor has neither AVX-512 nor AVX2.
inline peak_loop widest_peak_loop(bool double_precision = false) {
#if defined(__x86_64__)
  // Fills in the processor data that __builtin_cpu_supports reads; needed if this runs before the
  // constructors have, and harmless when repeated.
  __builtin_cpu_init();
  // The wider set is asked for first, because processors with AVX-512 report AVX2 too and would
  // otherwise get the narrower loop. The test must guard the call: on a processor without these
  // instructions the loop would stop with an illegal instruction.
  if (__builtin_cpu_supports("avx512f")) {
    // Both loops run eight pairs a round, so only the lanes differ: 8 * 8 = 64 for double, 8 * 16
    // = 128 for float.
    return double_precision ? peak_loop{"zmm vmulpd+vaddpd", mul_add_rounds_avx512_double, 64}
                            : peak_loop{"zmm vmulps+vaddps", mul_add_rounds_avx512, 128};
  }
  // Six pairs here: 6 * 4 = 24 for double, 6 * 8 = 48 for float.
  if (__builtin_cpu_supports("avx2")) {
    return double_precision ? peak_loop{"ymm vmulpd+vaddpd", mul_add_rounds_avx2_double, 24}
                            : peak_loop{"ymm vmulps+vaddps", mul_add_rounds_avx2, 48};
  }
#endif
  // Also the result on any target other than x86-64, where the tests above are not compiled.
  return {nullptr, nullptr, 0};
}

}  // namespace tavori_bench
