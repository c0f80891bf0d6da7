// The planner of the presets: the stages it chooses, the memory of their tables at any ratio,
// and the tables' bits, pinned by digest so that a change of the maths library or compiler
// that moves one coefficient shows.
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
#include <span>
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
      {44100, 48000, 0, 160, 147, false}, {48000, 16000, 1, 2, 3, false},        {44100, 16000, 1, 320, 441, false},
      {8000, 16000, 0, 2, 1, false},      {16001, 16000, 0, 16000, 16001, true}, {44100, 16001, 1, 16001, 22050, true},
      {1, 256, 0, 256, 1, false},         {256, 1, 7, 1, 2, false},              {44100, 8000, 2, 320, 441, false},
      {192000, 8000, 4, 2, 3, false},     {1000000000, 999999999, 0, 999999999, 1000000000, true},
      // A fall of 5/2 is the most that one stage takes.
      {96000, 44100, 0, 147, 320, false}, {40000, 16000, 0, 2, 5, false},        {40001, 16000, 1, 32000, 40001, true},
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

// A program that cycles through its settings designs each once: the last plans used are
// kept, the one used again moved to the front.
TEST(ConversionStages, PlansUsedAgainAreKeptTheLastUsedFirst) {
  const auto plan = [](int64_t k) { return tavori::plan_preset(tavori::preset_kind::medium, k + 1, k + 2); };
  std::vector<std::shared_ptr<const tavori::conversion_stages>> first;
  for (int64_t k = 0; k < static_cast<int64_t>(tavori::plans_kept); ++k) first.push_back(plan(k));
  for (int round = 0; round < 2; ++round) {
    for (int64_t k = 0; k < static_cast<int64_t>(tavori::plans_kept); ++k) {
      EXPECT_EQ(plan(k), first[static_cast<size_t>(k)]) << "round " << round << ", plan " << k;
    }
  }
  // Plan 0 used again, then a new one: the one used longest ago (plan 1) makes room.
  EXPECT_EQ(plan(0), first[0]);
  plan(static_cast<int64_t>(tavori::plans_kept));
  EXPECT_EQ(plan(0), first[0]);
  EXPECT_NE(plan(1), first[1]);
}

// very_high's tables in double: exact where they fit 1 MiB, else the most phases of 256, 128
// and 64 that fit, fewer only where the fall makes the taps many.
TEST(ConversionStages, VeryHighTakesAsManyPhasesAsItsBudgetHolds) {
  struct expected_table {
    int64_t in_rate, out_rate;
    bool interpolated;
    int phases;
  };
  const expected_table tables[] = {{44100, 48000, false, 0}, {44100, 16000, false, 0},   {16001, 16000, true, 256},
                                   {16000, 16001, true, 256}, {44100, 16001, true, 256}, {39001, 10000, true, 128},
                                   {25000, 10001, true, 128}, {1, 256, false, 0}};
  for (const expected_table& e : tables) {
    const int64_t common = std::gcd(e.in_rate, e.out_rate);
    const tavori::conversion_stages plan =
        tavori::lay_out_preset(tavori::preset_kind::very_high, e.out_rate / common, e.in_rate / common);
    SCOPED_TRACE(std::to_string(e.in_rate) + " -> " + std::to_string(e.out_rate));
    EXPECT_TRUE(plan.double_precision);
    EXPECT_EQ(plan.stages.back().interpolated, e.interpolated);
    if (e.interpolated) {
      EXPECT_EQ(plan.stages.back().phases, e.phases);
    }
    EXPECT_LE(plan.coefficient_bytes(), tavori::max_double_coefficient_bytes);
  }
}

// Every ratio's tables within 512 KiB (1 MiB in double): the worst are at a fall of 5/2 or
// just below (the most taps of one stage) and ratios whose exact table just fits.
TEST(ConversionStages, NoConversionHoldsMoreCoefficientsThanItsBudget) {
  const int64_t pairs[][2] = {{16001, 16000}, {44100, 16001}, {40000, 10001}, {40001, 10000}, {10000, 40001},
                              {25000, 10001}, {25001, 10000}, {40000, 16001},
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
        for (const tavori::preset_kind kind :
             {tavori::preset_kind::medium, tavori::preset_kind::high, tavori::preset_kind::very_high}) {
          EXPECT_LE(tavori::lay_out_preset(kind, u, d).coefficient_bytes(), tavori::coefficient_budget(kind))
              << u << "/" << d << ", preset " << static_cast<int>(kind);
        }
      }
    }
  }
}

// The bits of every table of the ratios of the fixtures, little-endian, stage after stage,
// for each preset.
struct pinned {
  int64_t in_rate, out_rate;
  const char* sha256;
};
const pinned high_tables[] = {
#include "conversion_stages_tables.inc"
};
const pinned medium_tables[] = {
#include "conversion_stages_tables_medium.inc"
};
const pinned very_high_tables[] = {
#include "conversion_stages_tables_very_high.inc"
};

std::string tables_digest(tavori::preset_kind kind, int64_t in_rate, int64_t out_rate) {
  const int64_t common = std::gcd(in_rate, out_rate);
  std::vector<unsigned char> bytes;
  for (const tavori::polyphase_stage& stage : tavori::plan_preset(kind, out_rate / common, in_rate / common)->stages) {
    for (size_t i = 0; i < stage.coefficient_count(); ++i) {
      if (stage.double_precision) {
        const auto word = std::bit_cast<uint64_t>(stage.coef_double[i]);
        for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
      } else {
        const auto word = std::bit_cast<uint32_t>(stage.coef[i]);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
      }
    }
  }
  return test_support::sha256_hex(bytes);
}

TEST(ConversionStages, TheTablesArePinned) {
  const std::pair<tavori::preset_kind, std::span<const pinned>> presets[] = {
      {tavori::preset_kind::high, high_tables},
      {tavori::preset_kind::medium, medium_tables},
      {tavori::preset_kind::very_high, very_high_tables}};
  for (const auto& [kind, tables] : presets) {
    for (const pinned& p : tables) {
      EXPECT_EQ(tables_digest(kind, p.in_rate, p.out_rate), p.sha256)
          << p.in_rate << " -> " << p.out_rate << ", preset " << static_cast<int>(kind);
    }
  }
}

}  // namespace
