// The resampler's speed against what this machine can do at most: a measured peak of
// separate vector multiplies and adds, on one core and on every processor the process may
// run on (one thread pinned to each, each on its own buffers). Every rate pair at 256 and
// 64 taps, on the variant in use, in calls as long as the converter makes them; then each
// variant on the equal-rate path, the straightforward loop, and the sample conversions.
//
// "mul-adds/s" counts the products the kernel forms: n_tap / n_up per output, since the
// stuffed zeros are skipped. "of_peak" is that rate over the measured peak for the same
// number of threads. With several threads, each rate is the sum of the threads' own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dsp.h"
#include "fast_kernel.h"
#include "test_support.h"

namespace {

std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> processors;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
    }
  }
  if (processors.empty()) processors.push_back(0);
  return processors;
}

const std::vector<int>& processors() {
  static const std::vector<int> list = allowed_processors();
  return list;
}

// In a run of several threads, thread i runs on the i-th allowed processor while it lasts.
class pinned_thread {
 public:
  explicit pinned_thread(const benchmark::State& state) : active_(state.threads() > 1) {
    if (!active_) return;
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processors()[static_cast<size_t>(state.thread_index()) % processors().size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  ~pinned_thread() {
    if (active_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  pinned_thread(const pinned_thread&) = delete;
  pinned_thread& operator=(const pinned_thread&) = delete;

 private:
  bool active_;
  cpu_set_t saved_;
};

// Each thread's own time, from its first iteration (where the threads start together) to
// the end of its last: a thread on a slower processor is not charged for waiting for the
// others. Rates are summed over the threads.
class thread_clock {
 public:
  explicit thread_clock(const benchmark::State& state) : last_(state.max_iterations) {}
  void iteration_starts() {
    if (count_ == 0) start_ = std::chrono::steady_clock::now();
  }
  void iteration_ends() {
    if (++count_ == last_) end_ = std::chrono::steady_clock::now();
  }
  double seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

 private:
  benchmark::IterationCount last_;
  benchmark::IterationCount count_ = 0;
  std::chrono::steady_clock::time_point start_, end_;
};

// ---- The peak: independent vmulps, each feeding its own vaddps, nothing else. ----

#if defined(__x86_64__)
// Eight multiply-add pairs of 16 lanes per round: 128 multiply-adds.
[[gnu::target("avx512f")]] void mul_add_rounds_avx512(int64_t rounds) {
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
[[gnu::target("avx2")]] void mul_add_rounds_avx2(int64_t rounds) {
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

struct peak_loop {
  const char* name;
  void (*rounds)(int64_t);
  int mul_adds_per_round;
};

peak_loop widest_peak_loop() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {"zmm vmulps+vaddps", mul_add_rounds_avx512, 128};
  if (__builtin_cpu_supports("avx2")) return {"ymm vmulps+vaddps", mul_add_rounds_avx2, 48};
#endif
  return {nullptr, nullptr, 0};
}

// The peak measured by the last run of each thread count, summed over its threads.
struct measured_peak {
  std::array<double, CPU_SETSIZE> per_thread{};
  int threads = 0;
  double total() const {
    double sum = 0;
    for (int t = 0; t < threads; ++t) sum += per_thread[static_cast<size_t>(t)];
    return sum;
  }
};
measured_peak peak_one_thread, peak_all_threads;

void mul_add_peak(benchmark::State& state) {
  const pinned_thread pin(state);
  const peak_loop loop = widest_peak_loop();
  if (loop.rounds == nullptr) {
    state.SkipWithError("no vector multiply-add loop for this processor");
    return;
  }
  constexpr int64_t rounds = 1 << 16;
  thread_clock clock(state);
  for (auto _ : state) {
    clock.iteration_starts();
    loop.rounds(rounds);
    clock.iteration_ends();
  }
  const double rate = static_cast<double>(state.iterations()) * rounds * loop.mul_adds_per_round / clock.seconds();
  measured_peak& peak = state.threads() > 1 ? peak_all_threads : peak_one_thread;
  peak.threads = state.threads();
  peak.per_thread[static_cast<size_t>(state.thread_index())] = rate;
  state.counters["mul-adds/s"] = rate;
  state.SetLabel(loop.name);
}

// ---- The resampler ----

using test_support::rate_pair;
using test_support::rate_pairs;

struct kernel_case {
  int pair;
  int n_tap;
  const tavori::dsp_variant* variant;  // null: the straightforward loop, one block a call
};

void run_kernel(benchmark::State& state, kernel_case c) {
  const pinned_thread pin(state);
  const rate_pair& pair = rate_pairs[c.pair];
  const tavori::conversion_plan plan =
      tavori::plan_blocks({pair.n_up, pair.n_down, static_cast<int32_t>(pair.out_rate)}, c.n_tap, 0);
  // The converter resamples a chunk of blocks in one call.
  const int blocks_per_call = c.variant != nullptr ? tavori::max_fast_stuffed / tavori::max_block_frames : 1;
  const int frames_in = plan.block_in * blocks_per_call;
  float coef[tavori::max_taps];
  tavori::design_filter(c.n_tap, plan.n_up, plan.n_down, coef);
  std::vector<float> in(static_cast<size_t>(frames_in) * 8), out(static_cast<size_t>(frames_in) * 4);
  std::vector<float> work(tavori::fast_work_capacity, 0.0f);
  std::mt19937 generator(1 + static_cast<unsigned>(state.thread_index()));
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (float& x : in) x = static_cast<float>(sample(generator));
  const tavori::resample_fn resample = c.variant != nullptr ? c.variant->resample : tavori::resample_block;
  size_t offset = 0;
  thread_clock clock(state);
  for (auto _ : state) {
    clock.iteration_starts();
    resample(in.data() + offset, out.data(), frames_in, coef, c.n_tap, plan.n_up, plan.n_down, work.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    offset = (offset + static_cast<size_t>(frames_in)) % (in.size() - static_cast<size_t>(frames_in));
    clock.iteration_ends();
  }
  const double outputs = static_cast<double>(state.iterations()) * frames_in * plan.n_up / plan.n_down / clock.seconds();
  const double mul_adds = outputs * c.n_tap / plan.n_up;
  state.counters["outputs/s"] = outputs;
  state.counters["mul-adds/s"] = mul_adds;
  const double peak = (state.threads() > 1 ? peak_all_threads : peak_one_thread).total();
  if (peak > 0) state.counters["of_peak"] = mul_adds / peak;
  state.SetLabel(std::to_string(pair.in_rate) + " -> " + std::to_string(pair.target) + ", " +
                 (c.variant != nullptr ? c.variant->name : "straightforward"));
}

// ---- Sample conversions: one channel of a chunk, mono and one channel of stereo ----

void run_float_to_pcm(benchmark::State& state, const tavori::dsp_variant* variant, int stride) {
  const int n = tavori::max_fast_stuffed;
  std::vector<float> values(n);
  std::mt19937 generator(3);
  // Full-scale noise, a tenth of it beyond the 16-bit range.
  std::uniform_real_distribution<float> value(-36000.0f, 36000.0f);
  for (float& x : values) x = value(generator);
  std::vector<int16_t> frames(static_cast<size_t>(n) * 2);
  int clipped = 0;
  for (auto _ : state) {
    clipped = variant->float_to_pcm(n, values.data(), frames.data() + (stride - 1), stride);
    benchmark::DoNotOptimize(frames.data());
    benchmark::DoNotOptimize(clipped);
  }
  state.counters["samples"] = benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
  state.counters["clipped"] = clipped;
  state.SetLabel(variant->name);
}

void run_pcm_to_float(benchmark::State& state, const tavori::dsp_variant* variant, int stride) {
  const int n = tavori::max_fast_stuffed;
  std::vector<int16_t> frames(static_cast<size_t>(n) * 2);
  std::mt19937 generator(3);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int16_t& s : frames) s = static_cast<int16_t>(sample(generator));
  std::vector<float> values(n);
  for (auto _ : state) {
    variant->pcm_to_float(n, frames.data() + (stride - 1), values.data(), stride);
    benchmark::DoNotOptimize(values.data());
  }
  state.counters["samples"] = benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
  state.SetLabel(variant->name);
}

std::string pair_name(int p) {
  return std::to_string(rate_pairs[p].in_rate) + "_to_" + std::to_string(rate_pairs[p].target);
}

}  // namespace

int main(int argc, char** argv) {
  const int all = static_cast<int>(processors().size());
  const tavori::dsp_variant* chosen = &tavori::chosen_dsp_variant();
  std::fprintf(stderr, "%d processors allowed; variant in use: %s\n", all, chosen->name);

  std::vector<int> thread_counts{1};
  if (all > 1) thread_counts.push_back(all);
  // The peak first: the kernels' of_peak divides by it.
  for (int threads : thread_counts) {
    benchmark::RegisterBenchmark("mul_add_peak", mul_add_peak)->Threads(threads)->UseRealTime();
  }
  for (int n_tap : {256, 64}) {
    for (int threads : thread_counts) {
      for (int p = 0; p < static_cast<int>(std::size(rate_pairs)); ++p) {
        const std::string name = "fast_kernel/" + pair_name(p) + "/taps:" + std::to_string(n_tap);
        auto* b = benchmark::RegisterBenchmark(name.c_str(), run_kernel, kernel_case{p, n_tap, chosen})->UseRealTime();
        if (threads > 1) b->Threads(threads);
      }
    }
  }
  for (const tavori::dsp_variant& v : tavori::dsp_variants()) {
    // The straightforward row has runs of its own, below.
    if (!v.usable() || &v == chosen || v.resample == tavori::resample_block) continue;
    for (int p : {0, 6}) {
      const std::string name = std::string("variant_") + v.name + "/" + pair_name(p) + "/taps:256";
      benchmark::RegisterBenchmark(name.c_str(), run_kernel, kernel_case{p, 256, &v})->UseRealTime();
    }
  }
  for (int p = 0; p < static_cast<int>(std::size(rate_pairs)); ++p) {
    const std::string name = "straightforward/" + pair_name(p) + "/taps:256";
    benchmark::RegisterBenchmark(name.c_str(), run_kernel, kernel_case{p, 256, nullptr})->UseRealTime();
  }
  for (const tavori::dsp_variant& v : tavori::dsp_variants()) {
    if (!v.usable()) continue;
    for (int stride : {1, 2}) {
      const std::string suffix = std::string("/") + v.name + "/stride:" + std::to_string(stride);
      benchmark::RegisterBenchmark(("float_to_pcm" + suffix).c_str(), run_float_to_pcm, &v, stride);
      benchmark::RegisterBenchmark(("pcm_to_float" + suffix).c_str(), run_pcm_to_float, &v, stride);
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
