// The fast resampler must give the bits of the straightforward one: every lane kernel this
// processor runs, every plan, tap counts that leave every kind of remainder, many blocks.
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "dsp.h"
#include "fast_kernel.h"

namespace {

const int rates[] = {11025, 22050, 44100};
const long targets[] = {11, 22, 44};

TEST(FastKernel, BitIdenticalToTheReferenceOverConsecutiveBlocks) {
  const tavori::lane_kernel* kernels = nullptr;
  const int n_kernels = tavori::usable_lane_kernels(&kernels);
  ASSERT_GE(n_kernels, 1);
  std::mt19937 generator(2024);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::pair<int, long>> plans;
  for (int in_rate : rates) {
    for (long target : targets) plans.emplace_back(in_rate, target);
  }
  for (int v = 0; v < n_kernels; ++v) {
    for (const auto& [in_rate, target] : plans) {
      const tavori::conversion_plan plan = tavori::plan_blocks(tavori::plan_factors(target, in_rate), 256, 0);
      const int n_up = plan.n_up, n_down = plan.n_down;
      for (int n_tap : {2, 3, 17, 128, 255, 256}) {
        SCOPED_TRACE(std::string(kernels[v].name) + ", " + std::to_string(in_rate) + " -> " + std::to_string(target) +
                     ", n_tap " + std::to_string(n_tap));
        float coef[tavori::max_taps];
        tavori::design_filter(n_tap, n_up, n_down, coef);
        std::vector<float> reference_work(tavori::work_capacity, 0.0f), fast_work(tavori::work_capacity, 0.0f);
        std::vector<float> in(static_cast<size_t>(plan.block_in));
        std::vector<float> reference_out(static_cast<size_t>(plan.block_out)), fast_out(reference_out.size());
        for (int block = 0; block < 6; ++block) {
          for (float& x : in) x = static_cast<float>(sample(generator));
          if (block == 2) in.assign(in.size(), 0.0f);  // silence, where -0 could creep in
          tavori::resample_block(in.data(), reference_out.data(), plan.block_in, coef, n_tap, n_up, n_down,
                                 reference_work.data());
          tavori::resample_block_polyphase(kernels[v].accumulate, in.data(), fast_out.data(), plan.block_in, coef,
                                           n_tap, n_up, n_down, fast_work.data());
          ASSERT_EQ(std::memcmp(fast_out.data(), reference_out.data(), fast_out.size() * sizeof(float)), 0)
              << "block " << block;
          ASSERT_EQ(std::memcmp(fast_work.data(), reference_work.data(), fast_work.size() * sizeof(float)), 0)
              << "history after block " << block;
        }
      }
    }
  }
}

TEST(FastKernel, EveryLaneCountMatchesTheScalarSum) {
  const tavori::lane_kernel* kernels = nullptr;
  const int n_kernels = tavori::usable_lane_kernels(&kernels);
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  std::vector<float> data(1200), coefs(64);
  for (float& x : data) x = value(generator);
  for (float& c : coefs) c = value(generator) / 1000;
  const float* rows[64];
  for (int m = 0; m < 64; ++m) rows[m] = data.data() + 3 * m;
  for (int v = 0; v < n_kernels; ++v) {
    for (int n_lanes = 0; n_lanes <= 300; ++n_lanes) {
      std::vector<float> sums(static_cast<size_t>(n_lanes) + 1, 12345.0f);
      kernels[v].accumulate(n_lanes, 64, coefs.data(), rows, sums.data());
      for (int l = 0; l < n_lanes; ++l) {
        float expected = 0;
        for (int m = 0; m < 64; ++m) expected = expected + coefs[static_cast<size_t>(m)] * rows[m][l];
        ASSERT_EQ(std::memcmp(&sums[static_cast<size_t>(l)], &expected, sizeof expected), 0)
            << kernels[v].name << ", " << n_lanes << " lanes, lane " << l;
      }
      ASSERT_EQ(sums[static_cast<size_t>(n_lanes)], 12345.0f) << "wrote past the last lane";
    }
  }
}

}  // namespace
