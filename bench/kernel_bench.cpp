// Output values per second of the block resampler, fast and straightforward, for every
// rate pair at 256 taps. The fast one runs on chunks of blocks, as the converter runs it.
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

#include "dsp.h"
#include "fast_kernel.h"

namespace {

struct rate_pair {
  int in_rate;
  long target;
};
const rate_pair rate_pairs[] = {{11025, 11}, {22050, 11}, {44100, 11}, {11025, 22}, {22050, 22},
                                {44100, 22}, {11025, 44}, {22050, 44}, {44100, 44}};

using resampler = void (*)(const float*, float*, int, const float*, int, int, int, float*);

void run(benchmark::State& state, resampler resample, int blocks_per_call) {
  const rate_pair& pair = rate_pairs[state.range(0)];
  const tavori::conversion_plan plan = tavori::plan_blocks(tavori::plan_factors(pair.target, pair.in_rate), 256, 0);
  float coef[tavori::max_taps];
  tavori::design_filter(256, plan.n_up, plan.n_down, coef);
  const int frames_in = plan.block_in * blocks_per_call;
  std::vector<float> in(static_cast<size_t>(frames_in) * 8), out(static_cast<size_t>(frames_in) * 4);
  std::vector<float> work(tavori::fast_work_capacity, 0.0f);
  std::mt19937 generator(1);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (float& x : in) x = static_cast<float>(sample(generator));
  size_t offset = 0;
  for (auto _ : state) {
    resample(in.data() + offset, out.data(), frames_in, coef, 256, plan.n_up, plan.n_down, work.data());
    benchmark::DoNotOptimize(out.data());
    offset = (offset + static_cast<size_t>(frames_in)) % (in.size() - static_cast<size_t>(frames_in));
  }
  const int64_t outputs = static_cast<int64_t>(frames_in) * plan.n_up / plan.n_down;
  state.counters["outputs/s"] = benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(pair.in_rate) + " -> " + std::to_string(pair.target));
}

void fast_kernel(benchmark::State& state) {
  run(state, tavori::resample_block_fast, tavori::max_fast_stuffed / tavori::max_block_frames);
}

void reference_kernel(benchmark::State& state) {
  run(state, tavori::resample_block, 1);
}

// Rounding one channel of a chunk of full-scale noise (a tenth of it beyond the 16-bit
// range) back to samples, mono and into the right channel of stereo frames.
void float_to_pcm_rate(benchmark::State& state) {
  const int stride = static_cast<int>(state.range(0));
  const int n = 8192;
  std::vector<float> values(n);
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> value(-36000.0f, 36000.0f);
  for (float& x : values) x = value(generator);
  std::vector<int16_t> frames(static_cast<size_t>(n) * 2);
  for (auto _ : state) {
    tavori::float_to_pcm(n, values.data(), frames.data() + (stride - 1), stride);
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["samples/s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(float_to_pcm_rate)->Arg(1)->Arg(2);
BENCHMARK(fast_kernel)->DenseRange(0, 8);
BENCHMARK(reference_kernel)->DenseRange(0, 8);
BENCHMARK_MAIN();
