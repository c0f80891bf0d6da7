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
#include "mul_add_peak.h"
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

// ---- The peak (mul_add_peak.h) ----

using tavori_bench::peak_loop;
using tavori_bench::widest_peak_loop;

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
