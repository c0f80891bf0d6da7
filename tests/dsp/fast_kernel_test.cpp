// The fast resampler must give the bits of the straightforward one: every variant this
// processor runs, every plan, tap counts that leave every kind of remainder, many blocks
// per call and one per call, odd call sizes, and several threads at once.
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp.h"
#include "fast_kernel.h"
#include "rate_pair_plan.h"
#include "test_support.h"

namespace {

using test_support::plan_of;
using test_support::rate_pair;
using test_support::rate_pairs;

// No count may exceed tavori::max_taps, the size of the coef arrays that the tests hand to
// design_filter.
const int tap_counts[] = {2, 3, 17, 64, 128, 255, 256};

std::vector<const tavori::dsp_variant*> usable_variants() {
  std::vector<const tavori::dsp_variant*> usable;
  for (const tavori::dsp_variant& v : tavori::dsp_variants()) {
    // Binding v by reference makes this the address of the table's own entry, kept in table order.
    // The last test relies on both: it compares addresses, and it takes front() as the first
    // usable row.
    if (v.usable()) usable.push_back(&v);
  }
  return usable;
}

// Comparing bytes tells −0 from +0, which == on floats would call equal; n counts floats, not
// bytes.
bool same_bits(const float* a, const float* b, int n) {
  return std::memcmp(a, b, static_cast<size_t>(n) * sizeof(float)) == 0;
}

// Full-scale noise, with a block of silence (where −0 could creep in) and a run of values
// that are not whole numbers.
std::vector<float> test_signal(int frames, std::mt19937& generator) {
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_real_distribution<float> fraction(-1.0f, 1.0f);
  std::vector<float> signal(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    // Splits the signal into eighths, numbered 0 to 7. With 800 frames, 200 to 299 are silent
    // (part 2) and 500 to 599 are fractions (part 5). Silence draws nothing from the generator,
    // which the caller keeps, so successive signals differ but repeat from run to run.
    const int part = i * 8 / frames;
    signal[static_cast<size_t>(i)] = part == 2 ? 0.0f : part == 5 ? fraction(generator) : static_cast<float>(sample(generator));
  }
  return signal;
}

// The reference, one block per call, over `blocks` blocks.
std::vector<float> reference_output(const std::vector<float>& signal, const tavori::conversion_plan& plan,
                                    const float* coef, int n_tap, int blocks, std::vector<float>& work) {
  std::vector<float> out(static_cast<size_t>(blocks * plan.block_out));
  // The filter's history passes from block to block in `work`, so the caller hands it in zeroed to
  // start from silence. Afterwards its first n_tap values are the final history, which the first
  // test compares too.
  for (int b = 0; b < blocks; ++b) {
    tavori::resample_block(signal.data() + b * plan.block_in, out.data() + b * plan.block_out, plan.block_in, coef,
                           n_tap, plan.n_up, plan.n_down, work.data());
  }
  return out;
}

TEST(FastKernel, EveryVariantGivesTheReferenceBitsOverConsecutiveBlocks) {
  const auto variants = usable_variants();
  ASSERT_FALSE(variants.empty());
  std::mt19937 generator(2024);
  // Calls of 1, 2, 3, … blocks in turn, up to as many as one call takes.
  const int max_blocks_per_call = tavori::max_fast_stuffed / tavori::max_block_frames;
  for (const rate_pair& pair : rate_pairs) {
    const tavori::conversion_plan plan = plan_of(pair, 256);
    const int calls_per_pass = max_blocks_per_call;
    int blocks = 0;
    // The total is 1 + 2 + … + N blocks; with N = 4 it would be 10, and the call of 3 blocks would
    // start at block 3.
    for (int c = 1; c <= calls_per_pass; ++c) blocks += c;
    const std::vector<float> signal = test_signal(blocks * plan.block_in, generator);
    for (int n_tap : tap_counts) {
      float coef[tavori::max_taps];
      tavori::design_filter(n_tap, plan.n_up, plan.n_down, coef);
      std::vector<float> reference_work(tavori::work_capacity, 0.0f);
      // Worked out once per tap count and shared by the variants, since it depends on none of
      // them.
      const std::vector<float> expected = reference_output(signal, plan, coef, n_tap, blocks, reference_work);
      for (const tavori::dsp_variant* v : variants) {
        SCOPED_TRACE(std::string(v->name) + ", " + std::to_string(pair.in_rate) + " -> " + std::to_string(pair.target) +
                     ", n_tap " + std::to_string(n_tap));
        // Each variant starts from the same zero history as the reference. The output is filled
        // with −1 so that a sample left unwritten in the silent stretch does not pass for a
        // correct zero.
        std::vector<float> work(tavori::fast_work_capacity, 0.0f), out(expected.size(), -1.0f);
        int block = 0;
        for (int c = 1; c <= calls_per_pass; ++c) {
          // Each call's output must be what the reference gave for those blocks.
          v->resample(signal.data() + block * plan.block_in, out.data() + block * plan.block_out, c * plan.block_in,
                      coef, n_tap, plan.n_up, plan.n_down, work.data());
          // A fatal assertion, because a wrong call may leave a wrong history and make the calls
          // after it fail as well.
          ASSERT_TRUE(same_bits(out.data() + block * plan.block_out, expected.data() + block * plan.block_out,
                                c * plan.block_out))
              << "call of " << c << " blocks from block " << block;
          block += c;
        }
        // Only the first n_tap values are history to be matched; the rest of the work buffer is
        // left out of the comparison.
        ASSERT_TRUE(same_bits(work.data(), reference_work.data(), n_tap)) << "history after the last call";
      }
    }
  }
}

// Call sizes that no plan makes leave partial vectors and tiles everywhere; the history is
// set by the caller, as a stuffed stream: real values every n_up-th place, zeros between.
TEST(FastKernel, OddCallSizesAndACallersHistory) {
  const auto variants = usable_variants();
  std::mt19937 generator(99);
  std::uniform_real_distribution<float> value(-40000.0f, 40000.0f);
  const int factors[][2] = {{1, 1}, {1, 2}, {1, 4}, {2, 1}, {4, 1}};
  const int call_sizes[] = {1, 2, 5, 16, 17, 31, 100, 129, 255, 333, 1000, 2047};
  for (const auto& [n_up, n_down] : factors) {
    for (int n_tap : tap_counts) {
      float coef[tavori::max_taps];
      tavori::design_filter(n_tap, n_up, n_down, coef);
      std::vector<float> history(tavori::max_taps, 0.0f);
      // The start is chosen so that the stride would next land on n_tap, the first place after the
      // history. With 17 taps and n_up 4 the values go to 1, 5, 9 and 13, and the next would be
      // 17.
      for (int s = n_tap % n_up; s < n_tap; s += n_up) history[static_cast<size_t>(s)] = value(generator);
      for (const tavori::dsp_variant* v : variants) {
        SCOPED_TRACE(std::string(v->name) + ", up " + std::to_string(n_up) + " down " + std::to_string(n_down) +
                     ", n_tap " + std::to_string(n_tap));
        std::vector<float> reference_work(tavori::fast_work_capacity, 0.0f), work(tavori::fast_work_capacity, 0.0f);
        std::copy(history.begin(), history.begin() + n_tap, reference_work.begin());
        std::copy(history.begin(), history.begin() + n_tap, work.begin());
        // Both work buffers live through the whole list of sizes, so each call starts from the
        // history left by the one before, whatever its length.
        for (int size : call_sizes) {
          // The limit counts samples after stuffing: 2047 frames at n_up 4 make 8188.
          if (size * n_up > tavori::max_fast_stuffed) continue;
          std::vector<float> in(static_cast<size_t>(size));
          for (float& x : in) x = value(generator);
          // Rounds down: 17 frames at n_down 4 give 4 outputs, and a single frame gives none,
          // though the history must still match afterwards.
          const int n_out = size * n_up / n_down;
          // One element more than the output, holding 7 in both buffers and compared below, shows
          // a variant that writes past the end where the reference does not.
          std::vector<float> expected(static_cast<size_t>(n_out) + 1, 7.0f), out(expected.size(), 7.0f);
          tavori::resample_block(in.data(), expected.data(), size, coef, n_tap, n_up, n_down, reference_work.data());
          v->resample(in.data(), out.data(), size, coef, n_tap, n_up, n_down, work.data());
          ASSERT_TRUE(same_bits(out.data(), expected.data(), n_out + 1)) << "call of " << size << " frames";
          ASSERT_TRUE(same_bits(work.data(), reference_work.data(), n_tap)) << "history after " << size << " frames";
        }
      }
    }
  }
}

// Threads share the coefficients and nothing else: any scratch space the kernel kept for
// itself would mix their results.
TEST(FastKernel, ThreadsWithTheirOwnBuffersDoNotDisturbEachOther) {
  const tavori::conversion_plan plan = plan_of(rate_pairs[7], 256);  // 22050 -> 44
  float coef[tavori::max_taps];
  tavori::design_filter(256, plan.n_up, plan.n_down, coef);
  constexpr int n_threads = 4;
  const int frames = tavori::max_fast_stuffed / plan.n_up;
  // Three calls of `frames` must cover exactly these blocks, so block_in has to divide 3 * frames;
  // otherwise the calls would read beyond the signal.
  const int blocks = 3 * frames / plan.block_in;
  std::vector<std::vector<float>> signals, expected;
  std::mt19937 generator(5);
  for (int t = 0; t < n_threads; ++t) {
    signals.push_back(test_signal(blocks * plan.block_in, generator));
    std::vector<float> work(tavori::work_capacity, 0.0f);
    // The expected outputs are finished before any thread starts, so nothing running at the same
    // time can affect them.
    expected.push_back(reference_output(signals.back(), plan, coef, 256, blocks, work));
  }
  std::vector<std::vector<float>> outputs(n_threads, std::vector<float>(expected[0].size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::vector<float> work(tavori::fast_work_capacity, 0.0f);
      for (int round = 0; round < 20; ++round) {
        // Clears the history so that each round starts from silence, as the reference did;
        // otherwise a round would begin with the tail of the one before.
        std::fill(work.begin(), work.end(), 0.0f);
        for (int call = 0; call < 3; ++call) {
          // The output offset leaves n_down out, so it holds only for a pair whose n_down is 1.
          tavori::resample_block_fast(signals[t].data() + call * frames, outputs[t].data() + call * frames * plan.n_up,
                                      frames, coef, 256, plan.n_up, plan.n_down, work.data());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < n_threads; ++t) {
    EXPECT_TRUE(same_bits(outputs[t].data(), expected[t].data(), static_cast<int>(expected[t].size()))) << "thread " << t;
  }
}

TEST(FastKernel, TheVariantInUseIsTheFirstUsableOne) {
  const auto variants = usable_variants();
  ASSERT_FALSE(variants.empty());
  // Compares addresses, so an equal copy of the row would not do.
  EXPECT_EQ(&tavori::chosen_dsp_variant(), variants.front());
  EXPECT_TRUE(tavori::dsp_variants().back().usable()) << "the last variant must run anywhere";
}

}  // namespace
