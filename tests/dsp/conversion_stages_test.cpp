// The planner of the presets: the stages it chooses, the memory of their tables at any ratio,
// and the tables' bits, pinned by digest so that a change of the maths library or compiler
// that moves one coefficient shows.
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

#include "conversion_stages.h"
#include "sha256.h"

namespace {

std::shared_ptr<const tavori::conversion_stages> plan_of(int64_t in_rate, int64_t out_rate) {
  const int64_t common = std::gcd(in_rate, out_rate);
  return tavori::plan_high_quality(out_rate / common, in_rate / common);
}

struct expected_plan {
  int64_t in_rate, out_rate;
  int halvings;       // stages of 1/2 before the last
  int64_t up, down;   // the last stage's ratio
  bool interpolated;  // the last stage's table
};

TEST(ConversionStages, HalvingsComeFirstAndOneStageTakesTheRest) {
  const expected_plan plans[] = {
      {44100, 48000, 0, 160, 147, false}, {48000, 16000, 0, 1, 3, false},        {44100, 16000, 0, 160, 441, false},
      {8000, 16000, 0, 2, 1, false},      {16001, 16000, 0, 16000, 16001, true}, {44100, 16001, 0, 16001, 44100, true},
      {1, 256, 0, 256, 1, false},         {256, 1, 6, 1, 4, false},              {44100, 8000, 1, 160, 441, false},
      {192000, 8000, 3, 1, 3, false},     {1000000000, 999999999, 0, 999999999, 1000000000, true},
  };
  for (const expected_plan& e : plans) {
    SCOPED_TRACE(std::to_string(e.in_rate) + " -> " + std::to_string(e.out_rate));
    const auto plan = plan_of(e.in_rate, e.out_rate);
    ASSERT_EQ(plan->stages.size(), static_cast<size_t>(e.halvings + 1));
    for (int i = 0; i < e.halvings; ++i) {
      EXPECT_EQ(plan->stages[i].up, 1);
      EXPECT_EQ(plan->stages[i].down, 2);
    }
    EXPECT_EQ(plan->stages.back().up, e.up);
    EXPECT_EQ(plan->stages.back().down, e.down);
    EXPECT_EQ(plan->stages.back().interpolated, e.interpolated);
    for (const tavori::polyphase_stage& stage : plan->stages) {
      EXPECT_EQ(stage.taps % tavori::sum_lanes, 0);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(stage.coef) % 64, 0u);
    }
  }
  EXPECT_TRUE(plan_of(48000, 48000)->stages.empty());
}

// Every ratio's tables within 512 KiB: the worst are just above a fall of 4 (the most taps)
// and ratios whose exact table just fits.
TEST(ConversionStages, NoConversionHoldsMoreThan512KiBOfCoefficients) {
  const int64_t pairs[][2] = {{16001, 16000}, {44100, 16001}, {40000, 10001}, {40001, 10000}, {10000, 40001},
                              {256000, 1001}, {1, 256},       {256, 1},       {44100, 11025 * 4 - 1},
                              {44101, 11025}, {999999999, 1000000000}};
  for (const auto& [in_rate, out_rate] : pairs) {
    const auto plan = plan_of(in_rate, out_rate);
    EXPECT_LE(plan->coefficient_bytes(), tavori::max_coefficient_bytes) << in_rate << " -> " << out_rate;
    // The layout counts what the design holds.
    const int64_t common = std::gcd(in_rate, out_rate);
    EXPECT_EQ(tavori::lay_out_high_quality(out_rate / common, in_rate / common).coefficient_bytes(),
              plan->coefficient_bytes());
  }
  // Every reduced ratio with a numerator or denominator up to 2000, by layout, for each preset.
  for (int64_t up = 1; up <= 2000; ++up) {
    for (int64_t down : {up - 1, up + 1, 2 * up - 1, 2 * up + 1, 4 * up - 1, 4 * up + 1, 8 * up - 1, 256 * up - 1}) {
      if (down < 1 || std::gcd(up, down) != 1) continue;
      for (const auto& [u, d] : {std::pair{up, down}, std::pair{down, up}}) {
        if (u > 256 * d || d > 256 * u) continue;
        for (const tavori::preset_kind kind : {tavori::preset_kind::medium, tavori::preset_kind::high}) {
          EXPECT_LE(tavori::lay_out_preset(kind, u, d).coefficient_bytes(), tavori::max_coefficient_bytes)
              << u << "/" << d << (kind == tavori::preset_kind::medium ? " medium" : " high");
        }
      }
    }
  }
}

// The bits of every table of the ratios of the fixtures, little-endian, stage after stage.
TEST(ConversionStages, TheTablesArePinned) {
  struct pinned {
    int64_t in_rate, out_rate;
    const char* sha256;
  };
  const pinned tables[] = {
#include "conversion_stages_tables.inc"
  };
  for (const pinned& p : tables) {
    std::vector<unsigned char> bytes;
    for (const tavori::polyphase_stage& stage : plan_of(p.in_rate, p.out_rate)->stages) {
      for (size_t i = 0; i < stage.coefficient_count(); ++i) {
        const auto word = std::bit_cast<uint32_t>(stage.coef[i]);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
      }
    }
    EXPECT_EQ(test_support::sha256_hex(bytes), p.sha256) << p.in_rate << " -> " << p.out_rate;
  }
}

}  // namespace
